/*
 * Adapts a shared tracker camera to the public murvex::Camera interface, converting between Eigen
 * and the public vector, pixel and matrix types. buildPinhole makes a distortion-free model 0
 * camera from a 3x3 intrinsic matrix.
 */
#include "api/camera_impl.hpp"

#include "api/camera_parameters.hpp"
#include "cameras/camera.hpp"

namespace api {

InternalAPI::CameraImpl::CameraImpl(std::shared_ptr<const tracker::Camera> camera)
    : camera(std::move(camera)) {}

bool InternalAPI::CameraImpl::pixelToRay(
    const murvex::PixelCoordinates &pixel, murvex::Vector3d &ray) const {
    // The output is written even when the conversion fails, so callers must check the returned
    // flag.
    Eigen::Vector3d r = Eigen::Vector3d::Zero();
    const bool ok = camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), r);
    ray = {r.x(), r.y(), r.z()};
    return ok;
}

bool InternalAPI::CameraImpl::rayToPixel(
    const murvex::Vector3d &ray, murvex::PixelCoordinates &pixel) const {
    // Starts at (-1, -1), so a failed projection the tracker leaves untouched reads as off-image.
    Eigen::Vector2d p(-1, -1);
    const bool ok = camera->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), p);
    pixel = {static_cast<float>(p.x()), static_cast<float>(p.y())};
    return ok;
}

murvex::Matrix3d InternalAPI::CameraImpl::getIntrinsicMatrix() const {
    const CameraModelParameters p = camera->getParameters();
    // Built only from fx, fy, cx, cy; skew is zero and distortion is not represented.
    return {{{p.fx, 0, p.cx}, {0, p.fy, p.cy}, {0, 0, 1}}};
}

murvex::Matrix4d InternalAPI::CameraImpl::getProjectionMatrixOpenGL(
    double nearClip, double farClip) const {
    // A·K4: K maps the camera frame to pixels, A pixels to normalised device coordinates with
    // y up and depth near -> -1, far -> +1.
    const CameraModelParameters p = camera->getParameters();
    int width = 0, height = 0;
    camera->getImageSize(width, height);
    const double w = width, h = height, n = nearClip, f = farClip;
    // Example: width 640, fx 500, cx 320 give 2·500/640 = 1.5625 and 2·320/640 − 1 = 0, so the
    // principal point lands at the screen centre. The -2fy/h term flips y because pixel rows grow
    // downward.
    return {{{2 * p.fx / w, 0, 2 * p.cx / w - 1, 0},
        {0, -2 * p.fy / h, 1 - 2 * p.cy / h, 0},
        {0, 0, (f + n) / (f - n), -2 * f * n / (f - n)},
        {0, 0, 1, 0}}};
}

} // namespace api

namespace murvex {

std::unique_ptr<Camera> Camera::buildPinhole(
    const Matrix3d &intrinsicMatrix, int width, int height) {
    api::CameraModelParameters parameters;
    // Only the diagonal focal lengths and the third column are read; any off-diagonal skew is
    // dropped.
    parameters.fx = intrinsicMatrix[0][0];
    parameters.fy = intrinsicMatrix[1][1];
    parameters.cx = intrinsicMatrix[0][2];
    parameters.cy = intrinsicMatrix[1][2];
    parameters.model = 0;
    return std::make_unique<api::InternalAPI::CameraImpl>(
        tracker::Camera::build(parameters, width, height));
}

} // namespace murvex
