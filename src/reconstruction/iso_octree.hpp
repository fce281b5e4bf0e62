#ifndef MURVEX_RECONSTRUCTION_ISO_OCTREE_HPP
#define MURVEX_RECONSTRUCTION_ISO_OCTREE_HPP

#include <array>
#include <cstdint>
#include <vector>

namespace isoOctree {

// Deepest octree level the extractor supports: its corner keys hold 15 bits per axis.
constexpr int kMaxSupportedDepth = 13;

// The field's root cube in world coordinates and how deep it may be refined.
struct OctreeParameters {
    std::array<float, 3> center = {0.0f, 0.0f, 0.0f};
    // Side length of the root cube.
    float size = 1.0f;
    // Nodes at this depth are never refined; 0 to 13 (corner keys hold 15 bits per axis).
    int maxDepth = 0;
};

// A node's integer offsets at its own depth; the root is depth 0, offsets 0.
struct NodeKey {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    std::int32_t depth = 0;
};

struct IsoSurface {
    // Counter-clockwise seen from the side whose values are not below zero.
    std::vector<std::array<std::int64_t, 3>> triangles;
    // World positions.
    std::vector<std::array<float, 3>> vertices;
};

template <typename Real> class Octree;

// Extracts the zero level set of a signed field sampled at the corners of an adaptive octree.
// Values below zero are inside. Corner c = x + 2y + 4z of a cell.
template <> class Octree<float> {
public:
    // The field, asked by the extractor on the calling thread.
    class Traverser {
    public:
        virtual ~Traverser() = default;
        // Stays valid for the whole extraction.
        virtual const OctreeParameters &parameters() = 0;
        // Asked once per node above maxDepth, with its eight corner values in corner order.
        virtual bool shouldRefine(const NodeKey &node, const std::array<float, 8> &cornerValues) = 0;
        // Asked once per distinct corner, at its world position. NaN marks a corner where the
        // field is unknown: it counts as not below, and no surface is kept on its edges (the
        // polygons through such an edge and their vertices are left out).
        virtual float valueAt(const std::array<float, 3> &position) = 0;
    };

    // Replaces `surface` with the consistently wound triangle mesh of the zero level set, closed
    // except where it meets unknown corners.
    // Inconsistencies are reported on standard error ("IsoOctree ERROR: " / "IsoOctree WARNING: "
    // lines) and the extraction goes on. Throws std::invalid_argument for a maxDepth outside
    // 0..13. Any number of threads may extract at once, each with its own traverser.
    static void extractIsoSurface(Traverser &traverser, IsoSurface &surface);
};

} // namespace isoOctree

#endif
