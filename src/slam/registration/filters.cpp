/*
 * Prepares point sets for registration: octree subsampling, normals from nearest neighbours,
 * observation directions towards a sensor, normals turned to face it, and removal of points with a
 * zero normal. All but the last return a new set; removePointsWithoutNormals changes its set in
 * place. estimateNormals leaves a zero normal where it found too few neighbours, the marker
 * removePointsWithoutNormals drops, and orientNormalsTowardsSensor needs the directions that
 * addObservationDirections adds.
 */
#include "slam/registration/filters.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <Eigen/Eigenvalues>

#include "slam/registration/defaults.hpp"
#include "slam/registration/kd_tree.hpp"

namespace registration {

namespace {

// Recursive octree split that keeps one index per leaf in kept; features is a reference, so the
// point set must outlive the subsampler.
struct OctreeSubsampler {
    const Eigen::Matrix4Xf &features;
    float maxSizeByNode;
    std::vector<Eigen::Index> kept;

    // `indices` in input order; the node is the cube at `center` with half side `half`.
    void split(std::vector<Eigen::Index> &indices, const Eigen::Vector3f &center, float half) {
        if (indices.empty()) return;
        // A leaf holds at most kOctreeMaxPointsPerNode points or has a side no larger than
        // maxSizeByNode, and keeps its first index in input order; a root side of 0.8 with
        // maxSizeByNode 0.1 stops after three splits, at side 0.1.
        if (static_cast<int>(indices.size()) <= kOctreeMaxPointsPerNode || 2 * half <= maxSizeByNode) {
            kept.push_back(indices.front());
            return;
        }
        std::array<std::vector<Eigen::Index>, 8> children;
        for (Eigen::Index i : indices) {
            const Eigen::Vector3f p = features.col(i).head<3>();
            // Child number from three bits, x → 1, y → 2, z → 4; a coordinate equal to the centre
            // goes to the lower half.
            const int child = (p.x() > center.x() ? 1 : 0) | (p.y() > center.y() ? 2 : 0) | (p.z() > center.z() ? 4 : 0);
            children[child].push_back(i);
        }
        // The parent's list is freed before recursing, so only the lists along the current branch
        // stay allocated.
        indices.clear();
        indices.shrink_to_fit();
        const float quarter = half / 2;
        for (int child = 0; child < 8; ++child) {
            const Eigen::Vector3f offset((child & 1) ? quarter : -quarter, (child & 2) ? quarter : -quarter,
                (child & 4) ? quarter : -quarter);
            split(children[child], center + offset, quarter);
        }
    }
};

} // namespace

PointSet octreeSubsample(const PointSet &points, float maxSizeByNode) {
    std::vector<Eigen::Index> indices;
    indices.reserve(static_cast<std::size_t>(points.size()));
    for (Eigen::Index i = 0; i < points.size(); ++i) {
        // Points with a non-finite coordinate are left out of the output.
        if (points.features.col(i).head<3>().allFinite()) indices.push_back(i);
    }
    if (indices.empty()) return selectPoints(points, indices);
    Eigen::Vector3f low = points.features.col(indices.front()).head<3>();
    Eigen::Vector3f high = low;
    for (Eigen::Index i : indices) {
        low = low.cwiseMin(points.features.col(i).head<3>());
        high = high.cwiseMax(points.features.col(i).head<3>());
    }
    OctreeSubsampler subsampler{points.features, maxSizeByNode, {}};
    // The root cube is centred on the bounding box with its largest extent as side, so it covers
    // every finite point.
    subsampler.split(indices, (low + high) / 2, (high - low).maxCoeff() / 2);
    // Leaves are reached in spatial order; sorting restores input order.
    std::sort(subsampler.kept.begin(), subsampler.kept.end());
    return selectPoints(points, subsampler.kept);
}

PointSet estimateNormals(const PointSet &points, int knn, float maxDistance) {
    PointSet out = points;
    out.hasNormals = true;
    out.normals.setZero(3, points.size());
    // With no points or knn of zero or less, every normal stays zero.
    if (points.empty() || knn <= 0) return out;
    KdTree tree;
    tree.build(points.features);
    std::vector<std::uint32_t> indices(static_cast<std::size_t>(knn));
    std::vector<float> distances(static_cast<std::size_t>(knn));
    const float maxSquared = maxDistance * maxDistance;
    for (Eigen::Index i = 0; i < points.size(); ++i) {
        const Eigen::Vector3f p = points.features.col(i).head<3>();
        const int count = tree.nearest(p, knn, maxSquared, indices.data(), distances.data());
        // With fewer than kMinNormalNeighbours found points the normal stays zero, marking it for
        // removePointsWithoutNormals.
        if (count < kMinNormalNeighbours) continue;
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (int j = 0; j < count; ++j) mean += points.features.col(indices[j]).head<3>().cast<double>();
        mean /= count;
        Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
        for (int j = 0; j < count; ++j) {
            const Eigen::Vector3d d = points.features.col(indices[j]).head<3>().cast<double>() - mean;
            scatter += d * d.transpose();
        }
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
        // Column 0 belongs to the smallest eigenvalue (ascending order), the direction of least
        // spread; its sign is arbitrary.
        out.normals.col(i) = solver.eigenvectors().col(0).cast<float>();
    }
    return out;
}

PointSet addObservationDirections(const PointSet &points, const Eigen::Vector3f &sensor) {
    PointSet out = points;
    out.hasObservationDirections = true;
    // Each column is sensor minus point, not normalised.
    out.observationDirections = (-points.features.topRows<3>()).colwise() + sensor;
    return out;
}

PointSet orientNormalsTowardsSensor(const PointSet &points) {
    if (!points.hasNormals || !points.hasObservationDirections) {
        throw std::invalid_argument("orientNormalsTowardsSensor: normals and observation directions are needed.");
    }
    PointSet out = points;
    for (Eigen::Index i = 0; i < out.size(); ++i) {
        // Normals facing away from the sensor are flipped; zero normals stay zero.
        if (out.normals.col(i).dot(out.observationDirections.col(i)) < 0) out.normals.col(i) *= -1;
    }
    return out;
}

void removePointsWithoutNormals(PointSet &points) {
    if (!points.hasNormals) {
        throw std::invalid_argument("RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    }
    std::vector<Eigen::Index> keep;
    keep.reserve(static_cast<std::size_t>(points.size()));
    for (Eigen::Index i = 0; i < points.size(); ++i) {
        const Eigen::Vector3f n = points.normals.col(i);
        // != is true for NaN, so a NaN component keeps the point.
        if (n.x() != 0 || n.y() != 0 || n.z() != 0) keep.push_back(i);
    }
    // The set is rebuilt only when a point was dropped.
    if (static_cast<Eigen::Index>(keep.size()) != points.size()) points = selectPoints(points, keep);
}

} // namespace registration
