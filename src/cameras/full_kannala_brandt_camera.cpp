/*
 * Maps camera-frame points to pixels and back under the distortion model described on the class.
 * rayToPixel normalizes the point to a unit ray, distorts its (x, y) part, and applies focal
 * lengths and principal point, with an optional Jacobian by the chain rule. pixelToRay inverts
 * this through solve, a Newton iteration that calls distort for value and derivative at every
 * step. The 18 coefficients are read once in the constructor and reached through the named
 * accessors.
 */
#include <array>
#include <cmath>

#include "cameras/camera_base.hpp"
#include "cameras/camera_models.hpp"

namespace tracker {
namespace {

// Generic Kannala-Brandt model: radial k1..k4, radially asymmetric l1..l3 with angular terms
// i1..i4, tangential m1..m3 with angular terms j1..j4. Distortion works on the (x, y) part of
// the unit ray, so unprojection is a 2-D Newton iteration in that plane.
class FullKannalaBrandtCamera : public CameraBase {
public:
    FullKannalaBrandtCamera(const api::CameraModelParameters &parameters, int width, int height,
        const Eigen::Matrix3d *rotation)
        : CameraBase(parameters, width, height) {
        refuseRotation(rotation, "Kannala-Brandt");
        // Coefficients are copied in order into c. at() checks each index against the given list.
        for (size_t i = 0; i < c.size(); ++i) c[i] = parameters.distortionCoefficients.at(i);
        // Largest angle from the optical axis that distort accepts.
        maxAngle = halfFieldOfViewRadians(parameters);
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        if (!pixel.allFinite()) return false;
        Eigen::Vector2d p;
        if (!solve(pixel, p)) return false;
        // z comes from the unit length. solve only succeeds with p inside the unit disc, so the
        // root is real.
        ray = Eigen::Vector3d(p.x(), p.y(), std::sqrt(1 - p.squaredNorm()));
        return true;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector2d p;
        return insideImage(pixel) && solve(pixel, p);
    }

    bool rayToPixel(const Eigen::Vector3d &P, Eigen::Vector2d &pixel,
        Jacobian *dPixelDPoint) const override {
        if (!P.allFinite()) return false;
        const double norm = P.norm();
        // Points on or behind the image plane are rejected before dividing by norm.
        if (P.z() <= 0 || norm == 0) return false;
        Eigen::Vector2d nd;
        Eigen::Matrix2d D;
        if (!distort(P.head<2>() / norm, nd, dPixelDPoint ? &D : nullptr)) return false;
        pixel = Eigen::Vector2d(K(0, 0) * nd.x() + K(0, 2), K(1, 1) * nd.y() + K(1, 2));
        if (dPixelDPoint) {
            // d(P.xy / |P|) / dP
            const double n3 = norm * norm * norm;
            Eigen::Matrix<double, 2, 3> M;
            M << 1 / norm - P.x() * P.x() / n3, -P.x() * P.y() / n3, -P.x() * P.z() / n3,
                -P.x() * P.y() / n3, 1 / norm - P.y() * P.y() / n3, -P.y() * P.z() / n3;
            *dPixelDPoint = Eigen::Vector2d(K(0, 0), K(1, 1)).asDiagonal() * D * M;
        }
        return true;
    }

    api::CameraModelParameters getParameters() const override {
        api::CameraModelParameters p = makeParameters(1);
        p.distortionCoefficients.assign(c.begin(), c.end());
        return p;
    }

private:
    // Newton's method on distort(x, y) = ((u - cx) / fx, (v - cy) / fy); true when it ends
    // inside the unit disc without a failed or singular step.
    bool solve(const Eigen::Vector2d &pixel, Eigen::Vector2d &p) const {
        // Newton starts from the undistorted normalized target, which is already the answer when
        // every coefficient is zero.
        const Eigen::Vector2d target(
            (pixel.x() - K(0, 2)) / K(0, 0), (pixel.y() - K(1, 2)) / K(1, 1));
        p = target;
        for (int step = 0;; ++step) {
            Eigen::Vector2d d;
            Eigen::Matrix2d J;
            if (!distort(p, d, &J)) return false;
            const double det = J(0, 0) * J(1, 1) - J(0, 1) * J(1, 0);
            // A near-singular Jacobian makes the step unreliable, so the pixel counts as not
            // invertible.
            if (std::abs(det) < 1e-5) return false;
            const Eigen::Vector2d e = target - d;
            Eigen::Matrix2d Jinverse;
            // The adjugate of J; dividing it by det gives J's inverse.
            Jinverse << J(1, 1), -J(0, 1), -J(1, 0), J(0, 0);
            p += Jinverse * e / det;
            // Stops when the residual before the step has squared norm at most 1e-10, when it is
            // NaN (the negated test), or after 100 steps. The step just computed is still applied.
            if (!(e.squaredNorm() > 1e-10) || step + 1 >= 100) break;
        }
        return p.squaredNorm() <= 1;
    }

