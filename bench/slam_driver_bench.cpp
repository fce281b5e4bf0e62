// The SLAM driver on a rendered stereo recording fed to the filter back end.
//  - BM_SlamKeyFrameStep: one SLAM step per key frame, run inline so that each step is timed on
//    its own; counters median_ms and p90_ms (target: median under 40 ms), the same of the
//    thread's CPU time (cpu_median_ms, cpu_p90_ms: what a shared core's other load leaves out),
//    steps, and the Results' map points that no odometry track made.
//  - BM_SavedMapLocalisation: a run saving its map, then one localising in it as a fixed map.
//  - BM_FrameStepWithSlamDriver/slam:0|1: the back end's frame step with SLAM off and with the
//    real driver on its worker thread (target: step_median_ms with SLAM on within 10 % of off).
//    The first of them in a process runs markedly slower: compare them run one per process
//    (--benchmark_filter=BM_FrameStepWithSlamDriver/slam:0, then :1). MURVEX_SLAM_BENCH_CORES=A,B
//    runs the odometry on core A and the SLAM worker on core B.
// MURVEX_SLAM_BENCH_RECORDING names another recording folder (bench/slam_comparison.py uses it
// for its longer sequences).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "frame_steps.hpp"
#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"
#include "slam/sync_slam.hpp"
#include "support/rendered_session.hpp"
#include "support/slam_driver_run.hpp"
#include "util/thread_settings.hpp"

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

void BM_SlamKeyFrameStep(benchmark::State &state) {
    cv::setNumThreads(1);
    test_support::SlamDriverRun run;
    for (auto _ : state) run = test_support::runWithSlamDriver(recordingFolder(), odometry::Parameters());
    state.counters["median_ms"] = bench_support::stepQuantile(run.stepMilliseconds, 0.5);
    state.counters["p90_ms"] = bench_support::stepQuantile(run.stepMilliseconds, 0.9);
    state.counters["cpu_median_ms"] = bench_support::stepQuantile(run.stepCpuMilliseconds, 0.5);
    state.counters["cpu_p90_ms"] = bench_support::stepQuantile(run.stepCpuMilliseconds, 0.9);
    state.counters["steps"] = static_cast<double>(run.stepMilliseconds.size());
    state.counters["image_points"] = run.imagePoints;
}
BENCHMARK(BM_SlamKeyFrameStep)->Iterations(1)->Unit(benchmark::kMillisecond);

// A run that saves its map, then one that loads it as a fixed map: seconds into the recording
// until the second localises, and how far its positions stay from the first run's afterwards.
void BM_SavedMapLocalisation(benchmark::State &state) {
    cv::setNumThreads(1);
    const std::string folder = recordingFolder();
    const std::string mapPath = "/tmp/murvex_bench_slam_map_" + std::to_string(::getpid()) + ".bin";
    double localisedAfter = -1, worst = 0, start = 0;
    for (auto _ : state) {
        odometry::Parameters parameters;
        parameters.slam.mapSavePath = mapPath;
        const test_support::SlamDriverRun first = test_support::runWithSlamDriver(folder, parameters);
        parameters.slam.mapSavePath.clear();
        parameters.slam.mapLoadPath = mapPath;
        parameters.slam.fixedMap = true;
        const test_support::SlamDriverRun second = test_support::runWithSlamDriver(folder, parameters);
        std::remove(mapPath.c_str());
        start = first.session.outputs.empty() ? 0 : first.session.outputs.front().time;
        localisedAfter = second.firstLocalizedTime < 0 ? -1 : second.firstLocalizedTime - start;
        worst = test_support::worstPositionGap(first.session, second.session,
            second.firstLocalizedTime < 0 ? 1e300 : second.firstLocalizedTime);
    }
    state.counters["localised_after_s"] = localisedAfter;
    state.counters["worst_gap_m"] = worst;
}
BENCHMARK(BM_SavedMapLocalisation)->Iterations(1)->Unit(benchmark::kMillisecond);

// One whole recording per iteration; the counter is the time per frame set.
void BM_FrameStepWithSlamDriver(benchmark::State &state) {
    cv::setNumThreads(1);
    odometry::Parameters parameters;
    parameters.slam.useSlam = state.range(0) != 0;
    std::string odometryCore;
    if (const char *cores = std::getenv("MURVEX_SLAM_BENCH_CORES"); cores && *cores) {
        const std::string list = cores;
        const std::size_t comma = list.find(',');
        odometryCore = list.substr(0, comma);
        // The worker pins itself to the odometry's core list; here it gets its own core.
        if (comma != std::string::npos) parameters.odometry.cpuAffinity = list.substr(comma + 1);
    }
    const Steps steps = recordingSteps(parameters);
    bench_support::timeFrameSteps(state, steps.samples, [&] {
        auto backEnd = odometry::BackEnd::build(parameters, nullptr);
        util::setCpuAffinity(odometryCore);
        return backEnd;
    });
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
