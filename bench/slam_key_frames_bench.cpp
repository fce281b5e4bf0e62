// One key frame made from a stereo frame set with 300 tracks carrying 32-byte descriptors in
// both cameras, as the SLAM step does it: create, commit, reset. Half of the tracks continue
// into the next key frame (existing map points gain observations and descriptors), half are new.
// Counter: heap allocations per key frame once the creator is warm (the map's own records
// included).

#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "parameters/parameters.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/map/map.hpp"
#include "support/allocation_counter.hpp"
#include "support/test_cameras.hpp"
#include "util/bitmap.hpp"

namespace {

constexpr int kTracks = 300;

std::shared_ptr<tracker::FrameSet> benchRig(std::shared_ptr<tracker::FrameSetConfig> &config) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->resize(2);
    for (auto &frame : frameSet->frames) {
        frame->camera = test_support::pinholeCamera(640, 400, 400, 320, 200);
        frame->setWidth(640);
        frame->setHeight(400);
        frame->bitmap = util::Bitmap::createFilled(640, 400, 1, util::Bitmap::DataType::UINT8);
    }
    config = tracker::FrameSetConfig::create();
    config->update(*frameSet, {Eigen::Matrix4d::Identity(), test_support::translation(-0.1)}, {{}, {}}, {});
    frameSet->config = config;
    return frameSet;
}

// Tracks firstId .. firstId + kTracks - 1 of points on a wall 3 m ahead.
void fillTracks(slam::Slam::Input &input, int firstId) {
    tracker::TrackerOutput &out = input.trackerOutput;
    out.tracks.clear();
    out.keyPoints.assign(2 * kTracks, {});
    out.descriptorSize = 32;
    out.descriptors.assign(2 * kTracks * 32, 0);
    out.trackDescriptors.assign(kTracks, {});
    for (int i = 0; i < kTracks; ++i) {
        const double x = -1.5 + 3.0 * (i % 20) / 20, y = -1 + 2.0 * (i / 20) / 15, z = 3;
        tracker::Feature f;
        f.id = firstId + i;
        f.frameIndex[0] = 0;
        f.frameIndex[1] = 1;
        f.status[0] = f.status[1] = tracker::Feature::TRACKED;
        f.point[0] = {static_cast<float>(400 * x / z + 320), static_cast<float>(400 * y / z + 200)};
        f.point[1] = {static_cast<float>(400 * (x - 0.1) / z + 320), f.point[0].y};
        f.distance = static_cast<float>(std::sqrt(x * x + y * y + z * z));
        out.tracks.push_back(f);
        for (int s = 0; s < 2; ++s) {
            const std::size_t k = static_cast<std::size_t>(2 * i + s);
            out.keyPoints[k].header = {0, 0, 0, 1.0f, 0};
            out.descriptors[k * 32] = static_cast<std::uint8_t>(i);
            out.trackDescriptors[static_cast<std::size_t>(i)].slot[static_cast<std::size_t>(s)] = {true, static_cast<std::int64_t>(k)};
        }
    }
}

void BM_SlamKeyFrameCreation(benchmark::State &state) {
    const odometry::Parameters parameters;
    std::shared_ptr<tracker::FrameSetConfig> config;
    auto input = std::make_shared<slam::Slam::Input>();
    input->frameSet = benchRig(config);
    input->poseTrail.resize(9);
    int nextMapPointId = 1;
    auto creator = slam::KeyFrameCreator::create(&nextMapPointId, parameters, nullptr);
    auto map = slam::Map::create();
    int frame = 0;
    std::size_t allocations = 0;
    const auto makeKeyFrame = [&]() {
        // Frame numbers 8 apart; the trail holds the previous key frame's entry at index 8.
        for (std::size_t i = 0; i < input->poseTrail.size(); ++i) {
            slam::Slam::Input::TrailPose &p = input->poseTrail[i];
            p.frameNumber = frame - static_cast<int>(i);
            p.time = 0.033 * p.frameNumber;
            p.pose = test_support::translation(-0.01 * p.frameNumber);
        }
        input->frameNumber = frame;
        creator->createKeyFrame(*map, *input, false);
        map->commitPendingKeyFrame();
        creator->resetOdometryAccumulator();
        frame += 8;
    };
    for (int warm = 0; warm < 3; ++warm) {
        fillTracks(*input, warm * kTracks / 2);
        makeKeyFrame();
    }
    for (auto _ : state) {
        state.PauseTiming();
        fillTracks(*input, (frame / 8) * kTracks / 2);
        state.ResumeTiming();
        const std::size_t before = test_support::allocationCount();
        makeKeyFrame();
        allocations += test_support::allocationCount() - before;
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["mapPoints"] = static_cast<double>(map->mapPointCount());
}
BENCHMARK(BM_SlamKeyFrameCreation)->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
