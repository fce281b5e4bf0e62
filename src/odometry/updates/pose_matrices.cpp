/*
 * Converts an IMU pose, given as a position and a w-first quaternion, into 4x4 world-to-camera and
 * camera-to-world matrices through an IMU-to-camera matrix C, and converts back.
 */
#include "odometry/updates/pose_matrices.hpp"

#include <Eigen/Geometry>

#include "odometry/filter/quaternion_math.hpp"
#include "util/se3.hpp"

namespace odometry {

Eigen::Matrix4d worldToCameraMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &C) {
    // An all-zero quaternion yields identity instead of a camera matrix.
    if (q.isZero(0)) return Eigen::Matrix4d::Identity();
    Eigen::Matrix4d imu = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d R = quaternion::rotation(q);
    imu.topLeftCorner<3, 3>() = R;
    // The world-to-IMU translation is -R p, so the IMU position maps to the origin.
    imu.block<3, 1>(0, 3) = -R * p;
    return C * imu;
}

Eigen::Matrix4d cameraToWorldMatrix(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &C) {
    Eigen::Matrix4d imu = Eigen::Matrix4d::Identity();
    imu.topLeftCorner<3, 3>() = quaternion::rotation(q).transpose();
    imu.block<3, 1>(0, 3) = p;
    // Inverts worldToCameraMatrix for the same p, q and C, but with no zero-quaternion check.
    return imu * C.inverse();
}

void imuPoseOfWorldToCamera(const Eigen::Matrix4d &M, const Eigen::Matrix4d &C, Eigen::Vector3d &p, Eigen::Vector4d &q) {
    const Eigen::Matrix4d imu = C.inverse() * M;
    const Eigen::Matrix3d R = imu.topLeftCorner<3, 3>();
    // Undoes worldToCameraMatrix: strips C first, then recovers the position from the translation
    // -R p.
    p = -R.transpose() * imu.block<3, 1>(0, 3);
    q = quaternionOfRotation(R);
}

Eigen::Vector4d quaternionOfRotation(const Eigen::Matrix3d &rotation) {
    const Eigen::Quaterniond q(rotation);
    // Normalised and w first, the order the quaternion vectors in this file use.
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()).normalized();
}

Eigen::Vector4d alignYaw(const Eigen::Vector4d &stored, const Eigen::Vector4d &current) {
    const Eigen::Matrix3d Rc = quaternion::rotation(current);
    // Y is the yaw part of the rotation from stored to current, and multiplying current by its
    // transpose on the right takes that yaw out.
    const Eigen::Matrix3d Y = util::yawRotation(quaternion::rotation(stored).transpose() * Rc);
    return quaternionOfRotation(Rc * Y.transpose());
}

} // namespace odometry
