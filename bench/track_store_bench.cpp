// Track-store costs at the default trail length (camPoseCount 20): the intake of one stereo
// frame set with 200 tracks (with the store's per-frame bookkeeping: the placeholder frame and
// its drop), and one frame's selection queries of the visual update (a score for every
// candidate, then frame selection and the stereo hand-over for the ten best), plus the
// measurement stacking on its own. The counter "allocations" is heap allocations per
// iteration (0 expected in steady state).

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/output.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/frame_track_intake.hpp"
#include "parameters/parameters.hpp"
#include "support/malloc_counter.hpp"
#include "support/stereo_frame_set.hpp"

namespace {

constexpr int kTracks = 200;
constexpr int kRecordedFrames = 120;
constexpr int kTrackLifetime = 40; // frames; tracks are renewed staggered over it
constexpr int kSelectedTracks = 10;

void reportAllocations(benchmark::State &state, long before) {
    state.counters["allocations"] =
        benchmark::Counter(double(test_support::mallocCount() - before) / double(state.iterations()));
}

// Landmark of a track id, in front of the rig's start.
Eigen::Vector3d landmark(int trackId) {
    std::mt19937 rng(static_cast<unsigned>(trackId));
    std::uniform_real_distribution<double> lateral(-2, 2), depth(3, 12);
    return {lateral(rng), 0.6 * lateral(rng), depth(rng)};
}

// A rig swaying sideways, 30 frame sets per second: the tracker features of each. Motion and
// track ids repeat after kRecordedFrames, so the recording plays in a loop.
struct Recording {
    test_support::StereoFrameSet rig{0.02, 0.02};
    std::vector<std::vector<tracker::Feature>> frames;

    Recording() {
        static_assert(kRecordedFrames % kTrackLifetime == 0, "track ids must repeat with the recording");
        for (int k = 0; k < kRecordedFrames; ++k) {
            const Eigen::Vector3d position(0.3 * std::sin(2 * M_PI * k / kRecordedFrames), 0, 0);
            std::vector<tracker::Feature> features;
            for (int j = 0; j < kTracks; ++j) {
                const int id = j * 1000 + ((k + j) / kTrackLifetime) % (kRecordedFrames / kTrackLifetime);
                features.push_back(rig.stereoFeature(id, landmark(id) - position));
            }
            frames.push_back(std::move(features));
        }
    }
};

// A session's intake loop: frame 0 gets the frame set's number and time, receives the tracks,
// then the placeholder of the next frame is added (dropping a trail frame when full).
struct Session {
    odometry::Parameters parameters;
    Recording recording;
    odometry::TrackStore store{parameters};
    odometry::TrackerControl::Output trackerOutput;
    odometry::Output output;
    std::vector<std::int64_t> candidates;
    int frameNumber = 0;

    Session() { store.addFrame(0, 0.0); }

    void step() {
        const double time = frameNumber / 30.0;
        odometry::TrackStore::Frame &frame = store.firstFrame();
        frame.frameNumber = frameNumber;
        frame.time = time;
        trackerOutput.tracks = recording.frames[static_cast<std::size_t>(frameNumber % kRecordedFrames)];
        odometry::addFrameTracks(store, trackerOutput, output, candidates, recording.rig.frames, parameters, nullptr);
        store.addFrame(frameNumber, time);
        ++frameNumber;
    }
};

void BM_FrameTrackIntake(benchmark::State &state) {
    Session session;
    for (int k = 0; k < 3 * kRecordedFrames; ++k) session.step();
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        session.step();
        benchmark::DoNotOptimize(session.candidates.data());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_FrameTrackIntake)->Unit(benchmark::kMicrosecond);

// A store after a while, stopped just after an intake (frame 0 holds the current tracks).
struct WarmStore : Session {
    WarmStore() {
        for (int k = 0; k < 2 * kRecordedFrames; ++k) step();
        const double time = frameNumber / 30.0;
        store.firstFrame().frameNumber = frameNumber;
        store.firstFrame().time = time;
        trackerOutput.tracks = recording.frames[static_cast<std::size_t>(frameNumber % kRecordedFrames)];
        odometry::addFrameTracks(store, trackerOutput, output, candidates, recording.rig.frames, parameters, nullptr);
    }
};

void BM_SelectionQueries(benchmark::State &state) {
    WarmStore warm;
    odometry::TrackStore &store = warm.store;
    std::mt19937 rng(0);
    std::vector<std::pair<float, std::int32_t>> scores;
    scores.reserve(kTracks);
    std::vector<odometry::ObservationKey> keys;
    keys.reserve(64);
    std::vector<odometry::ObservationCamera> records(64);
    std::size_t selected = 0;
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        selected = 0;
        scores.clear();
        for (std::int64_t candidate : warm.candidates) {
            const std::int32_t id = warm.trackerOutput.tracks[static_cast<std::size_t>(candidate)].id;
            scores.emplace_back(store.trackObservationScore(id, 0.05f, 0), id);
        }
        std::partial_sort(scores.begin(), scores.begin() + kSelectedTracks, scores.end(),
            [](const auto &a, const auto &b) { return a.first > b.first; });
        for (int k = 0; k < kSelectedTracks; ++k) {
            std::size_t stereoCount = 0;
            store.selectTrackFrames(scores[static_cast<std::size_t>(k)].second, keys, 0, rng, true, stereoCount);
            selected += keys.size();
            benchmark::DoNotOptimize(store.checkTrackFrames(scores[static_cast<std::size_t>(k)].second, keys, records));
        }
    }
    reportAllocations(state, before);
    state.counters["keys"] = double(selected);
}
BENCHMARK(BM_SelectionQueries)->Unit(benchmark::kMicrosecond);

// Stacking the selected observations of ten tracks of different lengths.
void BM_StackTrackObservations(benchmark::State &state) {
    WarmStore warm;
    odometry::TrackStore &store = warm.store;
    std::mt19937 rng(0);
    std::vector<std::vector<odometry::ObservationKey>> selections(kSelectedTracks);
    std::vector<std::int32_t> ids;
    for (int k = 0; k < kSelectedTracks; ++k) {
        const std::int32_t id = warm.trackerOutput.tracks[static_cast<std::size_t>(k * 17)].id;
        std::size_t stereoCount = 0;
        store.selectTrackFrames(id, selections[static_cast<std::size_t>(k)], 1, rng, true, stereoCount);
        ids.push_back(id);
    }
    std::size_t rows = 0;
    for (const auto &selection : selections) rows += 2 * selection.size();
    state.counters["rows"] = double(rows);
    std::vector<Eigen::Vector2d> coordinates, velocities;
    coordinates.reserve(64);
    velocities.reserve(64);
    Eigen::VectorXd z;
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        for (int k = 0; k < kSelectedTracks; ++k) {
            store.collectTrackObservations(
                ids[static_cast<std::size_t>(k)], selections[static_cast<std::size_t>(k)], coordinates, velocities, z);
            benchmark::DoNotOptimize(z.data());
        }
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_StackTrackObservations)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
