/*
 * Converts poses between the public position-plus-quaternion form and 4x4 local-to-world matrices,
 * and uses those matrices to map pixels to world rays and world points to pixels for a posed
 * camera. Every conversion goes through api::poseToMatrix, so the camera-to-world matrix and its
 * inverse come from the same construction. Eigen/LU is included for the matrix inverse().
 */
#include <Eigen/LU>

#include <murvex/camera.hpp>
#include <murvex/types.hpp>

#include "api/conversions.hpp"

namespace murvex {

Matrix4d Pose::asMatrix() const { return api::toArray4x4(api::poseToMatrix(*this)); }

Pose Pose::fromMatrix(double time, const Matrix4d &localToWorld) {
    const Eigen::Matrix4d m = api::fromArray4x4(localToWorld);
    // Translation is the first three rows of the last column and rotation the upper-left 3x3
    // block; the bottom row of the matrix is never read.
    return {time, api::copyVector3d(Eigen::Vector3d(m.topRightCorner<3, 1>())),
        api::toPublicQuaternion(api::rotationToQuaternion(m.topLeftCorner<3, 3>()))};
}

Matrix4d CameraPose::getCameraToWorldMatrix() const { return pose.asMatrix(); }

Matrix4d CameraPose::getWorldToCameraMatrix() const {
    return api::toArray4x4(api::poseToMatrix(pose).inverse());
}

Vector3d CameraPose::getPosition() const { return pose.position; }

bool CameraPose::pixelToWorld(
    const PixelCoordinates &pixel, Vector3d &origin, Vector3d &direction) const {
    origin = pose.position;
    Vector3d ray;
    // The direction is still computed when the camera reports failure, so callers must check the
    // returned flag before using it.
    const bool ok = camera->pixelToRay(pixel, ray);
    const Eigen::Matrix3d rotation = api::poseToMatrix(pose).topLeftCorner<3, 3>();
    // Only the rotation is applied to the ray, because a direction has no position; the origin
    // already carries the translation.
    direction = api::copyVector3d(Eigen::Vector3d(rotation * api::copyVector3d(ray)));
    return ok;
}

bool CameraPose::worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const {
    const Eigen::Matrix4d worldToCamera = api::poseToMatrix(pose).inverse();
    // The point gets w = 1 so the inverse matrix's translation applies; only the first three
    // components go to the camera model.
    const Eigen::Vector4d p = worldToCamera * Eigen::Vector4d(point.x, point.y, point.z, 1);
    return camera->rayToPixel(api::copyVector3d(Eigen::Vector3d(p.head<3>())), pixel);
}

Camera::~Camera() = default;

} // namespace murvex
