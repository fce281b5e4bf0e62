// The rules of the tracker step that decide which tracks live on, as tables of small cases,
// and the track statistics' grid.

#include <algorithm>
#include <cmath>
#include <string>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "support/synthetic_tracks.hpp"
#include "tracker/track_rules.hpp"
#include "tracker/track_statistics.hpp"

namespace {

using tracker::Feature;

// Builds a record whose frame-0 observation sits at (x, y). A second observation exists only when
// status1 is not UNSET: it then gets frame index 1 and a point 10 px to the left. Otherwise it
// gets frame index -1 and a default point.
Feature track(int id, float x, float y, int status0 = Feature::TRACKED, int status1 = Feature::UNSET,
    std::uint64_t age = 1) {
    Feature f;
    f.id = id;
    f.point[0] = {x, y};
    f.status[0] = status0;
    f.status[1] = status1;
    f.frameIndex[0] = 0;
    f.frameIndex[1] = status1 == Feature::UNSET ? -1 : 1;
    f.point[1] = status1 == Feature::UNSET ? Feature::Point{} : Feature::Point{x - 10, y};
    f.age = age;
    return f;
}

// Returns the ids in list order, for comparing which records survive.
std::vector<int> ids(const std::vector<Feature> &list) {
    std::vector<int> out;
    for (const Feature &f : list) out.push_back(f.id);
    return out;
}

TEST(Spacing, ExponentStepsAndDistance) {
    struct Case {
        double exponent;
        size_t tracks;
        double next;
    };
    // With 200 tracks as the target, too few tracks lower the exponent by 1 and enough tracks
    // raise it by 0.5, within -5 to 5. So 0 with 10 tracks gives -1, 4.8 with 250 gives 5, and -5
    // stays at -5.
    for (const Case c : std::vector<Case>{{0, 10, -1}, {-5, 10, -5}, {0, 200, 0.5}, {4.8, 250, 5}, {-4.5, 200, -4}}) {
        EXPECT_DOUBLE_EQ(tracker::nextSpacingExponent(c.exponent, c.tracks, 200), c.next) << c.exponent;
    }
    struct Distance {
        double exponent;
        int width, height;
        double fraction;
        int d;
    };
    // At exponent 0 the distance is the fraction of the shorter side, rounded: 0.0667 × 400 =
    // 26.68 gives 27 in either orientation, and 0.025 × 100 = 2.5 gives 3. Exponents -5 and 5 give
    // 7 and 99, and the 30 x 20 image still gets 2.
    for (const Distance c : std::vector<Distance>{{0, 640, 400, 0.0667, 27}, {-5, 640, 400, 0.0667, 7},
             {5, 640, 400, 0.0667, 99}, {0, 400, 640, 0.0667, 27}, {-5, 30, 20, 0.0667, 2}, {0, 100, 100, 0.025, 3}}) {
        EXPECT_EQ(tracker::minFeatureDistance(c.exponent, c.width, c.height, c.fraction), c.d) << c.exponent;
    }
}

TEST(Masks, RectanglesAndEdges) {
    struct Case {
        std::vector<double> values;
        size_t rectangles;
    };
    // Values come in groups of four. An incomplete trailing group adds no rectangle, so 5 values
    // give one rectangle and 8 give two.
    for (const Case &c : std::vector<Case>{{{0.0}, 0}, {{0.1, 0.1}, 0}, {{0.1, 0.1, 0.5}, 0}, {{0, 0, 0.5, 0.5}, 1},
             {{0, 0, 0.5, 0.5, 0.9}, 1}, {{0, 0, 0.5, 0.5, 0.5, 0.5, 1, 1}, 2}}) {
        EXPECT_EQ(tracker::maskRectanglesInPixels(c.values, 640, 400).size(), c.rectangles) << c.values.size();
    }
    const auto rectangles = tracker::maskRectanglesInPixels({0.1, 0.1, 0.5, 0.5}, 640, 400);
    ASSERT_EQ(rectangles.size(), 1u);
    // Fractions scale by width for x and by height for y: 0.1 × 640 = 64, 0.1 × 400 = 40, 0.5 ×
    // 640 = 320 and 0.5 × 400 = 200.
    EXPECT_EQ(rectangles[0], (tracker::MaskRectangle{64, 40, 320, 200}));
    // Truncated pixels; edges included; observations in other frames never masked.
    std::vector<Feature> records = {track(1, 320.9f, 200.9f), track(2, 321.0f, 100), track(3, 63.9f, 100),
        track(4, 64.0f, 40.0f), track(5, 400, 300, Feature::TRACKED, Feature::TRACKED)};
    records[4].point[1] = {100, 100}; // inside, but in frame 1
    tracker::rejectMasked(rectangles, records);
    // Truncation puts 320.9 at pixel 320 and 63.9 at pixel 63. Edges 64 and 320 count as inside,
    // so records 1 and 4 are masked and the rest are not.
    const std::vector<int> expected = {Feature::MASKED, Feature::TRACKED, Feature::TRACKED, Feature::MASKED,
        Feature::TRACKED};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].status[0], expected[i]) << i;
        // A masked record loses both slots, even a second slot that was UNSET; every other record
        // keeps its slot 1 as it was.
        EXPECT_EQ(records[i].status[1], expected[i] == Feature::MASKED ? Feature::MASKED : records[i].status[1]);
    }
}

