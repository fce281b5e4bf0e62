/*
 * Tests util::SE3 with double position and orientation. compose agrees with the 4 x 4 matrix
 * product and applies the second pose first, and inverse undoes compose. composeFloat converts a
 * float pose to double before composing, and the matrix conversions round-trip. compose, inverse
 * and rotationMatrix keep a quaternion's length as given, while toMatrix and fromMatrix yield unit
 * rotations and a zero quaternion reads as no rotation. yawRotation keeps only the rotation about
 * z.
 */
#include "util/se3.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Pose = util::SE3<double, double>;
using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Quaterniond;
using Eigen::Vector3d;

// Used as an absolute bound for near-zero positions and the quaternion dot check, and as a
// relative bound for isApprox.
constexpr double kTolerance = 1e-12;

// A rotation of 0.7 rad about a tilted axis, so all four quaternion coefficients are non-zero.
Pose samplePose() {
    return Pose(Vector3d(1.0, -2.0, 0.5),
        Quaterniond(Eigen::AngleAxisd(0.7, Vector3d(1.0, 2.0, -0.5).normalized())));
}

// q and -q are the same rotation.
void expectSamePose(const Pose &actual, const Pose &expected) {
    // isApprox is relative and fails against a zero vector, such as the identity position, so an
    // absolute norm check is accepted as well.
    EXPECT_TRUE(actual.position.isApprox(expected.position, kTolerance) ||
        (actual.position - expected.position).norm() < kTolerance)
        << actual.position.transpose() << " vs " << expected.position.transpose();
    // |q1 . q2| equals |q2|² when q1 is q2 or -q2; the absolute value accepts either sign.
    const double dot = std::abs(actual.orientation.coeffs().dot(expected.orientation.coeffs()));
    EXPECT_NEAR(dot, expected.orientation.coeffs().squaredNorm(), 1e-12);
}

TEST(SE3, ComposeMatchesMatrixProductAndTransformPoint) {
    const Pose a = samplePose();
    const Pose b(Vector3d(0.3, 0.1, -4.0), Quaterniond(Eigen::AngleAxisd(-1.2, Vector3d::UnitY())));
    const Pose ab = Pose::compose(a, b);
    EXPECT_TRUE(Pose::toMatrix(ab).isApprox(Pose::toMatrix(a) * Pose::toMatrix(b), kTolerance));

    // b first, then a.
    const Vector3d x(0.25, -1.5, 2.0);
    EXPECT_TRUE(ab.transformPoint(x).isApprox(a.transformPoint(b.transformPoint(x)), kTolerance));
    // transformPoint rotates by the orientation and then adds the position.
    EXPECT_TRUE(a.transformPoint(x).isApprox(Pose::rotationMatrix(a) * x + a.position, kTolerance));

    expectSamePose(Pose::compose(Pose::identity(), a), a);
    expectSamePose(Pose::compose(a, Pose::identity()), a);
    expectSamePose(Pose::compose(a, Pose::inverse(a)), Pose::identity());
    expectSamePose(Pose::compose(Pose::inverse(a), a), Pose::identity());
}

TEST(SE3, ComposeFloatConvertsTheSecondPose) {
    const Pose a = samplePose();
    const Eigen::Quaternionf qf(Eigen::AngleAxisf(0.4f, Eigen::Vector3f::UnitX()));
    const util::FloatPose b = util::makeFloatPose(Eigen::Vector3f(1.5f, 0.25f, -2.0f), qf);
    // makeFloatPose stores the float quaternion coefficients unchanged.
    EXPECT_EQ(b.orientation.coeffs(), qf.coeffs());
    const Pose expected = Pose::compose(a, Pose(b.position.cast<double>(), b.orientation.cast<double>()));
    const Pose actual = Pose::composeFloat(a, b);
    // Exact equality: composeFloat must give the same bits as casting b to double and calling
    // compose.
    EXPECT_EQ(actual.position, expected.position);
    EXPECT_EQ(actual.orientation.coeffs(), expected.orientation.coeffs());
}

