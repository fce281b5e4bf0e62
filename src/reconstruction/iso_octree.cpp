/*
 * Extracts a triangle mesh of where a traverser's scalar field crosses zero, on an adaptive octree
 * grown on demand. Extraction::run builds the tree from the root, asking shouldRefine for each
 * node given its corner values and sampling each distinct corner once through valueAt. It then
 * gives every leaf a case index and puts one vertex on the finest piece of each edge whose ends
 * differ in sign. Vertices are joined into polygons from the case tables and triangulated by least
 * area. Vertices touching NaN corners are dropped, and the remaining unit-cube positions are
 * mapped into the world cube. Corner and edge keys tie together the values and vertices shared by
 * neighbouring cells.
 */
#include "reconstruction/iso_octree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "reconstruction/iso_octree_tables.hpp"

namespace isoOctree {
namespace {

// All eight corner bits plus all six face bits, which is what the face loop in setLeafCase would
// give, since every face sum is then below 4 * kIso.
constexpr int kAllBelowCase = (1 << 14) - 1;

// caseIndex holds bits 0 to 7 for corners below the iso value and, on leaves only, bits 8 to 13
// for faces; inner nodes get only corner bits, passed up by setLeafCase.
struct OctNode {
    OctNode *parent = nullptr;
    // Eight nodes indexed by corner number, or none.
    OctNode *children = nullptr;
    int caseIndex = 0;

    bool isLeaf() const { return children == nullptr; }
    // The offset in the parent's block of eight, which is also the child's corner number; valid
    // only on a node with a parent.
    int childNumber() const { return static_cast<int>(this - parent->children); }
};

// Hands out blocks of eight nodes from large chunks: one allocation per split would dominate
// the build. Owns every node for the extraction's lifetime.
class NodePool {
public:
    // Chunks sit behind unique_ptr, so growing the vector never moves nodes and the parent and
    // child pointers stay valid while the pool lives.
    OctNode *takeEight() {
        if (chunks.empty() || used + 8 > kChunkNodes) {
            // std::bad_alloc reaches the caller when memory runs out.
            chunks.push_back(std::make_unique<OctNode[]>(kChunkNodes));
            used = 0;
        }
        OctNode *block = chunks.back().get() + used;
        used += 8;
        return block;
    }

private:
    static constexpr std::size_t kChunkNodes = 8 * 4096;
    std::vector<std::unique_ptr<OctNode[]>> chunks;
    std::size_t used = 0;
};

// Integer offsets on the 2^depth grid; in child(c), bit 0 of c picks x, bit 1 y and bit 2 z, e.g.
// offset (3, 1, 0) with child 5 gives (7, 2, 1).
struct NodeIndex {
    int depth = 0;
    std::array<int, 3> offset = {0, 0, 0};

    NodeIndex child(int c) const {
        return {depth + 1, {2 * offset[0] + (c & 1), 2 * offset[1] + (c >> 1 & 1), 2 * offset[2] + (c >> 2 & 1)}};
    }
    NodeIndex parent() const { return {depth - 1, {offset[0] >> 1, offset[1] >> 1, offset[2] >> 1}}; }
};

struct RootInfo {
    OctNode *node = nullptr;
    NodeIndex index;
    int edgeIndex = 0;
    std::int64_t key = 0;
};

bool signChangesOn(int caseIndex, int edge) {
    return (caseIndex >> edgeCorner(edge, 0) & 1) != (caseIndex >> edgeCorner(edge, 1) & 1);
}

// The face shared by two loop edges, or -1.
int commonFace(int e1, int e2) {
    const auto f1 = edgeFaces(e1);
    const auto f2 = edgeFaces(e2);
    for (int a : f1) {
        for (int b : f2) {
            if (a == b) return a;
        }
    }
    return -1;
}

// A node with its index; also walks the leaves depth first (children 0 to 7) along parent
// and child links.
struct NodeCursor {
    OctNode *node = nullptr;
    NodeIndex index;

    void descend() {
        while (!node->isLeaf()) {
            node = &node->children[0];
            index = index.child(0);
        }
    }
    // False when the walk is over.
    bool next() {
        // Climbs while the node is a last child, then steps to the next sibling and descends.
        // Reaching the root ends the walk, so a root-only tree is visited once by the do-while
        // loops below.
        while (node->parent != nullptr) {
            const int k = node->childNumber();
            if (k < 7) {
                node = node->parent->children + k + 1;
                index = index.parent().child(k + 1);
                descend();
                return true;
            }
            node = node->parent;
            index = index.parent();
        }
        return false;
    }
};

class Extraction {
public:
    Extraction(Octree<float>::Traverser &traverser, const CaseTables &tables)
        : traverser(traverser), tables(tables), maxDepth(traverser.parameters().maxDepth),
          resolutionBits(maxDepth + 1) {}

