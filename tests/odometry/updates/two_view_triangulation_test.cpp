/*
 * Tests two triangulation routines. triangulateStereo intersects normalized rays from a calibrated
 * pair, given a second-to-first extrinsic, and returns inverse-depth coordinates in the first
 * camera. triangulateTwoView intersects rays from two trail poses described by ObservationCamera
 * records and returns the point in first-camera coordinates. Small helpers build the geometry:
 * they project points, assemble homogeneous transforms and turn (w, x, y, z) quaternions into
 * rotations. Reported derivatives are checked against central differences of each routine's own
 * plain output, and the covariance against D Dᵀ. Failures must show up in the boolean result, and
 * neither routine may allocate.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/updates/two_view_triangulation.hpp"
#include "support/allocation_counter.hpp"

namespace {

using odometry::ObservationCamera;
using odometry::TwoViewDerivative;
using odometry::TwoViewInput;

// Pinhole projection onto the z = 1 plane; for z < 0 it returns the same coordinates as the
// mirrored point, so an observation alone cannot show that a point lies behind the camera.
Eigen::Vector2d projectNormalized(const Eigen::Vector3d &p) { return p.head<2>() / p.z(); }

// Rotation R goes in the top-left 3×3 block and translation t in the last column, the layout the
// extrinsic arguments take.
Eigen::Matrix4d transform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.block<3, 1>(0, 3) = t;
    return T;
}

// A stereo pair: second-camera points map into the first camera as R y + t.
struct StereoRig {
    // A 0.05 rad rotation about a tilted axis and a baseline of about 0.11 m, mostly along x.
    Eigen::Matrix3d R = Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1, -0.1).normalized()).toRotationMatrix();
    Eigen::Vector3d t = Eigen::Vector3d(0.11, 0.01, -0.005);
    Eigen::Matrix4d secondToFirst() const { return transform(R, t); }
    Eigen::Vector2d first(const Eigen::Vector3d &X) const { return projectNormalized(X); }
    // Inverts secondToFirst: from X = R y + t it follows that y = Rᵀ (X − t).
    Eigen::Vector2d second(const Eigen::Vector3d &X) const { return projectNormalized(R.transpose() * (X - t)); }
};

TEST(TriangulateStereo, RecoversExactPoints) {
    const StereoRig rig;
    for (const Eigen::Vector3d &X :
        {Eigen::Vector3d(0.3, -0.2, 2.0), Eigen::Vector3d(-1.5, 0.8, 7.5), Eigen::Vector3d(0.01, 0.02, 0.4)}) {
        // Inverse-depth form (x/z, y/z, 1/z): for (0.3, −0.2, 2.0) this is (0.15, −0.1, 0.5).
        const Eigen::Vector3d expected(X.x() / X.z(), X.y() / X.z(), 1 / X.z());
        Eigen::Vector3d point;
        ASSERT_TRUE(odometry::triangulateStereo(rig.first(X), rig.second(X), rig.secondToFirst(), point, nullptr, nullptr));
        EXPECT_LT((point - expected).norm(), 1e-10);
        Eigen::Matrix3d covariance;
        Eigen::Matrix<double, 3, 4> D;
        // Asking for covariance and derivative must leave the point unchanged.
        ASSERT_TRUE(odometry::triangulateStereo(rig.first(X), rig.second(X), rig.secondToFirst(), point, &covariance, &D));
        EXPECT_LT((point - expected).norm(), 1e-10);
    }
}

TEST(TriangulateStereo, DerivativeAndCovarianceMatchCentralDifferences) {
    const StereoRig rig;
    const Eigen::Vector3d X(0.4, -0.3, 3.0);
    // Rays that miss each other, so the weighting of the midpoint matters.
    Eigen::Vector4d z;
    z << rig.first(X) + Eigen::Vector2d(0.004, -0.002), rig.second(X) + Eigen::Vector2d(-0.003, 0.005);
    // Plain evaluation with no optional outputs, used both as the reference point and for the
    // finite differences.
    auto evaluate = [&](const Eigen::Vector4d &c, Eigen::Vector3d &point) {
        return odometry::triangulateStereo(c.head<2>(), c.tail<2>(), rig.secondToFirst(), point, nullptr, nullptr);
    };
    Eigen::Vector3d point, plain;
    Eigen::Matrix3d covariance;
    Eigen::Matrix<double, 3, 4> D;
    ASSERT_TRUE(odometry::triangulateStereo(z.head<2>(), z.tail<2>(), rig.secondToFirst(), point, &covariance, &D));
    ASSERT_TRUE(evaluate(z, plain));
    EXPECT_LT((point - plain).norm(), 1e-14);
    // With a central difference the truncation error is of order h², well below the 1e-6 relative
    // tolerance on each column.
    const double h = 1e-6;
    for (int k = 0; k < 4; ++k) {
        Eigen::Vector3d plus, minus;
        ASSERT_TRUE(evaluate(z + h * Eigen::Vector4d::Unit(k), plus));
        ASSERT_TRUE(evaluate(z - h * Eigen::Vector4d::Unit(k), minus));
        const Eigen::Vector3d numeric = (plus - minus) / (2 * h);
        EXPECT_LT((D.col(k) - numeric).norm(), 1e-6 * std::max(1.0, numeric.norm())) << "column " << k;
    }
    // Covariance equal to D Dᵀ means unit, independent noise on the four observation coordinates
    // is propagated; symmetry and a smallest eigenvalue no lower than −1e-12 check that it is a
    // proper covariance.
    EXPECT_TRUE(covariance.isApprox(D * D.transpose(), 1e-14));
    EXPECT_TRUE(covariance.isApprox(covariance.transpose(), 1e-14));
    EXPECT_GE(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(covariance).eigenvalues().minCoeff(), -1e-12);
}

TEST(TriangulateStereo, FailuresAreReportedNotReturnedAsPoints) {
    const StereoRig rig;
    const Eigen::Vector3d X(0.3, -0.2, 2.0);
    // |t|² exactly 1e-6 passes; anything shorter fails.
    const double edge = std::sqrt(1e-6);
    // Guards that sqrt(1e-6) squared rounds back to exactly 1e-6; otherwise the first case would
    // not sit on the threshold.
    ASSERT_EQ(edge * edge, 1e-6);
    struct Case {
        std::string name;
        Eigen::Vector2d first, second;
        Eigen::Matrix4d extrinsic;
        bool expected;
    };
    // Baseline of length edge along x; 0.999 times it gives |t|² ≈ 0.998e-6, just below the limit.
    const Eigen::Vector3d millimetre(edge, 0, 0);
    // At 5 cm depth a 1 mm baseline still separates the two observations by about 0.001 / 0.05 =
    // 0.02 in normalized coordinates.
    const Eigen::Vector3d XNear(0.01, 0.0, 0.05);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"1 mm baseline", projectNormalized(XNear), projectNormalized(XNear - millimetre),
            transform(Eigen::Matrix3d::Identity(), millimetre), true},
        {"baseline just under 1 mm", projectNormalized(XNear), projectNormalized(XNear - 0.999 * millimetre),
            transform(Eigen::Matrix3d::Identity(), 0.999 * millimetre), false},
        {"zero baseline", rig.first(X), rig.first(X), Eigen::Matrix4d::Identity(), false},
        {"parallel rays", {0, 0}, {0, 0}, transform(Eigen::Matrix3d::Identity(), {0.1, 0, 0}), false},
        // A point 2 m behind both cameras: its forward rays diverge.
        {"meeting behind", rig.first(-X), rig.second(-X), rig.secondToFirst(), false},
        {"non-finite coordinate", {nan, 0.1}, rig.second(X), rig.secondToFirst(), false},
        {"non-finite extrinsic", rig.first(X), rig.second(X), transform(Eigen::Matrix3d::Constant(nan), rig.t), false},
    };
    for (const Case &c : cases) {
        Eigen::Vector3d point;
        Eigen::Matrix3d covariance;
        Eigen::Matrix<double, 3, 4> D;
        // Every case runs twice, without and with the optional outputs, and both calls must agree
        // on success; on success every output must be finite.
        EXPECT_EQ(odometry::triangulateStereo(c.first, c.second, c.extrinsic, point, nullptr, nullptr), c.expected)
            << c.name;
        const bool withDerivatives = odometry::triangulateStereo(c.first, c.second, c.extrinsic, point, &covariance, &D);
        EXPECT_EQ(withDerivatives, c.expected) << c.name << " with derivatives";
        if (withDerivatives) {
            EXPECT_TRUE(point.allFinite() && D.allFinite() && covariance.allFinite()) << c.name;
        }
    }
}

// R(q) of a (w, x, y, z) quaternion, world to IMU; quadratic in q, valid unnormalised.
Eigen::Matrix3d worldToImu(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix3d R;
    // For a unit q this is the usual rotation matrix of a (w, x, y, z) quaternion; the identity
    // (1, 0, 0, 0) gives the identity matrix.
    R << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), //
        2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),   //
        2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
    return R;
}

// A trail pose (p, q) and an IMU-to-camera transform (Rc, tc).
struct TrailCamera {
    Eigen::Vector3d position;
    Eigen::Vector4d quaternion;
    // A 0.3 rad turn about x, so the camera axes differ from the IMU axes even at the identity
    // pose.
    Eigen::Matrix3d imuToCameraRotation = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
    Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();

    Eigen::Matrix3d cameraToWorld(const Eigen::Vector4d &q) const {
        // Transpose of worldToImu(q) followed by the transpose of imuToCameraRotation.
        return worldToImu(q).transpose() * imuToCameraRotation.transpose();
    }
    ObservationCamera record() const {
        ObservationCamera camera;
        camera.rotation = cameraToWorld(quaternion);
        camera.offset = imuToCameraTranslation;
        // The centre is the trail position minus the rotated offset; with a zero offset it is the
        // trail position itself.
        camera.centre = position - camera.rotation * camera.offset;
        // Central differences are exact for a rotation quadratic in q.
        for (int k = 0; k < 4; ++k) {
            // For f quadratic in q, f(q + e) − f(q − e) = 2 J e exactly; with e half a unit vector
            // this equals J times the unit vector, so no division is needed.
            const Eigen::Vector4d e = Eigen::Vector4d::Unit(k) * 0.5;
            camera.rotationDerivatives[static_cast<size_t>(k)] = cameraToWorld(quaternion + e) - cameraToWorld(quaternion - e);
        }
        return camera;
    }
    Eigen::Vector2d observe(const Eigen::Vector3d &world) const {
        // Rebuilds the record on each call, so it follows any change to position or quaternion.
        const ObservationCamera c = record();
        return projectNormalized(c.rotation.transpose() * (world - c.centre));
    }
};

Eigen::Vector4d unitQuaternion(double angle, const Eigen::Vector3d &axis) {
    // Reorders Eigen's quaternion with w first, the layout worldToImu reads.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

TEST(TriangulateTwoView, RecoversThePointInTheFirstCamera) {
    TrailCamera a{{0.2, -0.1, 1.0}, unitQuaternion(0.4, {0.1, 0.3, 1})};
    TrailCamera b{{0.6, 0.3, 1.1}, unitQuaternion(0.5, {0.2, 0.2, 1})};
    // A shared nonzero offset makes both centres differ from the trail positions.
    a.imuToCameraTranslation = b.imuToCameraTranslation = {0.05, -0.02, 0.01};
    const ObservationCamera ca = a.record(), cb = b.record();
    // The world point lies 4 m ahead in the first camera; the assertion below checks it is also in
    // front of the second.
    const Eigen::Vector3d world = ca.centre + ca.rotation * Eigen::Vector3d(0.3, -0.2, 4.0);
    const Eigen::Vector2d za = a.observe(world), zb = b.observe(world);
    ASSERT_GT((cb.rotation.transpose() * (world - cb.centre)).z(), 0);
    // Only cameras and observations are given; the remaining fields keep their defaults.
    TwoViewInput input{&ca, &cb, &za, &zb};
    Eigen::Vector3d point;
    ASSERT_TRUE(odometry::triangulateTwoView(input, point, nullptr));
    // The result is in first-camera coordinates, not the inverse-depth form triangulateStereo
    // returns.
    EXPECT_LT((point - ca.rotation.transpose() * (world - ca.centre)).norm(), 1e-9);
}

TEST(TriangulateTwoView, DerivativeMatchesCentralDifferences) {
    // Offsets zero: the routine treats the centres as depending on the trail positions only.
    const TrailCamera a{{0.2, -0.1, 1.0}, unitQuaternion(0.4, {0.1, 0.3, 1})};
    const TrailCamera b{{0.6, 0.3, 1.1}, unitQuaternion(0.5, {0.2, 0.2, 1})};
    const Eigen::Vector3d world = a.record().centre + a.record().rotation * Eigen::Vector3d(0.3, -0.2, 4.0);
    // Noisy observations, so the rays do not meet.
    const Eigen::Vector2d za = a.observe(world) + Eigen::Vector2d(0.003, -0.001);
    const Eigen::Vector2d zb = b.observe(world) + Eigen::Vector2d(-0.002, 0.004);
    const Eigen::Vector2d va(0.3, -0.2), vb(-0.1, 0.4);

    // Parameters: pa (3), qa (4), pb (3), qb (4), dt (1).
    auto evaluate = [&](const Eigen::Matrix<double, 15, 1> &x) {
        TrailCamera pa = a, pb = b;
        pa.position = x.segment<3>(0);
        pa.quaternion = x.segment<4>(3);
        pb.position = x.segment<3>(7);
        pb.quaternion = x.segment<4>(10);
        const ObservationCamera ca = pa.record(), cb = pb.record();
        // Observations move linearly with the time shift x(14), along va and vb.
        const Eigen::Vector2d ma = za + x(14) * va, mb = zb + x(14) * vb;
        TwoViewInput input{&ca, &cb, &ma, &mb};
        Eigen::Vector3d point;
        EXPECT_TRUE(odometry::triangulateTwoView(input, point, nullptr));
        return point;
    };
    Eigen::Matrix<double, 15, 1> x0;
    // The time shift starts at 0, so x0 reproduces za and zb exactly.
    x0 << a.position, a.quaternion, b.position, b.quaternion, 0;

    const ObservationCamera ca = a.record(), cb = b.record();
    // Velocities given and both trailing flags true; the noShift input below sets the second flag
    // false and drops the velocities.
    TwoViewInput input{&ca, &cb, &za, &zb, &va, &vb, true, true};
    Eigen::Vector3d point;
    TwoViewDerivative D;
    ASSERT_TRUE(odometry::triangulateTwoView(input, point, &D));
    EXPECT_LT((point - evaluate(x0)).norm(), 1e-14);
    const double h = 1e-6;
    // Perturbed quaternion entries are no longer unit length; record still yields exact values
    // because worldToImu is quadratic in q.
    for (int k = 0; k < 15; ++k) {
        Eigen::Matrix<double, 15, 1> e = Eigen::Matrix<double, 15, 1>::Zero();
        e(k) = h;
        const Eigen::Vector3d numeric = (evaluate(x0 + e) - evaluate(x0 - e)) / (2 * h);
        EXPECT_LT((D.col(k) - numeric).norm(), 1e-6 * std::max(1.0, numeric.norm())) << "column " << k;
    }

    // Without the time shift (and without velocities) the last column is zero.
    TwoViewInput noShift{&ca, &cb, &za, &zb, nullptr, nullptr, true, false};
    TwoViewDerivative E;
    ASSERT_TRUE(odometry::triangulateTwoView(noShift, point, &E));
    // A tolerance of 0 demands exact zeros, not merely small values.
    EXPECT_TRUE(E.col(14).isZero(0));
    EXPECT_TRUE(E.leftCols<14>().isApprox(D.leftCols<14>(), 1e-14));
}

TEST(TriangulateTwoView, DegenerateGeometry) {
    // Identity orientation, but the camera is still turned 0.3 rad about the IMU x axis.
    const TrailCamera a{{0, 0, 0}, unitQuaternion(0, {0, 0, 1})};
    TrailCamera b = a;
    // One metre of baseline along world x.
    b.position = {1, 0, 0};
    const ObservationCamera ca = a.record(), cb = b.record();
    const Eigen::Vector2d centre(0, 0);
    Eigen::Vector3d point;
    TwoViewDerivative D;

    // Parallel rays: the minimum-norm depths give a finite point on the first ray.
    TwoViewInput parallel{&ca, &cb, &centre, &centre, nullptr, nullptr, true, false};
    ASSERT_TRUE(odometry::triangulateTwoView(parallel, point, &D));
    EXPECT_TRUE(point.allFinite());
    // Both observations at the image centre make the rays parallel; the returned point lies on the
    // first camera's optical axis, so its x and y vanish.
    EXPECT_LT(point.head<2>().norm(), 1e-12);

    // Coinciding centres leave no depth: a failure code, not a point.
    const ObservationCamera same = a.record();
    const Eigen::Vector2d other(0.1, 0.05);
    TwoViewInput noBaseline{&ca, &same, &centre, &other};
    EXPECT_FALSE(odometry::triangulateTwoView(noBaseline, point, nullptr));

    const Eigen::Vector2d nan(std::numeric_limits<double>::quiet_NaN(), 0);
    // NaN in the first observation must make the call fail.
    TwoViewInput notFinite{&ca, &cb, &nan, &other};
    EXPECT_FALSE(odometry::triangulateTwoView(notFinite, point, nullptr));
}

// Runs both routines with every optional output requested between two readings of the allocation
// counter, which must match.
TEST(Triangulation, AllocatesNothing) {
    const StereoRig rig;
    const Eigen::Vector3d X(0.3, -0.2, 2.0);
    const TrailCamera a{{0.2, -0.1, 1.0}, unitQuaternion(0.4, {0.1, 0.3, 1})};
    const TrailCamera b{{0.6, 0.3, 1.1}, unitQuaternion(0.5, {0.2, 0.2, 1})};
    const ObservationCamera ca = a.record(), cb = b.record();
    const Eigen::Vector3d world(1.0, 2.5, -3.0);
    const Eigen::Vector2d za = a.observe(world), zb = b.observe(world), v(0.1, 0.1);
    const TwoViewInput input{&ca, &cb, &za, &zb, &v, &v, true, true};
    Eigen::Vector3d point;
    Eigen::Matrix3d covariance;
    Eigen::Matrix<double, 3, 4> D;
    TwoViewDerivative E;
    const std::size_t before = test_support::allocationCount();
    EXPECT_TRUE(odometry::triangulateStereo(rig.first(X), rig.second(X), rig.secondToFirst(), point, &covariance, &D));
    EXPECT_TRUE(odometry::triangulateTwoView(input, point, &E));
    EXPECT_EQ(test_support::allocationCount(), before);
}

} // namespace
