/*
 * Fits a local plane to a neighbourhood from the scatter of its points about their mean, and takes
 * the direction of least scatter as the normal.
 */
#include "util/point_normal.hpp"

#include <Eigen/SVD>

namespace util {

namespace {
constexpr std::size_t kMinPoints = 5;
}

bool fitPointNormal(const Eigen::Vector3f &point, const Eigen::Vector3f *points, std::size_t count,
    Eigen::Vector3f &normal) {
    if (count < kMinPoints) return false;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (std::size_t i = 0; i < count; ++i) mean += points[i];
    mean /= static_cast<float>(count);
    // Not divided by the count: only its directions are used.
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Vector3f d = points[i] - mean;
        scatter += d * d.transpose();
    }
    // Eigen sorts singular values in decreasing order, so column 2 of U is the direction of least
    // scatter.
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
    normal = svd.matrixU().col(2);
    if ((-point).dot(normal) < 0) normal = -normal;
    if (normal.squaredNorm() > 0) normal.normalize();
    return true;
}

} // namespace util