    // polygonsOfFinestLeaf only looks vertices up, so createVertices must come first;
    // dropUnknownVertices renumbers vertices before toWorld converts them.
    void run(IsoSurface &surface) {
        buildRoot();
        createVertices();
        surface.triangles.clear();
        buildPolygons(surface.triangles);
        dropUnknownVertices(surface.triangles);
        toWorld(surface.vertices);
    }

private:
    // The corner is placed on the common 2^resolutionBits grid, so the same point reached from any
    // depth gets one key: depth 1 offset 1 and depth 2 offset 2 both give 1 << (resolutionBits -
    // 1). The axes sit at shifts 0, 15 and 30.
    std::int64_t cornerKey(const NodeIndex &index, int corner) const {
        const int shift = resolutionBits - index.depth;
        std::int64_t key = 0;
        for (int axis = 0; axis < 3; ++axis) {
            const std::int64_t position = static_cast<std::int64_t>(index.offset[axis] + (corner >> axis & 1)) << shift;
            key |= position << (15 * axis);
        }
        return key;
    }

    // Packs the axis in the low bits, the edge's place on the two other axes in 20 bits each, and
    // the piece along its axis numbered heap-style as 2^depth - 1 + offset. Depth 0 gives 0, depth
    // 1 gives 1 and 2, and depth 2 gives 3 to 6, so pieces of different depths never share a key.
    std::int64_t edgeKey(const NodeIndex &index, int edge) const {
        const int axis = edgeAxis(edge);
        const auto axes = otherAxes(axis);
        const int shift = resolutionBits - index.depth;
        const std::int64_t p0 = static_cast<std::int64_t>(index.offset[axes[0]] + (edge & 1)) << shift;
        const std::int64_t p1 = static_cast<std::int64_t>(index.offset[axes[1]] + (edge >> 1 & 1)) << shift;
        const std::int64_t piece = (std::int64_t{1} << index.depth) - 1 + index.offset[axis];
        return axis | p0 << 5 | p1 << 25 | piece << 45;
    }

    std::array<double, 3> unitCorner(const NodeIndex &index, int corner) const {
        const double cell = 1.0 / static_cast<double>(std::int64_t{1} << index.depth);
        return {(index.offset[0] + (corner & 1)) * cell, (index.offset[1] + (corner >> 1 & 1)) * cell,
            (index.offset[2] + (corner >> 2 & 1)) * cell};
    }

    // The field at a corner, sampled on the first request for its key.
    float sampledCorner(const NodeIndex &index, int corner) {
        // Keyed by cornerKey, so a corner shared by cells of any depth is sampled only once.
        const std::int64_t key = cornerKey(index, corner);
        auto found = cornerValues.find(key);
        if (found == cornerValues.end()) {
            const OctreeParameters &p = traverser.parameters();
            const auto u = unitCorner(index, corner);
            std::array<float, 3> world{};
            for (int axis = 0; axis < 3; ++axis) {
                // Maps the unit cube onto the cube of side p.size centred on p.center, as toWorld
                // does for vertices.
                world[axis] = static_cast<float>((u[axis] - 0.5) * p.size + p.center[axis]);
            }
            found = cornerValues.emplace(key, traverser.valueAt(world)).first;
        }
        return found->second;
    }

    void buildRoot() {
        std::array<float, 8> values{};
        for (int c = 0; c < 8; ++c) values[c] = sampledCorner(NodeIndex{}, c);
        buildNode(root, NodeIndex{}, values);
    }

