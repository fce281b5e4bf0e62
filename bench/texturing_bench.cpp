// One textured mesh job of the box scene: 30 depth key frames, each with a 640 x 480 colour
// picture ray-cast from its camera, texture size 8192 (atlas and texture 5760 x 7680 x 3 bytes,
// 127 MiB each). "peakRssMB" is the process's peak resident size (it includes the key frames'
// pictures and clouds); "atlasAndTextureMB" is what the renderer holds. The mesh shares the
// renderer's texture, so a job adds no third copy of it.

#include <sys/resource.h>

#include <cmath>
#include <memory>

#include <benchmark/benchmark.h>
#include <murvex/camera.hpp>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "reconstruction/box_scene.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "util/bitmap.hpp"

namespace {

constexpr int kTexturedKeyFrames = 30;
constexpr int kColorWidth = 640;
constexpr int kColorHeight = 480;

double texturingPeakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The key frame's colour picture from its depth camera's place (same 65 degree view).
reconstruction::JobKeyFrame withColour(const murvex::mapping::KeyFrame &keyFrame) {
    const auto &primary = *keyFrame.frameSet->primaryFrame;
    const auto &o = primary.cameraPose.pose.orientation;
    const Eigen::Matrix3f rotation = Eigen::Quaterniond(o.w, o.x, o.y, o.z).toRotationMatrix().cast<float>();
    const auto &p = primary.cameraPose.pose.position;
    const Eigen::Vector3f position(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z));
    const float focal = 0.78f * kColorWidth;
    cv::Mat pixels(kColorHeight, kColorWidth, CV_8UC3, cv::Scalar::all(0));
    for (int y = 0; y < kColorHeight; ++y) {
        for (int x = 0; x < kColorWidth; ++x) {
            const Eigen::Vector3f ray(
                (x + 0.5f - kColorWidth / 2.0f) / focal, (y + 0.5f - kColorHeight / 2.0f) / focal, 1.0f);
            const box_scene::Hit hit = box_scene::castRay(position, (rotation * ray).normalized());
            if (!std::isfinite(hit.t)) continue;
            // Stripes make the picture more than flat colour.
            const auto shade = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) * 40);
            pixels.at<cv::Vec3b>(y, x) = {static_cast<std::uint8_t>(hit.color[0] - shade),
                static_cast<std::uint8_t>(hit.color[1] - shade), static_cast<std::uint8_t>(hit.color[2] - shade)};
        }
    }
    auto bitmap = util::Bitmap::createLike(pixels);
    pixels.copyTo(bitmap->getMat());
    murvex::Matrix3d k{};
    k[0][0] = k[1][1] = focal;
    k[0][2] = kColorWidth / 2.0;
    k[1][2] = kColorHeight / 2.0;
    k[2][2] = 1.0;
    auto rgb = std::make_shared<murvex::mapping::Frame>(primary);
    rgb->cameraPose.camera = murvex::Camera::buildPinhole(k, kColorWidth, kColorHeight);
    rgb->image = std::move(bitmap);
    auto frameSet = std::make_shared<box_scene::TestFrameSet>();
    frameSet->primaryFrame = keyFrame.frameSet->primaryFrame;
    frameSet->rgbFrame = rgb;
    reconstruction::JobKeyFrame job{keyFrame, rgb};
    job.keyFrame.frameSet = frameSet;
    return job;
}

void BM_TexturedMeshJob(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.reconstructionTexturing = true;
    std::vector<reconstruction::JobKeyFrame> job;
    for (const auto &keyFrame : box_scene::circleKeyFrames(kTexturedKeyFrames, 160, 120)) {
        job.push_back(withColour(keyFrame));
    }
    auto reconstruction = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    const double before = texturingPeakRssMegabytes();
    for (auto _ : state) {
        reconstruction->reconstruct(job, mesh);
        benchmark::DoNotOptimize(mesh.vertices.data());
    }
    const cv::Mat &texture = mesh.textures.at(1);
    state.counters["faces"] = static_cast<double>(mesh.faces.size());
    state.counters["atlasAndTextureMB"] = 2.0 * static_cast<double>(texture.total() * texture.elemSize()) / (1 << 20);
    state.counters["peakRssBeforeJobsMB"] = before;
    state.counters["peakRssMB"] = texturingPeakRssMegabytes();
}

} // namespace

BENCHMARK(BM_TexturedMeshJob)->Unit(benchmark::kSecond)->Iterations(3);

BENCHMARK_MAIN();
