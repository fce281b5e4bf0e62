#ifndef MURVEX_ODOMETRY_UPDATES_POSE_MATRICES_HPP
#define MURVEX_ODOMETRY_UPDATES_POSE_MATRICES_HPP

// Filter poses as camera matrices. A filter pose is (p, q): the IMU position in the world and
// the world-to-IMU quaternion w, x, y, z. C is a camera's IMU-to-camera matrix.

#include <Eigen/Core>

namespace odometry {

// C [R(q), -R(q) p; 0 1]; the identity for an all-zero quaternion (a pose not set yet).
Eigen::Matrix4d worldToCameraMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &C);

// [R(q)ᵀ, p; 0 1] C⁻¹.
Eigen::Matrix4d cameraToWorldMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &C);

// The filter pose whose world-to-camera matrix is M.
void imuPoseOfWorldToCamera(const Eigen::Matrix4d &M, const Eigen::Matrix4d &C, Eigen::Vector3d &p, Eigen::Vector4d &q);

// Quaternion (w, x, y, z) of a rotation matrix.
Eigen::Vector4d quaternionOfRotation(const Eigen::Matrix3d &rotation);

// Orientation with the tilt of `current` and the heading of `stored`: R(current) Yᵀ with Y the
// rotation about z closest to R(stored)ᵀ R(current).
Eigen::Vector4d alignYaw(const Eigen::Vector4d &stored, const Eigen::Vector4d &current);

} // namespace odometry

#endif