    // `values` are the node's corner values. Children take theirs from a 3 x 3 x 3 grid over the
    // node, filled child by child in the order the children are built, so each shared corner is
    // looked up once and the field is still sampled in build order.
    void buildNode(OctNode &node, const NodeIndex &index, const std::array<float, 8> &values) {
        // Nodes at maxDepth are never offered to shouldRefine and stay leaves.
        if (index.depth < maxDepth) {
            const NodeKey key{index.offset[0], index.offset[1], index.offset[2], index.depth};
            if (traverser.shouldRefine(key, values)) {
                node.children = nodes.takeEight();
                for (int c = 0; c < 8; ++c) node.children[c].parent = &node;
                std::array<float, 27> grid{};
                std::uint32_t known = 0;
                for (int k = 0; k < 8; ++k) {
                    // Grid index x + 3y + 9z with each of x, y and z in 0..2; the node's corner k
                    // sits at twice its bits, e.g. corner 7 at 26.
                    const int g = 2 * (k & 1) + 6 * (k >> 1 & 1) + 18 * (k >> 2 & 1);
                    grid[g] = values[k];
                    known |= 1u << g;
                }
                for (int c = 0; c < 8; ++c) {
                    const NodeIndex childIndex = index.child(c);
                    std::array<float, 8> childValues{};
                    for (int k = 0; k < 8; ++k) {
                        // Child c's corner k is c's bits plus k's bits, e.g. child 0 corner 7 is 1
                        // + 3 + 9 = 13, the node's centre, which all eight children share.
                        const int g = ((c & 1) + (k & 1)) + 3 * ((c >> 1 & 1) + (k >> 1 & 1)) +
                                      9 * ((c >> 2 & 1) + (k >> 2 & 1));
                        if (!(known >> g & 1)) {
                            grid[g] = sampledCorner(childIndex, k);
                            known |= 1u << g;
                        }
                        childValues[k] = grid[g];
                    }
                    buildNode(node.children[c], childIndex, childValues);
                }
                return;
            }
        }
        setLeafCase(node, values);
    }

    // The leaf's case index from its corner values (already in cornerValues); an inner node's
    // corner k is the corner k of the leaf below it in child k.
    static void setLeafCase(OctNode &leaf, const std::array<float, 8> &values) {
        // A NaN corner compares false here and so counts as not below.
        int bits = 0;
        for (int c = 0; c < 8; ++c) {
            if (values[c] < kIso) bits |= 1 << c;
        }
        int caseIndex = bits;
        if (bits == 0xff) {
            caseIndex = kAllBelowCase;
        } else if (bits != 0) {
            // Face bit 8 + f is set when the mean of face f's four corners is below the iso value;
            // it enters the index that loopsOf looks up.
            for (int f = 0; f < 6; ++f) {
                float sum = 0.0f;
                for (int q = 0; q < 4; ++q) sum += values[faceCorner(f, q)];
                if (sum < 4.0f * kIso) caseIndex |= 1 << (8 + f);
            }
        }
        leaf.caseIndex = caseIndex;
        // A leaf that is child k shares its corner k with its parent, and with each further
        // ancestor while the chain stays child k. A below bit therefore climbs that chain and
        // stops at the first ancestor of which the node is another child.
        if (leaf.parent == nullptr) return;
        const int k = leaf.childNumber();
        if (!(bits >> k & 1)) return;
        for (OctNode *node = &leaf; node->parent != nullptr && node->childNumber() == k; node = node->parent) {
            node->parent->caseIndex |= 1 << k;
        }
    }

    NodeCursor firstLeaf() {
        NodeCursor cursor{&root, NodeIndex{}};
        cursor.descend();
        return cursor;
    }

    // Reads the table without sampling; every corner of a built leaf was sampled in buildNode, and
    // a missing key is reported and taken as 1, above the iso value.
    float cornerValue(const NodeIndex &index, int corner) const {
        const std::int64_t key = cornerKey(index, corner);
        const auto found = cornerValues.find(key);
        if (found != cornerValues.end()) return found->second;
        std::fprintf(stderr, "IsoOctree WARNING: Could not find value %lld in corner value table!\n",
            static_cast<long long>(key));
        return 1.0f;
    }

    // The deepest node covering the same-depth place moved by `step`, or none outside the root.
    NodeCursor neighbour(OctNode *node, const NodeIndex &index, const std::array<int, 3> &step) const {
        // Example: depth 2, offset (1, 0, 0), step +x gives target (2, 0, 0); the climb reaches
        // the root, then the descent takes child 1 and then child 0, or stops early at a coarser
        // leaf.
        const int size = 1 << index.depth;
        std::array<int, 3> target{};
        for (int axis = 0; axis < 3; ++axis) {
            target[axis] = index.offset[axis] + step[axis];
            if (target[axis] < 0 || target[axis] >= size) return {};
        }
        NodeIndex at = index;
        const auto covers = [&target, &index](const NodeIndex &a) {
            const int shift = index.depth - a.depth;
            for (int axis = 0; axis < 3; ++axis) {
                if (target[axis] >> shift != a.offset[axis]) return false;
            }
            return true;
        };
        while (!covers(at)) {
            node = node->parent;
            at = at.parent();
        }
        while (at.depth < index.depth && !node->isLeaf()) {
            const int shift = index.depth - at.depth - 1;
            const int c = (target[0] >> shift & 1) | (target[1] >> shift & 1) << 1 | (target[2] >> shift & 1) << 2;
            node = &node->children[c];
            at = at.child(c);
        }
        return {node, at};
    }

