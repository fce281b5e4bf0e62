// The SLAM driver on a rendered stereo recording fed to the filter back end.
//  - BM_SlamKeyFrameStep: one SLAM step per key frame, run inline so that each step is timed on
//    its own; counters median_ms and p90_ms (target: median under 40 ms), steps, map points
//    beyond the odometry tracks in the last result.
//  - BM_FrameStepWithSlamDriver/slam:0|1: the back end's frame step with SLAM off and with the
//    real driver on its worker thread.
// MURVEX_SLAM_BENCH_RECORDING names another recording folder (bench/slam_comparison.py uses it
// for its longer sequences).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"
#include "slam/sync_slam.hpp"
#include "support/rendered_session.hpp"

namespace {

std::string recordingFolder() {
    const char *given = std::getenv("MURVEX_SLAM_BENCH_RECORDING");
    return given && *given ? given : SLAM_DRIVER_SIM_DIR;
}

struct Steps {
    std::unique_ptr<test_support::LegacyFrameSets> frameSets;
    std::vector<odometry::SyncedSample> samples;
};

Steps recordingSteps(const odometry::Parameters &parameters) {
    static const test_support::Recording recording = test_support::readRecording(recordingFolder());
    Steps steps;
    steps.frameSets = std::make_unique<test_support::LegacyFrameSets>(recording.rig, parameters);
    steps.samples = test_support::renderedSamples(recording, test_support::readImu(recordingFolder()), *steps.frameSets);
    return steps;
}

class TimedDriver : public slam::SyncSlam {
public:
    TimedDriver(std::unique_ptr<slam::SyncSlam> driver, std::vector<double> &milliseconds, int &imagePoints)
        : driver(std::move(driver)), milliseconds(milliseconds), imagePoints(imagePoints) {}

    void process(const slam::Slam::Input &input, slam::Slam::Result &result) override {
        const auto start = std::chrono::steady_clock::now();
        driver->process(input, result);
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        imagePoints = 0;
        for (const auto &point : result.mapPoints) imagePoints += point.trackId < 0;
    }

private:
    std::unique_ptr<slam::SyncSlam> driver;
    std::vector<double> &milliseconds;
    int &imagePoints;
};

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

void BM_SlamKeyFrameStep(benchmark::State &state) {
    cv::setNumThreads(1);
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    parameters.slam.slamAsync = false;
    Steps steps = recordingSteps(parameters);
    std::vector<double> milliseconds;
    int imagePoints = 0;
    for (auto _ : state) {
        auto backEnd = odometry::BackEnd::buildWithSlamDriver(parameters, nullptr,
            [&](const odometry::Parameters &p, const slam::Slam::Input &first, api::OutputProcessor *output,
                slam::DebugPublisher *debug) {
                return std::make_unique<TimedDriver>(
                    slam::SyncSlam::create(p, first, output, debug), milliseconds, imagePoints);
            });
        for (const odometry::SyncedSample &step : steps.samples) {
            odometry::SyncedSample s = step;
            odometry::Output out;
            backEnd->process(s, out);
        }
    }
    state.counters["median_ms"] = quantile(milliseconds, 0.5);
    state.counters["p90_ms"] = quantile(milliseconds, 0.9);
    state.counters["steps"] = static_cast<double>(milliseconds.size());
    state.counters["image_points"] = imagePoints;
}
BENCHMARK(BM_SlamKeyFrameStep)->Iterations(1)->Unit(benchmark::kMillisecond);

// One whole recording per iteration; the counter is the time per frame set.
void BM_FrameStepWithSlamDriver(benchmark::State &state) {
    cv::setNumThreads(1);
    odometry::Parameters parameters;
    parameters.slam.useSlam = state.range(0) != 0;
    Steps steps = recordingSteps(parameters);
    std::int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto backEnd = odometry::BackEnd::build(parameters, nullptr);
        state.ResumeTiming();
        for (const odometry::SyncedSample &step : steps.samples) {
            odometry::SyncedSample s = step;
            odometry::Output out;
            frames += backEnd->process(s, out) != 0;
        }
        state.PauseTiming();
        backEnd.reset();
        state.ResumeTiming();
    }
    state.counters["frameSet"] = benchmark::Counter(static_cast<double>(frames),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameStepWithSlamDriver)
    ->ArgName("slam")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
