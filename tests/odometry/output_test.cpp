// The core output record: defaults, sharing, trail accessors, the fill from a filter, the
// status labels and the rate between two orientations.

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/output.hpp"
#include "odometry/track_store.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::Output;

// Builds a w-first unit quaternion for a turn of `angle` about z; angle 0 gives (1, 0, 0, 0).
Eigen::Vector4d aboutZ(double angle) {
    return Eigen::Vector4d(std::cos(angle / 2), 0, 0, std::sin(angle / 2));
}

// A track store holding frames with these times and numbers, newest first.
std::unique_ptr<odometry::TrackStore> storeWith(const odometry::Parameters &parameters,
    const std::vector<double> &times, const std::vector<std::int32_t> &numbers) {
    auto store = std::make_unique<odometry::TrackStore>(parameters);
    // Adds from the last entry back to the first, so the oldest frame goes in first; `i-- > 0`
    // stops at 0 without unsigned wrap-around. For times {0.35, 0.30, 0.25, 0.20}, 0.20 is added
    // first.
    for (std::size_t i = times.size(); i-- > 0;) store->addFrame(numbers[i], times[i]);
    return store;
}

TEST(Output, DefaultRecord) {
    const Output output;
    EXPECT_EQ(output.focalLength, -1.0f);
    EXPECT_EQ(output.pose.time, -1.0);
    EXPECT_EQ(output.getFrameNumber(), -1);
    EXPECT_EQ(output.getPoseTrailSize(), 0u);
    EXPECT_TRUE(output.getOrientation().isZero(0.0));
    EXPECT_EQ(output.status, 0);
    EXPECT_FALSE(output.gnss || output.pointFeatures || output.mesh || output.poseTrail);
    // An empty trail has no index 0, so the accessor throws instead of reading.
    EXPECT_THROW(output.getPoseTrailTime(0), std::out_of_range);
}

// Copying an Output shares the pointer members (trail, point features, GNSS) rather than
// duplicating them, while the position travels by value.
TEST(Output, CopiesShareTheLargeParts) {
    Output output;
    output.setPoseTrail(std::make_shared<Output::PoseTrail>(1));
    output.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>();
    output.pointFeatures->push_back({7, odometry::PointFeature::STATE_POINT, 1.5f, 2.5f, {1, 2, 3}});
    output.gnss = std::make_shared<odometry::EnuVioOutput>();
    output.setPosition(Eigen::Vector3d(1, 2, 3));
    const Output copy = output;
    EXPECT_EQ(copy.poseTrail, output.poseTrail);
    EXPECT_EQ(copy.pointFeatures, output.pointFeatures);
    EXPECT_EQ(copy.gnss, output.gnss);
    EXPECT_EQ(copy.getPosition(), Eigen::Vector3d(1, 2, 3));
    // The test expects STATE_POINT to be stored as kind 2.
    EXPECT_EQ((*copy.pointFeatures)[0].kind, 2);
}

TEST(Output, SetPoseTrailPoseGrowsWithZeroedPoses) {
    Output output;
    output.setPoseTrailPose(0, 1.0, Eigen::Vector3d::Ones(), aboutZ(0.1));
    EXPECT_EQ(output.getPoseTrailSize(), 0u) << "no trail: nothing happens";

    output.setPoseTrail(std::make_shared<Output::PoseTrail>(1));
    (*output.poseTrail)[0].frameNumber = 42;
    // Setting a pose keeps the entry's frame number, so 42 survives.
    output.setPoseTrailPose(0, 0.5, Eigen::Vector3d(4, 5, 6), aboutZ(0.2));
    // Index 3 on a one-pose trail grows it to four; the new entries 1 and 2 have zero time,
    // position and orientation.
    output.setPoseTrailPose(3, 2.0, Eigen::Vector3d(1, 2, 3), aboutZ(0.3));
    ASSERT_EQ(output.getPoseTrailSize(), 4u);
    EXPECT_EQ(output.getPoseTrailFrameNumber(0), 42);
    EXPECT_EQ(output.getPoseTrailPosition(0), Eigen::Vector3d(4, 5, 6));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(output.getPoseTrailTime(i), 0.0);
        EXPECT_TRUE(output.getPoseTrailPosition(i).isZero(0.0));
        EXPECT_TRUE(output.getPoseTrailOrientation(i).isZero(0.0));
    }
    EXPECT_EQ(output.getPoseTrailTime(3), 2.0);
    EXPECT_EQ(output.getPoseTrailOrientation(3), aboutZ(0.3));
    EXPECT_THROW(output.getPoseTrailPosition(4), std::out_of_range);
}

