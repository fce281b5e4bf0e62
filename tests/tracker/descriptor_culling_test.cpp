/*
 * Checks TrackCuller's culling with and without image cells on synthetic tracks of frame set
 * kFrame. addTracks spreads tracks at random with ages falling as ids rise, so higher ids are
 * younger. countCulled sorts pruned tracks into single-camera and stereo and requires both status
 * slots to be pruned. The table test runs each case through both culling paths with the share from
 * monoShare. The other tests cover an int-max budget, share clamping, and youngest-first removal
 * within crowded cells and overall.
 */
#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracker/descriptor_culling.hpp"

namespace {

using tracker::Feature;
using tracker::TrackCuller;
using tracker::TrackMap;

constexpr int kFrame = 7;
constexpr int kCullWidth = 640;
constexpr int kCullHeight = 400;

// `count` tracks found in frame set kFrame, spread over the image, single-camera or stereo,
// with distinct ages (older for lower ids).
void addTracks(TrackMap &tracks, int count, bool stereo, std::mt19937 &random) {
    std::uniform_real_distribution<float> x(0, kCullWidth - 1), y(0, kCullHeight - 1);
    for (int k = 0; k < count; ++k) {
        Feature f;
        // Ids continue from whatever the map already holds, so stereo tracks added second get ids
        // above the single-camera ones and are younger.
        f.id = static_cast<int>(tracks.size()) + 1;
        f.frameIndex[0] = 0;
        // frameIndex[1] is what countCulled later uses to tell a stereo track from a single-camera
        // one.
        f.frameIndex[1] = stereo ? 1 : -1;
        f.status[0] = Feature::TRACKED;
        f.status[1] = stereo ? Feature::TRACKED : Feature::UNSET;
        f.point[0] = {x(random), y(random)};
        f.age = 1000 - f.id;
        f.frameNumber = kFrame;
        tracks[f.id] = f;
    }
}

struct Culled {
    int single = 0;
    int stereo = 0;
};

Culled countCulled(const TrackMap &tracks) {
    Culled c;
    for (const auto &entry : tracks) {
        if (entry.second.status[0] != Feature::PRUNED) continue;
        // Single-camera tracks start with slot 1 UNSET, so this also requires culling to mark that
        // slot PRUNED.
        EXPECT_EQ(entry.second.status[1], Feature::PRUNED);
        (entry.second.frameIndex[1] >= 0 ? c.stereo : c.single) += 1;
    }
    return c;
}

struct CullCase {
    const char *name;
    int single;
    int stereo;
    int overlapMode;
    float fraction;
    int culledSingle;
    int culledStereo;
};

class CullingTable : public ::testing::TestWithParam<CullCase> {};

// Both cullings give the table's counts; the removed list holds exactly the culled ids.
TEST_P(CullingTable, CullsTheListedCounts) {
    const CullCase c = GetParam();
    for (bool cells : {true, false}) {
        // Fresh generators on each pass give both culling paths the same track layout and the same
        // random choices.
        std::mt19937 random(3), engine(0);
        TrackMap tracks;
        addTracks(tracks, c.single, false, random);
        addTracks(tracks, c.stereo, true, random);
        // A track of an earlier frame set takes no part.
        Feature old = tracks.begin()->second;
        old.id = 100000;
        old.frameNumber = kFrame - 1;
        tracks[old.id] = old;

        TrackCuller culler;
        std::vector<int> removed;
        const float share = TrackCuller::monoShare(c.overlapMode, c.fraction);
        testing::internal::CaptureStderr();
        if (cells) {
            culler.cullWithCells(tracks, kCullWidth, kCullHeight, 2, kFrame, 400, share, 0.2f, engine, removed);
        } else {
            culler.cullWithoutCells(tracks, kFrame, 400, share, engine, removed);
        }
        // Culling must finish without writing to stderr.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        const Culled culled = countCulled(tracks);
        EXPECT_EQ(culled.single, c.culledSingle) << c.name << " cells " << cells;
        EXPECT_EQ(culled.stereo, c.culledStereo) << c.name << " cells " << cells;
        EXPECT_EQ(removed.size(), static_cast<std::size_t>(c.culledSingle + c.culledStereo));
        EXPECT_EQ(tracks.at(100000).status[0], Feature::TRACKED);
    }
}

// Budget 400 throughout. The expected counts fit keeping single-camera tracks up to share × 400
// and stereo up to what remains, e.g. "150/300": 100 single kept, 50 culled, and all 300 stereo
// fit; "80/350": 80 single kept, 350 stereo over 320 left, so 30 culled; "negative share is 0":
// all 10 single culled.
INSTANTIATE_TEST_SUITE_P(Budget400, CullingTable,
    ::testing::Values(CullCase{"150/300", 150, 300, 0, 0.25f, 50, 0}, CullCase{"80/350", 80, 350, 0, 0.25f, 0, 30},
        CullCase{"no overlaps: share 1", 500, 0, 1, 0.25f, 100, 0},
        CullCase{"share 2 clamped to 1", 500, 100, 0, 2.0f, 100, 100},
        CullCase{"negative share is 0", 10, 100, 0, -1.0f, 10, 0}),
    [](const ::testing::TestParamInfo<CullCase> &info) { return "case" + std::to_string(info.index); });

// The largest budget culls nothing: its float share must not wrap to a negative int.
TEST(TrackCuller, TheLargestBudgetCullsNothing) {
    for (bool cells : {true, false}) {
        std::mt19937 random(3), engine(0);
        TrackMap tracks;
        addTracks(tracks, 50, false, random);
        addTracks(tracks, 50, true, random);
        TrackCuller culler;
        std::vector<int> removed;
        // With share 1.0 the single-camera limit is this budget as a float, which must not turn
        // negative when converted back.
        const int budget = std::numeric_limits<int>::max();
        if (cells) {
            culler.cullWithCells(tracks, kCullWidth, kCullHeight, 2, kFrame, budget, 1.0f, 0.2f, engine, removed);
        } else {
            culler.cullWithoutCells(tracks, kFrame, budget, 1.0f, engine, removed);
        }
        EXPECT_TRUE(removed.empty()) << "cells " << cells;
    }
}

TEST(TrackCuller, ShareIsClampedToOne) {
    // A fraction above 1 becomes 1, and overlap mode 1 gives share 1 whatever the fraction.
    EXPECT_EQ(TrackCuller::monoShare(0, 2.0f), 1.0f);
    EXPECT_EQ(TrackCuller::monoShare(0, 0.25f), 0.25f);
    EXPECT_EQ(TrackCuller::monoShare(1, 0.25f), 1.0f);
}

// Three cells holding 5, 5 and 2 single-camera tracks, 3 to cull: each 5-cell loses its
// youngest, then one of them its next youngest.
TEST(TrackCuller, CrowdedCellsLoseTheirYoungestFirst) {
    for (unsigned seed = 0; seed < 8; ++seed) {
        TrackMap tracks;
        // All tracks of a cell sit at one point, so each group surely falls into one cell.
        const std::vector<std::pair<Feature::Point, int>> cells = {{{10, 10}, 5}, {{300, 200}, 5}, {{600, 380}, 2}};
        std::map<int, int> cellOf;
        int id = 1;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            for (int k = 0; k < cells[c].second; ++k, ++id) {
                Feature f;
                f.id = id;
                f.frameIndex[0] = 0;
                f.status[0] = Feature::TRACKED;
                f.point[0] = cells[c].first;
                f.age = 100 - id; // later ids are younger
                f.frameNumber = kFrame;
                tracks[id] = f;
                cellOf[id] = static_cast<int>(c);
            }
        }
        TrackCuller culler;
        std::mt19937 engine(seed);
        std::vector<int> removed;
        // Budget 9 for 12 tracks, so exactly 3 must go.
        culler.cullWithCells(tracks, kCullWidth, kCullHeight, 1, kFrame, 9, 1.0f, 0.2f, engine, removed);
        ASSERT_EQ(removed.size(), 3u);
        std::vector<int> lost(3, 0);
        for (int r : removed) ++lost[cellOf[r]];
        EXPECT_EQ(lost[2], 0);
        EXPECT_EQ(lost[0] + lost[1], 3);
        // Both five-track cells lose at least one, and the two-track cell loses none.
        EXPECT_GE(std::min(lost[0], lost[1]), 1);
        // Youngest of each cell: ids 5, 4 of cell 0 and 10, 9 of cell 1.
        for (int r : removed) {
            // Ids 1–5 are cell 0 and 6–10 cell 1; a cell's next youngest may go only if that cell
            // lost two.
            const int youngest = cellOf[r] == 0 ? 5 : 10;
            EXPECT_TRUE(r == youngest || (r == youngest - 1 && lost[cellOf[r]] == 2)) << r;
        }
    }
}

TEST(TrackCuller, WithoutCellsCullsTheYoungest) {
    std::mt19937 random(1), engine(0);
    TrackMap tracks;
    addTracks(tracks, 120, false, random);
    TrackCuller culler;
    std::vector<int> removed;
    culler.cullWithoutCells(tracks, kFrame, 100, 1.0f, engine, removed);
    std::sort(removed.begin(), removed.end());
    std::vector<int> youngest;
    // Ages are 1000 - id, so 120 tracks over a budget of 100 lose ids 101 to 120.
    for (int id = 101; id <= 120; ++id) youngest.push_back(id);
    EXPECT_EQ(removed, youngest);
}

} // namespace
