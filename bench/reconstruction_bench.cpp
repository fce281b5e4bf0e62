// Dense reconstruction of a box on a floor seen by 100 depth key frames of 20,000 points each
// (the first 20,000 scene points of a 220 x 170 depth image): fusing one more key frame into the
// octree of the 100, and one whole mesh job. "peakRssMB" is the process's peak resident size so far (it includes the
// key frames' clouds).

#include <sys/resource.h>

#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "reconstruction/box_scene.hpp"
#include "reconstruction/fusion_octree.hpp"
#include "reconstruction/fusion_samples.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"

namespace {

constexpr int kKeyFrames = 100;
constexpr int kWidth = 220;
constexpr int kHeight = 170;
// withPoints trims every rendered cloud to this many points and throws if one has fewer, so the
// 220 x 170 view (37,400 pixels) must see at least 20,000 scene points.
constexpr std::size_t kPoints = 20000;

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes; it is the highest
// resident size the process has reached, not its current size.
double peakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

murvex::mapping::KeyFrame withPoints(murvex::mapping::KeyFrame keyFrame) {
    // The cloud is copy-constructed before trimming, so the cloud the incoming key frame pointed
    // to keeps all its points; each point takes three entries in positions, normals and colours,
    // hence 3 * kPoints.
    auto cloud = std::make_shared<box_scene::TestPointCloud>(
        static_cast<const box_scene::TestPointCloud &>(*keyFrame.pointCloud));
    if (cloud->size() < kPoints) throw std::runtime_error("the bench camera sees too little of the scene");
    cloud->positions.resize(3 * kPoints);
    cloud->normals.resize(3 * kPoints);
    cloud->colors.resize(3 * kPoints);
    keyFrame.pointCloud = cloud;
    return keyFrame;
}

const std::vector<murvex::mapping::KeyFrame> &benchKeyFrames() {
    // Rendered and trimmed once, on first use, and kept for the whole process, so both benchmarks
    // use the same 100 key frames.
    static const auto keyFrames = [] {
        auto rendered = box_scene::circleKeyFrames(kKeyFrames, kWidth, kHeight);
        for (auto &keyFrame : rendered) keyFrame = withPoints(keyFrame);
        return rendered;
    }();
    return keyFrames;
}

void BM_FuseOneKeyFrame(benchmark::State &state) {
    odometry::Parameters parameters;
    reconstruction::FusionOctree octree(parameters);
    // The octree of the 100 key frames is built outside the timed loop; only sampling and fusing
    // the extra key frame are measured.
    for (const auto &keyFrame : benchKeyFrames()) {
        reconstruction::appendKeyFrameSamples(keyFrame, parameters, octree.samples());
    }
    octree.build();
    const auto extra = withPoints(box_scene::renderKeyFrame(
        kKeyFrames + 1, Eigen::Vector3f(1.2f, -1.0f, 1.3f), Eigen::Vector3f(0.0f, 0.0f, 0.1f), kWidth, kHeight));
    std::vector<reconstruction::FusionSample> samples;
    for (auto _ : state) {
        // clear keeps the vector's capacity, so after the first run appending the samples does not
        // grow it again.
        samples.clear();
        reconstruction::appendKeyFrameSamples(extra, parameters, samples);
        octree.fuse(samples);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["points"] = static_cast<double>(extra.pointCloud->size());
    state.counters["octreeNodes"] = static_cast<double>(octree.nodeCount());
    state.counters["peakRssMB"] = peakRssMegabytes();
}

void BM_MeshJob(benchmark::State &state) {
    odometry::Parameters parameters;
    const auto job = box_scene::asJob(benchKeyFrames());
    auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    for (auto _ : state) {
        reconstruction->reconstruct(job, mesh);
        benchmark::DoNotOptimize(mesh.vertices.data());
    }
    state.counters["vertices"] = static_cast<double>(mesh.vertices.size());
    state.counters["faces"] = static_cast<double>(mesh.faces.size());
    state.counters["peakRssMB"] = peakRssMegabytes();
}

} // namespace

BENCHMARK(BM_FuseOneKeyFrame)->Unit(benchmark::kMillisecond);
// A whole mesh job takes seconds, so the run is capped at two iterations.
BENCHMARK(BM_MeshJob)->Unit(benchmark::kSecond)->Iterations(2);

BENCHMARK_MAIN();
