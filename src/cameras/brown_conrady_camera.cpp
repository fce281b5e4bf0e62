/*
 * Implements the Brown-Conrady lens model behind the Camera interface, with the distortion applied
 * to normalised coordinates (x/z, y/z) and the result then mapped through K. Projection divides by
 * z and refuses points outside the field-of-view cone. It then distorts the point and, on request,
 * chains the distortion Jacobian with the perspective Jacobian. Unprojection inverts the same
 * distort helper by Newton iteration. The constructor checks and unpacks the coefficients once,
 * and nothing changes them afterwards.
 */
#include <cmath>
#include <stdexcept>

#include <Eigen/LU>

#include "cameras/camera_base.hpp"
#include "cameras/camera_models.hpp"

namespace tracker {
namespace {

// Rational radial model with tangential terms; coefficients k1 k2 p1 p2 k3 k4 k5 k6.
// Rays further than half the field of view A from the axis are refused.
class BrownConradyCamera : public CameraBase {
public:
    BrownConradyCamera(const api::CameraModelParameters &parameters, int width, int height,
        const Eigen::Matrix3d *rotation)
        : CameraBase(parameters, width, height), coefficients(parameters.distortionCoefficients) {
        // The count is checked before refuseRotation, so a wrong count is reported even when a
        // rotation is also passed.
        if (coefficients.size() != 8) {
            throw std::invalid_argument(
                "Brown-Conrady camera needs exactly 8 distortion coefficients "
                "(k1, k2, p1, p2, k3, k4, k5, k6)");
        }
        refuseRotation(rotation, "Brown-Conrady");
        k1 = coefficients[0];
        k2 = coefficients[1];
        p1 = coefficients[2];
        p2 = coefficients[3];
        k3 = coefficients[4];
        k4 = coefficients[5];
        k5 = coefficients[6];
        k6 = coefficients[7];
        // halfFieldOfViewRadians throws for a non-positive or non-finite field of view. For
        // example, 120 degrees gives A ≈ 1.047 rad, cosA = 0.5 and tan2A = 3, so rays up to 60
        // degrees off the axis are accepted.
        const double A = halfFieldOfViewRadians(parameters);
        cosA = std::cos(A);
        const double t = std::tan(A);
        // Beyond 90 degrees the cone covers the whole front half-space.
        tan2A = A >= M_PI / 2 ? INFINITY : t * t;
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        if (!pixel.allFinite()) return false;
        // d is the distorted normalised point. Newton starts from p = d, which is already the
        // answer when all coefficients are zero: the first delta is 0 and the loop stops.
        const Eigen::Vector2d d((pixel.x() - K(0, 2)) / K(0, 0), (pixel.y() - K(1, 2)) / K(1, 1));
        Eigen::Vector2d p = d;
        bool converged = false;
        for (int step = 0; step < 100 && !converged; ++step) {
            Eigen::Matrix2d J;
            const Eigen::Vector2d e = d - distort(p, &J);
            // J is the derivative of distort at p. A non-finite delta from a singular J never
            // passes the convergence test, so such a pixel ends with false.
            const Eigen::Vector2d delta = J.inverse() * e;
            p += delta;
            converged = delta.norm() <= 1e-5;
        }
        // The ray is written even when the result is false.
        ray = Eigen::Vector3d(p.x(), p.y(), 1).normalized();
        // Without convergence the pixel lies beyond the invertible range of the distortion.
        return converged && ray.z() >= cosA;
    }

    bool rayToPixel(const Eigen::Vector3d &point, Eigen::Vector2d &pixel,
        Jacobian *dPixelDPoint) const override {
        if (!point.allFinite()) return false;
        // Points at or behind the camera plane are refused before the division by z.
        if (point.z() <= 0) return false;
        const Eigen::Vector2d n = point.head<2>() / point.z();
        // The squared norm of n is tan² of the angle to the axis. With tan2A infinite, every
        // forward point passes.
        if (n.squaredNorm() > tan2A) return false;
        Eigen::Matrix2d D;
        // The 2x2 distortion derivative is computed only when the caller asks for the pixel
        // Jacobian.
        const Eigen::Vector2d nd = distort(n, dPixelDPoint ? &D : nullptr);
        pixel = K.topLeftCorner<2, 2>() * nd + K.topRightCorner<2, 1>();
        if (dPixelDPoint) {
            *dPixelDPoint = K.topLeftCorner<2, 2>() * D * perspectiveJacobian(point);
        }
        return true;
    }

    api::CameraModelParameters getParameters() const override {
        // The model is reported as 2 even when Camera::build chose this class for model 0 with 8
        // coefficients.
        api::CameraModelParameters p = makeParameters(2);
        p.distortionCoefficients = coefficients;
        return p;
    }

private:
    // Rr is the rational radial factor (1 + k1 r² + k2 r⁴ + k3 r⁶) / (1 + k4 r² + k5 r⁴ + k6 r⁶).
    // The p1 and p2 terms add the tangential shift.
    Eigen::Vector2d distort(const Eigen::Vector2d &n, Eigen::Matrix2d *D) const {
        const double x = n.x(), y = n.y();
        const double r2 = x * x + y * y;
        const double num = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double den = 1 + r2 * (k4 + r2 * (k5 + r2 * k6));
        const double Rr = num / den;
        const Eigen::Vector2d out(x * Rr + 2 * p1 * x * y + p2 * (r2 + 2 * x * x),
            y * Rr + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y);
        if (D) {
            const double dnum = k1 + r2 * (2 * k2 + 3 * k3 * r2);
            const double dden = k4 + r2 * (2 * k5 + 3 * k6 * r2);
            // Quotient rule for d(num/den)/d(r²).
            const double dRdr2 = (dnum * den - num * dden) / (den * den);
            // r² = x² + y², so dr²/dx = 2x and dr²/dy = 2y.
            const double dRdx = 2 * x * dRdr2;
            const double dRdy = 2 * y * dRdr2;
            (*D)(0, 0) = Rr + x * dRdx + 2 * p1 * y + 6 * p2 * x;
            (*D)(0, 1) = x * dRdy + 2 * p1 * x + 2 * p2 * y;
            (*D)(1, 0) = y * dRdx + 2 * p1 * x + 2 * p2 * y;
            (*D)(1, 1) = Rr + y * dRdy + 6 * p1 * y + 2 * p2 * x;
        }
        return out;
    }

    std::vector<double> coefficients;
    double k1, k2, p1, p2, k3, k4, k5, k6;
    double cosA;
    double tan2A;
};

} // namespace

std::unique_ptr<Camera> buildBrownConradyCamera(const api::CameraModelParameters &parameters,
    int width, int height, const Eigen::Matrix3d *rotation) {
    return std::make_unique<BrownConradyCamera>(parameters, width, height, rotation);
}

} // namespace tracker
