/*
 * Implements a Kannala-Brandt fisheye camera: rayToPixel projects a 3-D point to a pixel,
 * optionally with its 2x3 Jacobian, and pixelToRay turns a pixel back into a unit ray. The
 * constructor builds a table of 50 angles so that each unprojection starts Newton's method close
 * to the answer. Angles beyond maxAngle, and radii beyond the matching maxRadius, are refused.
 * With fewer than two distortion coefficients the model reduces to r = t and neither the table nor
 * Newton's method is used. buildFisheyeCamera is the only way the class is created.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "cameras/camera_base.hpp"
#include "cameras/camera_models.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// Number of equal-width radius bins covering [0, maxRadius]; each bin holds one starting angle for
// Newton's method.
constexpr int kTableSize = 50;

// Kannala-Brandt equidistant model: a ray at angle t from the axis lands at normalized radius
// d(t) = t (1 + k1 t^2 + k2 t^4 + k3 t^6 + k4 t^8). Unprojection starts Newton's method from a
// table of inverse radii, so it needs only a few steps.
class FisheyeCamera : public CameraBase {
public:
    FisheyeCamera(const api::CameraModelParameters &parameters, int width, int height,
        const Eigen::Matrix3d *rotation)
        : CameraBase(parameters, width, height) {
        refuseRotation(rotation, "Kannala-Brandt");
        maxAngle = halfFieldOfViewRadians(parameters);
        const std::vector<double> &c = parameters.distortionCoefficients;
        // A single coefficient is ignored, and the camera then behaves as undistorted.
        distorted = c.size() >= 2;
        if (!distorted) {
            maxRadius = maxAngle;
            return;
        }
        // Short lists (two or three values) are padded with zeros.
        for (size_t i = 0; i < k.size() && i < c.size(); ++i) k[i] = c[i];
        // The edge of the usable image in normalized units. Example: maxAngle 1.5 with all k zero
        // gives maxRadius 1.5.
        maxRadius = radius(maxAngle);
        // Each entry solves for the angle at its bin's centre. The next solve starts one bin width
        // further on, because the angle grows roughly like the radius. Example: maxRadius 1.0
        // gives w 0.02, so table[0] is the angle for radius 0.01 and table[49] the angle for 0.99.
        const double w = maxRadius / kTableSize;
        double start = 0;
        for (int i = 0; i < kTableSize; ++i) {
            table[i] = inverse((i + 0.5) * w, start);
            start = table[i] + w;
        }
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        if (!pixel.allFinite()) return false;
        // The normalized radius r and the azimuth direction. At the principal point r is 0,
        // direction stays zero and the ray becomes (0, 0, 1).
        const Eigen::Vector2d n = (Kinverse * Eigen::Vector3d(pixel.x(), pixel.y(), 1)).head<2>();
        const double r = n.norm();
        const Eigen::Vector2d direction = r > 0 ? Eigen::Vector2d(n / r) : Eigen::Vector2d::Zero();
        double angle;
        bool ok = true;
        // Still writes a ray at the edge angle, but reports failure so that isValidPixel rejects
        // the pixel.
        if (r > maxRadius) {
            angle = maxAngle;
            ok = false;
        } else if (distorted) {
            // Picks the bin from r / maxRadius. Example: r at half of maxRadius gives bin 25. The
            // min keeps r == maxRadius in bin 49.
            const int bin = std::min(kTableSize - 1,
                static_cast<int>(std::floor(kTableSize * std::max(r / maxRadius, 0.0))));
            angle = inverse(r, table[bin]);
            // On no convergence the equidistant angle r is used and the call still returns true.
            if (angle < 0) {
                util::warn("undistort() did not converge.");
                angle = r;
            }
        } else {
            angle = r;
        }
        const double s = std::sin(angle);
        // A unit vector, because direction is unit length or zero and sin^2 + cos^2 = 1.
        ray = Eigen::Vector3d(s * direction.x(), s * direction.y(), std::cos(angle));
        return ok;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        Eigen::Vector3d ray;
        return insideImage(pixel) && pixelToRay(pixel, ray);
    }

    bool rayToPixel(const Eigen::Vector3d &P, Eigen::Vector2d &pixel,
        Jacobian *dPixelDPoint) const override {
        if (!P.allFinite()) return false;
        // Only points in front of the camera project, so every accepted angle is below 90 degrees
        // whatever maxAngle is.
        if (P.z() <= 0) return false;
        const double norm = P.norm();
        // The min keeps rounding from pushing the acos argument above 1.
        const double t = std::acos(std::min(1.0, P.z() / norm));
        if (t > maxAngle) return false;
        const double rd = radius(t);
        const double rho = P.head<2>().norm();
        const Eigen::Vector2d direction =
            rho > 0 ? Eigen::Vector2d(P.head<2>() / rho) : Eigen::Vector2d::Zero();
        pixel = K.topLeftCorner<2, 2>() * (rd * direction) + K.topRightCorner<2, 1>();
        if (dPixelDPoint) {
            Eigen::Matrix<double, 2, 3> M;
            if (rho > 0) {
                // (rd c, rd s) through t = acos(z / |P|) and the azimuth direction (c, s).
                const double sinT = rho / norm;
                const double n3 = norm * norm * norm;
                const Eigen::RowVector3d dt(
                    P.x() * P.z() / (n3 * sinT), P.y() * P.z() / (n3 * sinT), -sinT / norm);
                const double c = direction.x(), s = direction.y();
                Eigen::Matrix<double, 2, 3> dDirection;
                dDirection << (1 - c * c) / rho, -c * s / rho, 0, -c * s / rho, (1 - s * s) / rho, 0;
                // Chain rule on rd * direction: d'(t) times dt/dP along the direction, plus rd
                // times the derivative of the direction.
                M = direction * (derivative(t) * dt) + rd * dDirection;
            } else {
                // On the axis the azimuth is undefined; the limit is [1/z 0 0; 0 1/z 0].
                M << 1 / P.z(), 0, 0, 0, 1 / P.z(), 0;
            }
            *dPixelDPoint = K.topLeftCorner<2, 2>() * M;
        }
        return true;
    }

    api::CameraModelParameters getParameters() const override {
        api::CameraModelParameters p = makeParameters(1);
        // All four k are written. A camera built with fewer than two coefficients therefore
        // reports four zeros, which rebuild to the same r = t mapping.
        p.distortionCoefficients.assign(k.begin(), k.end());
        return p;
    }

private:
    // Odd polynomial in Horner form.
    double radius(double t) const {
        if (!distorted) return t;
        const double t2 = t * t;
        return t * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
    }

    // Term-by-term derivative of radius(); it is used both by Newton's method and by the Jacobian.
    double derivative(double t) const {
        if (!distorted) return 1;
        const double t2 = t * t;
        return 1 + t2 * (3 * k[0] + t2 * (5 * k[1] + t2 * (7 * k[2] + t2 * 9 * k[3])));
    }

    // Angle whose radius is r, by Newton's method from t0; -1 when 20 steps do not converge.
    double inverse(double r, double t0) const {
        // The stopping step is 0.01 pixel converted to normalized units. Example: focal length 500
        // gives 2e-5.
        const double tolerance = 0.01 / getFocalLength();
        double t = t0;
        for (int i = 0; i < 20; ++i) {
            const double h = (radius(t) - r) / derivative(t);
            t -= h;
            // Clamped so that a small overshoot below zero still yields a valid angle.
            if (std::abs(h) < tolerance) return std::max(t, 0.0);
        }
        return -1;
    }

    bool distorted = false;
    std::array<double, 4> k{};
    double maxAngle;
    double maxRadius;
    std::array<double, kTableSize> table{};
};

} // namespace

std::unique_ptr<Camera> buildFisheyeCamera(const api::CameraModelParameters &parameters, int width,
    int height, const Eigen::Matrix3d *rotation) {
    return std::make_unique<FisheyeCamera>(parameters, width, height, rotation);
}

} // namespace tracker
