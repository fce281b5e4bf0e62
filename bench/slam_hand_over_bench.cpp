// The filter back end's frame step with SLAM off against SLAM on with a SLAM driver that does
// nothing (the hand-over's own cost: key-frame inputs, pose trails with their uncertainty,
// results applied). The medians of the repetitions are the figures to compare: SLAM on should
// stay within 5 % of SLAM off. One core (OpenCV on one thread); the SLAM worker thread idles.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "frame_steps.hpp"
#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"
#include "slam/sync_slam.hpp"
#include "support/rendered_session.hpp"

namespace {

class IdleSlamDriver : public slam::SyncSlam {
public:
    void process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        result.mapPoints.clear();
        result.keyFrames.resize(1);
        result.keyFrames[0].frameNumber = input.frameNumber;
        result.keyFrames[0].pose = input.poseTrail.at(0).pose;
        result.keyFrames[0].observations.clear();
    }
};

std::vector<odometry::SyncedSample> recordingSteps(const odometry::Parameters &parameters,
    std::unique_ptr<test_support::LegacyFrameSets> &frameSets) {
    static const test_support::Recording recording = test_support::readRecording(SLAM_HAND_OVER_SIM_DIR);
    frameSets = std::make_unique<test_support::LegacyFrameSets>(recording.rig, parameters);
    return test_support::renderedSamples(recording, test_support::readImu(SLAM_HAND_OVER_SIM_DIR), *frameSets);
}

// One whole recording per iteration; the counter is the time per frame set.
void BM_FrameStepsWithSlam(benchmark::State &state) {
    cv::setNumThreads(1);
    odometry::Parameters parameters;
    parameters.slam.useSlam = state.range(0) != 0;
    std::unique_ptr<test_support::LegacyFrameSets> frameSets;
    const std::vector<odometry::SyncedSample> steps = recordingSteps(parameters, frameSets);
    bench_support::timeFrameSteps(state, steps, [&] {
        return odometry::BackEnd::buildWithSlamDriver(parameters, nullptr,
            [](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor *,
                slam::DebugPublisher *) { return std::make_unique<IdleSlamDriver>(); });
    });
}
BENCHMARK(BM_FrameStepsWithSlam)
    ->ArgName("slam")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Time from addInput on an idle SLAM worker to its result: the worker polls its queue every
// 10 ms, so about 5 ms on average and never much above 10 ms.
void BM_IdleWorkerLatency(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.slamAsync = true;
    auto worker = slam::Slam::create(parameters, nullptr,
        [](const odometry::Parameters &, const slam::Slam::Input &, api::OutputProcessor *, slam::DebugPublisher *) {
            return std::make_unique<IdleSlamDriver>();
        });
    auto input = std::make_shared<slam::Slam::Input>();
    input->poseTrail.resize(1);
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(13)); // a moment into the next sleep
        state.ResumeTiming();
        worker->addInput(input)->future.wait();
    }
}
BENCHMARK(BM_IdleWorkerLatency)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