    // The iso-vertex on edge `edge` of a node, looking into finer neighbours where the node is
    // a coarse leaf. False when there is none.
    bool findRoot(OctNode *node, const NodeIndex &index, int edge, RootInfo &root) const {
        if (!signChangesOn(node->caseIndex, edge)) return false;
        if (index.depth == maxDepth) {
            root = {node, index, edge, edgeKey(index, edge)};
            return true;
        }
        OctNode *at = node;
        NodeIndex atIndex = index;
        int atEdge = edge;
        // A coarse leaf's edge can still have finer pieces when one of the three same-depth cells
        // sharing it is refined; the first such cell is used, with the edge renamed as seen from
        // there.
        if (node->isLeaf()) {
            const int axis = edgeAxis(edge);
            const auto axes = otherAxes(axis);
            const int i = edge & 1;
            const int j = edge >> 1 & 1;
            // Across the first face, the second face, then diagonally.
            const std::array<std::array<int, 2>, 3> crossings = {{{1, 0}, {0, 1}, {1, 1}}};
            for (const auto &cross : crossings) {
                std::array<int, 3> step = {0, 0, 0};
                if (cross[0]) step[axes[0]] = i ? 1 : -1;
                if (cross[1]) step[axes[1]] = j ? 1 : -1;
                const NodeCursor found = neighbour(node, index, step);
                if (found.node == nullptr || found.index.depth != index.depth || found.node->isLeaf()) continue;
                at = found.node;
                atIndex = found.index;
                // Edges are numbered 4 * axis + 2 * j + i; crossing along axes[0] flips i and
                // along axes[1] flips j, e.g. edge 5 seen across axes[0] is edge 4.
                atEdge = 4 * axis + 2 * (cross[1] ? 1 - j : j) + (cross[0] ? 1 - i : i);
                break;
            }
        }
        // Child c holds the half of the edge that touches corner c, under the same edge number.
        // The midpoint's sign gives exactly one half a sign change, so the search follows that
        // half down.
        if (!at->isLeaf()) {
            for (int end = 0; end < 2; ++end) {
                const int c = edgeCorner(atEdge, end);
                if (findRoot(&at->children[c], atIndex.child(c), atEdge, root)) return true;
            }
            std::fprintf(stderr, "IsoOctree ERROR: Failed to find root index\n");
            return false;
        }
        root = {at, atIndex, atEdge, edgeKey(atIndex, atEdge)};
        return true;
    }

    int addVertex(const RootInfo &root) {
        // Vertices are shared by edge key, so each finest piece gets one vertex however many cells
        // reach it.
        const auto found = vertexIds.find(root.key);
        if (found != vertexIds.end()) return found->second;
        const int c1 = edgeCorner(root.edgeIndex, 0);
        const int c2 = edgeCorner(root.edgeIndex, 1);
        const double v1 = cornerValue(root.index, c1);
        const double v2 = cornerValue(root.index, c2);
        const auto p1 = unitCorner(root.index, c1);
        const auto p2 = unitCorner(root.index, c2);
        // An edge ending at an unknown corner has no true crossing: the vertex only keeps the
        // topology whole and is dropped with its polygons at the end.
        const bool unknown = std::isnan(v1) || std::isnan(v2);
        // Linear interpolation: v1 = 0.3 and v2 = -0.1 give t = 0.75, three quarters of the way
        // from c1.
        const double t = unknown ? 0.5 : (v1 - kIso) / (v1 - v2);
        std::array<double, 3> position{};
        for (int axis = 0; axis < 3; ++axis) position[axis] = p1[axis] * (1.0 - t) + p2[axis] * t;
        const int id = static_cast<int>(unitVertices.size());
        unitVertices.push_back(position);
        unknownVertices.push_back(unknown);
        vertexIds.emplace(root.key, id);
        return id;
    }

