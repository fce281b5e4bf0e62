/*
 * Converts between the filter's (p, q) poses and 4x4 homogeneous matrices. Each conversion goes
 * through rotationOf, so one world-to-IMU quaternion convention holds throughout, and filterPoseOf
 * undoes worldToCamera.
 */
#include "odometry/updates/filter_pose.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace odometry {

Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
    // Eigen's Quaterniond constructor takes w, x, y, z in that argument order, which matches the
    // stored layout.
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
}

Eigen::Vector4d quaternionOf(const Eigen::Matrix3d &rotation) {
    const Eigen::Quaterniond q(rotation);
    // The result is renormalised, so it stays a unit quaternion even if the matrix is slightly off
    // orthonormal.
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()).normalized();
}

Eigen::Matrix4d imuToWorld(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // R(q) maps world into IMU, so its transpose maps IMU vectors into the world.
    pose.topLeftCorner<3, 3>() = rotationOf(q).transpose();
    pose.block<3, 1>(0, 3) = p;
    return pose;
}

Eigen::Matrix4d worldToCamera(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &imuToCamera) {
    Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d R = rotationOf(q);
    worldToImu.topLeftCorner<3, 3>() = R;
    worldToImu.block<3, 1>(0, 3) = -R * p;
    return imuToCamera * worldToImu;
}

Eigen::Matrix4d cameraToWorld(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &imuToCamera) {
    return imuToWorld(p, q) * imuToCamera.inverse();
}

void filterPoseOf(const Eigen::Matrix4d &worldToCamera, const Eigen::Matrix4d &imuToCamera, Eigen::Vector3d &p,
    Eigen::Vector4d &q) {
    const Eigen::Matrix4d worldToImu = imuToCamera.inverse() * worldToCamera;
    const Eigen::Matrix3d R = worldToImu.topLeftCorner<3, 3>();
    q = quaternionOf(R);
    // Inverts t = -R p as p = -R^T t.
    p = -R.transpose() * worldToImu.block<3, 1>(0, 3);
}

} // namespace odometry
