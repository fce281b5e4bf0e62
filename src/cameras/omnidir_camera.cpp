/*
 * Omnidirectional camera on CameraBase. The constructor reads and checks the six coefficients,
 * keeping skew in K, and caches the cosine of the half field of view. pixelToRay removes K,
 * inverts the distortion by Newton steps and lifts the result onto the unit sphere. rayToPixel
 * normalises the point onto the sphere, projects it from xi, distorts it and can chain the
 * Jacobian. distort is shared by both directions and also returns its own 2x2 derivative, which
 * Newton and the Jacobian both use. The cached cosine rejects rays outside the field of view in
 * both directions.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/LU>

#include "cameras/camera_base.hpp"
#include "cameras/camera_models.hpp"

namespace tracker {
namespace {

// Unified spherical model: the unit ray S is seen from a point xi behind the sphere's centre,
// (x, y) = (S.x, S.y) / (S.z + xi), then radial-tangential distortion and a skewed K.
// Coefficients: k1, k2, s (skew), xi, p1, p2.
class OmnidirCamera : public CameraBase {
public:
    OmnidirCamera(const api::CameraModelParameters &parameters, int width, int height,
        const Eigen::Matrix3d *rotation)
        : CameraBase(parameters, width, height) {
        const std::vector<double> &c = parameters.distortionCoefficients;
        if (c.size() != 6) {
            throw std::invalid_argument("omnidirectional camera needs exactly 6 distortion "
                                        "coefficients (k1, k2, s, xi, p1, p2)");
        }
        k1 = c[0];
        k2 = c[1];
        xi = c[3];
        p1 = c[4];
        p2 = c[5];
        if (!std::isfinite(c[2])) throw std::invalid_argument("omnidirectional skew is not finite");
        // Skew is not kept in a member: getParameters reads it back from K(0, 1).
        setSkew(c[2]);
        if (!(xi >= 0 && xi <= 1)) {
            throw std::invalid_argument(
                "omnidirectional mirror parameter xi must lie in [0, 1], got " + std::to_string(xi));
        }
        // The cosine is stored so that both directions compare it directly with a unit ray's z.
        cosHalfFieldOfView = std::cos(halfFieldOfViewRadians(parameters));
        refuseRotation(rotation, "omnidirectional");
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        if (!pixel.allFinite()) return false;
        // Kinverse also undoes the skew, and dividing by w.z keeps the result in normalised
        // coordinates.
        const Eigen::Vector3d w = Kinverse * Eigen::Vector3d(pixel.x(), pixel.y(), 1);
        const Eigen::Vector2d target = w.head<2>() / w.z();
        Eigen::Vector2d p = target;
        bool converged = false;
        // Newton steps start at the distorted point and stop once a step is at most 1e-5 in
        // normalised units, or after 100 steps.
        for (int step = 0; step < 100 && !converged; ++step) {
            Eigen::Matrix2d J;
            const Eigen::Vector2d e = target - distort(p, &J);
            const Eigen::Vector2d delta = J.inverse() * e;
            p += delta;
            converged = delta.norm() <= 1e-5;
        }
        // Without convergence the pixel lies beyond the invertible range of the distortion.
        if (!converged) return false;
        // Lift to the unit sphere.
        const double r2 = p.squaredNorm();
        // Solves for the sphere point whose projection from xi is p. With xi = 0 this gives z =
        // 1/sqrt(1 + r2), the pinhole ray. With xi = 1 and p = (1, 0) it gives z = 0, a ray at 90
        // degrees.
        const double z = (std::sqrt(1 + (1 - xi * xi) * r2) - xi * r2) / (1 + r2);
        // The negated comparison also rejects a NaN z.
        if (!(z >= cosHalfFieldOfView)) return false;
        // Scaling p by z + xi inverts x = S.x / (S.z + xi), so the ray has unit length.
        ray = Eigen::Vector3d((z + xi) * p.x(), (z + xi) * p.y(), z);
        return true;
    }

    bool rayToPixel(const Eigen::Vector3d &P, Eigen::Vector2d &pixel,
        Jacobian *dPixelDPoint) const override {
        if (!P.allFinite()) return false;
        const double norm2 = P.squaredNorm();
        if (norm2 <= 1e-10) return false;
        const double norm = std::sqrt(norm2);
        const Eigen::Vector3d S = P / norm;
        if (S.z() < cosHalfFieldOfView) return false;
        // S.z + xi = 0 happens only with xi = 0 beyond 180 degrees: not projectable.
        if (S.z() + xi <= 0) return false;
        const double b = 1 / (S.z() + xi);
        Eigen::Matrix2d D;
        const Eigen::Vector2d nd = distort(b * S.head<2>(), dPixelDPoint ? &D : nullptr);
        pixel = K.topLeftCorner<2, 2>() * nd + K.topRightCorner<2, 1>();
        if (dPixelDPoint) {
            Eigen::Matrix<double, 2, 3> M;
            // M is the derivative of b S.xy with respect to S, and N is the derivative of S = P /
            // |P| with respect to P. With D and K they form the chain rule for the pixel.
            M << b, 0, -S.x() * b * b, 0, b, -S.y() * b * b;
            const Eigen::Matrix3d N = (Eigen::Matrix3d::Identity() - S * S.transpose()) / norm;
            *dPixelDPoint = K.topLeftCorner<2, 2>() * D * M * N;
        }
        return true;
    }

    api::CameraModelParameters getParameters() const override {
        api::CameraModelParameters p = makeParameters(4);
        p.distortionCoefficients = {k1, k2, K(0, 1), xi, p1, p2};
        return p;
    }

private:
    // Applies the radial factor L and the tangential terms in p1 and p2. D is the exact
    // derivative; for example, d/dx of p2 (r2 + 2x^2) gives the 6 p2 x term. The off-diagonal
    // entries are equal.
    Eigen::Vector2d distort(const Eigen::Vector2d &n, Eigen::Matrix2d *D) const {
        const double x = n.x(), y = n.y();
        const double r2 = x * x + y * y;
        const double L = 1 + r2 * (k1 + r2 * k2);
        if (D) {
            const double dL = 2 * (k1 + 2 * k2 * r2);
            (*D)(0, 0) = L + x * dL * x + 2 * p1 * y + 6 * p2 * x;
            (*D)(0, 1) = x * dL * y + 2 * p1 * x + 2 * p2 * y;
            (*D)(1, 0) = y * dL * x + 2 * p1 * x + 2 * p2 * y;
            (*D)(1, 1) = L + y * dL * y + 6 * p1 * y + 2 * p2 * x;
        }
        return Eigen::Vector2d(x * L + 2 * p1 * x * y + p2 * (r2 + 2 * x * x),
            y * L + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y);
    }

    double k1, k2, xi, p1, p2;
    double cosHalfFieldOfView;
};

} // namespace

std::unique_ptr<Camera> buildOmnidirCamera(const api::CameraModelParameters &parameters, int width,
    int height, const Eigen::Matrix3d *rotation) {
    return std::make_unique<OmnidirCamera>(parameters, width, height, rotation);
}

} // namespace tracker
