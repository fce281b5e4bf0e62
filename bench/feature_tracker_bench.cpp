// One optical-flow tracker step on a 640x400 stereo frame set of a rendered recording with
// about 200 live tracks, single-threaded; the step split at its debug hooks (tracking and
// outlier tests | pruning, detection and fill); and the optical flow (pyramids included) and
// the outlier tests measured alone on the same data. The
// recording is played forward and back so every step continues the tracks of the one before.
// Making a frame set (the input side's work) is not timed. Counter "imageAllocations": heap
// blocks of 16 KiB or more taken per step (pixel buffers; OpenCV's own included).

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "cameras/frame_set.hpp"
#include "odometry/debug_api.hpp"
#include "support/legacy_frame_sets.hpp"
#include "tracker/image.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/tracker.hpp"

// Counts large blocks through glibc's allocator entry points.
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_memalign(std::size_t alignment, std::size_t size);

namespace {
constexpr std::size_t kImageBlock = 16 * 1024;
long largeAllocations = 0;
} // namespace

extern "C" void *malloc(std::size_t size) {
    if (size >= kImageBlock) ++largeAllocations;
    return __libc_malloc(size);
}

extern "C" int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
    if (size >= kImageBlock) ++largeAllocations;
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : ENOMEM;
}

namespace {

using test_support::LegacyFrameSets;
using test_support::Recording;
using tracker::Feature;

const Recording &recording() {
    static const Recording r = test_support::readRecording(TRACKER_SIM_DIR);
    return r;
}

// Frame set k of the forward-and-back playback.
size_t playback(size_t step) {
    const size_t n = recording().left.size();
    const size_t period = 2 * (n - 1);
    const size_t phase = step % period;
    return phase < n ? phase : period - phase;
}

struct Sequence {
    explicit Sequence(const odometry::Parameters &parameters) : frameSets(recording().rig, parameters) {}

    tracker::TrackerInput next() {
        const size_t k = playback(step++);
        tracker::TrackerInput input;
        input.frameSet = frameSets.make(recording().left[k], &recording().right[k], 0.05 * static_cast<double>(step),
            static_cast<int>(step));
        input.overlaps = &frameSets.overlaps;
        return input;
    }

