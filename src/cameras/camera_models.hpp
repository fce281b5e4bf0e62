#ifndef MURVEX_CAMERAS_CAMERA_MODELS_HPP
#define MURVEX_CAMERAS_CAMERA_MODELS_HPP

// Builders of the concrete models, one per source file; tracker::Camera::build chooses.
// Each throws std::invalid_argument for parameters its model cannot use.

#include "cameras/camera.hpp"

namespace tracker {

std::unique_ptr<Camera> buildPinholeCamera(const api::CameraModelParameters &parameters, int width,
    int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildBrownConradyCamera(const api::CameraModelParameters &parameters,
    int width, int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildFisheyeCamera(const api::CameraModelParameters &parameters, int width,
    int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildFullKannalaBrandtCamera(const api::CameraModelParameters &parameters,
    int width, int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildCylindricalCamera(const api::CameraModelParameters &parameters,
    int width, int height, const Eigen::Matrix3d *rotation);
std::unique_ptr<Camera> buildOmnidirCamera(const api::CameraModelParameters &parameters, int width,
    int height, const Eigen::Matrix3d *rotation);

} // namespace tracker

#endif
