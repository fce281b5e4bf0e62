#ifndef MURVEX_SLAM_OPTIMIZATION_ROTATION_FUNCTIONS_HPP
#define MURVEX_SLAM_OPTIMIZATION_ROTATION_FUNCTIONS_HPP

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

// Rotation and projection helpers shared by the residual terms. Quaternions are Eigen::Vector4d
// stored x, y, z, w and combined by the Hamilton product; matrices are column-major. Pure
// functions without input checks: the terms' blocks are kept unit by the solver's manifold.
// Inline because they run in the solver's inner loop.
namespace slam::optimization {

using Matrix34 = Eigen::Matrix<double, 3, 4>;
using Matrix94 = Eigen::Matrix<double, 9, 4>;

inline Eigen::Vector4d quaternionConjugate(const Eigen::Vector4d &q) { return {-q.x(), -q.y(), -q.z(), q.w()}; }

inline Eigen::Vector4d quaternionProduct(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    const Eigen::Vector3d av = a.head<3>(), bv = b.head<3>();
    Eigen::Vector4d out;
    out.head<3>() = a.w() * bv + b.w() * av + av.cross(bv);
    out.w() = a.w() * b.w() - av.dot(bv);
    return out;
}

// L with q ⊗ p = L p.
inline Eigen::Matrix4d quaternionLeftMatrix(const Eigen::Vector4d &q) {
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix4d m;
    m << w, -z, y, x,
         z, w, -x, y,
         -y, x, w, z,
         -x, -y, -z, w;
    return m;
}

// M with p ⊗ q = M p.
inline Eigen::Matrix4d quaternionRightMatrix(const Eigen::Vector4d &q) {
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix4d m;
    m << w, z, -y, x,
         -z, w, x, y,
         y, -x, w, z,
         -x, -y, -z, w;
    return m;
}

// M(q) C with C = diag(-1, -1, -1, 1): the derivative of p⁻¹ ⊗ q with respect to p.
inline Eigen::Matrix4d conjugatedRightMatrix(const Eigen::Vector4d &q) {
    Eigen::Matrix4d m = quaternionRightMatrix(q);
    m.leftCols<3>() *= -1;
    return m;
}

// Homogeneous rotation matrix (the rotation matrix for a unit quaternion; |q|² times it
// otherwise) and, when `derivative` is given, the derivatives of its column-major entries with
// respect to (x, y, z, w): column k reshaped 3x3 is dR/dq_k.
inline Eigen::Matrix3d rotationMatrixWithDerivative(const Eigen::Vector4d &q, Matrix94 *derivative = nullptr) {
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix3d r;
    r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),
         2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
         2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
    if (derivative) {
        const double X = 2 * x, Y = 2 * y, Z = 2 * z, W = 2 * w;
        // Rows: R00 R10 R20 R01 R11 R21 R02 R12 R22; columns d/dx d/dy d/dz d/dw.
        *derivative << X, -Y, -Z, W,
                       Y, X, W, Z,
                       Z, -W, X, -Y,
                       Y, X, -W, -Z,
                       -X, Y, -Z, W,
                       W, Z, Y, X,
                       Z, W, X, Y,
                       -W, Z, Y, -X,
                       -X, -Y, Z, W;
    }
    return r;
}

// Rotation matrix of q in the unit form (diagonal 1 - 2(y² + z²), ...): the same as the
// homogeneous form for a unit quaternion.
inline Eigen::Matrix3d unitRotationMatrix(const Eigen::Vector4d &q) {
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix3d r;
    r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
         2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
         2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
    return r;
}

// Column k: (dR/dq_k) v.
inline Matrix34 rotatedVectorDerivative(const Matrix94 &derivative, const Eigen::Vector3d &v) {
    Matrix34 out;
    for (int k = 0; k < 4; ++k) out.col(k) = Eigen::Map<const Eigen::Matrix3d>(derivative.col(k).data()) * v;
    return out;
}

