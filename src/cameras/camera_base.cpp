/*
 * Holds the checks and helpers that every concrete camera model shares. The constructor refuses a
 * non-positive image size, a K without a finite inverse and non-finite distortion coefficients.
 * The helpers cover pixel bounds, focal length, skew, parameter export, the perspective
 * derivative, and the refusals for a rotation and the field of view.
 */
#include "cameras/camera_base.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/LU>

namespace tracker {

CameraBase::CameraBase(const api::CameraModelParameters &parameters, int width, int height)
    : width(width), height(height) {
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("camera image size must be positive, got " +
            std::to_string(width) + "x" + std::to_string(height));
    }
    K << parameters.fx, 0, parameters.cx, 0, parameters.fy, parameters.cy, 0, 0, 1;
    // det K = fx fy: a zero or non-finite focal length leaves no inverse.
    const double det = parameters.fx * parameters.fy;
    // A product that overflows is caught by isfinite, for example fx = fy = 1e200.
    if (!K.allFinite() || det == 0 || !std::isfinite(det)) {
        throw std::invalid_argument("camera matrix is singular or not finite (fx " +
            std::to_string(parameters.fx) + ", fy " + std::to_string(parameters.fy) + ")");
    }
    Kinverse = K.inverse(); // closed-form cofactor inverse for fixed 3x3
    // A denormal focal length passes the determinant test but has no finite inverse.
    if (!Kinverse.allFinite()) {
        throw std::invalid_argument("camera matrix has no finite inverse (fx " +
            std::to_string(parameters.fx) + ", fy " + std::to_string(parameters.fy) + ")");
    }
    // Only finiteness is checked here. The number of coefficients is left to each model.
    for (double c : parameters.distortionCoefficients) {
        if (!std::isfinite(c)) throw std::invalid_argument("camera distortion coefficients must be finite");
    }
}

bool CameraBase::insideImage(const Eigen::Vector2d &pixel) const {
    // std::round sends halves away from zero. With width 640: -0.5 becomes -1 and is outside,
    // 639.4 becomes 639 and is inside, and 639.5 becomes 640 and is outside.
    const double x = std::round(pixel.x());
    const double y = std::round(pixel.y());
    return x >= 0 && x < width && y >= 0 && y < height;
}

bool CameraBase::isValidPixel(const Eigen::Vector2d &pixel) const { return insideImage(pixel); }

// The mean of fx and fy; the skew is not included.
double CameraBase::getFocalLength() const { return (K(0, 0) + K(1, 1)) / 2; }

void CameraBase::getImageSize(int &w, int &h) const {
    w = width;
    h = height;
}

Eigen::Matrix3d CameraBase::getRotation() const { return Eigen::Matrix3d::Identity(); }

void CameraBase::setSkew(double skew) {
    K(0, 1) = skew;
    // Kinverse is recomputed so that it stays consistent with the changed K.
    Kinverse = K.inverse();
}

// Distortion coefficients and field of view keep their default values. Callers such as the
// Brown-Conrady model fill in the coefficients afterwards.
api::CameraModelParameters CameraBase::makeParameters(int model) const {
    api::CameraModelParameters p;
    p.fx = K(0, 0);
    p.fy = K(1, 1);
    p.cx = K(0, 2);
    p.cy = K(1, 2);
    p.model = model;
    return p;
}

Eigen::Matrix<double, 2, 3> CameraBase::perspectiveJacobian(const Eigen::Vector3d &point) {
    // A zero z gives infinite entries. The Brown-Conrady model calls this only after refusing z <=
    // 0.
    const double iz = 1 / point.z();
    Eigen::Matrix<double, 2, 3> N;
    // Row 0 is d(x/z) = (1/z, 0, -x/z²) and row 1 is d(y/z) = (0, 1/z, -y/z²).
    N << iz, 0, -point.x() * iz * iz, 0, iz, -point.y() * iz * iz;
    return N;
}

void refuseRotation(const Eigen::Matrix3d *rotation, const char *model) {
    if (rotation) {
        throw std::invalid_argument(std::string("the ") + model +
            " camera model does not accept an extra rotation");
    }
}

double halfFieldOfViewRadians(const api::CameraModelParameters &parameters) {
    const double fov = parameters.fieldOfView;
    // The negated comparison also refuses NaN.
    if (!(fov > 0) || !std::isfinite(fov)) {
        throw std::invalid_argument(
            "camera field of view must be a positive number of degrees, got " + std::to_string(fov));
    }
    // Half the angle, converted from degrees to radians: 90 degrees gives π/4.
    return fov / 2 * M_PI / 180;
}

} // namespace tracker