TEST(Output, TrackingStatusLabels) {
    using murvex::TrackingStatus;
    // Labels 0 and 1 both map to INIT; values outside 0 to 3 end the process with an error
    // message.
    EXPECT_EQ(odometry::toTrackingStatus(0), TrackingStatus::INIT);
    EXPECT_EQ(odometry::toTrackingStatus(1), TrackingStatus::INIT);
    EXPECT_EQ(odometry::toTrackingStatus(2), TrackingStatus::TRACKING);
    EXPECT_EQ(odometry::toTrackingStatus(3), TrackingStatus::LOST_TRACKING);
    EXPECT_DEATH(odometry::toTrackingStatus(4), "^Murvex ERROR: invalid label\n");
    EXPECT_DEATH(odometry::toTrackingStatus(-1), "^Murvex ERROR: invalid label\n");
}

TEST(OrientationRate, KnownRotations) {
    const Eigen::Vector4d q = Eigen::Vector4d(0.3, -0.2, 0.5, 0.6).normalized();
    EXPECT_TRUE(odometry::orientationRate(q, q, 0.1).isZero(1e-12));
    EXPECT_TRUE(odometry::orientationRate(q, -q, 0.1).isZero(1e-12)) << "q and -q: one rotation";
    // A zero or negative time step gives an exact zero rate instead of a division.
    EXPECT_TRUE(odometry::orientationRate(q, aboutZ(1), 0.0).isZero(0.0));
    EXPECT_TRUE(odometry::orientationRate(q, aboutZ(1), -1.0).isZero(0.0));

    // A 0.1 rad turn about z over 0.1 s is 1 rad/s; only the size is checked, not the sign.
    const Eigen::Vector3d rate = odometry::orientationRate(aboutZ(0.0), aboutZ(0.1), 0.1);
    EXPECT_NEAR(rate.norm(), 1.0, 1e-12);
    EXPECT_NEAR(std::abs(rate.z()), 1.0, 1e-12);
    // A rotation about x of 0.5 rad over 0.25 s, whatever the common start.
    const Eigen::Quaterniond start(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
    // Prepending a 0.5 rad x-turn to any start gives 0.5 / 0.25 = 2 rad/s.
    const Eigen::Quaterniond end = Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX())) * start;
    const Eigen::Vector3d r = odometry::orientationRate(
        Eigen::Vector4d(start.w(), start.x(), start.y(), start.z()),
        Eigen::Vector4d(end.w(), end.x(), end.y(), end.z()), 0.25);
    EXPECT_NEAR(r.norm(), 2.0, 1e-9);
}

TEST(OrientationRate, WSlightlyAboveOneGivesNoNaN) {
    // Unnormalised by rounding: conj(b) (x) a has w just above 1.
    const Eigen::Vector4d a(1.0 + 4e-16, 0, 0, 0);
    const Eigen::Vector4d b(1.0 + 4e-16, 0, 0, 0);
    // Equal inputs with w just over 1 must still give a finite, zero rate.
    const Eigen::Vector3d rate = odometry::orientationRate(a, b, 0.01);
    EXPECT_TRUE(rate.allFinite());
    EXPECT_TRUE(rate.isZero(1e-12));
    // A tiny x part next to w over 1 must also stay finite.
    const Eigen::Vector4d c(1.0 + 1e-15, 1e-9, 0, 0);
    EXPECT_TRUE(odometry::orientationRate(c, Eigen::Vector4d(1, 0, 0, 0), 0.01).allFinite());
}

// A filter that turned about z at 0.6 rad/s, with a trail augmented at 20 Hz.
std::unique_ptr<odometry::EKF> turningFilter(odometry::Parameters &parameters, int augmentations) {
    // Calls predict at 200 Hz with a 0.6 rad/s turn about z and augments every 10 steps (20 Hz);
    // afterwards, 10 more predictions put the current pose 0.05 s past the last augmentation. With
    // 6 augmentations, the filter ends at 0.35 s.
    parameters.odometry.camPoseCount = 4;
    auto ekf = odometry::EKF::build(parameters);
    ekf->initializeOrientation(Eigen::Vector3d(0, 0, 9.8));
    for (int k = 0; k <= 10 * augmentations; ++k) {
        ekf->predict(0.005 * k, Eigen::Vector3d(0, 0, 0.6), Eigen::Vector3d(0.3, 0, 9.8));
        if (k > 0 && k % 10 == 0) ekf->augmentPoseTrail(-1);
    }
    for (int k = 1; k <= 10; ++k) {
        ekf->predict(0.005 * (10 * augmentations + k), Eigen::Vector3d(0, 0, 0.6), Eigen::Vector3d(0.3, 0, 9.8));
    }
    return ekf;
}

