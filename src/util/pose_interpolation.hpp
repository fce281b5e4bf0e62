#ifndef MURVEX_UTIL_POSE_INTERPOLATION_HPP
#define MURVEX_UTIL_POSE_INTERPOLATION_HPP

#include <Eigen/Core>

namespace util {

// The pose a fraction x of the way from a to b (homogeneous rigid matrices): rotation by slerp
// on the shorter arc (plain weights when the quaternions are within 2^-52 of parallel),
// translation linear, last row 0 0 0 1.
Eigen::Matrix4d interpolatePose(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b, double x);

} // namespace util

#endif
