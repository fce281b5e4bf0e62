#ifndef MURVEX_RECONSTRUCTION_FUSION_OCTREE_HPP
#define MURVEX_RECONSTRUCTION_FUSION_OCTREE_HPP

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include "reconstruction/iso_octree.hpp"

namespace odometry {
struct Parameters;
}

namespace reconstruction {

// One fused point of a key frame's cloud, in world coordinates.
struct FusionSample {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    // Unit, pointing away from the camera.
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // Unit, from the camera centre to the point.
    Eigen::Vector3f viewDirection = Eigen::Vector3f::Zero();
    // 0..1; black when the point has no colour.
    Eigen::Vector3f color = Eigen::Vector3f::Zero();
    // 0 when the point is not tied to a colour image.
    std::int32_t keyFrameId = 0;
    // From the camera, metres.
    float distance = 0.0f;
};

// Adaptive octree of the fused samples carrying per node a plane fit and a weighted signed
// distance (positive in front of the surface, towards the cameras). Cells and corners are
// addressed by Morton keys of their coordinates on the depth-20 grid. Splitting stops at the
// extractor's deepest level, so large scenes get coarser cells instead of clashing corner keys.
// Single-threaded; buffers are reused from one build to the next.
class FusionOctree final : public isoOctree::Octree<float>::Traverser {
public:
    static constexpr int kKeyDepth = 20;

    // Reads the reconstruction settings of `parameters.slam` at every use.
    explicit FusionOctree(const odometry::Parameters &parameters);

    // Filled by the caller before build().
    std::vector<FusionSample> &samples() { return sampleList; }
    const std::vector<FusionSample> &samples() const { return sampleList; }

    // Rebuilds the sample index, the octree and the signed-distance field from the samples.
    // Without samples the cube stays where it was and the tree is the root alone.
    void build();
    // Adds the signed-distance samples of these samples to the built tree (build() does it for
    // its own samples).
    void fuse(const std::vector<FusionSample> &samples);

    const isoOctree::OctreeParameters &parameters() override { return octreeParameters; }
    bool shouldRefine(const isoOctree::NodeKey &node, const std::array<float, 8> &cornerValues) override;
    float valueAt(const std::array<float, 3> &position) override;

    // The plane of the nodes around q, its normal pointing towards the cameras; false when no
    // depth has a node with a plane close enough.
    bool localPlane(const Eigen::Vector3f &q, Eigen::Vector3f &normal, Eigen::Vector3f &point) const;
    // Colour of the samples (fine cells) or nodes (coarse cells) around v; returns the
    // confidence, 0 (and black) when nothing coloured is near.
    float vertexColor(const Eigen::Vector3f &v, std::array<std::uint8_t, 3> &rgb) const;

    // Collects per node the distinct non-zero key-frame ids of its samples.
    void buildNodeViews();
    // Adds to `ids` the node views of the up to 8 cells at `depth` around the corner nearest to
    // p (buildNodeViews first); false when no node of this depth or deeper has that corner.
    bool keyFramesAroundCorner(const Eigen::Vector3f &p, int depth, std::vector<std::int32_t> &ids) const;
    double cellSize(int depth) const;

    int maxDepth() const { return octreeParameters.maxDepth; }
    std::size_t nodeCount() const { return nodes.size(); }
    // Depth of the deepest node that contains p.
    int deepestDepthAt(const Eigen::Vector3f &p) const;
    // Whether the deepest node containing p has a plane.
    bool hasPlaneAt(const Eigen::Vector3f &p) const;

private:
    struct Node {
        std::uint64_t key = 0;
        int depth = 0;
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        bool refined = false;
        bool noPlane = true;
        float value = 1.0f;
        float weight = 1e-6f;
        // Some sample (on, in front of or behind a surface) reached the node.
        bool observed = false;
        Eigen::Vector3f normal = Eigen::Vector3f::Zero();
        Eigen::Vector3f position = Eigen::Vector3f::Zero();
        std::array<std::uint8_t, 3> color{};
    };

    // Unit-cube coordinates of a world point, clamped to [0, 1].
    Eigen::Vector3d unitCoordinates(const Eigen::Vector3f &p) const;
    std::uint64_t cellKey(const Eigen::Vector3f &p, int depth) const;
    std::uint64_t nearestCornerKey(const Eigen::Vector3f &p, int depth) const;
    Eigen::Vector3f keyPosition(std::uint64_t key, int depth, double offset) const;

    const Node *findNode(std::uint64_t key, int depth) const;
    Node *findNode(std::uint64_t key, int depth);
    // Index of the deepest node containing p, or -1.
    int deepestNode(std::uint64_t key20) const;
    // Makes the node with its statistics when it is new; returns its index.
    std::uint32_t makeNode(std::uint64_t key, int depth);
    void computeStatistics(Node &node);
    void refine(std::uint64_t key, int depth);
    void balance();
    void addSignedDistance(const Eigen::Vector3f &q, float value, float weight);
    void addSampleField(const FusionSample &sample);
    float cornerValue(std::uint64_t key, int depth) const;

    // Calls visit(node) for each existing node of the up to 8 cells at `depth` around the corner.
    template <typename Visit> void forCellsAroundCorner(std::uint64_t cornerKey, int depth, Visit visit) const;

    const odometry::Parameters &parameters_;
    std::vector<FusionSample> sampleList;
    // Sample cube and the octree cube (copied from it at every build).
    Eigen::Vector3d sampleCenter = Eigen::Vector3d::Zero();
    double sampleSide = 1.0;
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    double side = 1.0;
    isoOctree::OctreeParameters octreeParameters;
    // Sample indices sorted by their depth-20 cell key, and those keys.
    std::vector<std::uint32_t> sortedSamples;
    std::vector<std::uint64_t> sortedKeys;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sortScratch;
    std::vector<Node> nodes;
    // Per node, its samples' key-frame ids (texturing only).
    std::vector<std::vector<std::int32_t>> nodeViews;
    // (key, depth) packed into one word -> index into nodes.
    absl::flat_hash_map<std::uint64_t, std::uint32_t> nodeTable;
    // Corner key -> deepest depth of a node with this corner.
    absl::flat_hash_map<std::uint64_t, int> cornerTable;
    std::mt19937 generator{0};
};

} // namespace reconstruction

#endif
