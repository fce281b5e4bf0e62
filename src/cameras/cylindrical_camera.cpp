/*
 * Implements a cylindrical projection behind the Camera interface. Pixels map through K⁻¹ to an
 * azimuth and a height, and an optional rotation R turns the cylinder relative to the camera
 * frame. Unprojection refuses azimuths beyond half the field of view. Projection accepts any
 * direction off the cylinder axis and can also return the pixel Jacobian.
 */
#include <cmath>
#include <stdexcept>

#include "cameras/camera_base.hpp"
#include "cameras/camera_models.hpp"

namespace tracker {
namespace {

// Pixel x maps linearly to the azimuth a, pixel y to the height h on a unit cylinder around the
// camera's y axis: (a, h, 1) = K^-1 (u, v, 1). An extra rotation R turns the cylinder.
class CylindricalCamera : public CameraBase {
public:
    CylindricalCamera(const api::CameraModelParameters &parameters, int width, int height,
        const Eigen::Matrix3d *rotation)
        : CameraBase(parameters, width, height),
          R(rotation ? *rotation : Eigen::Matrix3d::Identity()) {
        if (!R.allFinite()) throw std::invalid_argument("camera rotation is not finite");
        halfFieldOfView = halfFieldOfViewRadians(parameters);
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        if (!pixel.allFinite()) return false;
        // For example, with fx = 500 and cx = 320, u = 820 gives a = 1 rad.
        const Eigen::Vector3d ah = Kinverse * Eigen::Vector3d(pixel.x(), pixel.y(), 1);
        const double a = ah.x(), h = ah.y();
        // Only the azimuth is limited; the height h can take any value.
        if (std::abs(a) > halfFieldOfView) return false;
        // (sin a, h, cos a) has length √(1 + h²), so the division makes the ray a unit vector
        // before R turns it.
        ray = R * Eigen::Vector3d(std::sin(a), h, std::cos(a)) / std::sqrt(1 + h * h);
        return true;
    }

    // Adds the azimuth limit of pixelToRay to the plain bounds test of the base class.
    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector3d ray;
        return insideImage(pixel) && pixelToRay(pixel, ray);
    }

    bool rayToPixel(const Eigen::Vector3d &P, Eigen::Vector2d &pixel,
        Jacobian *dPixelDPoint) const override {
        if (!P.allFinite()) return false;
        // Q is the point in the cylinder's own frame.
        const Eigen::Vector3d Q = R.transpose() * P;
        const double rho2 = Q.x() * Q.x() + Q.z() * Q.z();
        // Points on the cylinder axis (x = z = 0) have no defined azimuth.
        if (rho2 < 1e-12) return false;
        const double rho = std::sqrt(rho2);
        // No limit on the azimuth: points behind the camera project too.
        const double a = std::atan2(Q.x(), Q.z());
        const double h = Q.y() / rho;
        pixel = K.topLeftCorner<2, 2>() * Eigen::Vector2d(a, h) + K.topRightCorner<2, 1>();
        if (dPixelDPoint) {
            const double rho3 = rho2 * rho;
            Eigen::Matrix<double, 2, 3> J;
            // Rows are the derivatives of atan2(Qx, Qz) and Qy/ρ with respect to Q. Multiplying by
            // Rᵀ on the right gives the derivative with respect to P.
            J << Q.z() / rho2, 0, -Q.x() / rho2, -Q.x() * Q.y() / rho3, 1 / rho,
                -Q.y() * Q.z() / rho3;
            *dPixelDPoint = K.topLeftCorner<2, 2>() * J * R.transpose();
        }
        return true;
    }

    api::CameraModelParameters getParameters() const override { return makeParameters(3); }

    Eigen::Matrix3d getRotation() const override { return R; }

private:
    Eigen::Matrix3d R;
    double halfFieldOfView;
};

} // namespace

std::unique_ptr<Camera> buildCylindricalCamera(const api::CameraModelParameters &parameters,
    int width, int height, const Eigen::Matrix3d *rotation) {
    return std::make_unique<CylindricalCamera>(parameters, width, height, rotation);
}

} // namespace tracker
