#ifndef MURVEX_TESTS_ODOMETRY_UPDATES_FILTER_FIXTURES_HPP
#define MURVEX_TESTS_ODOMETRY_UPDATES_FILTER_FIXTURES_HPP

// A real filter driven along a turning, accelerating path with its trail filled at 20 Hz.

#include <memory>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace test_support {

// Runs 1 s of IMU samples (200 Hz) from rest, augmenting the trail every 50 ms. Deterministic:
// two filters built from equal parameters end in equal states.
inline std::unique_ptr<odometry::EKF> movingFilter(const odometry::Parameters &parameters) {
    auto ekf = odometry::EKF::build(parameters);
    ekf->initializeOrientation(Eigen::Vector3d(0.5, -0.3, 9.8));
    for (int k = 0; k <= 200; ++k) {
        ekf->predict(0.005 * k, Eigen::Vector3d(0.2, -0.1, 0.6), Eigen::Vector3d(0.8, 0.4, 9.9));
        ekf->normalizeQuaternions(true);
        if (k > 0 && k % 10 == 0) ekf->augmentPoseTrail(-1);
    }
    return ekf;
}

inline Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix();
}

inline Eigen::Vector4d quaternionOf(const Eigen::Matrix3d &R) {
    const Eigen::Quaterniond q(R);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

} // namespace test_support

#endif
