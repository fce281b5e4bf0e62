#ifndef MURVEX_SLAM_REGISTRATION_KD_TREE_HPP
#define MURVEX_SLAM_REGISTRATION_KD_TREE_HPP

#include <cstdint>
#include <memory>

#include <Eigen/Core>

namespace registration {

// Exact nearest-neighbour search over 3-D positions (a kd-tree); the positions are copied.
class KdTree {
public:
    KdTree();
    ~KdTree();
    KdTree(const KdTree &) = delete;
    KdTree &operator=(const KdTree &) = delete;

    // Builds the tree over the first three rows of `positions` (one point per column).
    void build(const Eigen::Ref<const Eigen::MatrixXf> &positions);
    Eigen::Index size() const;
    // Up to k nearest points, nearest first, whose squared distance is at most maxSquaredDistance;
    // writes their indices and squared distances and returns their count.
    int nearest(const Eigen::Vector3f &query, int k, float maxSquaredDistance, std::uint32_t *indices,
        float *squaredDistances) const;

private:
    struct Index;
    Eigen::Matrix3Xf positions;
    std::unique_ptr<Index> index;
};

} // namespace registration

#endif