TEST(SE3, NonUnitQuaternionsAreNotRenormalisedExceptWhereDocumented) {
    // Length 2: the inverse uses the conjugate, so composing with it is not the identity.
    const Pose doubled(Vector3d(1.0, 0.0, 0.0), Quaterniond(2.0, 0.0, 0.0, 0.0));
    const Pose inverse = Pose::inverse(doubled);
    // Eigen's coeffs() is ordered x, y, z, w, so the conjugate of w = 2 is (0, 0, 0, 2), not
    // divided by the squared length 4.
    EXPECT_EQ(inverse.orientation.coeffs(), Eigen::Vector4d(0.0, 0.0, 0.0, 2.0));
    // 2 * 2 = 4, so the product is not renormalised.
    EXPECT_NEAR(Pose::compose(doubled, inverse).orientation.w(), 4.0, kTolerance);

    // rotationMatrix keeps the length, toMatrix normalises a copy.
    const Eigen::Vector4d scaledCoefficients =
        Quaterniond(Eigen::AngleAxisd(0.3, Vector3d::UnitZ())).coeffs() * 1.5;
    const Pose scaled(Vector3d::Zero(), Quaterniond(scaledCoefficients));
    const Matrix3d r = Pose::rotationMatrix(scaled);
    // The matrix from a quaternion of length 1.5 does not come out orthonormal.
    EXPECT_FALSE((r.transpose() * r).isApprox(Matrix3d::Identity(), 1e-6));
    const Matrix3d rn = Pose::toMatrix(scaled).topLeftCorner<3, 3>();
    EXPECT_TRUE((rn.transpose() * rn).isApprox(Matrix3d::Identity(), kTolerance));
    // toMatrix left the pose itself at length 1.5.
    EXPECT_NEAR(scaled.orientation.norm(), 1.5, kTolerance);
    EXPECT_NEAR(Pose::normalized(scaled).orientation.norm(), 1.0, kTolerance);

    // A zero quaternion passes through unchanged and reads as the identity rotation.
    const Pose zero(Vector3d(1.0, 2.0, 3.0), Quaterniond(0.0, 0.0, 0.0, 0.0));
    // normalized leaves a zero quaternion as it is instead of dividing by its zero length.
    EXPECT_EQ(Pose::normalized(zero).orientation.coeffs(), Eigen::Vector4d::Zero());
    EXPECT_EQ(Pose::rotationMatrix(zero), Matrix3d::Identity());
    Matrix4d expected = Matrix4d::Identity();
    expected.topRightCorner<3, 1>() = Vector3d(1.0, 2.0, 3.0);
    EXPECT_EQ(Pose::toMatrix(zero), expected);
}

TEST(SE3, MatrixRoundTripAndIgnoredBottomRow) {
    // Poses that exercise every branch of the matrix-to-quaternion conversion.
    const std::vector<Pose> poses = {
        samplePose(),
        Pose(Vector3d(0.0, 1.0, 0.0), Quaterniond(Eigen::AngleAxisd(M_PI, Vector3d::UnitX()))),
        Pose(Vector3d(0.0, 0.0, 3.0), Quaterniond(Eigen::AngleAxisd(M_PI, Vector3d::UnitY()))),
        Pose(Vector3d(-1.0, 0.0, 0.0), Quaterniond(Eigen::AngleAxisd(3.0, Vector3d(1, 1, 5).normalized()))),
        Pose(Vector3d(2.0, 2.0, 2.0), Quaterniond(0.0, 0.0, 0.0, -1.0)),
    };
    for (const Pose &pose : poses) {
        SCOPED_TRACE(pose.orientation.coeffs().transpose());
        // The round trip is compared up to the sign of the quaternion.
        expectSamePose(Pose::fromMatrix(Pose::toMatrix(pose)), pose);
    }

    Matrix4d m = Pose::toMatrix(samplePose());
    // fromMatrix ignores the bottom row, so overwriting it must not change the pose.
    m.row(3) << 7.0, -1.0, 3.0, 9.0;
    expectSamePose(Pose::fromMatrix(m), samplePose());

    // A scaled rotation block still gives a unit quaternion.
    Matrix4d scaled = Pose::toMatrix(samplePose());
    scaled.topLeftCorner<3, 3>() *= 3.0;
    EXPECT_NEAR(Pose::fromMatrix(scaled).orientation.norm(), 1.0, kTolerance);
}

TEST(SE3, YawRotation) {
    // Builds a rotation matrix from an angle and a unit axis.
    const auto rotation = [](double angle, const Vector3d &axis) {
        return Matrix3d(Eigen::AngleAxisd(angle, axis));
    };
    const Vector3d z = Vector3d::UnitZ();
    struct Case {
        const char *what;
        Matrix3d input;
        Matrix3d expected;
    };
    // Rotations about x or y alone, including 180 degrees about x, give the identity. A roll of
    // 0.3 rad on either side of a 1 rad yaw still gives the 1 rad yaw.
    const std::vector<Case> cases = {
        {"30 degrees about z", rotation(M_PI / 6, z), rotation(M_PI / 6, z)},
        {"about x alone", rotation(0.9, Vector3d::UnitX()), Matrix3d::Identity()},
        {"about y alone", rotation(-1.3, Vector3d::UnitY()), Matrix3d::Identity()},
        {"180 degrees about z", rotation(M_PI, z), rotation(M_PI, z)},
        {"180 degrees about x", rotation(M_PI, Vector3d::UnitX()), Matrix3d::Identity()},
        // A roll before or after the yaw leaves the yaw.
        {"roll then yaw", rotation(1.0, z) * rotation(0.3, Vector3d::UnitX()), rotation(1.0, z)},
        {"yaw then roll", rotation(0.3, Vector3d::UnitX()) * rotation(1.0, z), rotation(1.0, z)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(util::yawRotation(c.input).isApprox(c.expected, 1e-12))
            << util::yawRotation(c.input);
    }
}

} // namespace
