/*
 * Pinhole camera on CameraBase with zero or three radial coefficients and an optional fixed
 * rotation R. pixelToRay removes K using only fx, fy, cx and cy, undoes the distortion in
 * undistort and rotates the ray by R. rayToPixel rotates the point back by R transpose, divides by
 * depth, distorts and applies K, and can chain the Jacobians of those steps. distort serves both
 * directions and gives its own 2x2 derivative for Newton and for the Jacobian.
 */
#include <cmath>
#include <stdexcept>

#include <Eigen/LU>

#include "cameras/camera_base.hpp"
#include "cameras/camera_models.hpp"

namespace tracker {
namespace {

// Pinhole camera with optional radial distortion c = 1 + k1 r2 + k2 r2^2 + k3 r2^3 and an
// optional extra rotation R (ray = R * model ray).
class PinholeCamera : public CameraBase {
public:
    PinholeCamera(const api::CameraModelParameters &parameters, int width, int height,
        const Eigen::Matrix3d *rotation)
        : CameraBase(parameters, width, height), coefficients(parameters.distortionCoefficients) {
        // A rotation within 1e-8 of the identity counts as none.
        if (rotation && !rotation->allFinite()) {
            throw std::invalid_argument("camera rotation is not finite");
        }
        // Near-identity rotations leave rotated false and R the identity, so getRotation then
        // returns the identity.
        if (rotation && (*rotation - Eigen::Matrix3d::Identity()).norm() > 1e-8) {
            R = *rotation;
            rotated = true;
        }
        // The coefficients are stored as given, so a single 0 comes back unchanged from
        // getParameters.
        const bool none =
            coefficients.empty() || (coefficients.size() == 1 && coefficients[0] == 0);
        if (!none) {
            if (coefficients.size() != 3) {
                throw std::invalid_argument("pinhole camera takes no distortion coefficients, a "
                                            "single 0, or the three radial coefficients k1, k2, k3");
            }
            distorted = true;
            k1 = coefficients[0];
            k2 = coefficients[1];
            k3 = coefficients[2];
        }
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        if (!pixel.allFinite()) return false;
        const Eigen::Vector2d d((pixel.x() - K(0, 2)) / K(0, 0), (pixel.y() - K(1, 2)) / K(1, 1));
        Eigen::Vector2d p;
        const bool converged = undistort(d, p);
        // The ray is written even when undistort did not converge and false is returned.
        ray = Eigen::Vector3d(p.x(), p.y(), 1).normalized();
        if (rotated) ray = R * ray;
        // Beyond the invertible range of the distortion there is no ray to give.
        return converged;
    }

    bool rayToPixel(const Eigen::Vector3d &point, Eigen::Vector2d &pixel,
        Jacobian *dPixelDPoint) const override {
        if (!point.allFinite()) return false;
        // R transpose serves as the inverse of R.
        const Eigen::Vector3d P = rotated ? Eigen::Vector3d(R.transpose() * point) : point;
        // Points on or behind the camera plane have no pixel.
        if (P.z() <= 0) return false;
        const Eigen::Vector2d n = P.head<2>() / P.z();
        Eigen::Matrix2d D;
        const Eigen::Vector2d nd = distort(n, dPixelDPoint ? &D : nullptr);
        pixel = K.topLeftCorner<2, 2>() * nd + K.topRightCorner<2, 1>();
        if (dPixelDPoint) {
            *dPixelDPoint = K.topLeftCorner<2, 2>() * D * perspectiveJacobian(P);
            // The point enters through R transpose, so the chain rule multiplies by it on the
            // right.
            if (rotated) *dPixelDPoint = *dPixelDPoint * R.transpose();
        }
        return true;
    }

    api::CameraModelParameters getParameters() const override {
        api::CameraModelParameters p = makeParameters(0);
        p.distortionCoefficients = coefficients;
        return p;
    }

    Eigen::Matrix3d getRotation() const override { return R; }

private:
    Eigen::Vector2d distort(const Eigen::Vector2d &n, Eigen::Matrix2d *D) const {
        if (!distorted) {
            if (D) D->setIdentity();
            return n;
        }
        const double r2 = n.squaredNorm();
        // Horner form of the radial factor. With k1 = 0.1, k2 = k3 = 0 and n = (0.5, 0): r2 =
        // 0.25, c = 1.025, and the result is (0.5125, 0).
        const double c = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        if (D) {
            // dc is the derivative of c with respect to r2, and r2 changes by 2x per unit of x,
            // which gives the 2 x x dc terms.
            const double dc = k1 + r2 * (2 * k2 + 3 * k3 * r2);
            const double x = n.x(), y = n.y();
            *D << c + 2 * x * x * dc, 2 * x * y * dc, 2 * x * y * dc, c + 2 * y * y * dc;
        }
        return c * n;
    }

    // Newton's method on distort(p) = d; false when 100 steps do not converge.
    bool undistort(const Eigen::Vector2d &d, Eigen::Vector2d &p) const {
        p = d;
        if (!distorted) return true;
        for (int step = 0; step < 100; ++step) {
            Eigen::Matrix2d J;
            const Eigen::Vector2d e = d - distort(p, &J);
            const Eigen::Vector2d delta = J.inverse() * e;
            p += delta;
            // Convergence counts only if the estimate is also finite.
            if (delta.norm() <= 1e-5) return p.allFinite();
        }
        return false;
    }

    std::vector<double> coefficients;
    bool distorted = false;
    double k1 = 0, k2 = 0, k3 = 0;
    bool rotated = false;
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
};

} // namespace

std::unique_ptr<Camera> buildPinholeCamera(const api::CameraModelParameters &parameters, int width,
    int height, const Eigen::Matrix3d *rotation) {
    return std::make_unique<PinholeCamera>(parameters, width, height, rotation);
}

} // namespace tracker