    void createVertices() {
        NodeCursor cursor = firstLeaf();
        do {
            for (int e = 0; e < 12; ++e) {
                if (!signChangesOn(cursor.node->caseIndex, e)) continue;
                RootInfo root;
                if (findRoot(cursor.node, cursor.index, e, root)) {
                    addVertex(root);
                } else {
                    std::fprintf(stderr, "IsoOctree ERROR: Failed to get root index\n");
                }
            }
        } while (cursor.next());
    }

    const std::vector<EdgeLoop> &loopsOf(const OctNode &leaf) const {
        // The case index picks a table entry whose edge loops bound the leaf's polygons.
        return tables.faceSplitLoopTable[tables.faceSplitIndex[leaf.caseIndex]];
    }

    void buildPolygons(std::vector<std::array<std::int64_t, 3>> &triangles) {
        NodeCursor cursor = firstLeaf();
        do {
            // A finest leaf's edges have no finer pieces, so its loops map straight to vertices; a
            // coarse leaf must gather the pieces on its faces.
            if (cursor.index.depth == maxDepth) {
                polygonsOfFinestLeaf(*cursor.node, cursor.index, triangles);
            } else {
                polygonsOfCoarseLeaf(cursor.node, cursor.index, triangles);
            }
        } while (cursor.next());
    }

    void polygonsOfFinestLeaf(
        const OctNode &leaf, const NodeIndex &index, std::vector<std::array<std::int64_t, 3>> &triangles) {
        for (const EdgeLoop &loop : loopsOf(leaf)) {
            polygon.clear();
            bool complete = true;
            for (int edge : loop) {
                // At maxDepth this local key equals the piece key findRoot gave, so the vertex
                // made in createVertices is found.
                const std::int64_t key = edgeKey(index, edge);
                const auto found = vertexIds.find(key);
                if (found == vertexIds.end()) {
                    std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld\n\n", static_cast<long long>(key));
                    complete = false;
                    continue;
                }
                polygon.push_back(found->second);
            }
            // A polygon with a missing corner would reference an unrelated vertex.
            if (complete) triangulate(polygon, triangles);
        }
    }

    void polygonsOfCoarseLeaf(OctNode *leaf, const NodeIndex &index, std::vector<std::array<std::int64_t, 3>> &triangles) {
        edgePairs.clear();
        // Faces are numbered 2 * axis + side, so face ^ 1 is the same face seen from the
        // neighbour. A refined neighbour's leaves supply the segments, reversed because they see
        // the face from the other side; otherwise the leaf's own loops do.
        for (int face = 0; face < 6; ++face) {
            const int axis = face >> 1;
            const int o = face & 1;
            std::array<int, 3> step = {0, 0, 0};
            step[axis] = o ? 1 : -1;
            const NodeCursor across = neighbour(leaf, index, step);
            if (across.node != nullptr && across.index.depth == index.depth && !across.node->isLeaf()) {
                collectFaceEdges(across.node, across.index, face ^ 1, true);
            } else {
                collectFaceEdges(leaf, index, face, false);
            }
        }
        closeGaps();
        pairsToPolygons(triangles);
    }

    void collectFaceEdges(OctNode *node, const NodeIndex &index, int face, bool reverse) {
        const int axis = face >> 1;
        const int o = face & 1;
        if (!node->isLeaf()) {
            for (int c = 0; c < 8; ++c) {
                if ((c >> axis & 1) == o) collectFaceEdges(&node->children[c], index.child(c), face, reverse);
            }
            return;
        }
        for (const EdgeLoop &loop : loopsOf(*node)) {
            const std::size_t n = loop.size();
            // Consecutive loop edges that share this face form one segment of the iso-curve on it,
            // stored by its two finest-piece keys.
            for (std::size_t k = 0; k < n; ++k) {
                const int e1 = loop[k];
                const int e2 = loop[(k + 1) % n];
                if (commonFace(e1, e2) != face) continue;
                RootInfo r1;
                RootInfo r2;
                const bool found1 = findRoot(node, index, e1, r1);
                const bool found2 = findRoot(node, index, e2, r2);
                if (!found1 || !found2) {
                    std::fprintf(stderr, "IsoOctree ERROR: Bad Edge 1: %lld %lld\n\n",
                        static_cast<long long>(found1 ? r1.key : edgeKey(index, e1)),
                        static_cast<long long>(found2 ? r2.key : edgeKey(index, e2)));
                    continue;
                }
                if (reverse) std::swap(r1, r2);
                // +1 at a segment's start and -1 at its end, so a vertex that segments pass
                // through sums to zero.
                noteEnd(r1, 1);
                noteEnd(r2, -1);
                edgePairs.push_back({r1.key, r2.key});
            }
        }
    }

