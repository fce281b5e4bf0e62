#ifndef MURVEX_ODOMETRY_UPDATES_FILTER_POSE_HPP
#define MURVEX_ODOMETRY_UPDATES_FILTER_POSE_HPP

// Conversions between filter poses (IMU position p in the world, quaternion q = w, x, y, z with
// R(q) mapping world vectors into the IMU frame) and 4x4 matrices. C is an IMU-to-camera matrix.

#include <Eigen/Core>

namespace odometry {

// R(q) of a unit quaternion stored w, x, y, z.
Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q);
// The unit quaternion (w, x, y, z) of a rotation matrix.
Eigen::Vector4d quaternionOf(const Eigen::Matrix3d &rotation);

// Body-to-world pose [R(q)^T, p; 0 0 0 1].
Eigen::Matrix4d imuToWorld(const Eigen::Vector3d &p, const Eigen::Vector4d &q);
// C x [R(q), -R(q) p; 0 0 0 1].
Eigen::Matrix4d worldToCamera(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &imuToCamera);
// Inverse of worldToCamera.
Eigen::Matrix4d cameraToWorld(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &imuToCamera);
// The filter pose whose worldToCamera is the given matrix.
void filterPoseOf(const Eigen::Matrix4d &worldToCamera, const Eigen::Matrix4d &imuToCamera, Eigen::Vector3d &p,
    Eigen::Vector4d &q);

} // namespace odometry

#endif