    LegacyFrameSets frameSets;
    size_t step = 0;
};

void BM_TrackerStep(benchmark::State &state) {
    cv::setNumThreads(1);
    const odometry::Parameters parameters;
    Sequence sequence(parameters);
    auto tracker = tracker::Tracker::build(parameters);
    tracker::TrackerOutput output;
    for (int i = 0; i < 80; ++i) {
        output.tracks.clear();
        tracker->process(sequence.next(), output);
    }
    long allocations = 0;
    double tracks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const tracker::TrackerInput input = sequence.next();
        output.tracks.clear();
        const long before = largeAllocations;
        state.ResumeTiming();
        tracker->process(input, output);
        state.PauseTiming();
        allocations += largeAllocations - before;
        tracks += static_cast<double>(output.tracks.size());
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tracks"] = tracks / n;
    state.counters["imageAllocations"] = static_cast<double>(allocations) / n;
}
BENCHMARK(BM_TrackerStep)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Clock readings at the step's two debug hooks: after the outlier tests, after the fill.
class PhaseClock : public odometry::DebugAPI {
public:
    void publishTrackerFeatures(const std::vector<Feature> &) override {
        marks[count++ % 2] = std::chrono::steady_clock::now();
    }
    std::chrono::steady_clock::time_point marks[2];
    int count = 0;
};

// The same step split at the debug hooks: flow, usable-area and mask tests and the outlier
// tests; then pruning, output, detection and the fill of new tracks (times per step in ms).
void BM_TrackerStepPhases(benchmark::State &state) {
    cv::setNumThreads(1);
    odometry::Parameters parameters;
    parameters.tracker.trackerDebugOutput = true;
    Sequence sequence(parameters);
    auto tracker = tracker::Tracker::build(parameters);
    PhaseClock clock;
    tracker->connectDebugAPI(&clock);
    tracker::TrackerOutput output;
    for (int i = 0; i < 80; ++i) {
        output.tracks.clear();
        tracker->process(sequence.next(), output);
    }
    double tracking = 0, detection = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const tracker::TrackerInput input = sequence.next();
        output.tracks.clear();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        tracker->process(input, output);
        state.PauseTiming();
        tracking += std::chrono::duration<double, std::milli>(clock.marks[0] - start).count();
        detection += std::chrono::duration<double, std::milli>(clock.marks[1] - clock.marks[0]).count();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["trackAndReject_ms"] = tracking / n;
    state.counters["pruneAndDetect_ms"] = detection / n;
}
BENCHMARK(BM_TrackerStepPhases)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The steady-state track lists of the playback: outputs[k] after step k.
struct Outputs {
    std::vector<std::vector<Feature>> tracks;
    Outputs() {
        const odometry::Parameters parameters;
        Sequence sequence(parameters);
        auto tracker = tracker::Tracker::build(parameters);
        tracker::TrackerOutput output;
        for (int i = 0; i < 120; ++i) {
            output.tracks.clear();
            tracker->process(sequence.next(), output);
            tracks.push_back(output.tracks);
        }
    }
};

const Outputs &outputs() {
    static const Outputs o;
    return o;
}

// Index of a stored output at the same playback position as `step` (at least 1).
size_t outputIndex(size_t step) {
    const size_t period = 2 * (recording().left.size() - 1);
    const size_t first = outputs().tracks.size() - period;
    return step < first ? step : first + (step - first) % period;
}

const std::vector<Feature> &outputAt(size_t step) { return outputs().tracks[outputIndex(step)]; }

// Primary flow of last step's tracks and their secondary match, pyramids included.
void BM_TrackerStepFlow(benchmark::State &state) {
    cv::setNumThreads(1);
    const odometry::Parameters parameters;
    Sequence sequence(parameters);
    sequence.step = 80;
    std::vector<Feature::Point> previousPoints, points, matches;
    std::vector<int> status0, status1;
    auto previous = sequence.next();
    for (auto _ : state) {
        state.PauseTiming();
        const auto &tracks = outputAt(sequence.step - 1);
        previousPoints.clear();
        for (const Feature &f : tracks) previousPoints.push_back(f.point[0]);
        const tracker::TrackerInput input = sequence.next();
        tracker::Image &primary = *input.frameSet->images[0];
        state.ResumeTiming();
        primary.computeOpticalFlow(*previous.frameSet->images[0], previousPoints, points, status0, false, -1);
        input.frameSet->images[1]->computeOpticalFlow(primary, points, matches, status1, false, -1);
        state.PauseTiming();
        previous = input;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TrackerStepFlow)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The outlier tests on the tracks kept from one step to the next.
void BM_TrackerStepOutlierRejection(benchmark::State &state) {
    cv::setNumThreads(1);
    const odometry::Parameters parameters;
    Sequence sequence(parameters);
    sequence.step = 80;
    auto previousInput = sequence.next();
    auto pipeline = tracker::RansacPipeline::build(parameters.tracker);
    std::vector<Feature> previous, current;
    std::vector<tracker::Frame *> previousFrames, currentFrames;
    for (auto _ : state) {
        state.PauseTiming();
        const auto input = sequence.next();
        const size_t index = outputIndex(sequence.step - 1);
        const std::vector<Feature> &now = outputs().tracks[index];
        std::map<int, Feature> before;
        for (const Feature &f : outputs().tracks[index - 1]) before[f.id] = f;
        previous.clear();
        current.clear();
        for (const Feature &f : now) {
            const auto it = before.find(f.id);
            if (it == before.end()) continue;
            previous.push_back(it->second);
            current.push_back(f);
        }
        previousInput.frameSet->getTrackedFrames(previousFrames);
        input.frameSet->getTrackedFrames(currentFrames);
        state.ResumeTiming();
        pipeline->process(previous, current, previousFrames, currentFrames, *input.overlaps, nullptr);
        state.PauseTiming();
        previousInput = input;
        state.ResumeTiming();
    }
    state.counters["tracks"] = static_cast<double>(current.size());
}
BENCHMARK(BM_TrackerStepOutlierRejection)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
