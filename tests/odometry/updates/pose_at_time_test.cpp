/*
 * Tests poseAtTime and makeSlamPosePrior against a synthetic trail whose poses are closed-form
 * functions of time, so any interpolated pose can be compared with the exact one. TrailView
 * supplies the trail times, positions and orientations; its other overrides return fixed values.
 * poseAtTime reports the pose at t relative to a chosen reference pose and that reference's time.
 * The prior tests build requests that point at fixture members and check how the reference,
 * covariances and orientation handling follow from followTrail and isGnss.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "rig_frame_set.hpp"
#include "odometry/updates/slam_pose_prior.hpp"
#include "odometry/updates/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "util/se3.hpp"

namespace {

using Pose = util::SE3<double, double>;

// A device moving along x at 1 m/s and yawing at 1 rad/s; the current pose at time 1.0 and
// trail poses every 0.1 s before it.
struct TrailView final : odometry::VioAdapter {
    // times[0] is the current pose; trail index i reads times[i + 1], so trail index 0 (time 0.9)
    // is the newest trail pose.
    std::vector<double> times{1.0, 0.9, 0.8, 0.7}; // index i + 1 holds trail index i

    static Eigen::Vector3d positionAt(double t) { return Eigen::Vector3d(t, 2 * t, 0.5); }
    // World-to-body, w x y z.
    static Eigen::Vector4d orientationAt(double t) {
        // A rotation of -t about z as world-to-body, so body-to-world yaws by +t; at t = 0.83 the
        // yaw is 0.83 rad.
        const Eigen::Quaterniond q(Eigen::AngleAxisd(-t, Eigen::Vector3d::UnitZ()));
        return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    }
    // The body-to-world pose at t.
    static Pose bodyToWorld(double t) {
        const Eigen::Vector4d q = orientationAt(t);
        // Conjugating the unit quaternion turns world-to-body into body-to-world.
        return Pose(positionAt(t), Eigen::Quaterniond(q(0), q(1), q(2), q(3)).conjugate());
    }

    // With times = {1.0} the trail size is 0: only a current pose.
    std::int32_t getTrailSize() const override { return static_cast<std::int32_t>(times.size()) - 1; }
    double getTrailTime(std::int32_t i) const override { return times.at(i + 1); }
    Eigen::Vector3d getTrailPosition(std::int32_t i) const override { return positionAt(getTrailTime(i)); }
    Eigen::Vector4d getTrailOrientation(std::int32_t i) const override { return orientationAt(getTrailTime(i)); }

    bool isTracking() const override { return true; }
    Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &) const override { return {}; }
    Eigen::Matrix4d getTrailCameraToWorld(const Eigen::Matrix4d &) const override { return {}; }
    Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &) const override { return {}; }
    Eigen::Matrix4d getTrailWorldToCamera(const Eigen::Matrix4d &) const override { return {}; }
    bool getTrackPoint(std::int32_t, bool, double, double, double, Eigen::Vector3d &) const override { return false; }
    std::int32_t getTrailFrameNumber(std::int32_t) const override { return 0; }
    std::int32_t findTrailIndex(double) const override { return -1; }
};

void expectPose(const Pose &actual, const Pose &expected, double tolerance) {
    EXPECT_LT((actual.position - expected.position).norm(), tolerance);
    // The absolute dot product counts q and -q as the same orientation.
    EXPECT_GT(std::abs(actual.orientation.dot(expected.orientation)), 1 - tolerance);
}

TEST(PoseAtTime, EdgesOfTheTrail) {
    const TrailView view;
    struct Case {
        bool followTrail;
        double t;
        bool found;
        double referenceTime;
    };
    // A time between two poses uses the newer one as reference when following the trail, and the
    // current pose otherwise. referenceTime is written even when nothing is found, and after the
    // current pose nothing is found.
    const Case cases[] = {
        {true, 1.01, false, 1.0}, // after the current pose
        {true, 1.0, true, 1.0},   // the current pose itself: h = 1
        {true, 0.8, true, 0.8},   // a trail pose that is not the oldest: itself, h = 1
        {true, 0.85, true, 0.9},
        {false, 0.85, true, 1.0},
        {true, 0.7, false, 0.8},  // the oldest pose has nothing older to interpolate from
        {true, 0.65, false, 0.8},
        {false, 0.65, false, 1.0},
    };
    for (const Case &c : cases) {
        double referenceTime = -1;
        Pose relative;
        // A null relative pointer must give the same result; referenceTime is not reset before
        // that second call.
        EXPECT_EQ(view.poseAtTime(c.followTrail, c.t, referenceTime, &relative), c.found) << c.followTrail << " " << c.t;
        EXPECT_EQ(referenceTime, c.referenceTime) << c.followTrail << " " << c.t;
        EXPECT_EQ(view.poseAtTime(c.followTrail, c.t, referenceTime, nullptr), c.found);
        if (c.found) {
            // The pose at t, relative to the reference pose, recomposes to the true pose at t.
            expectPose(Pose::compose(TrailView::bodyToWorld(c.referenceTime), relative), TrailView::bodyToWorld(c.t),
                1e-6);
        }
    }
    // A view with only a current pose finds nothing, even at the current time.
    TrailView empty;
    empty.times = {1.0};
    double referenceTime = 0;
    EXPECT_FALSE(empty.poseAtTime(true, 0.5, referenceTime, nullptr));
    EXPECT_FALSE(empty.poseAtTime(false, 1.0, referenceTime, nullptr));
}

// Without followTrail the reference is the current pose, but the interpolation runs between the
// two trail poses around t: weighting against the current time would put t = 0.85 at 0.825.
TEST(PoseAtTime, InterpolatesBetweenTheBracketingPosesWhateverTheReference) {
    const TrailView view;
    for (const bool followTrail : {true, false}) {
        double referenceTime = 0;
        Pose relative;
        // 0.83 lies between 0.8 and 0.9 with weight 0.3. Position and yaw are both linear in t, so
        // the interpolated pose is exact to 1e-12.
        ASSERT_TRUE(view.poseAtTime(followTrail, 0.83, referenceTime, &relative));
        const Pose atT = Pose::compose(TrailView::bodyToWorld(referenceTime), relative);
        EXPECT_LT((atT.position - TrailView::positionAt(0.83)).norm(), 1e-12) << followTrail;
        const Eigen::AngleAxisd yaw(atT.orientation);
        EXPECT_NEAR(yaw.angle() * yaw.axis().z(), 0.83, 1e-12) << followTrail;
    }
}

struct PriorCase : ::testing::Test {
    // The request holds raw pointers to the sample and the fixture members, so the sample must
    // live until makeSlamPosePrior returns.
    odometry::SlamPosePriorRequest request(const odometry::PoseSample &sample, bool followTrail, bool isGnss) const {
        odometry::SlamPosePriorRequest r;
        r.sample = &sample;
        r.adapter = &view;
        r.followTrail = followTrail;
        r.isGnss = isGnss;
        r.frames = &frames;
        r.parameters = &parameters;
        return r;
    }

    // A sample lying exactly on the trail, with position variances 4, 9 and 16 and orientation
    // variance 0.5.
    odometry::PoseSample sampleAt(double t) const {
        odometry::PoseSample sample;
        sample.time = t;
        const Pose pose = TrailView::bodyToWorld(t);
        sample.position = pose.position;
        sample.orientation = Eigen::Vector4d(pose.orientation.w(), pose.orientation.x(), pose.orientation.y(),
            pose.orientation.z());
        sample.positionCovariance = Eigen::Vector3d(4, 9, 16).asDiagonal();
        sample.orientationVariance = 0.5;
        return sample;
    }

    TrailView view;
    odometry::Parameters parameters;
    std::vector<tracker::Frame *> frames;
};

TEST_F(PriorCase, GnssFixKeepsItsPositionWithAnUnknownOrientation) {
    // The scale is applied squared: 2.0 makes the covariance four times larger.
    parameters.odometry.gnssUncertaintyScale = 2.0;
    odometry::PoseSample fix;
    fix.time = 0.85;
    fix.position = Eigen::Vector3d(3, 4, 5);
    fix.positionCovariance = Eigen::Vector3d(1, 2, 3).asDiagonal();
    fix.orientation.setZero();
    for (const bool followTrail : {true, false}) {
        const odometry::SlamPosePrior prior = odometry::makeSlamPosePrior(request(fix, followTrail, true));
        EXPECT_TRUE(prior.hasValue);
        EXPECT_FALSE(prior.hasOrientation);
        EXPECT_EQ(prior.time, followTrail ? 0.9 : 1.0);
        EXPECT_EQ(prior.position, fix.position);
        EXPECT_EQ(prior.positionCovariance, fix.positionCovariance * 4.0);
        // A zero orientation marks the fix as position-only: orientation identity, infinite
        // variance on each axis with zero cross terms, and an identity transform.
        EXPECT_TRUE(prior.orientation.coeffs().isApprox(Eigen::Quaterniond::Identity().coeffs()));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(prior.orientationCovariance(i, j), i == j ? std::numeric_limits<double>::infinity() : 0.0);
            }
        }
        EXPECT_TRUE(prior.transform.isIdentity());
    }
}

TEST_F(PriorCase, ExternalPoseIsCarriedToTheReferencePose) {
    const odometry::PoseSample sample = sampleAt(0.85);
    const odometry::SlamPosePrior prior = odometry::makeSlamPosePrior(request(sample, true, false));
    ASSERT_TRUE(prior.hasValue);
    EXPECT_TRUE(prior.hasOrientation);
    // 0.85 lies between 0.9 and 0.8 on the trail, so the newer pose, 0.9, is the reference.
    EXPECT_EQ(prior.time, 0.9);
    // The sample agrees with the odometry, so the prior is the odometry's pose at 0.9.
    expectPose(Pose(prior.position, prior.orientation), TrailView::bodyToWorld(0.9), 1e-9);
    // Covariances are scaled by the square of externalPoseUncertaintyScale. The y variance 9
    // becomes 9 * s2, the orientation variance 0.5 sits on each diagonal entry, and the
    // off-diagonal entries stay zero.
    const double s2 = std::pow(static_cast<double>(parameters.odometry.externalPoseUncertaintyScale), 2);
    EXPECT_NEAR(prior.positionCovariance(1, 1), 9 * s2, 1e-15);
    EXPECT_NEAR(prior.orientationCovariance(2, 2), 0.5 * s2, 1e-15);
    EXPECT_EQ(prior.orientationCovariance(0, 1), 0.0);
}

TEST_F(PriorCase, WithoutFollowingTheTrailThePriorIsTheFirstCameraAtTheCurrentPose) {
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    // A camera turned 90 degrees about x and offset 5 cm along x and 1 cm along z, so an
    // identity-camera answer would fail.
    imuToCamera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
    imuToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(0.05, 0, 0.01);
    const test_support::RigFrameSet rig({imuToCamera});
    frames = rig.frames;
    const odometry::PoseSample sample = sampleAt(0.85);
    const odometry::SlamPosePrior prior = odometry::makeSlamPosePrior(request(sample, false, false));
    ASSERT_TRUE(prior.hasValue);
    EXPECT_EQ(prior.time, 1.0);
    const Pose cameraToImu = Pose::fromMatrix(imuToCamera.inverse());
    // The expected prior is the body pose at the current time 1.0 composed with camera-to-IMU, the
    // inverse of imuToCamera.
    expectPose(Pose(prior.position, prior.orientation), Pose::compose(TrailView::bodyToWorld(1.0), cameraToImu), 1e-9);
}

TEST_F(PriorCase, PriorIsEmptyOutsideTheTrail) {
    // 1.5 is after the current pose and 0.6 is older than the oldest trail pose, 0.7. Both sample
    // kinds, with followTrail on and off, give no prior.
    for (const double t : {1.5, 0.6}) {
        const odometry::PoseSample sample = sampleAt(t);
        EXPECT_FALSE(odometry::makeSlamPosePrior(request(sample, true, false)).hasValue) << t;
        EXPECT_FALSE(odometry::makeSlamPosePrior(request(sample, false, true)).hasValue) << t;
    }
}

} // namespace
