/*
 * Reduces a position covariance's horizontal block to one accuracy figure.
 */
#include "odometry/updates/auxiliary_samples.hpp"

#include <cmath>

namespace odometry {

double horizontalAccuracy(const Eigen::Matrix3d &covariance) {
    return std::sqrt(covariance.topLeftCorner<2, 2>().norm());
}

} // namespace odometry
