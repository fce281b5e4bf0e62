#ifndef MURVEX_CAMERAS_CAMERA_HPP
#define MURVEX_CAMERAS_CAMERA_HPP

#include <memory>

#include <Eigen/Core>

#include "api/camera_parameters.hpp"

namespace tracker {

// An immutable calibrated camera model. Pixels are doubles with the centre of the top-left
// pixel at (0, 0); the camera frame has z along the optical axis. All operations are const and
// safe to call from several threads at once; none allocates.
class Camera {
public:
    // Rows: pixel x, y; columns: d/dX, d/dY, d/dZ (stored column by column).
    using Jacobian = Eigen::Matrix<double, 2, 3>;

    virtual ~Camera();

    // Unit ray through the pixel; false when the model gives the pixel no ray. Models may write
    // the ray also on failure (the fisheye writes the ray at its maximum angle).
    virtual bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const = 0;
    virtual bool isValidPixel(const Eigen::Vector2d &pixel) const = 0;
    // Projects a camera-frame point; false when it does not project. dPixelDPoint, when given,
    // is written only on success.
    virtual bool rayToPixel(const Eigen::Vector3d &point, Eigen::Vector2d &pixel,
        Jacobian *dPixelDPoint = nullptr) const = 0;
    virtual double getFocalLength() const = 0; // (fx + fy) / 2
    virtual void getImageSize(int &width, int &height) const = 0;
    // The model number and coefficients as built; the field of view is always the default.
    virtual api::CameraModelParameters getParameters() const = 0;
    // The model's extra rotation (identity when it has none).
    virtual Eigen::Matrix3d getRotation() const = 0;

    // (x/z, y/z) of the pixel's ray; false when there is no ray or it does not point forward.
    bool pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const;

    // Chooses the model from parameters.model and the coefficient count:
    //   0 with 8 coefficients, or 2: Brown-Conrady; 0: pinhole (none, a single 0, or k1 k2 k3);
    //   1 with 18: full Kannala-Brandt, other counts: Kannala-Brandt fisheye; 3: cylindrical;
    //   4 with 6: omnidirectional. `rotation` (may be null) only for pinhole and cylindrical.
    // Throws std::invalid_argument for a calibration the model cannot use.
    static std::unique_ptr<Camera> build(const api::CameraModelParameters &parameters, int width,
        int height, const Eigen::Matrix3d *rotation = nullptr);
};

} // namespace tracker

#endif
