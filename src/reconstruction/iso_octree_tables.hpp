#ifndef MURVEX_RECONSTRUCTION_ISO_OCTREE_TABLES_HPP
#define MURVEX_RECONSTRUCTION_ISO_OCTREE_TABLES_HPP

#include <array>
#include <cstdint>
#include <vector>

// Cell numbering shared by the case tables and the extractor:
//   corner c = x + 2y + 4z;
//   edge e = 4a + 2j + i along axis a, at positions i, j on the two other axes (increasing);
//   face f = 2a + o, perpendicular to axis a at coordinate o.
// Every face has a 2-D frame whose square corners q = sx + 2sy and counter-clockwise square
// edges 0: 0->1, 1: 1->3, 2: 3->2, 3: 2->0 make the loops of neighbouring cells agree.
namespace isoOctree {

// The two axes other than `axis`, in increasing order.
constexpr std::array<int, 2> otherAxes(int axis) {
    return axis == 0 ? std::array<int, 2>{1, 2} : axis == 1 ? std::array<int, 2>{0, 2} : std::array<int, 2>{0, 1};
}

constexpr int edgeAxis(int edge) { return edge >> 2; }

// Corner `end` (0 first, 1 second) of an edge.
constexpr int edgeCorner(int edge, int end) {
    const auto axes = otherAxes(edgeAxis(edge));
    return end << edgeAxis(edge) | (edge & 1) << axes[0] | (edge >> 1 & 1) << axes[1];
}

// The edge joining two corners that differ on one axis.
constexpr int edgeOfCorners(int c1, int c2) {
    const int differ = c1 ^ c2;
    const int axis = differ == 1 ? 0 : differ == 2 ? 1 : 2;
    const auto axes = otherAxes(axis);
    return 4 * axis + 2 * (c1 >> axes[1] & 1) + (c1 >> axes[0] & 1);
}

// The two faces next to an edge, in the order the neighbour search crosses them.
constexpr std::array<int, 2> edgeFaces(int edge) {
    const auto axes = otherAxes(edgeAxis(edge));
    return {2 * axes[0] + (edge & 1), 2 * axes[1] + (edge >> 1 & 1)};
}

// The cube corner at square corner q of face f.
constexpr int faceCorner(int face, int q) {
    const int sx = q & 1;
    const int sy = q >> 1;
    const int o = face & 1;
    switch (face >> 1) {
    case 0: return o | sx << 1 | sy << 2;
    case 1: return sx | o << 1 | (1 - sy) << 2;
    default: return sx | sy << 1 | o << 2;
    }
}

// Square corners of the directed square edges.
constexpr std::array<std::array<int, 2>, 4> kSquareEdgeCorners = {{{0, 1}, {1, 3}, {3, 2}, {2, 0}}};

// Bit q set when the cube corner at square corner q is below.
inline int squareCase(int face, int cornerBits) {
    int s = 0;
    for (int q = 0; q < 4; ++q) s |= (cornerBits >> faceCorner(face, q) & 1) << q;
    return s;
}

struct SquareSegments {
    int count = 0;
    // Entry and exit square edges of each segment.
    std::array<std::array<int, 2>, 2> segments = {};
};

using EdgeLoop = std::vector<int>;

struct CaseTables {
    std::array<SquareSegments, 16> squareSegmentTable;
    // Entry s + 16 m: square case s with the face centre below (m = 1) or not.
    std::array<SquareSegments, 32> squareSegmentTableWithCenter;
    // 14-bit case index -> entry of faceSplitLoopTable.
    std::vector<int> faceSplitIndex;
    // Loops of cube edges per entry.
    std::vector<std::vector<EdgeLoop>> faceSplitLoopTable;
};

// Built on the first call of the process (thread-safe), read-only afterwards.
const CaseTables &caseTables();

} // namespace isoOctree

#endif
