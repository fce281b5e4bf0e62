/*
 * Computes the inverse-depth map of a camera point with its Jacobian and, on request, its second
 * derivatives, for the triangulation's conversions between camera points and inverse-depth
 * coordinates.
 */
#include "odometry/updates/track_observations.hpp"

namespace odometry {

Eigen::Vector3d inverseDepth(const Eigen::Vector3d &p, Eigen::Matrix3d &jacobian,
    std::array<Eigen::Matrix3d, 3> *secondDerivatives) {
    const double iz = 1.0 / p.z();
    const double iz2 = iz * iz;
    jacobian << iz, 0, -p.x() * iz2, //
        0, iz, -p.y() * iz2,         //
        0, 0, -iz2;
    if (secondDerivatives) {
        auto &h = *secondDerivatives;
        const double iz3 = iz2 * iz;
        h[0].setZero();
        h[0](0, 2) = -iz2;
        h[1].setZero();
        h[1](1, 2) = -iz2;
        // Differentiating row 0 by p_z turns −p_x iz² into 2 p_x iz³; row 1 is the same with p_y.
        h[2] << -iz2, 0, 2 * p.x() * iz3, //
            0, -iz2, 2 * p.y() * iz3,     //
            0, 0, 2 * iz3;
    }
    return Eigen::Vector3d(p.x() * iz, p.y() * iz, iz);
}

} // namespace odometry
