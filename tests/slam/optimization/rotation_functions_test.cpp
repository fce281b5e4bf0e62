/*
 * Checks the quaternion helpers of slam::optimization against closed-form values and against
 * central-difference Jacobians. Quaternions here are Eigen::Vector4d with the vector part first
 * and w last, as rotationQuaternion builds them. Each Jacobian test calls a function once with an
 * output pointer for the analytic derivative. It then compares that derivative with
 * numericJacobian applied to the value-only overload of the same function at the same point. The
 * two helpers at the top are shared, and each test is independent of the others.
 */
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "slam/optimization/rotation_functions.hpp"

namespace {

using slam::optimization::conjugatedRightMatrix;
using slam::optimization::inverseSqrtWeight;
using slam::optimization::Matrix34;
using slam::optimization::Matrix94;
using slam::optimization::perspectiveDivision;
using slam::optimization::quaternionConjugate;
using slam::optimization::quaternionExp;
using slam::optimization::quaternionLeftMatrix;
using slam::optimization::quaternionLog;
using slam::optimization::quaternionProduct;
using slam::optimization::quaternionRightMatrix;
using slam::optimization::relativeRotationLog;
using slam::optimization::rotationMatrixWithDerivative;
using slam::optimization::unitRotationMatrix;

// Unit quaternion (sin(angle/2) n, cos(angle/2)) with n the normalized axis. For example, axis z
// and angle 1 give (0, 0, sin 0.5, cos 0.5). A zero axis has no direction to normalize, so callers
// pass non-zero axes.
Eigen::Vector4d rotationQuaternion(const Eigen::Vector3d &axis, double angle) {
    Eigen::Vector4d q;
    q << std::sin(angle / 2) * axis.normalized(), std::cos(angle / 2);
    return q;
}

// Central differences of f at x, one column per coordinate of x.
template <int Rows, int Cols>
Eigen::Matrix<double, Rows, Cols> numericJacobian(
    const std::function<Eigen::Matrix<double, Rows, 1>(const Eigen::Matrix<double, Cols, 1> &)> &f,
    const Eigen::Matrix<double, Cols, 1> &x) {
    // Central differences have O(h²) truncation error, and rounding adds about 1e-16 / 1e-7 =
    // 1e-9. Both stay well inside the 1e-6 and 1e-7 tolerances below.
    constexpr double h = 1e-7;
    Eigen::Matrix<double, Rows, Cols> out;
    for (int k = 0; k < Cols; ++k) {
        Eigen::Matrix<double, Cols, 1> plus = x, minus = x;
        plus[k] += h;
        minus[k] -= h;
        out.col(k) = (f(plus) - f(minus)) / (2 * h);
    }
    return out;
}

// A quaternion and its negative are the same rotation, so both must give the same log, such as +1
// about z. The "three radians" case lies near the half-turn on the long branch.
TEST(ResidualRotationLog, ValuesOnBothBranchesAndHemispheres) {
    const struct {
        const char *name;
        Eigen::Vector4d q;
        Eigen::Vector3d log;
    } cases[] = {
        {"identity", {0, 0, 0, 1}, {0, 0, 0}},
        {"one radian about z", {0, 0, std::sin(0.5), std::cos(0.5)}, {0, 0, 1}},
        {"its negative", {0, 0, -std::sin(0.5), -std::cos(0.5)}, {0, 0, 1}},
        {"three radians", rotationQuaternion({1, 2, 3}, 3), 3 * Eigen::Vector3d(1, 2, 3).normalized()},
        // At w = 0.99999 exactly the short branch gives twice the vector part.
        {"series threshold", {0.001, 0.002, 0.003, 0.99999}, {0.002, 0.004, 0.006}},
        {"series threshold negated", {-0.001, -0.002, -0.003, -0.99999}, {0.002, 0.004, 0.006}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each coordinate must agree to 1e-12.
        const Eigen::Vector3d log = quaternionLog(c.q);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(log[i], c.log[i], 1e-12);
    }
}

TEST(ResidualRotationLog, JacobianMatchesCentralDifferencesOnBothBranches) {
    // Together these points cover both signs of w and both branches. An angle of 0.004 gives w =
    // cos(0.002) ≈ 0.999998, which is past the 0.99999 threshold.
    const Eigen::Vector4d points[] = {
        rotationQuaternion({1, -2, 0.5}, 0.7),
        -rotationQuaternion({1, -2, 0.5}, 0.7), // w < 0
        rotationQuaternion({0.3, 0.1, -1}, 2.9),
        rotationQuaternion({1, 1, 1}, 0.004), // |w| >= 0.99999
        -rotationQuaternion({1, 1, 1}, 0.004),
    };
    for (const auto &q : points) {
        SCOPED_TRACE(q.transpose());
        Matrix34 analytic;
        quaternionLog(q, &analytic);
        // The differences move x off the unit sphere, so the analytic Jacobian must hold in all
        // four directions, not only tangentially.
        const Matrix34 numeric = numericJacobian<3, 4>([](const Eigen::Vector4d &x) { return quaternionLog(x); }, q);
        EXPECT_LT((analytic - numeric).cwiseAbs().maxCoeff(), 1e-6);
    }
}

TEST(ResidualRotationExp, ValuesSeriesAndRoundTrip) {
    // quaternionExp takes a rotation vector: (0, 0, 1) is one radian about z, the same quaternion
    // as rotationQuaternion({0, 0, 1}, 1).
    const Eigen::Vector4d quarter = quaternionExp({0, 0, 1});
    EXPECT_NEAR((quarter - Eigen::Vector4d(0, 0, std::sin(0.5), std::cos(0.5))).norm(), 0, 1e-15);

    // Squared norm 1e-11: the series, w = 1 - t/8 and vector part (0.5 - t/48) phi.
    const Eigen::Vector3d tiny = std::sqrt(1e-11) * Eigen::Vector3d(0.6, 0, 0.8);
    const Eigen::Vector4d q = quaternionExp(tiny);
    // With t = 1e-11, w = 1 - 1e-11 / 8 = 1 - 1.25e-12. EXPECT_DOUBLE_EQ allows only 4 ulps, so
    // the code must take these series terms and not the sin/cos form.
    EXPECT_DOUBLE_EQ(q.w(), 1 - 1.25e-12);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(q[i], (0.5 - 1e-11 / 48) * tiny[i]);

    // The round trip log(exp(phi)) = phi is checked on a moderate angle, a large angle of about
    // 2.7 rad, and the series-sized vector.
    for (const Eigen::Vector3d &phi : {Eigen::Vector3d(0.1, -0.2, 0.3), Eigen::Vector3d(2, 1, -1.5), tiny}) {
        const Eigen::Vector3d back = quaternionLog(quaternionExp(phi));
        EXPECT_LT((back - phi).norm(), 1e-12 + 1e-10 * phi.norm()) << phi.transpose();
    }
}

TEST(ResidualRotationExp, JacobianMatchesCentralDifferencesOnBothBranches) {
    // The last vector has squared norm 6e-12, below the 1e-11 that took the series above, so both
    // branches are differentiated.
    for (const Eigen::Vector3d &phi : {Eigen::Vector3d(0.1, -0.2, 0.3), Eigen::Vector3d(2, 1, -1.5),
             Eigen::Vector3d(1e-6, -2e-6, 1e-6)}) {
        SCOPED_TRACE(phi.transpose());
        Eigen::Matrix<double, 4, 3> analytic;
        quaternionExp(phi, &analytic);
        const auto numeric = numericJacobian<4, 3>([](const Eigen::Vector3d &x) { return quaternionExp(x); }, phi);
        EXPECT_LT((analytic - numeric).cwiseAbs().maxCoeff(), 1e-6);
    }
}

TEST(ResidualRotationRelativeLog, ZeroForEqualRotationsAndJacobianInA) {
    const Eigen::Vector4d b = rotationQuaternion({1, 2, -1}, 1.1);
    Matrix34 jacobian;
    // When a equals b, b⁻¹ ⊗ a is the identity, so the log is zero.
    EXPECT_LT(relativeRotationLog(b, b, &jacobian).norm(), 1e-15);
    // At the identity, half the log changes like the vector part, and d(b⁻¹ ⊗ a)/da is the left
    // matrix of b⁻¹. The Jacobian is therefore the top three rows of that matrix.
    const Eigen::Matrix4d left = quaternionLeftMatrix(quaternionConjugate(b));
    EXPECT_LT((jacobian - left.topRows<3>()).cwiseAbs().maxCoeff(), 1e-15);

    const Eigen::Vector4d a = rotationQuaternion({-1, 0.5, 2}, 0.9);
    // Half the rotation vector of B⁻¹ ⊗ A.
    EXPECT_LT((relativeRotationLog(a, b) - 0.5 * quaternionLog(quaternionProduct(quaternionConjugate(b), a))).norm(), 1e-15);
    relativeRotationLog(a, b, &jacobian);
    const Matrix34 numeric = numericJacobian<3, 4>([&b](const Eigen::Vector4d &x) { return relativeRotationLog(x, b); }, a);
    EXPECT_LT((jacobian - numeric).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(ResidualRotationMatrices, ProductMatricesAndRotationAgree) {
    const Eigen::Vector4d p = rotationQuaternion({1, 2, 3}, 0.8), q = rotationQuaternion({-2, 0, 1}, 1.9);
    const Eigen::Vector4d pq = quaternionProduct(p, q);
    // The left matrix of p maps q to p ⊗ q, and the right matrix of q maps p to p ⊗ q.
    // conjugatedRightMatrix(q) reaches the same product from the conjugate of p.
    EXPECT_LT((quaternionLeftMatrix(p) * q - pq).norm(), 1e-15);
    EXPECT_LT((quaternionRightMatrix(q) * p - pq).norm(), 1e-15);
    EXPECT_LT((conjugatedRightMatrix(q) * quaternionConjugate(p) - pq).norm(), 1e-15);

    // Rotating by p then q is rotating by p ⊗ q; both forms agree on unit quaternions.
    const Eigen::Vector3d v(0.3, -1, 2);
    EXPECT_LT((rotationMatrixWithDerivative(pq) * v -
                  rotationMatrixWithDerivative(p) * (rotationMatrixWithDerivative(q) * v)).norm(), 1e-14);
    EXPECT_LT((rotationMatrixWithDerivative(p) - unitRotationMatrix(p)).norm(), 1e-15);
    // One radian about z puts sin 1 at row 1, column 0 of the rotation matrix.
    EXPECT_NEAR(rotationMatrixWithDerivative({0, 0, std::sin(0.5), std::cos(0.5)})(1, 0), std::sin(1.0), 1e-15);
    // Homogeneous: a quaternion of norm 2 gives four times the rotation.
    EXPECT_LT((rotationMatrixWithDerivative(2 * p) - 4 * unitRotationMatrix(p)).norm(), 1e-14);

    Matrix94 derivative;
    rotationMatrixWithDerivative(p, &derivative);
    const Matrix94 numeric = numericJacobian<9, 4>([](const Eigen::Vector4d &x) {
        const Eigen::Matrix3d r = rotationMatrixWithDerivative(x);
        // r.data() is column-major, so row 3c + r of the 9 x 4 derivative belongs to entry (r, c)
        // of the matrix.
        return Eigen::Matrix<double, 9, 1>(Eigen::Map<const Eigen::Matrix<double, 9, 1>>(r.data()));
    }, p);
    EXPECT_LT((derivative - numeric).cwiseAbs().maxCoeff(), 1e-7);
}

TEST(ResidualRotationProjection, PerspectiveDivisionAndWeight) {
    Eigen::Matrix3d jacobian;
    // The result is (x/z, y/z, 1/z): (2, 4, 2) gives (1, 2, 0.5). Exact equality holds because
    // these divisions are exact in binary.
    EXPECT_EQ(perspectiveDivision({2, 4, 2}, &jacobian), Eigen::Vector3d(1, 2, 0.5));
    const Eigen::Vector3d point(0.3, -0.7, 1.6);
    perspectiveDivision(point, &jacobian);
    const Eigen::Matrix3d numeric =
        numericJacobian<3, 3>([](const Eigen::Vector3d &x) { return perspectiveDivision(x); }, point);
    EXPECT_LT((jacobian - numeric).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_DOUBLE_EQ(inverseSqrtWeight(2, 4), 0.25);
}

} // namespace
