#ifndef MURVEX_ODOMETRY_FILTER_QUATERNION_MATH_HPP
#define MURVEX_ODOMETRY_FILTER_QUATERNION_MATH_HPP

// Quaternion algebra of the filter state: four doubles w, x, y, z; R(q) maps world vectors
// into the IMU frame. Private to the filter core.

#include <cmath>

#include <Eigen/Core>

namespace odometry {
namespace quaternion {

// R(q) in its homogeneous form (no normalisation), so its derivatives are linear in q.
template <class Q>
Eigen::Matrix3d rotation(const Eigen::MatrixBase<Q> &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix3d r;
    r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),
        2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
        2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
    return r;
}

// dR/dq_j for j = 0..3 (w, x, y, z), entry by entry from rotation().
template <class Q>
void rotationDerivatives(const Eigen::MatrixBase<Q> &q, Eigen::Matrix3d (&d)[4]) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    d[0] << w, -z, y, z, w, -x, -y, x, w;
    d[1] << x, y, z, y, -x, -w, z, w, -x;
    d[2] << -y, x, w, x, y, z, -w, z, -y;
    d[3] << -z, -w, x, w, -z, y, x, y, z;
    for (auto &m : d) m *= 2.0;
}

// Omega(w): Omega(w) q = (0, w) (x) q.
inline Eigen::Matrix4d omega(const Eigen::Vector3d &w) {
    Eigen::Matrix4d o;
    o << 0, -w(0), -w(1), -w(2),
        w(0), 0, -w(2), w(1),
        w(1), w(2), 0, -w(0),
        w(2), -w(1), w(0), 0;
    return o;
}

// exp(-(dt/2) Omega(w)) in closed form: Omega(w)^2 = -|w|^2 I, so the exponential is
// cos(phi) I - sin(phi)/|w| Omega(w) with phi = |w| dt / 2.
inline Eigen::Matrix4d propagationMatrix(const Eigen::Vector3d &w, double dt) {
    const double norm = w.norm();
    const double phi = 0.5 * dt * norm;
    // sin(phi)/|w| = (dt/2) sinc(phi); the series keeps full precision near 0.
    const double phi2 = phi * phi;
    const double sinc = phi < 1e-4 ? 1.0 - phi2 / 6.0 + phi2 * phi2 / 120.0 : std::sin(phi) / phi;
    return std::cos(phi) * Eigen::Matrix4d::Identity() - (0.5 * dt * sinc) * omega(w);
}

// Hamilton product a (x) b on w-first quaternions.
template <class A, class B>
Eigen::Vector4d multiply(const Eigen::MatrixBase<A> &a, const Eigen::MatrixBase<B> &b) {
    return Eigen::Vector4d(a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
        a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
        a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
        a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0));
}

template <class Q>
Eigen::Vector4d conjugate(const Eigen::MatrixBase<Q> &q) {
    return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

// L with L p = p (x) d.
inline Eigen::Matrix4d rightMultiplication(const Eigen::Vector4d &d) {
    const double w = d(0), x = d(1), y = d(2), z = d(3);
    Eigen::Matrix4d l;
    l << w, -x, -y, -z,
        x, w, z, -y,
        y, -z, w, x,
        z, y, -x, w;
    return l;
}

} // namespace quaternion
} // namespace odometry

#endif
