/*
 * Builds, once per process, the tables that turn a cube's pattern of below-zero corners into
 * closed loops of crossed cube edges. Each face's four-corner pattern gives directed segments from
 * an entry edge to an exit edge. Faces with two segments are ambiguous and get both pairings,
 * chosen by whether the face centre is below. For each corner case and each choice on its
 * ambiguous faces, the face segments are mapped to cube edges and linked into loops, and
 * faceSplitIndex points each 14-bit key to that loop list.
 */
#include "reconstruction/iso_octree_tables.hpp"

#include <mutex>
#include <utility>

namespace isoOctree {
namespace {

// Walks the four directed square edges. An edge running from a not-below corner to a below corner
// is an entry, and the reverse is an exit. Entries and exits are paired in edge order, which gives
// 0, 1 or 2 segments.
SquareSegments squareSegmentsOf(int s) {
    std::array<int, 2> entries{};
    std::array<int, 2> exits{};
    int entryCount = 0;
    int exitCount = 0;
    for (int edge = 0; edge < 4; ++edge) {
        const bool fromBelow = s >> kSquareEdgeCorners[edge][0] & 1;
        const bool toBelow = s >> kSquareEdgeCorners[edge][1] & 1;
        if (!fromBelow && toBelow) entries[entryCount++] = edge;
        if (fromBelow && !toBelow) exits[exitCount++] = edge;
    }
    SquareSegments result;
    result.count = entryCount;
    for (int k = 0; k < entryCount; ++k) result.segments[k] = {entries[k], exits[k]};
    return result;
}

// Square corner shared by two square edges.
int sharedSquareCorner(int edgeA, int edgeB) {
    // Called only with the entry and exit edges of one segment, which meet at a corner.
    for (int a : kSquareEdgeCorners[edgeA]) {
        for (int b : kSquareEdgeCorners[edgeB]) {
            if (a == b) return a;
        }
    }
    return -1;
}

// Joins undirected edge pairs into loops. It starts with the first pair, then repeatedly takes any
// remaining pair that touches the current edge and walks to its other end, stopping when none is
// left; the closing edge equals the start and is not repeated. Example: (1,2),(2,3),(3,1) gives
// 1,2,3. Removal swaps in the last pair, so pair order is not kept.
std::vector<EdgeLoop> linkIntoLoops(std::vector<std::pair<int, int>> pairs) {
    std::vector<EdgeLoop> loops;
    const auto takeOut = [&pairs](std::size_t i) {
        pairs[i] = pairs.back();
        pairs.pop_back();
    };
    while (!pairs.empty()) {
        EdgeLoop loop{pairs[0].first};
        int current = pairs[0].second;
        takeOut(0);
        bool found = true;
        while (found) {
            found = false;
            for (std::size_t i = pairs.size(); i-- > 0;) {
                if (pairs[i].first != current && pairs[i].second != current) continue;
                loop.push_back(current);
                current = pairs[i].first == current ? pairs[i].second : pairs[i].first;
                takeOut(i);
                found = true;
                break;
            }
        }
        loops.push_back(std::move(loop));
    }
    return loops;
}

void buildTables(CaseTables &t) {
    for (int s = 0; s < 16; ++s) t.squareSegmentTable[s] = squareSegmentsOf(s);
    for (int s = 0; s < 16; ++s) {
        const SquareSegments &plain = t.squareSegmentTable[s];
        t.squareSegmentTableWithCenter[s] = plain;
        t.squareSegmentTableWithCenter[s + 16] = plain;
        if (plain.count != 2) continue;
        // The swapped pairing joins each entry to the other exit. Example s = 9 (q0, q3 below):
        // the plain segments 1->0 and 3->2 cut off the not-below corners 1 and 2. Shared corner 1
        // is not below, so the swapped 1->2, 3->0 goes to entry 9 and the plain pairing stays at
        // 25.
        SquareSegments swapped = plain;
        swapped.segments[0][1] = plain.segments[1][1];
        swapped.segments[1][1] = plain.segments[0][1];
        // With the centre below the two below corners are joined across the face.
        const bool sharedBelow = s >> sharedSquareCorner(plain.segments[0][0], plain.segments[0][1]) & 1;
        t.squareSegmentTableWithCenter[sharedBelow ? s + 16 : s] = swapped;
    }

    // Key = face-centre bits << 8 | corner bits. The loops below write all 2^14 keys.
    t.faceSplitIndex.assign(1 << 14, -1);
    t.faceSplitLoopTable.clear();
    for (int c = 0; c < 256; ++c) {
        std::array<int, 6> squareCases{};
        std::vector<int> ambiguous;
        for (int f = 0; f < 6; ++f) {
            squareCases[f] = squareCase(f, c);
            if (t.squareSegmentTable[squareCases[f]].count == 2) ambiguous.push_back(f);
        }
        int fixedFaces = 0x3f;
        for (int f : ambiguous) fixedFaces &= ~(1 << f);
        // One table entry per subset of the ambiguous faces, so k ambiguous faces add 2^k entries.
        for (int m = 0; m < 1 << ambiguous.size(); ++m) {
            int faceBits = 0;
            for (std::size_t k = 0; k < ambiguous.size(); ++k) {
                if (m >> k & 1) faceBits |= 1 << ambiguous[k];
            }
            std::vector<std::pair<int, int>> pairs;
            for (int f = 0; f < 6; ++f) {
                const SquareSegments &entry = t.squareSegmentTableWithCenter[squareCases[f] + (faceBits >> f & 1) * 16];
                for (int k = 0; k < entry.count; ++k) {
                    const auto &from = kSquareEdgeCorners[entry.segments[k][0]];
                    const auto &to = kSquareEdgeCorners[entry.segments[k][1]];
                    const int a = edgeOfCorners(faceCorner(f, from[0]), faceCorner(f, from[1]));
                    const int b = edgeOfCorners(faceCorner(f, to[0]), faceCorner(f, to[1]));
                    // Faces at coordinate 0 are seen from the other side.
                    pairs.emplace_back((f & 1) ? a : b, (f & 1) ? b : a);
                }
            }
            const int n = static_cast<int>(t.faceSplitLoopTable.size());
            t.faceSplitLoopTable.push_back(linkIntoLoops(std::move(pairs)));
            // Every combination G of the unambiguous face bits maps to the same entry.
            for (int g = fixedFaces;; g = (g - 1) & fixedFaces) {
                t.faceSplitIndex[(faceBits | g) << 8 | c] = n;
                // Submask enumeration stops after the empty mask.
                if (g == 0) break;
            }
        }
    }
}

} // namespace

// The first caller builds the tables, concurrent callers block until that finishes, and every call
// returns the same object.
const CaseTables &caseTables() {
    static CaseTables tables;
    static std::once_flag built;
    std::call_once(built, [] { buildTables(tables); });
    return tables;
}

} // namespace isoOctree
