// Dense reconstruction of a box on a floor seen by 100 depth key frames of 20,000 points each
// (160 x 125 pixels, all on the scene): fusing one more key frame into the octree of the 100, and
// one whole mesh job. "peakRssMB" is the process's peak resident size so far (it includes the
// key frames' clouds).

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "reconstruction/box_scene.hpp"
#include "reconstruction/fusion_octree.hpp"
#include "reconstruction/fusion_samples.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"

namespace {

constexpr int kKeyFrames = 100;
constexpr int kWidth = 160;
constexpr int kHeight = 125;

double peakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

const std::vector<murvex::mapping::KeyFrame> &benchKeyFrames() {
    static const auto keyFrames = box_scene::circleKeyFrames(kKeyFrames, kWidth, kHeight);
    return keyFrames;
}

void BM_FuseOneKeyFrame(benchmark::State &state) {
    odometry::Parameters parameters;
    reconstruction::FusionOctree octree(parameters);
    for (const auto &keyFrame : benchKeyFrames()) {
        reconstruction::appendKeyFrameSamples(keyFrame, parameters, octree.samples());
    }
    octree.build();
    const auto extra = box_scene::renderKeyFrame(
        kKeyFrames + 1, Eigen::Vector3f(1.2f, -1.0f, 1.3f), Eigen::Vector3f(0.0f, 0.0f, 0.1f), kWidth, kHeight);
    std::vector<reconstruction::FusionSample> samples;
    for (auto _ : state) {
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
BENCHMARK(BM_MeshJob)->Unit(benchmark::kSecond)->Iterations(2);

BENCHMARK_MAIN();
