#include "reconstruction/iso_octree.hpp"

#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "reconstruction/iso_octree_tables.hpp"
#include "support/sdf_fields.hpp"

namespace {

using isoOctree::IsoSurface;
using isoOctree::Octree;

// One cell, the root cube [0, 1]^3 in world coordinates, with the given corner values.
class SingleCellField : public Octree<float>::Traverser {
public:
    explicit SingleCellField(const std::array<float, 8> &values) : values(values) {}
    const isoOctree::OctreeParameters &parameters() override { return params; }
    bool shouldRefine(const isoOctree::NodeKey &, const std::array<float, 8> &) override { return true; }
    float valueAt(const std::array<float, 3> &p) override {
        return values[(p[0] > 0.5f) + 2 * (p[1] > 0.5f) + 4 * (p[2] > 0.5f)];
    }

private:
    isoOctree::OctreeParameters params{{0.5f, 0.5f, 0.5f}, 1.0f, 0};
    std::array<float, 8> values;
};

IsoSurface extract(Octree<float>::Traverser &field) {
    IsoSurface surface;
    Octree<float>::extractIsoSurface(field, surface);
    return surface;
}

Eigen::Vector3d vertexOf(const IsoSurface &s, std::int64_t i) {
    const auto &v = s.vertices[static_cast<std::size_t>(i)];
    return Eigen::Vector3d(v[0], v[1], v[2]);
}

Eigen::Vector3d normalOf(const IsoSurface &s, const std::array<std::int64_t, 3> &t) {
    return (vertexOf(s, t[1]) - vertexOf(s, t[0])).cross(vertexOf(s, t[2]) - vertexOf(s, t[0]));
}

// Closed and consistently wound: each directed edge once, and its reverse once.
void expectClosedOriented(const IsoSurface &s) {
    std::map<std::pair<std::int64_t, std::int64_t>, int> directed;
    for (const auto &t : s.triangles) {
        for (int k = 0; k < 3; ++k) {
            ASSERT_NE(t[k], t[(k + 1) % 3]) << "degenerate triangle";
            ASSERT_LT(static_cast<std::size_t>(t[k]), s.vertices.size());
            ++directed[{t[k], t[(k + 1) % 3]}];
        }
    }
    int bad = 0;
    for (const auto &[edge, count] : directed) {
        if (count != 1 || directed.count({edge.second, edge.first}) != 1) ++bad;
    }
    EXPECT_EQ(bad, 0) << "of " << directed.size() << " directed edges";
}

// Watertight, possibly pinched: each directed edge as often as its reverse.
void expectWatertight(const IsoSurface &s) {
    std::map<std::pair<std::int64_t, std::int64_t>, int> directed;
    for (const auto &t : s.triangles) {
        for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
    }
    int bad = 0;
    for (const auto &[edge, count] : directed) {
        const auto reverse = directed.find({edge.second, edge.first});
        if (reverse == directed.end() || reverse->second != count) ++bad;
    }
    EXPECT_EQ(bad, 0) << "of " << directed.size() << " directed edges";
}

double enclosedVolume(const IsoSurface &s) {
    double volume = 0.0;
    for (const auto &t : s.triangles) volume += vertexOf(s, t[0]).dot(vertexOf(s, t[1]).cross(vertexOf(s, t[2]))) / 6.0;
    return volume;
}

int connectedPieces(const IsoSurface &s) {
    std::vector<std::int64_t> parent(s.vertices.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<std::int64_t>(i);
    const auto findRoot = [&parent](std::int64_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (const auto &t : s.triangles) {
        parent[findRoot(t[1])] = findRoot(t[0]);
        parent[findRoot(t[2])] = findRoot(t[0]);
    }
    std::set<std::int64_t> roots;
    for (std::size_t i = 0; i < parent.size(); ++i) roots.insert(findRoot(static_cast<std::int64_t>(i)));
    return static_cast<int>(roots.size());
}

TEST(IsoOctreeTables, SquareSegmentRows) {
    const auto &t = isoOctree::caseTables();
    using Segments = std::vector<std::array<int, 2>>;
    const std::map<int, Segments> plain = {{0, {}}, {1, {{3, 0}}}, {2, {{0, 1}}}, {3, {{3, 1}}}, {4, {{2, 3}}},
        {5, {{2, 0}}}, {6, {{0, 1}, {2, 3}}}, {7, {{2, 1}}}, {8, {{1, 2}}}, {9, {{1, 0}, {3, 2}}}, {10, {{0, 2}}},
        {11, {{3, 2}}}, {12, {{1, 3}}}, {13, {{1, 0}}}, {14, {{0, 3}}}, {15, {}}};
    const std::map<int, Segments> withCentre = {{6, {{0, 1}, {2, 3}}}, {9, {{1, 2}, {3, 0}}},
        {22, {{0, 3}, {2, 1}}}, {25, {{1, 0}, {3, 2}}}, {17, {{3, 0}}}, {31, {}}};
    const auto rows = [](const isoOctree::SquareSegments &s) {
        return Segments(s.segments.begin(), s.segments.begin() + s.count);
    };
    for (const auto &[s, expected] : plain) EXPECT_EQ(rows(t.squareSegmentTable[s]), expected) << s;
    for (const auto &[s, expected] : withCentre) EXPECT_EQ(rows(t.squareSegmentTableWithCenter[s]), expected) << s;
}

TEST(IsoOctreeTables, LoopTableCoversEveryCase) {
    const auto &t = isoOctree::caseTables();
    ASSERT_EQ(t.faceSplitLoopTable.size(), 656u);
    ASSERT_EQ(t.faceSplitIndex.size(), 16384u);
    for (int index : t.faceSplitIndex) ASSERT_TRUE(index >= 0 && index < 656) << index;
    const auto loopsOf = [&t](int caseIndex) { return t.faceSplitLoopTable[t.faceSplitIndex[caseIndex]]; };
    EXPECT_TRUE(loopsOf(0).empty());
    EXPECT_TRUE(loopsOf(16383).empty());
    using Loops = std::vector<isoOctree::EdgeLoop>;
    EXPECT_EQ(loopsOf(1), (Loops{{4, 8, 0}}));
    EXPECT_EQ(loopsOf(1 << 7), (Loops{{11, 7, 3}}));
    // Every loop edge separates a below corner from one that is not.
    for (int c = 1; c < 255; ++c) {
        for (const auto &loop : loopsOf(c)) {
            for (int e : loop) {
                EXPECT_NE(c >> isoOctree::edgeCorner(e, 0) & 1, c >> isoOctree::edgeCorner(e, 1) & 1) << c;
            }
        }
    }
}

TEST(IsoOctreeSingleCell, CornerCasesGiveTheirEdgeLoops) {
    struct Case {
        std::array<float, 8> values;
        // Expected triangle corners in order.
        std::array<Eigen::Vector3d, 3> corners;
        Eigen::Vector3d belowCorner;
    };
    const Case cases[] = {
        // Only corner 0 below: edges 4, 8, 0.
        {{-1, 1, 1, 1, 1, 1, 1, 1}, {{{0, 0.5, 0}, {0, 0, 0.5}, {0.5, 0, 0}}}, {0, 0, 0}},
        // Only corner 7 below: edges 11, 7, 3.
        {{1, 1, 1, 1, 1, 1, 1, -1}, {{{1, 1, 0.5}, {1, 0.5, 1}, {0.5, 1, 1}}}, {1, 1, 1}},
        // Values -1 and 3 on edge 0 put its vertex a quarter along.
        {{-1, 3, 1, 1, 1, 1, 1, 1}, {{{0, 0.5, 0}, {0, 0, 0.5}, {0.25, 0, 0}}}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SingleCellField field(c.values);
        const IsoSurface s = extract(field);
        ASSERT_EQ(s.triangles.size(), 1u);
        ASSERT_EQ(s.vertices.size(), 3u);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(vertexOf(s, s.triangles[0][k]).isApprox(c.corners[k], 1e-6));
        // The normal points away from the below corner.
        EXPECT_GT(normalOf(s, s.triangles[0]).dot(vertexOf(s, s.triangles[0][0]) - c.belowCorner), 0.0);
    }
}

TEST(IsoOctreeSingleCell, AmbiguousFaceFollowsFaceMean) {
    // Corners 0 and 3 below, diagonal on face z = 0; corners 1 and 2 set the face mean.
    const auto piecesFor = [](float diagonal) {
        SingleCellField field({-1, diagonal, diagonal, -1, 1, 1, 1, 1});
        return connectedPieces(extract(field));
    };
    // Mean below: the below corners are joined; otherwise cut off one by one.
    EXPECT_EQ(piecesFor(0.5f), 1);
    EXPECT_EQ(piecesFor(1.5f), 2);
}

TEST(IsoOctreeSingleCell, PlanarQuadTieSplitsFromFirstVertex) {
    // Corners 0 and 1 below: a square cut, both diagonals of equal measure.
    SingleCellField field({-1, -1, 1, 1, 1, 1, 1, 1});
    const IsoSurface s = extract(field);
    ASSERT_EQ(s.triangles.size(), 2u);
    // (0, 1, 2), (2, 3, 0) of the polygon.
    EXPECT_EQ(s.triangles[1][0], s.triangles[0][2]);
    EXPECT_EQ(s.triangles[1][2], s.triangles[0][0]);
}

TEST(IsoOctreeSingleCell, FieldWithoutSignChangeIsEmpty) {
    for (float value : {1.0f, 0.0f, -1.0f}) {
        testsupport::AnalyticSdf field({{0, 0, 0}, 2.0f, 3}, [value](const Eigen::Vector3d &) { return value; }, 3);
        IsoSurface s;
        s.triangles.push_back({0, 1, 2});
        s.vertices.push_back({1, 2, 3});
        Octree<float>::extractIsoSurface(field, s);
        EXPECT_TRUE(s.triangles.empty()) << value;
        EXPECT_TRUE(s.vertices.empty()) << value;
    }
}

TEST(IsoOctreeSingleCell, RejectsDepthBeyondKeyWidth) {
    struct Deep : Octree<float>::Traverser {
        isoOctree::OctreeParameters p{{0, 0, 0}, 1.0f, 14};
        const isoOctree::OctreeParameters &parameters() override { return p; }
        bool shouldRefine(const isoOctree::NodeKey &, const std::array<float, 8> &) override { return false; }
        float valueAt(const std::array<float, 3> &) override { return 1.0f; }
    } deep;
    IsoSurface s;
    EXPECT_THROW(Octree<float>::extractIsoSurface(deep, s), std::invalid_argument);
    deep.p.maxDepth = 13;
    EXPECT_NO_THROW(Octree<float>::extractIsoSurface(deep, s));
}

struct AdaptiveCase {
    const char *name;
    testsupport::AnalyticSdf::Distance distance;
    std::function<bool(const Eigen::Vector3d &)> fineSide;
    double volume;
    double volumeTolerance;
    // Largest distance of a vertex from the true surface.
    double tolerance;
    // The vertex normal direction expected at a point, or none.
    std::function<Eigen::Vector3d(const Eigen::Vector3d &)> outward;
};

// Root cube side 2, surfaces refined to depth 6 on one side and depth 4 on the other.
constexpr double kCubeSide = 2.0;
constexpr int kFineDepth = 6;
constexpr int kCoarseDepth = 4;
const double kCoarseEdge = kCubeSide / (1 << kCoarseDepth);

std::vector<AdaptiveCase> adaptiveCases() {
    const Eigen::Vector3d sphereCentre(0.15, -0.1, 0.25);
    const double radius = 0.6;
    const Eigen::Vector3d boxCentre(0.05, 0.02, -0.03);
    const Eigen::Vector3d halfSides(0.45, 0.3, 0.5);
    return {
        // The distance along a cell edge is convex with curvature <= 1 / (r - h): linear
        // interpolation misses the root by at most h^2 / (8 (r - h)) for edge length h.
        {"sphere", testsupport::sphereDistance(sphereCentre, radius),
            [sphereCentre](const Eigen::Vector3d &p) { return p.x() > sphereCentre.x(); },
            4.0 / 3.0 * M_PI * radius * radius * radius,
            // Every vertex lies at most the distance tolerance inside.
            4.0 * M_PI * radius * radius * (kCoarseEdge * kCoarseEdge / (8.0 * (radius - kCoarseEdge))),
            kCoarseEdge * kCoarseEdge / (8.0 * (radius - kCoarseEdge)) + 1e-5,
            [sphereCentre](const Eigen::Vector3d &p) { return Eigen::Vector3d(p - sphereCentre); }},
        // Box edges and corners bend the field without bound: only the 1-Lipschitz bound (the
        // vertex lies on an edge of length h that holds the root) applies.
        {"box", testsupport::boxDistance(boxCentre, halfSides),
            [](const Eigen::Vector3d &p) { return p.y() > 0.0; }, 8.0 * halfSides.prod(),
            // Faces are exact; each box edge loses at most a triangular prism of legs h.
            4.0 * halfSides.sum() * 2.0 * kCoarseEdge * kCoarseEdge / 2.0, kCoarseEdge, {}},
    };
}

TEST(IsoOctreeAdaptive, ClosedOutwardSurfaceNearTheField) {
    for (const AdaptiveCase &c : adaptiveCases()) {
        SCOPED_TRACE(c.name);
        testsupport::AnalyticSdf field({{0.1f, -0.05f, 0.02f}, static_cast<float>(kCubeSide), kFineDepth}, c.distance,
            kCoarseDepth, c.fineSide);
        field.recordSamples = true;
        testing::internal::CaptureStderr();
        const IsoSurface s = extract(field);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_GT(s.triangles.size(), 1000u);

        expectClosedOriented(s);
        EXPECT_EQ(connectedPieces(s), 1);
        // Positive volume: the winding faces outwards.
        EXPECT_NEAR(enclosedVolume(s), c.volume, c.volumeTolerance);
        double worst = 0.0;
        for (std::size_t i = 0; i < s.vertices.size(); ++i) {
            worst = std::max(worst, std::abs(c.distance(vertexOf(s, static_cast<std::int64_t>(i)))));
        }
        EXPECT_LT(worst, c.tolerance);
        if (c.outward) {
            for (const auto &t : s.triangles) {
                const Eigen::Vector3d centroid = (vertexOf(s, t[0]) + vertexOf(s, t[1]) + vertexOf(s, t[2])) / 3.0;
                ASSERT_GT(normalOf(s, t).dot(c.outward(centroid)), 0.0);
            }
        }
        // Each distinct corner is sampled once.
        EXPECT_EQ(field.valueCalls, static_cast<int>(field.samples.size()));
    }
}

TEST(IsoOctreeAdaptive, SharedVerticesAreCreatedOnce) {
    const AdaptiveCase c = adaptiveCases()[0];
    testsupport::AnalyticSdf field({{0.1f, -0.05f, 0.02f}, static_cast<float>(kCubeSide), kFineDepth}, c.distance,
        kCoarseDepth, c.fineSide);
    const IsoSurface s = extract(field);
    std::set<std::array<float, 3>> distinct(s.vertices.begin(), s.vertices.end());
    EXPECT_EQ(distinct.size(), s.vertices.size());
    std::vector<bool> used(s.vertices.size(), false);
    for (const auto &t : s.triangles) {
        for (auto i : t) used[static_cast<std::size_t>(i)] = true;
    }
    EXPECT_EQ(std::count(used.begin(), used.end(), false), 0);
}

TEST(IsoOctreeAdaptive, UnknownCornersCarryNoSurface) {
    // A sphere whose half beyond x = cut is unknown (NaN): the known half keeps its surface,
    // the other gets none, and nothing refers to a left-out vertex.
    const AdaptiveCase c = adaptiveCases()[0];
    const double cut = 0.15;
    const auto known = [](const IsoSurface &s, double limit) {
        std::multiset<std::array<float, 3>> vertices;
        for (const auto &v : s.vertices) {
            if (v[0] < limit) vertices.insert(v);
        }
        int triangles = 0;
        for (const auto &t : s.triangles) {
            bool inside = true;
            for (auto i : t) inside = inside && vertexOf(s, i).x() < limit;
            triangles += inside;
        }
        return std::make_pair(vertices, triangles);
    };
    const isoOctree::OctreeParameters parameters{{0.1f, -0.05f, 0.02f}, static_cast<float>(kCubeSide), kFineDepth};
    const auto fineSide = [](const Eigen::Vector3d &p) { return p.y() > 0.0; };
    testsupport::AnalyticSdf whole(parameters, c.distance, kCoarseDepth, fineSide);
    testsupport::AnalyticSdf half(parameters,
        [&c, cut](const Eigen::Vector3d &p) {
            return p.x() > cut ? std::numeric_limits<double>::quiet_NaN() : c.distance(p);
        },
        kCoarseDepth, fineSide);
    const IsoSurface all = extract(whole);
    testing::internal::CaptureStderr();
    const IsoSurface s = extract(half);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_GT(s.triangles.size(), 300u);
    EXPECT_LT(s.triangles.size(), all.triangles.size());
    for (const auto &t : s.triangles) {
        for (auto i : t) ASSERT_LT(static_cast<std::size_t>(i), s.vertices.size());
    }
    for (std::size_t i = 0; i < s.vertices.size(); ++i) {
        const Eigen::Vector3d v = vertexOf(s, static_cast<std::int64_t>(i));
        EXPECT_LE(v.x(), cut + 1e-5);
        EXPECT_LT(std::abs(c.distance(v)), c.tolerance);
    }
    // Two coarse cells away from the unknown part the surface is what it is without it.
    EXPECT_EQ(known(s, cut - 2 * kCoarseEdge), known(all, cut - 2 * kCoarseEdge));
}

TEST(IsoOctreeAdaptive, BlobsAcrossDepthStepsStayWatertight) {
    // Small blobs meet the step between fine and coarse cells on every axis, so coarse edges
    // often hold two vertices on their finer halves; those open ends must be joined.
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> place(-0.6, 0.6);
    std::uniform_real_distribution<double> size(0.01, 0.15);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<std::pair<Eigen::Vector3d, double>> blobs;
        for (int k = 0; k < 6; ++k) blobs.emplace_back(Eigen::Vector3d(place(rng), place(rng), place(rng)), size(rng));
        const auto distance = [blobs](const Eigen::Vector3d &p) {
            double d = std::numeric_limits<double>::max();
            for (const auto &blob : blobs) d = std::min(d, (p - blob.first).norm() - blob.second);
            return d;
        };
        const double step = place(rng) * 0.5;
        const int axis = trial % 3;
        testsupport::AnalyticSdf field({{0.01f, -0.02f, 0.03f}, 2.0f, 6}, distance, 3 + trial % 3,
            [step, axis](const Eigen::Vector3d &p) { return p[axis] > step; });
        testing::internal::CaptureStderr();
        const IsoSurface s = extract(field);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        expectWatertight(s);
    }
}

} // namespace
