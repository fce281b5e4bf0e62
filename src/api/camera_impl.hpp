/*
 * Declares the public camera wrapper nested in InternalAPI. It holds a shared const tracker camera
 * and hands it back through getTrackerCamera for the engine's own use.
 */
#ifndef MURVEX_API_CAMERA_IMPL_HPP
#define MURVEX_API_CAMERA_IMPL_HPP

#include <memory>

#include <murvex/camera.hpp>

#include "api/internal_api.hpp"

namespace tracker {
class Camera;
}

namespace api {

// The public camera over a calibrated tracker camera, which it shares and never changes.
class InternalAPI::CameraImpl : public murvex::Camera {
public:
    explicit CameraImpl(std::shared_ptr<const tracker::Camera> camera);

    bool pixelToRay(const murvex::PixelCoordinates &pixel, murvex::Vector3d &ray) const override;
    bool rayToPixel(const murvex::Vector3d &ray, murvex::PixelCoordinates &pixel) const override;
    murvex::Matrix3d getIntrinsicMatrix() const override;
    murvex::Matrix4d getProjectionMatrixOpenGL(double nearClip, double farClip) const override;

    // Returns the shared pointer, so holders can keep the tracker camera alive beyond this
    // wrapper.
    const std::shared_ptr<const tracker::Camera> &getTrackerCamera() const { return camera; }

private:
    std::shared_ptr<const tracker::Camera> camera;
};

} // namespace api

#endif