    // Distorted normalized point of the unit ray with the given (x, y); D = d(out) / d(x, y).
    bool distort(const Eigen::Vector2d &xy, Eigen::Vector2d &out, Eigen::Matrix2d *D) const {
        const double x = xy.x(), y = xy.y();
        const double q2 = x * x + y * y;
        // No unit ray has x² + y² above 1.
        if (q2 > 1) return false;
        const double z = std::sqrt(1 - q2);
        const double t = std::acos(z);
        // z <= 0 rejects rays at or beyond 90 degrees; maxAngle applies the field-of-view limit.
        if (t > maxAngle || z <= 0) return false;
        const double q = std::sqrt(q2); // sin t
        // Near the axis, cs and sn are undefined, so the map is taken as the identity. For
        // example, q = 1e-7 returns xy unchanged.
        if (q < 1e-6) {
            out = xy;
            if (D) D->setIdentity();
            return true;
        }
        const double cs = x / q, sn = y / q;
        const double t2 = t * t;
        // r = t + k1 t³ + k2 t⁵ + k3 t⁷ + k4 t⁹, in Horner form.
        const double r = t * (1 + t2 * (k(1) + t2 * (k(2) + t2 * (k(3) + t2 * k(4)))));
        const double radialAmp = t * (l(1) + t2 * (l(2) + t2 * l(3)));
        const double tangentialAmp = t * (m(1) + t2 * (m(2) + t2 * m(3)));
        // The angular terms are in cos φ, sin φ, cos 2φ and sin 2φ, since 1 - 2 sn² = cos 2φ and 2
        // cs sn = sin 2φ.
        const double radialAng = i(1) * cs + i(2) * sn + i(3) * (1 - 2 * sn * sn) + i(4) * 2 * cs * sn;
        const double tangentialAng = j(1) * cs + j(2) * sn + j(3) * (1 - 2 * sn * sn) + j(4) * 2 * cs * sn;
        const double dr = radialAmp * radialAng;
        const double dtan = tangentialAmp * tangentialAng;
        // The radial part runs along (cs, sn) and the tangential part along the perpendicular
        // (-sn, cs).
        out = Eigen::Vector2d((r + dr) * cs - dtan * sn, (r + dr) * sn + dtan * cs);
        if (D) {
            // Chain rule through t and through (cs, sn) taken as independent variables.
            const double rPrime = 1 + t2 * (3 * k(1) + t2 * (5 * k(2) + t2 * (7 * k(3) + t2 * 9 * k(4))));
            const double radialAmpPrime = l(1) + t2 * (3 * l(2) + t2 * 5 * l(3));
            const double tangentialAmpPrime = m(1) + t2 * (3 * m(2) + t2 * 5 * m(3));
            const double drdt = radialAmpPrime * radialAng;
            const double dtandt = tangentialAmpPrime * tangentialAng;
            const double drdc = radialAmp * (i(1) + 2 * i(4) * sn);
            const double drds = radialAmp * (i(2) - 4 * i(3) * sn + 2 * i(4) * cs);
            const double dtandc = tangentialAmp * (j(1) + 2 * j(4) * sn);
            const double dtands = tangentialAmp * (j(2) - 4 * j(3) * sn + 2 * j(4) * cs);
            // out as a function of (t, cs, sn)
            Eigen::Matrix<double, 2, 3> dOut;
            dOut(0, 0) = (rPrime + drdt) * cs - dtandt * sn;
            dOut(1, 0) = (rPrime + drdt) * sn + dtandt * cs;
            dOut(0, 1) = (r + dr) + drdc * cs - dtandc * sn;
            dOut(1, 1) = drdc * sn + dtandc * cs + dtan;
            dOut(0, 2) = drds * cs - dtands * sn - dtan;
            dOut(1, 2) = (r + dr) + drds * sn + dtands * cs;
            Eigen::Matrix<double, 3, 2> dTcs;
            // Derivatives of (t, cs, sn) with respect to (x, y). From t = acos z, dt/dx = x / (z
            // q). From cs = x / q, dcs/dx = (1 - cs²) / q and dcs/dy = -cs sn / q.
            dTcs << x / (z * q), y / (z * q), (1 - cs * cs) / q, -cs * sn / q, -cs * sn / q,
                (1 - sn * sn) / q;
            *D = dOut * dTcs;
        }
        return true;
    }

    // Coefficients by their names: k1..k4, l1..l3, m1..m3, i1..i4, j1..j4.
    double k(int n) const { return c[n - 1]; }
    // The offsets put l1 at c[4], m1 at c[7], i1 at c[10] and j1 at c[14].
    double l(int n) const { return c[3 + n]; }
    double m(int n) const { return c[6 + n]; }
    double i(int n) const { return c[9 + n]; }
    double j(int n) const { return c[13 + n]; }

    // Zero-initialized; the constructor fills every entry.
    std::array<double, 18> c{};
    double maxAngle;
};

} // namespace

std::unique_ptr<Camera> buildFullKannalaBrandtCamera(const api::CameraModelParameters &parameters,
    int width, int height, const Eigen::Matrix3d *rotation) {
    return std::make_unique<FullKannalaBrandtCamera>(parameters, width, height, rotation);
}

} // namespace tracker
