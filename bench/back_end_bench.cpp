// The filter back end's step: one IMU sample without a frame, and whole frame steps with the
// real tracker on a short rendered stereo recording (frame sets built before timing). OpenCV
// runs on one thread: the figures are for one core, and the process CPU time would otherwise
// count idle worker threads too. Heap allocations per frame step are counted once the trail is
// full (malloc is interposed).

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"
#include "support/rendered_session.hpp"
#include "support/malloc_counter.hpp"

namespace {

odometry::SyncedSample restSample(double t) {
    odometry::SyncedSample s;
    s.time = s.accelerometerTime = t;
    s.accelerometer = Eigen::Vector3d(0, 0, 9.819);
    return s;
}

void BM_InertialStep(benchmark::State &state) {
    const odometry::Parameters parameters;
    auto backEnd = odometry::BackEnd::build(parameters, nullptr);
    odometry::Output out;
    double t = 0;
    for (auto _ : state) {
        odometry::SyncedSample s = restSample(t);
        benchmark::DoNotOptimize(backEnd->process(s, out));
        t += 0.005;
    }
}
BENCHMARK(BM_InertialStep);

struct Steps {
    std::vector<odometry::SyncedSample> samples;
};

Steps loadSteps(const odometry::Parameters &parameters, test_support::LegacyFrameSets *&frameSets) {
    static const test_support::Recording recording = test_support::readRecording(BACK_END_SIM_DIR);
    frameSets = new test_support::LegacyFrameSets(recording.rig, parameters);
    return Steps{test_support::renderedSamples(recording, test_support::readImu(BACK_END_SIM_DIR), *frameSets)};
}

// One whole recording per iteration (30 stereo frame sets, 1.5 s); the counter gives the time
// per frame set including the IMU steps between frames.
void BM_RecordingFrameSteps(benchmark::State &state) {
    cv::setNumThreads(1);
    const odometry::Parameters parameters;
    test_support::LegacyFrameSets *frameSets = nullptr;
    const Steps steps = loadSteps(parameters, frameSets);
    // Frames before this one fill the trail and initialise the filter.
    const int steadyFrom = parameters.odometry.camPoseCount + 2;
    std::int64_t frames = 0, steadyFrames = 0;
    long steadyAllocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto backEnd = odometry::BackEnd::build(parameters, nullptr);
        state.ResumeTiming();
        for (const odometry::SyncedSample &step : steps.samples) {
            odometry::SyncedSample s = step;
            odometry::Output out;
            const bool steady = s.frameSet && s.frameSet->frameNumber >= steadyFrom;
            const long before = test_support::mallocCount();
            frames += backEnd->process(s, out) != 0;
            if (steady) {
                steadyAllocations += test_support::mallocCount() - before;
                ++steadyFrames;
            }
        }
        state.PauseTiming();
        backEnd.reset();
        state.ResumeTiming();
    }
    state.counters["frameSet"] = benchmark::Counter(static_cast<double>(frames),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocsPerSteadyFrame"] =
        static_cast<double>(steadyAllocations) / static_cast<double>(std::max<std::int64_t>(steadyFrames, 1));
    delete frameSets;
}
BENCHMARK(BM_RecordingFrameSteps)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