TEST(UsableArea, BothObservationsFail) {
    auto rig = synthetic::makeRigFrames({Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, 640, 400);
    odometry::Parameters parameters;
    auto &settings = parameters.tracker;
    // 1.0 and no validation: nothing is even looked at, not even a frame index beyond the list.
    std::vector<Feature> records = {track(1, -50, -50)};
    records[0].frameIndex[0] = 7;
    EXPECT_NO_THROW(tracker::rejectOutsideImage(rig->frames, records, settings));
    EXPECT_EQ(records[0].status[0], Feature::TRACKED);
    settings.usableImageFraction = 0.5; // x in [160, 480), y in [100, 300)
    // At 0.5 the check runs and has to look up frame 7, which throws std::out_of_range.
    EXPECT_THROW(tracker::rejectOutsideImage(rig->frames, records, settings), std::out_of_range);
    records = {track(1, 160, 100), track(2, 480, 200), track(3, 300, 200, Feature::TRACKED, Feature::TRACKED),
        track(4, 300, 200, Feature::FLOW_FAILED)};
    records[2].point[1] = {600, 200}; // observation 1 outside: the whole track fails
    // Lower bounds are inclusive and upper bounds exclusive, so x = 160, y = 100 passes and x =
    // 480 fails. One observation outside fails both slots, and a record that already failed keeps
    // FLOW_FAILED.
    tracker::rejectOutsideImage(rig->frames, records, settings);
    EXPECT_EQ(records[0].status[0], Feature::TRACKED);
    EXPECT_EQ(records[1].status[0], Feature::INVALID_AREA);
    EXPECT_EQ(records[1].status[1], Feature::INVALID_AREA);
    EXPECT_EQ(records[2].status[0], Feature::INVALID_AREA);
    EXPECT_EQ(records[3].status[0], Feature::FLOW_FAILED);
}

class Pruning : public testing::Test {
protected:
    std::vector<Feature> prune(std::vector<Feature> records, int d, size_t frames = 1, bool preTracked = false,
        tracker::TrackStatistics *statistics = nullptr) {
        // Records are taken by value and returned pruned. The fixture's PruneWork is reused across
        // calls, and the settings are read from parameters, which tests change between calls.
        tracker::pruneTracks(records, 1.0, preTracked, d, statistics, frames, parameters.tracker, work);
        return records;
    }
    odometry::Parameters parameters;
    tracker::PruneWork work;
};

TEST_F(Pruning, Crowding) {
    // d = 5: T = max(2, 25 / 16) = 2 squared pixels.
    struct Case {
        const char *name;
        std::vector<Feature> records;
        int d;
        std::vector<int> kept;
    };
    // The smallest float above √2. Its square exceeds T = 2, so the pair lies just out of reach.
    const float justBeyond = std::nextafter(std::sqrt(2.0f), 2.0f);
    // (10,10) and (11,11) are 2 apart squared, exactly T, which counts as crowded. With d 20, T =
    // 400 / 16 = 25, and (14,13) is 16 + 9 = 25 from (10,10). In the closest-pair case, pair 2–3
    // (0.25) goes first and 3 loses, then pair 1–2 (1) removes 2. In the chain, 2 loses to the
    // older 1, then pair 2–3 is skipped because 2 is gone, so 3 survives.
    const std::vector<Case> cases = {
        {"at T one goes", {track(1, 10, 10), track(2, 11, 11)}, 5, {1}},
        {"beyond T both stay", {track(1, 0, 10), track(2, justBeyond, 10)}, 5, {1, 2}},
        {"stereo beats an older mono",
            {track(1, 10, 10, 1, 0, 9), track(2, 10, 11, Feature::TRACKED, Feature::TRACKED, 1)}, 5, {2}},
        {"older wins", {track(1, 10, 10, 1, 0, 1), track(2, 10, 11, 1, 0, 3)}, 5, {2}},
        {"equal: the later loses", {track(1, 10, 10), track(2, 10, 11)}, 5, {1}},
        {"d 20: T 25", {track(1, 10, 10), track(2, 14, 13), track(3, 40, 40)}, 20, {1, 3}},
        {"closest pair first, a loser does not prune", {track(1, 0, 0), track(2, 1, 0), track(3, 1.5f, 0)}, 5, {1}},
        {"chain: pruned records are skipped", {track(1, 0, 0, 1, 0, 5), track(2, 1.2f, 0, 1, 0, 1), track(3, 2.4f, 0)},
            5, {1, 3}},
        {"other frames never crowd", {track(1, 10, 10), track(2, 10, 10)}, 5, {1, 2}},
        {"bad observations are ignored and removed", {track(1, 10, 10, Feature::FLOW_FAILED), track(2, 10, 10)}, 5,
            {2}},
    };
    for (Case c : cases) {
        // Moves record 2's observation to frame 1, so the two identical points lie in different
        // frames.
        if (std::string(c.name) == "other frames never crowd") c.records[1].frameIndex[0] = 1;
        EXPECT_EQ(ids(prune(c.records, c.d)), c.kept) << c.name;
    }
    // Pre-tracked input is never pruned for crowding.
    EXPECT_EQ(ids(prune({track(1, 10, 10), track(2, 10, 10)}, 5, 1, true)), (std::vector<int>{1, 2}));
}

TEST_F(Pruning, MonoBudget) {
    // maxTracks 200, fraction 0.25: 50 mono tracks allowed; of 60 the 10 youngest go.
    std::vector<Feature> records;
    // Ids 1 to 60 at 10 px diagonal steps, well beyond crowding distance, with ages 1 to 20
    // repeating, so ids 1, 21 and 41 have age 1, and so on.
    for (int i = 0; i < 60; ++i) records.push_back(track(i + 1, 10.0f * i, 10.0f * i, 1, 0, 1 + (i % 20)));
    // One stereo track of age 1, which does not count against the mono budget.
    records.push_back(track(100, 5, 300, Feature::TRACKED, Feature::TRACKED, 1));
    // Two frames turn on the mono budget, so 50 of the 60 mono tracks remain, plus the stereo one.
    const std::vector<Feature> kept = prune(records, 2, 2);
    EXPECT_EQ(kept.size(), 51u);
    int youngKept = 0;
    for (const Feature &f : kept) youngKept += f.age == 1;
    EXPECT_EQ(youngKept, 1) << "only the stereo track of age 1 stays";
    // Ages 1, 2 and 3 (three tracks each), then the first of age 4 in list order.
    const std::vector<int> keptIds = ids(kept);
    for (int id : {1, 21, 41, 2, 22, 42, 3, 23, 43, 4, 24, 44}) {
        EXPECT_EQ(std::count(keptIds.begin(), keptIds.end(), id), id == 24 || id == 44 ? 1 : 0) << id;
    }
    // A share below 0 keeps no mono track; one beyond the count, or beyond an int, keeps them all.
    for (const auto &[fraction, size] : {std::pair{-1.0f, 1u}, std::pair{0.0f, 1u}, std::pair{2.0f, 61u},
             std::pair{1e30f, 61u}}) {
        parameters.tracker.monoTrackFraction = fraction;
        // Shares of -1 and 0 leave only the stereo track, while 2 and 1e30 give budgets at or
        // beyond 60.
        EXPECT_EQ(prune(records, 2, 2).size(), size) << fraction;
    }
    // One camera, or mono tracks not allowed: no budget.
    EXPECT_EQ(prune(records, 2, 1).size(), 61u);
    parameters.tracker.allowMonoTracks = false;
    EXPECT_EQ(prune(records, 2, 2).size(), 61u);
}

TEST_F(Pruning, EndedTracksGoToTheStatistics) {
    auto statistics = tracker::TrackStatistics::build(640, 400);
    const std::vector<Feature> records = {track(1, 0, 0), track(2, 0.5f, 0), track(3, 300, 300, Feature::FLOW_FAILED)};
    for (const Feature &f : records) statistics->addObservation(0, f);
    std::vector<Feature> moved = records;
    moved[2].point[0] = {316, 300}; // ends 16 px from its start: length 4
    // Track 2 is 0.5 px from track 1 and loses for crowding. Track 3 failed flow, so it is removed
    // and reported as ended.
    EXPECT_EQ(ids(prune(moved, 5, 1, false, statistics.get())), (std::vector<int>{1}));
    const auto summary = statistics->summarize(1.0);
    EXPECT_DOUBLE_EQ(summary->totalStarts.sum(), 4.0) << "the pruned track 2 is not an ended track";
    // Track 3's start was consumed when it ended, so ending it again throws. Track 2 was only
    // pruned, so its start is still held.
    EXPECT_THROW(statistics->endTrack(2, records[2]), std::out_of_range);
    EXPECT_NO_THROW(statistics->endTrack(2, records[1])) << "a pruned track keeps its start";
}

TEST(Fill, TwoPassesBudgetAndIds) {
    const std::vector<Feature> detections = {track(-1, 1, 1), track(-1, 2, 2, 1, 1), track(-1, 3, 3, 3, 0),
        track(-1, 4, 4), track(-1, 5, 5, 1, 7), track(-1, 6, 6, 1, 2)};
    struct Case {
        int budget;
        bool twoPasses;
        std::vector<float> xs; // the detections taken, in order
    };
    // With two passes, the detections at x = 2 and 6 go first, then 1, 4 and 5 in list order; with
    // one pass it is plain list order. Either way the detection at x = 3 is never taken, and a
    // budget of 0 or below adds nothing.
    for (const Case &c : std::vector<Case>{{10, true, {2, 6, 1, 4, 5}}, {2, true, {2, 6}}, {3, true, {2, 6, 1}},
             {10, false, {1, 2, 4, 5, 6}}, {2, false, {1, 2}}, {0, true, {}}, {-3, false, {}}}) {
        std::vector<Feature> tracks = {track(1, 0, 0)};
        std::int32_t nextId = 8;
        // Each added track is appended after the existing one and gets the next id from nextId and
        // frame number 42.
        const int added = tracker::addNewTracks(detections, c.budget, c.twoPasses, 42, 0, nullptr, nextId, tracks);
        ASSERT_EQ(added, static_cast<int>(c.xs.size())) << c.budget;
        EXPECT_EQ(nextId, 8 + added);
        for (size_t i = 0; i < c.xs.size(); ++i) {
            EXPECT_EQ(tracks[i + 1].point[0].x, c.xs[i]) << c.budget << " " << i;
            EXPECT_EQ(tracks[i + 1].id, static_cast<int>(8 + i));
            EXPECT_EQ(tracks[i + 1].frameNumber, 42);
        }
    }
}

TEST(TrackStatistics, Grid) {
    struct Case {
        int width, height;
        double cellWidth, cellHeight;
        int rows, columns;
    };
    // The longer side gets 15 cells, and the shorter side gets as many cells of nearly the same
    // size: 720 / (1280 / 15) = 8.44 gives 8 rows, and 480 / (640 / 15) = 11.25 gives 11. For 3100
    // x 100 the ratio is under one, yet one row remains.
    for (const Case c : std::vector<Case>{{1280, 720, 1280 / 15.0, 90, 8, 15}, {640, 480, 640 / 15.0, 480 / 11.0, 11, 15},
             {480, 640, 480 / 11.0, 640 / 15.0, 15, 11}, {400, 400, 400 / 15.0, 400 / 15.0, 15, 15},
             {3100, 100, 3100 / 15.0, 100, 1, 15}}) {
        const auto summary = tracker::TrackStatistics::build(c.width, c.height)->summarize(0);
        EXPECT_NEAR(summary->cellWidth, c.cellWidth, 1e-9) << c.width << "x" << c.height;
        EXPECT_NEAR(summary->cellHeight, c.cellHeight, 1e-9);
        EXPECT_EQ(summary->totalStarts.rows(), c.rows);
        EXPECT_EQ(summary->totalStarts.cols(), c.columns);
    }
    // A zero width is refused with std::invalid_argument.
    EXPECT_THROW(tracker::TrackStatistics::build(0, 10), std::invalid_argument);
}

TEST(TrackStatistics, LengthsCellsAndWindow) {
    auto statistics = tracker::TrackStatistics::build(640, 400); // 9 rows of 44.4, 15 columns of 42.67
    Feature a = track(1, 10, 10), b = track(2, 100, 100), c = track(3, 630, 390);
    statistics->addObservation(0, a);
    a.point[0] = {999, 999};
    statistics->addObservation(5, a); // keeps the first entry
    statistics->addObservation(0, b);
    statistics->addObservation(0, c);
    a.point[0] = {10, 26};
    // a moved 16 px, so its length is 4, counted in cell (0, 0) for both its start and its end.
    EXPECT_EQ(statistics->endTrack(1.0, a), 1);
    b.point[0] = {100, 100};
    // b never moved, so it adds a length of 0.
    statistics->endTrack(10.1, b);
    c.point[0] = {700, 500}; // left the image: counted in the corner cell
    statistics->endTrack(11.0, c);
    auto summary = statistics->summarize(16.0);
    // Only a contributes to cell (0, 0), giving 4 for starts and 4 for ends.
    EXPECT_DOUBLE_EQ(summary->totalStarts(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(summary->totalEnds(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(summary->totalStarts(2, 2), 0.0);
    // c moved by (70, 110), and its length is the square root of that distance, about 11.4. It is
    // counted in the bottom-right cell (8, 14) for both start and end.
    const double cLength = std::sqrt(std::hypot(70.0, 110.0));
    EXPECT_NEAR(summary->totalEnds(8, 14), cLength, 1e-9);
    // The recent window spans 15 s and excludes its starting instant, so a, which ended at 1.0,
    // falls out, while c, which ended at 11.0, stays.
    EXPECT_DOUBLE_EQ(summary->recentStarts(0, 0), 0.0) << "ended exactly 15 s before";
    EXPECT_NEAR(summary->recentStarts(8, 14), cLength, 1e-9);
    // At 25 only c is inside the window, while the totals ignore the window entirely.
    summary = statistics->summarize(25.0);
    EXPECT_NEAR(summary->recentStarts.sum(), cLength, 1e-9) << "ended 14 s before";
    EXPECT_NEAR(summary->totalStarts.sum(), 4.0 + cLength, 1e-9);
}

} // namespace
