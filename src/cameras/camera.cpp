/*
 * Chooses a concrete model builder from the model number and coefficient count, and derives
 * normalised coordinates from any model's ray.
 */
#include "cameras/camera.hpp"

#include <stdexcept>
#include <string>

#include "cameras/camera_models.hpp"

namespace tracker {

Camera::~Camera() = default;

bool Camera::pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const {
    Eigen::Vector3d ray;
    // The negated comparison also rejects a NaN z and guards the division below. A ray that a
    // model writes on failure is ignored here.
    if (!pixelToRay(pixel, ray) || !(ray.z() > 0)) return false;
    normalized = ray.head<2>() / ray.z();
    return true;
}

std::unique_ptr<Camera> Camera::build(const api::CameraModelParameters &parameters, int width,
    int height, const Eigen::Matrix3d *rotation) {
    const int model = parameters.model;
    const size_t n = parameters.distortionCoefficients.size();
    // This test runs before the switch so that model 0 with 8 coefficients is not sent to the
    // pinhole builder. Model 2 goes to the Brown-Conrady builder with any count, and that builder
    // throws unless there are 8.
    if ((model == 0 && n == 8) || model == 2) {
        return buildBrownConradyCamera(parameters, width, height, rotation);
    }
    switch (model) {
    case 0: return buildPinholeCamera(parameters, width, height, rotation);
    case 1:
        // Only a count of exactly 18 picks the full Kannala-Brandt model. Every other count is
        // left to the fisheye builder to accept or refuse.
        if (n == 18) return buildFullKannalaBrandtCamera(parameters, width, height, rotation);
        return buildFisheyeCamera(parameters, width, height, rotation);
    case 3: return buildCylindricalCamera(parameters, width, height, rotation);
    case 4: return buildOmnidirCamera(parameters, width, height, rotation);
    default: break;
    }
    // Model numbers that are negative or above 4 end here.
    throw std::invalid_argument("unrecognized camera model " + std::to_string(model));
}

} // namespace tracker
