#ifndef MURVEX_CAMERAS_CAMERA_BASE_HPP
#define MURVEX_CAMERAS_CAMERA_BASE_HPP

#include "cameras/camera.hpp"

namespace tracker {

// Image size and the matrix K = [fx s cx; 0 fy cy; 0 0 1] shared by all models.
class CameraBase : public Camera {
public:
    bool isValidPixel(const Eigen::Vector2d &pixel) const override;
    double getFocalLength() const override;
    void getImageSize(int &width, int &height) const override;
    Eigen::Matrix3d getRotation() const override;

protected:
    // Throws std::invalid_argument for a non-positive image size or a singular or non-finite K.
    CameraBase(const api::CameraModelParameters &parameters, int width, int height);

    // Nearest integers (halves away from zero) inside the image.
    bool insideImage(const Eigen::Vector2d &pixel) const;
    // Sets the skew K(0, 1) and recomputes K inverse.
    void setSkew(double skew);
    // Parameters with this camera's intrinsics, the given model number and coefficients.
    api::CameraModelParameters makeParameters(int model) const;

    // d(x/z, y/z) / d(x, y, z).
    static Eigen::Matrix<double, 2, 3> perspectiveJacobian(const Eigen::Vector3d &point);

    int width;
    int height;
    Eigen::Matrix3d K;
    Eigen::Matrix3d Kinverse;
};

// Refusals of a calibration the models share.
void refuseRotation(const Eigen::Matrix3d *rotation, const char *model);
double halfFieldOfViewRadians(const api::CameraModelParameters &parameters);

} // namespace tracker

#endif