// Column k: (dR/dq_k)ᵀ v, the derivative of R(q)ᵀ v.
inline Matrix34 inverseRotatedVectorDerivative(const Matrix94 &derivative, const Eigen::Vector3d &v) {
    Matrix34 out;
    for (int k = 0; k < 4; ++k) {
        out.col(k) = Eigen::Map<const Eigen::Matrix3d>(derivative.col(k).data()).transpose() * v;
    }
    return out;
}

// Rotation vector of q taken on the hemisphere w >= 0, with its Jacobian with respect to
// (x, y, z, w). Near the identity (|w| >= 0.99999) it is twice the vector part, so the arc
// cosine only ever sees arguments in [-1, 1].
inline Eigen::Vector3d quaternionLog(const Eigen::Vector4d &q, Matrix34 *jacobian = nullptr) {
    const double w = q.w();
    const double s = w < 0 ? -1.0 : 1.0;
    const Eigen::Vector3d v = q.head<3>();
    if (s * w >= 0.99999) {
        if (jacobian) {
            jacobian->setZero();
            jacobian->leftCols<3>().diagonal().setConstant(2 * s);
        }
        return 2 * s * v;
    }
    const double a = std::acos(s * w);
    const double n = 1 - w * w;
    const double sqrtN = std::sqrt(n);
    const double c = 2 * s * a / sqrtN;
    if (jacobian) {
        const double e = 2 * (a * std::abs(w) / (n * sqrtN) - 1 / n);
        jacobian->setZero();
        jacobian->leftCols<3>().diagonal().setConstant(c);
        jacobian->col(3) = e * v;
    }
    return c * v;
}

// Half the rotation vector of B⁻¹ ⊗ A, with its Jacobian with respect to A.
inline Eigen::Vector3d relativeRotationLog(
    const Eigen::Vector4d &a, const Eigen::Vector4d &b, Matrix34 *jacobianA = nullptr) {
    const Eigen::Vector4d bInverse = quaternionConjugate(b);
    const Eigen::Vector4d p = quaternionProduct(bInverse, a);
    if (!jacobianA) return 0.5 * quaternionLog(p);
    Matrix34 logJacobian;
    const Eigen::Vector3d out = 0.5 * quaternionLog(p, &logJacobian);
    *jacobianA = 0.5 * logJacobian * quaternionLeftMatrix(bInverse);
    return out;
}

// Unit quaternion of the rotation vector phi, with its 4x3 Jacobian; a series below |phi| = 1e-5.
inline Eigen::Vector4d quaternionExp(const Eigen::Vector3d &phi, Eigen::Matrix<double, 4, 3> *jacobian = nullptr) {
    const double t = phi.squaredNorm();
    double e, w, m, wRow;
    if (t < 1.0000000000000002e-10) {
        e = 0.5 - t / 48;
        w = 1 - t / 8;
        m = -1.0 / 24;
        wRow = -0.25;
    } else {
        const double l = std::sqrt(t);
        e = std::sin(l / 2) / l;
        w = std::cos(l / 2);
        m = (w / 2 - e) / t;
        wRow = -e / 2;
    }
    if (jacobian) {
        jacobian->topRows<3>() = e * Eigen::Matrix3d::Identity() + m * phi * phi.transpose();
        jacobian->row(3) = wRow * phi.transpose();
    }
    Eigen::Vector4d out;
    out << e * phi, w;
    return out;
}

// (x/z, y/z, 1/z) and its Jacobian; z is not checked.
inline Eigen::Vector3d perspectiveDivision(const Eigen::Vector3d &p, Eigen::Matrix3d *jacobian = nullptr) {
    const double iz = 1 / p.z();
    if (jacobian) {
        *jacobian << iz, 0, -p.x() * iz * iz,
                     0, iz, -p.y() * iz * iz,
                     0, 0, -iz * iz;
    }
    return {p.x() * iz, p.y() * iz, iz};
}

inline double inverseSqrtWeight(double a, double b) { return 1 / (a * std::sqrt(b)); }

} // namespace slam::optimization

#endif
