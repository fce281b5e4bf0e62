/*
 * Computes the relative-motion uncertainty between two trail poses from the filter's full
 * covariance, in the 3x6 form SLAM takes.
 */
#include "odometry/slam_trail_uncertainty.hpp"

#include <Eigen/Cholesky>

#include "odometry/filter/ekf_state_layout.hpp"

namespace odometry {

Eigen::Matrix<double, 3, 6> slamTrailUncertainty(const Eigen::MatrixXd &covariance, const EkfStateLayout &layout,
    int a, int b, const Eigen::Matrix3d &worldToCameraB, bool vertical) {
    // Each trail pose is 7 contiguous values: position, then quaternion.
    const int ia = layout.positionIndex(a);
    const int ib = layout.positionIndex(b);
    // Fixed-size 7x7 blocks need both poses to lie fully inside covariance; with a == b, Σ = Caa -
    // Caa Caa⁻¹ Caa is zero.
    const Eigen::Matrix<double, 7, 7> caa = covariance.block<7, 7>(ia, ia);
    const Eigen::Matrix<double, 7, 7> cab = covariance.block<7, 7>(ia, ib);
    const Eigen::Matrix<double, 7, 7> cba = covariance.block<7, 7>(ib, ia);
    const Eigen::Matrix<double, 7, 7> cbb = covariance.block<7, 7>(ib, ib);
    const Eigen::Matrix<double, 7, 7> sigma = cbb - cba * caa.ldlt().solve(cab);

    const double s = sigma.block<4, 4>(3, 3).norm();
    Eigen::Matrix3d p = sigma.block<3, 3>(0, 0);
    if (vertical) {
        const Eigen::DiagonalMatrix<double, 3> d(1.0, 1.0, 0.01);
        // D P D multiplies the vertical variance by 0.0001 and its covariances by 0.01, leaving
        // the horizontal 2x2 block unchanged.
        p = d * p * d;
    }
    Eigen::Matrix<double, 3, 6> out;
    out.leftCols<3>() = s * Eigen::Matrix3d::Identity();
    out.rightCols<3>() = worldToCameraB * p * worldToCameraB.transpose();
    return out;
}

} // namespace odometry