    struct GapEnd {
        RootInfo root;
        // Pairs leaving the vertex minus pairs entering it.
        int count = 0;
    };

    GapEnd *findEnd(std::int64_t key) {
        for (GapEnd &end : gapEnds) {
            if (end.root.key == key) return &end;
        }
        return nullptr;
    }

    void noteEnd(const RootInfo &root, int change) {
        GapEnd *end = findEnd(root.key);
        if (end == nullptr) {
            gapEnds.push_back({root, 0});
            end = &gapEnds.back();
        }
        end->count += change;
    }

    // The other iso-vertex on the coarser edge that this vertex's edge is a piece of.
    bool partner(const RootInfo &root, RootInfo &result) const {
        // Climbs while the node is child c1 or c2, i.e. its edge is half of the parent's edge. The
        // first ancestor whose edge has no sign change has both ends on one side, so each of its
        // halves holds a vertex, and the partner is found from the other end's child.
        const int c1 = edgeCorner(root.edgeIndex, 0);
        const int c2 = edgeCorner(root.edgeIndex, 1);
        OctNode *node = root.node;
        NodeIndex index = root.index;
        while (node->parent != nullptr) {
            const int k = node->childNumber();
            if (k != c1 && k != c2) return false;
            OctNode *parent = node->parent;
            const NodeIndex parentIndex = index.parent();
            if (!signChangesOn(parent->caseIndex, root.edgeIndex)) {
                const int other = k == c1 ? c2 : c1;
                return findRoot(&parent->children[other], parentIndex.child(other), root.edgeIndex, result);
            }
            node = parent;
            index = parentIndex;
        }
        return false;
    }

    // Joins open ends along coarse edges whose pieces carry two vertices.
    void closeGaps() {
        // edgePairs grows inside this loop, so added joins are checked too. u and v are copied
        // because push_back may move the vector; gapEnds does not change here, so the GapEnd
        // pointers stay valid.
        for (std::size_t i = 0; i < edgePairs.size(); ++i) {
            const std::int64_t u = edgePairs[i][0];
            const std::int64_t v = edgePairs[i][1];
            GapEnd *first = findEnd(u);
            if (first == nullptr) {
                std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", static_cast<long long>(u));
            } else if (first->count != 0) {
                RootInfo p;
                if (!partner(first->root, p)) {
                    std::fprintf(stderr, "IsoOctree WARNING: Failed to get root pair 1: %lld %d\n",
                        static_cast<long long>(u), first->count);
                } else if (GapEnd *other = findEnd(p.key)) {
                    // A join from the partner into u: the partner gains a leaving pair and u an
                    // entering one.
                    edgePairs.push_back({p.key, u});
                    other->count += 1;
                    first->count -= 1;
                } else {
                    std::fprintf(stderr, "IsoOctree ERROR: Vertex pair not in list\n");
                }
            }
            GapEnd *second = findEnd(v);
            if (second == nullptr) {
                std::fprintf(stderr, "IsoOctree WARNING: Could not find vertex: %lld\n", static_cast<long long>(v));
            } else if (second->count != 0) {
                RootInfo p;
                if (!partner(second->root, p)) {
                    std::fprintf(stderr, "IsoOctree ERROR: Failed to get root pair 2: %lld %d\n\n",
                        static_cast<long long>(v), second->count);
                } else if (GapEnd *other = findEnd(p.key)) {
                    edgePairs.push_back({v, p.key});
                    second->count += 1;
                    other->count -= 1;
                } else {
                    std::fprintf(stderr, "IsoOctree WARNING: Vertex pair not in list\n");
                }
            }
        }
    }

    int vertexOfKey(std::int64_t key) {
        GapEnd *end = findEnd(key);
        // Every key in edgePairs was noted in gapEnds by collectFaceEdges or found there by
        // closeGaps, so the lookup succeeds; addVertex returns the existing vertex or makes it.
        return addVertex(end->root);
    }

