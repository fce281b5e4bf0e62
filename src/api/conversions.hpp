#ifndef MURVEX_API_CONVERSIONS_HPP
#define MURVEX_API_CONVERSIONS_HPP

// Conversions between the public value types and the internal ones. Internal matrices are
// column-major Eigen matrices, public ones arrays of rows; element (r, c) is the same number in
// both. Internal quaternions are Eigen::Vector4d in the order w, x, y, z; public ones x, y, z, w.

#include <memory>
#include <utility>

#include <Eigen/Core>

#include <murvex/camera.hpp>
#include <murvex/types.hpp>

namespace api {

murvex::Matrix4d toArray4x4(const Eigen::Matrix4d &matrix);
Eigen::Matrix4d fromArray4x4(const murvex::Matrix4d &rows);
murvex::Matrix3d toArray3x3(const Eigen::Matrix3d &matrix);
Eigen::Matrix3d fromArray3x3(const murvex::Matrix3d &rows);

murvex::Vector3d copyVector3d(const Eigen::Vector3d &v);
Eigen::Vector3d copyVector3d(const murvex::Vector3d &v);
murvex::Vector3f copyVector3f(const Eigen::Vector3f &v);
Eigen::Vector3f copyVector3f(const murvex::Vector3f &v);
murvex::PixelCoordinates copyPixel(const std::pair<float, float> &pixel);
std::pair<float, float> copyPixel(const murvex::PixelCoordinates &pixel);

// Reorders only: (w, x, y, z) to (x, y, z, w) and back, no sign change.
murvex::Quaternion toPublicQuaternion(const Eigen::Vector4d &wxyz);
Eigen::Vector4d fromPublicQuaternion(const murvex::Quaternion &q);

// R of an internal (w, x, y, z) quaternion, not normalised first.
Eigen::Matrix3d quaternionToRotation(const Eigen::Vector4d &wxyz);
// (w, x, y, z) of a rotation matrix by the trace-based (Shepperd) method, not normalised.
Eigen::Vector4d rotationToQuaternion(const Eigen::Matrix3d &rotation);

// The column-major 4x4 local-to-world matrix of a pose.
Eigen::Matrix4d poseToMatrix(const murvex::Pose &pose);

// The camera's pose from the pose of the local frame and the row-major camera-to-local matrix.
murvex::CameraPose makeCameraPose(const murvex::Pose &pose,
    std::shared_ptr<const murvex::Camera> camera, const murvex::Matrix4d &cameraToLocal);

// Public pose from an internal world-to-local pose: position copied, orientation the
// conjugate of the quaternion (local-to-world), in public order.
murvex::Pose makePublicPose(
    double time, const Eigen::Vector3d &position, const Eigen::Vector4d &worldToLocalWxyz);

} // namespace api

#endif
