/*
 * Wraps a nanoflann single kd-tree index over a 3×N float matrix owned by the object. build copies
 * the first three rows into `positions` and only then creates the index, whose adaptor points at
 * that member. nearest runs a k-nearest query and then drops results beyond the radius.
 */
#include "slam/registration/kd_tree.hpp"

#include <nanoflann.hpp>

namespace registration {

namespace {

struct KdTreePositions {
    const Eigen::Matrix3Xf *positions;
    std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(positions->cols()); }
    float kdtree_get_pt(std::size_t index, std::size_t dimension) const {
        return (*positions)(static_cast<Eigen::Index>(dimension), static_cast<Eigen::Index>(index));
    }
    // Returning false makes nanoflann compute the bounding box from the points itself.
    template <class Box> bool kdtree_get_bbox(Box &) const { return false; }
};

using KdTreeIndex = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, KdTreePositions>,
    KdTreePositions, 3, std::uint32_t>;

// Small leaves: queries outnumber builds in registration.
constexpr std::size_t kLeafSize = 10;

} // namespace

struct KdTree::Index {
    KdTreePositions adaptor;
    KdTreeIndex tree;
    explicit Index(const Eigen::Matrix3Xf *positions)
        : adaptor{positions}, tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize)) {}
};

KdTree::KdTree() = default;
KdTree::~KdTree() = default;

void KdTree::build(const Eigen::Ref<const Eigen::MatrixXf> &source) {
    // The old index is released before `positions` is overwritten, so no index is left over data
    // as it changes.
    index.reset();
    positions = source.topRows<3>();
    index = std::make_unique<Index>(&positions);
}

Eigen::Index KdTree::size() const { return positions.cols(); }

int KdTree::nearest(const Eigen::Vector3f &query, int k, float maxSquaredDistance, std::uint32_t *indices,
    float *squaredDistances) const {
    // No index, an empty tree or a non-positive k yields 0 without a query.
    if (!index || positions.cols() == 0 || k <= 0) return 0;
    nanoflann::KNNResultSet<float, std::uint32_t> result(static_cast<std::size_t>(k));
    result.init(indices, squaredDistances);
    index->tree.findNeighbors(result, query.data(), nanoflann::SearchParams());
    int count = static_cast<int>(result.size());
    while (count > 0 && !(squaredDistances[count - 1] <= maxSquaredDistance)) --count;
    return count;
}

} // namespace registration