    void pairsToPolygons(std::vector<std::array<std::int64_t, 3>> &triangles) {
        // Swap-and-pop; the chaining does not depend on the order of edgePairs.
        const auto takeOut = [this](std::size_t i) {
            edgePairs[i] = edgePairs.back();
            edgePairs.pop_back();
        };
        while (!edgePairs.empty()) {
            const std::int64_t s = edgePairs[0][0];
            std::int64_t front = edgePairs[0][1];
            std::int64_t back = s;
            takeOut(0);
            frontKeys.clear();
            backKeys.clear();
            bool found = true;
            while (found) {
                found = false;
                // Extends the chain at either end by any pair touching it, restarting the scan
                // after each match, until nothing touches.
                for (std::size_t i = edgePairs.size(); i-- > 0;) {
                    const auto pair = edgePairs[i];
                    if (pair[0] == front) {
                        frontKeys.push_back(front);
                        front = pair[1];
                    } else if (pair[1] == front) {
                        frontKeys.push_back(front);
                        front = pair[0];
                    } else if (pair[1] == back) {
                        back = pair[0];
                        backKeys.push_back(back);
                    } else if (pair[0] == back) {
                        back = pair[1];
                        backKeys.push_back(back);
                    } else {
                        continue;
                    }
                    takeOut(i);
                    found = true;
                    break;
                }
            }
            polygon.clear();
            // The back keys go in reversed, then s, then the front keys. The last front is left
            // out: in a closed ring a -> b -> c -> a it is s again, which gives a, b, c.
            for (std::size_t k = backKeys.size(); k-- > 0;) polygon.push_back(vertexOfKey(backKeys[k]));
            polygon.push_back(vertexOfKey(s));
            for (std::int64_t key : frontKeys) polygon.push_back(vertexOfKey(key));
            triangulate(polygon, triangles);
        }
        gapEnds.clear();
    }

    // Twice the triangle's area; it is only compared, so the factor does not matter.
    double areaMeasure(int a, int b, int c) const {
        const auto &pa = unitVertices[polygon[a]];
        const auto &pb = unitVertices[polygon[b]];
        const auto &pc = unitVertices[polygon[c]];
        const double u[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
        const double v[3] = {pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2]};
        const double x = u[1] * v[2] - u[2] * v[1];
        const double y = u[2] * v[0] - u[0] * v[2];
        const double z = u[0] * v[1] - u[1] * v[0];
        return std::sqrt(x * x + y * y + z * z);
    }

    void emit(std::vector<std::array<std::int64_t, 3>> &triangles, int a, int b, int c) const {
        triangles.push_back({polygon[a], polygon[b], polygon[c]});
    }

    // Least total area over the chain j, j+1, ..., i (indices modulo n).
    double chainCost(int i, int j) {
        // The chain j, j + 1, ..., i has (i - j + n) % n + 1 vertices, e.g. n = 5, j = 1 and i = 0
        // give all five.
        const int n = static_cast<int>(polygon.size());
        if ((i - j + n) % n + 1 < 3) return 0.0;
        // -1 marks an unknown cost, since areas are never negative; memoCost is not resized during
        // the recursion, so the reference stays valid.
        double &cost = memoCost[static_cast<std::size_t>(i) * n + j];
        if (cost >= 0.0) return cost;
        double best = std::numeric_limits<double>::max();
        int bestSplit = -1;
        for (int r = (j + 1) % n; r != i; r = (r + 1) % n) {
            double total = areaMeasure(r, i, j);
            // Costs are non-negative, so a partial sum already over the best can be dropped.
            if (total > best) continue;
            total += chainCost(i, r);
            if (total > best) continue;
            total += chainCost(r, j);
            if (total < best) {
                best = total;
                bestSplit = r;
            }
        }
        memoCost[static_cast<std::size_t>(i) * n + j] = best;
        memoSplit[static_cast<std::size_t>(i) * n + j] = bestSplit;
        return best;
    }

    void emitChain(std::vector<std::array<std::int64_t, 3>> &triangles, int i, int j) const {
        const int n = static_cast<int>(polygon.size());
        if ((i - j + n) % n + 1 < 3) return;
        const int split = memoSplit[static_cast<std::size_t>(i) * n + j];
        if (split < 0) return;
        // The triangle on the chain's closing edge i-j, then the sub-chains on either side of
        // split.
        emit(triangles, i, j, split);
        emitChain(triangles, i, split);
        emitChain(triangles, split, j);
    }