TEST(SetFromFilter, CopiesTheFilterAndTheTrailWithFrameRecords) {
    odometry::Parameters parameters;
    // Six augmentations leave a trail of 5 poses, as the assert checks.
    const auto ekf = turningFilter(parameters, 6);
    ASSERT_EQ(ekf->getPoseTrailSize(), 5);
    // Frame in progress plus three trail frames: filter trail poses 1 and 2 get copied.
    const std::vector<double> times{0.35, 0.30, 0.25, 0.20};
    const std::vector<std::int32_t> numbers{7, 6, 5, 4};
    const auto frames = storeWith(parameters, times, numbers);
    // Nine slots are passed in; the output adopts this same pointer and shrinks it to the poses it
    // copies.
    auto trail = std::make_shared<Output::PoseTrail>(9);

    Output output;
    output.acceleration = Eigen::Vector3f(1, 2, 3);
    output.setFromFilter(*ekf, *frames, trail);

    EXPECT_EQ(output.getPosition(), ekf->getPosition());
    EXPECT_EQ(output.getOrientation(), ekf->getOrientation());
    EXPECT_EQ(output.getVelocity(), ekf->getVelocity());
    EXPECT_EQ(output.getPositionCovariance(), ekf->getPositionCovariance());
    EXPECT_EQ(output.getVelocityCovariance(), ekf->getVelocityCovariance());
    EXPECT_EQ(output.getGyroscopeBias(), ekf->getGyroscopeBias());
    EXPECT_EQ(output.getAccelerometerBias(), ekf->getAccelerometerBias());
    EXPECT_EQ(output.getAccelerometerTransformBias(), ekf->getAccelerometerScale());
    EXPECT_EQ(output.getGyroscopeBiasVariance(), ekf->getGyroscopeBiasVariance());
    EXPECT_EQ(output.getAccelerometerBiasVariance(), ekf->getAccelerometerBiasVariance());
    EXPECT_EQ(output.getAccelerometerTransformBiasVariance(), ekf->getAccelerometerScaleVariance());
    EXPECT_EQ(output.acceleration, Eigen::Vector3f(1, 2, 3));

    EXPECT_EQ(output.poseTrail, trail);
    ASSERT_EQ(output.getPoseTrailSize(), 2u);
    for (int k = 1; k <= 2; ++k) {
        // Output entry k − 1 takes filter trail pose k and frame record k + 1; for k = 1 that is
        // time 0.25 and frame number 5.
        EXPECT_EQ(output.getPoseTrailTime(k - 1), times[k + 1]);
        EXPECT_EQ(output.getPoseTrailFrameNumber(k - 1), numbers[k + 1]);
        EXPECT_EQ(output.getPoseTrailPosition(k - 1), ekf->getTrailPosition(k));
        EXPECT_EQ(output.getPoseTrailOrientation(k - 1), ekf->getTrailOrientation(k));
    }
    // Trail pose 0 is 0.05 s older than the current pose, the frames say 0.05 s too.
    EXPECT_NEAR(output.angularVelocity.norm(), 0.6, 1e-4);
}

TEST(SetFromFilter, OneTrailPoseLeavesTheTrailEmptyButGivesTheRate) {
    odometry::Parameters parameters;
    // With zero augmentations, the filter makes one prediction and then 10 more, and keeps a trail
    // of 1.
    const auto ekf = turningFilter(parameters, 0);
    ASSERT_EQ(ekf->getPoseTrailSize(), 1);
    // Augmenting right before the fill makes trail pose 0 equal to the current pose, hence a zero
    // rate.
    ekf->augmentPoseTrail(-1);
    const auto frames = storeWith(parameters, {0.1, 0.05}, {1, 0});
    auto trail = std::make_shared<Output::PoseTrail>(3);
    Output output;
    output.setFromFilter(*ekf, *frames, trail);
    EXPECT_EQ(output.getPoseTrailSize(), 0u);
    EXPECT_TRUE(output.angularVelocity.isZero(0.0)) << "augmented just now: no turn since";

    output.angularVelocity.setOnes();
    // With one frame record and no trail pointer, the rate is reset to zero and the trail stays
    // null.
    output.setFromFilter(*ekf, *storeWith(parameters, {0.1}, {1}), nullptr);
    EXPECT_TRUE(output.angularVelocity.isZero(0.0)) << "fewer than two frame records";
    EXPECT_FALSE(output.poseTrail);
}

} // namespace
