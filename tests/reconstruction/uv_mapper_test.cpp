#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/iso_octree.hpp"
#include "reconstruction/uv_mapper.hpp"

namespace {

using reconstruction::FaceView;
using reconstruction::UVMapper;

// A square grid of kCells x kCells cells, two triangles per cell.
constexpr int kCells = 20;

std::int64_t gridVertex(int i, int j) { return j * (kCells + 1) + i; }

// Cell (i, j): triangle 2k = (i,j) (i+1,j) (i+1,j+1), triangle 2k + 1 = (i,j) (i+1,j+1) (i,j+1).
int lowerTriangle(int i, int j) { return 2 * (j * kCells + i); }

isoOctree::IsoSurface gridSurface() {
    isoOctree::IsoSurface surface;
    for (int j = 0; j < kCells; ++j) {
        for (int i = 0; i < kCells; ++i) {
            surface.triangles.push_back({gridVertex(i, j), gridVertex(i + 1, j), gridVertex(i + 1, j + 1)});
            surface.triangles.push_back({gridVertex(i, j), gridVertex(i + 1, j + 1), gridVertex(i, j + 1)});
        }
    }
    for (int v = 0; v < (kCells + 1) * (kCells + 1); ++v) surface.vertices.push_back({0, 0, 0});
    return surface;
}

FaceView gridView(int keyFrameId, float score) {
    FaceView view;
    view.keyFrameId = keyFrameId;
    view.score = score;
    view.uv = {{{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}}};
    return view;
}

// Adds a view of the key frame to both triangles of every cell the predicate picks.
template <typename Score> void addCells(UVMapper &mapper, int keyFrameId, Score score) {
    for (int j = 0; j < kCells; ++j) {
        for (int i = 0; i < kCells; ++i) {
            const float s = score(i, j);
            if (s <= 0.0f) continue;
            mapper.addView(lowerTriangle(i, j), gridView(keyFrameId, s));
            mapper.addView(lowerTriangle(i, j) + 1, gridView(keyFrameId, s));
        }
    }
}

TEST(UVMapperWeights, ScoresFadeOverFiveRingsTowardsTheCoverageBorder) {
    const auto surface = gridSurface();
    auto mapper = UVMapper::create();
    // Key frame 5 covers cells 2..13 on both axes; its border vertices lie on i or j = 2 or 14.
    addCells(*mapper, 5, [](int i, int j) { return i >= 2 && i < 14 && j >= 2 && j < 14 ? 3.0f : 0.0f; });
    mapper->assignViews(surface);
    struct Case {
        int i;
        float meanWeight;
    };
    // Lower triangles of row 8 from the left border: vertices (i,8) (i+1,8) (i+1,9).
    for (const Case c : {Case{2, (0.0f + 0.2f + 0.2f) / 3}, Case{3, (0.2f + 0.4f + 0.4f) / 3},
             Case{5, (0.6f + 0.8f + 0.8f) / 3}, Case{6, (0.8f + 1.0f + 1.0f) / 3}, Case{7, 1.0f}}) {
        std::vector<FaceView> views;
        mapper->getViews(lowerTriangle(c.i, 8), views);
        ASSERT_EQ(views.size(), 1u) << c.i;
        EXPECT_NEAR(views[0].score, 3.0f * c.meanWeight, 1e-5f) << c.i;
        EXPECT_EQ(views[0].uv[2][1], 0.6f);
    }
    std::vector<FaceView> views;
    mapper->getViews(lowerTriangle(0, 0), views);
    EXPECT_TRUE(views.empty());
}

TEST(UVMapperWeights, KeyFramesAreConfinedToTheirBestTrianglesAndOneRing) {
    const auto surface = gridSurface();
    auto mapper = UVMapper::create();
    // Both cover the whole grid (no fading); 2 is best left of column 5, 1 elsewhere.
    addCells(*mapper, 1, [](int, int) { return 1.0f; });
    addCells(*mapper, 2, [](int i, int) { return i < 5 ? 2.0f : 0.5f; });
    // A key frame that sees a single triangle only sees its border.
    mapper->addView(lowerTriangle(10, 10), gridView(3, 5.0f));
    mapper->assignViews(surface);

    struct Case {
        int i;
        std::vector<std::pair<int, float>> views;
    };
    for (const Case &c : {
             Case{2, {{2, 2.0f}}},
             // (4,10) (5,10) (5,11): key frame 1's ring one at column 4.
             Case{4, {{2, 2.0f}, {1, 2.5f / 3}}},
             // (5,10) (6,10) (6,11): key frame 2's ring one at column 6.
             Case{5, {{1, 1.0f}, {2, 0.5f * 2.0f / 3}}},
             Case{8, {{1, 1.0f}}},
             Case{10, {{1, 1.0f}}},
         }) {
        std::vector<FaceView> views;
        mapper->getViews(lowerTriangle(c.i, 10), views);
        ASSERT_EQ(views.size(), c.views.size()) << c.i;
        for (std::size_t k = 0; k < views.size(); ++k) {
            EXPECT_EQ(views[k].keyFrameId, c.views[k].first) << c.i;
            EXPECT_NEAR(views[k].score, c.views[k].second, 1e-5f) << c.i;
        }
    }
}

TEST(UVMapperLimit, RemovesTheLeastUsedButNeverTheFirstOrLastKeyFrame) {
    const auto surface = gridSurface();
    // Best rows: key frame 1 rows 0..7, 2 row 8, 3 rows 9..10, 4 rows 11..19.
    auto bestOf = [](int j) { return j < 8 ? 1 : j == 8 ? 2 : j < 11 ? 3 : 4; };
    struct Case {
        int budget;
        std::vector<int> removed;
    };
    for (const Case &c : {Case{4, {}}, Case{9, {}}, Case{3, {2}}, Case{2, {2, 3}}, Case{1, {2, 3}}, Case{0, {2, 3}}}) {
        auto mapper = UVMapper::create();
        for (int id = 1; id <= 4; ++id) {
            addCells(*mapper, id, [&](int, int j) { return bestOf(j) == id ? 2.0f : 1.0f; });
        }
        mapper->assignViews(surface);
        std::vector<int> removed = {99};
        mapper->limitKeyFrames(c.budget, removed);
        EXPECT_EQ(removed, c.removed) << c.budget;
        // Row 8 loses key frame 2's views once it is removed.
        std::vector<FaceView> views;
        mapper->getViews(lowerTriangle(3, 8), views);
        ASSERT_FALSE(views.empty());
        EXPECT_EQ(views.front().keyFrameId == 2, c.removed.empty()) << c.budget;
    }
}

} // namespace
