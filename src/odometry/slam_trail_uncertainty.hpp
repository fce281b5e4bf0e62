#ifndef MURVEX_ODOMETRY_SLAM_TRAIL_UNCERTAINTY_HPP
#define MURVEX_ODOMETRY_SLAM_TRAIL_UNCERTAINTY_HPP

#include <Eigen/Core>

namespace odometry {

struct EkfStateLayout;

// Uncertainty of the motion from trail pose a to trail pose b as SLAM takes it, 3x6:
// columns 0-2 s I with s the Frobenius norm of the quaternion block of the conditional
// covariance Σ = Cbb - Cba Caa⁻¹ Cab, columns 3-5 R P Rᵀ with P Σ's position block (first
// shrunk vertically by D P D, D = diag(1, 1, 0.01), when `vertical`) and R the world-to-camera
// rotation of pose b.
Eigen::Matrix<double, 3, 6> slamTrailUncertainty(const Eigen::MatrixXd &covariance, const EkfStateLayout &layout,
    int a, int b, const Eigen::Matrix3d &worldToCameraB, bool vertical);

} // namespace odometry

#endif
