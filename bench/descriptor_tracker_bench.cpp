// One descriptor-tracker step on a stereo frame set with up to 400 ORB features per image,
// computed by OpenCV on a rendered recording. The recording is played forward and back so
// that every step continues the tracks of the one before.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cameras/frame_set_config.hpp"
#include "parameters/parameters.hpp"
#include "support/vio_sim_orb.hpp"
#include "tracker/descriptor_tracker.hpp"

namespace {

constexpr int kFrameSets = 30;

void BM_DescriptorTrackerStep(benchmark::State &state) {
    static vio_sim::OrbRecording recording =
        vio_sim::loadOrbRecording(DESCRIPTOR_SIM_DIR, kFrameSets, 400);
    const odometry::Parameters parameters;
    const std::vector<tracker::OverlapRect> overlaps = {{1, 0, 0, 0, 640, 400}, {0, 1, 0, 0, 640, 400}};
    auto tracker = tracker::DescriptorTracker::build(1, true, overlaps, parameters);
    const tracker::PredictPoints predict = [](const std::vector<tracker::Feature::Point> &points,
                                               const std::vector<int> &, const tracker::Frame *,
                                               const tracker::Frame *, int, int,
                                               std::vector<tracker::Feature::Point> &out) { out = points; };
    tracker::TrackerOutput output;
    int step = 0;
    std::size_t tracks = 0, features = 0;
    // Loading a frame set's features into the frames is not part of the step.
    auto load = [&](int k) {
        const int period = 2 * (kFrameSets - 1);
        const int phase = k % period;
        return recording.frameSet(phase < kFrameSets ? phase : period - phase);
    };
    for (; step < 40; ++step) tracker->process(load(step), predict, 0, step, output, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        const auto &frames = load(step);
        features += frames[0]->orbFeatures.size() + frames[1]->orbFeatures.size();
        state.ResumeTiming();
        tracker->process(frames, predict, 0, step, output, nullptr);
        ++step;
        tracks += output.tracks.size();
    }
    state.counters["tracks"] = benchmark::Counter(static_cast<double>(tracks), benchmark::Counter::kAvgIterations);
    state.counters["features"] =
        benchmark::Counter(static_cast<double>(features), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DescriptorTrackerStep)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
