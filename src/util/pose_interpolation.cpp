/*
 * Blends two rigid poses with one fraction: spherical interpolation of the rotation quaternions,
 * linear interpolation of the translations.
 */
#include "util/pose_interpolation.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

namespace util {

Eigen::Matrix4d interpolatePose(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b, double x) {
    const Eigen::Quaterniond qa(Eigen::Matrix3d(a.topLeftCorner<3, 3>()));
    const Eigen::Quaterniond qb(Eigen::Matrix3d(b.topLeftCorner<3, 3>()));
    const double d = qa.dot(qb);
    double wa = 1 - x, wb = x;
    // Near-parallel quaternions make sin θ almost zero, so the plain weights 1-x and x are used
    // instead, and the result is normalised either way.
    if (std::abs(d) < 1 - std::numeric_limits<double>::epsilon()) {
        // Example: identity and 90° about z give d = 0.7071 and θ = π/4; at x = 0.5, wa = wb =
        // 0.541, which normalises to a 45° turn.
        const double theta = std::acos(std::abs(d));
        const double sinTheta = std::sin(theta);
        wa = std::sin((1 - x) * theta) / sinTheta;
        wb = std::sin(x * theta) / sinTheta;
    }
    // q and -q are the same rotation: go the shorter way.
    if (d < 0) wb = -wb;
    const Eigen::Quaterniond q = Eigen::Quaterniond(wa * qa.coeffs() + wb * qb.coeffs()).normalized();
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    out.topLeftCorner<3, 3>() = q.toRotationMatrix();
    out.topRightCorner<3, 1>() = (1 - x) * a.topRightCorner<3, 1>() + x * b.topRightCorner<3, 1>();
    return out;
}

} // namespace util