    // corners must be the member polygon, as with both callers, since areaMeasure and emit index
    // polygon.
    void triangulate(const std::vector<int> &corners, std::vector<std::array<std::int64_t, 3>> &triangles) {
        const int n = static_cast<int>(corners.size());
        if (n < 3) return;
        // A polygon with an unknown vertex is dropped whole, so no triangle ever uses such a
        // vertex.
        for (int corner : corners) {
            if (unknownVertices[static_cast<std::size_t>(corner)]) return;
        }
        if (n == 3) {
            emit(triangles, 0, 1, 2);
            return;
        }
        // A quad takes the split with the smaller total area: a splits along 0-2 and b along 1-3,
        // and a tie keeps 0-2.
        if (n == 4) {
            const double a = areaMeasure(0, 1, 2) + areaMeasure(2, 3, 0);
            const double b = areaMeasure(0, 1, 3) + areaMeasure(3, 1, 2);
            if (a > b) {
                emit(triangles, 0, 1, 3);
                emit(triangles, 3, 1, 2);
            } else {
                emit(triangles, 0, 1, 2);
                emit(triangles, 2, 3, 0);
            }
            return;
        }
        memoCost.assign(static_cast<std::size_t>(n) * n, -1.0);
        memoSplit.assign(static_cast<std::size_t>(n) * n, -1);
        // chainCost(0, 1) covers the whole polygon: the chain from 1 round to 0, closed by edge
        // 0-1.
        chainCost(0, 1);
        emitChain(triangles, 0, 1);
    }

    // Leaves out the vertices on edges with an unknown corner (no triangle uses them).
    void dropUnknownVertices(std::vector<std::array<std::int64_t, 3>> &triangles) {
        if (std::find(unknownVertices.begin(), unknownVertices.end(), true) == unknownVertices.end()) return;
        std::vector<std::int64_t> newIndex(unitVertices.size(), -1);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < unitVertices.size(); ++i) {
            if (unknownVertices[i]) continue;
            newIndex[i] = static_cast<std::int64_t>(kept);
            unitVertices[kept++] = unitVertices[i];
        }
        unitVertices.resize(kept);
        for (auto &triangle : triangles) {
            // No triangle uses an unknown vertex, so no corner maps to -1.
            for (auto &corner : triangle) corner = newIndex[static_cast<std::size_t>(corner)];
        }
    }

    void toWorld(std::vector<std::array<float, 3>> &vertices) {
        const OctreeParameters &p = traverser.parameters();
        vertices.clear();
        vertices.reserve(unitVertices.size());
        for (const auto &u : unitVertices) {
            std::array<float, 3> world{};
            for (int axis = 0; axis < 3; ++axis) {
                world[axis] = static_cast<float>((u[axis] - 0.5) * static_cast<double>(p.size) + p.center[axis]);
            }
            vertices.push_back(world);
        }
    }

    static constexpr float kIso = 0.0f;

    Octree<float>::Traverser &traverser;
    const CaseTables &tables;
    const int maxDepth;
    // Corner positions are integers at resolution 2^(maxDepth + 1).
    const int resolutionBits;
    // Owns every node below root; root itself is a member.
    NodePool nodes;
    OctNode root;
    absl::flat_hash_map<std::int64_t, float> cornerValues;
    absl::flat_hash_map<std::int64_t, int> vertexIds;
    // Positions in the unit cube; unknownVertices flags, index for index, those on edges with a
    // NaN corner.
    std::vector<std::array<double, 3>> unitVertices;
    std::vector<bool> unknownVertices;
    // Scratch of one leaf, reused.
    std::vector<std::array<std::int64_t, 2>> edgePairs;
    std::vector<GapEnd> gapEnds;
    std::vector<std::int64_t> frontKeys;
    std::vector<std::int64_t> backKeys;
    std::vector<int> polygon;
    std::vector<double> memoCost;
    std::vector<int> memoSplit;
};

} // namespace

// Each call builds a fresh Extraction, so no tree or vertex state carries over; surface's
// triangles and vertices are replaced.
void Octree<float>::extractIsoSurface(Traverser &traverser, IsoSurface &surface) {
    const CaseTables &tables = caseTables();
    const int maxDepth = traverser.parameters().maxDepth;
    // Corner keys hold 15 bits per axis: deeper trees would give distinct corners one key.
    if (maxDepth < 0 || maxDepth > kMaxSupportedDepth) {
        throw std::invalid_argument("IsoOctree maxDepth must be between 0 and 13, got " + std::to_string(maxDepth));
    }
    Extraction extraction(traverser, tables);
    extraction.run(surface);
}

} // namespace isoOctree
