/*
 * Checks ExternalPoseState, which queues external position samples and, when given a filter and a
 * track store, aligns the filter to the first sample and turns later samples into position updates
 * at the matching trail pose. With a null filter and store, samples are only queued: the queue
 * keeps the newest thirty, drops samples older than the newest, and popPoseSample(t) removes every
 * sample at or before t and returns the newest of them. An accuracy gate, the square root of the
 * Frobenius norm of the horizontal covariance block, rejects samples above externalPoseMaxAccuracy
 * unless that limit is zero or negative. The filter tests use a moving filter whose four trail
 * poses map onto store frames 1 .. 4, and they cover heading-only alignment, later updates,
 * samples at the oldest frame, resetting on VPS, always realigning and queue-only mode.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/external_pose.hpp"
#include "filter_fixtures.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::ExternalPoseState;
using odometry::PoseSample;

// Position x equals the time, so a popped sample can be identified by either value; the horizontal
// variance fills xx and yy, and the vertical variance is 1.
PoseSample sampleAt(double time, double horizontalVariance = 1.0) {
    PoseSample sample;
    sample.time = time;
    sample.position = Eigen::Vector3d(time, 0, 0);
    sample.positionCovariance = Eigen::Vector3d(horizontalVariance, horizontalVariance, 1.0).asDiagonal();
    return sample;
}

// -1 stands for an empty pop.
std::vector<double> poppedTimes(ExternalPoseState &state, std::initializer_list<double> times) {
    std::vector<double> result;
    for (double t : times) {
        const auto sample = state.popPoseSample(t);
        result.push_back(sample ? sample->time : -1.0);
    }
    return result;
}

TEST(ExternalPose, QueueKeepsTheNewestThirtyAndPopsUpToATime) {
    const odometry::Parameters parameters;
    auto state = ExternalPoseState::build(parameters);
    EXPECT_FALSE(state->popPoseSample(100.0));
    // 31 samples go into a queue of thirty, so the sample at time 1 is dropped.
    for (int i = 1; i <= 31; ++i) state->addPoseSample(sampleAt(i), nullptr, nullptr);
    EXPECT_FALSE(state->hasPoseSamples()); // queued only, no filter
    // Samples 2 .. 31 remain; between the 10th and 11th of them the 10th (time 11) comes out.
    EXPECT_EQ(poppedTimes(*state, {1.5, 11.5, 11.9, 31.0, 100.0}), (std::vector<double>{-1, 11, -1, 31, -1}));
}

TEST(ExternalPose, OlderSamplesAreDroppedEqualTimesKept) {
    const odometry::Parameters parameters;
    auto state = ExternalPoseState::build(parameters);
    state->addPoseSample(sampleAt(5.0), nullptr, nullptr);
    // Older than the 5.0 already queued, so it is dropped.
    state->addPoseSample(sampleAt(4.999), nullptr, nullptr);
    PoseSample same = sampleAt(5.0);
    same.position.y() = 1;
    state->addPoseSample(same, nullptr, nullptr);
    // Both samples at 5.0 are at or before 5.0; the later one, with y = 1, is returned and both
    // are removed.
    const auto popped = state->popPoseSample(5.0);
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->position.y(), 1);
    EXPECT_FALSE(state->popPoseSample(5.0));
}

TEST(ExternalPose, AccuracyGate) {
    struct Case {
        double maxAccuracy, horizontalVariance;
        bool kept;
    };
    // sqrt(sqrt(2) 36) = 7.14 > 6; sqrt(sqrt(2) 25) = 5.95.
    for (const Case c : {Case{6.0, 36, false}, Case{6.0, 25, true}, Case{0.0, 36, true}, Case{-1.0, 1e6, true}}) {
        odometry::Parameters parameters;
        parameters.odometry.externalPoseMaxAccuracy = c.maxAccuracy;
        auto state = ExternalPoseState::build(parameters);
        state->addPoseSample(sampleAt(1.0, c.horizontalVariance), nullptr, nullptr);
        EXPECT_EQ(state->popPoseSample(1.0).has_value(), c.kept) << c.maxAccuracy << " " << c.horizontalVariance;
    }
    const odometry::Parameters parameters;
    auto state = ExternalPoseState::build(parameters);
    PoseSample coupled = sampleAt(1.0);
    // The off-diagonal terms count in the Frobenius norm, so coupling alone can raise the accuracy
    // value.
    coupled.positionCovariance << 20, 20, 0, 20, 20, 0, 0, 0, 1; // Frobenius 40: accuracy 6.32
    state->addPoseSample(coupled, nullptr, nullptr);
    // The default limit rejects an accuracy of 6.32.
    EXPECT_FALSE(state->popPoseSample(1.0));
}

struct FilterCase : ::testing::Test {
    FilterCase() {
        parameters.odometry.camPoseCount = 4;
        filter = test_support::movingFilter(parameters);
        // Store frames 0 .. 4 belong to the current pose and trail poses 0 .. 3.
        store = std::make_unique<odometry::TrackStore>(parameters);
        // addFrame puts each new frame at index 0, so adding trail pose 3 first leaves it oldest
        // at index 4, and the current pose (-1) ends at index 0; store frame k matches trail index
        // k - 1.
        for (int i = 3; i >= -1; --i) store->addFrame(i + 1, filter->getTrailTime(i));
    }

    // A sample at store frame k whose orientation is the filter's at that trail pose, seen from a
    // frame turned by `yaw` about the vertical, then tilted by `tilt` about the body x axis.
    PoseSample turnedSample(int k, double yaw, double tilt) const {
        PoseSample sample;
        // The time of store frame k, which equals the time of trail pose k - 1.
        sample.time = store->timeAt(k);
        sample.position = Eigen::Vector3d(10, 20, 1);
        sample.positionCovariance = Eigen::Matrix3d::Identity();
        // The filter's orientation maps world to body, so its transpose maps body to world.
        const Eigen::Matrix3d bodyToWorld = test_support::rotationOf(filter->getTrailOrientation(k - 1)).transpose();
        // The yaw acts about world z on the left and the tilt about body x on the right, so only
        // the tilt changes roll and pitch.
        sample.orientation = test_support::quaternionOf(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
            bodyToWorld * Eigen::AngleAxisd(tilt, Eigen::Vector3d::UnitX()));
        return sample;
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter;
    std::unique_ptr<odometry::TrackStore> store;
};

TEST_F(FilterCase, FirstSampleAlignsPositionAndHeadingOnly) {
    for (const double tilt : {0.0, 0.1}) {
        // A fresh filter for each case, because addPoseSample changes the one it is given.
        filter = test_support::movingFilter(parameters);
        auto state = ExternalPoseState::build(parameters);
        // Store frame 2 is trail pose 1.
        const int k = 2;
        const Eigen::Vector4d before = filter->getTrailOrientation(k - 1);
        const PoseSample sample = turnedSample(k, 0.5, tilt);
        state->addPoseSample(sample, filter.get(), store.get());
        EXPECT_TRUE(state->hasPoseSamples());
        EXPECT_LT((filter->getTrailPosition(k - 1) - sample.position).norm(), 1e-9);
        const Eigen::Matrix3d R = test_support::rotationOf(filter->getTrailOrientation(k - 1));
        const Eigen::Matrix3d R0 = test_support::rotationOf(before);
        // World up seen from the body is unchanged (roll and pitch kept) ...
        EXPECT_LT((R * Eigen::Vector3d::UnitZ() - R0 * Eigen::Vector3d::UnitZ()).norm(), 1e-9) << tilt;
        // ... and the heading is the sample's.
        const Eigen::Matrix3d sampleBodyToWorld = test_support::rotationOf(sample.orientation);
        // R maps world to body, so R^T applied to body x gives the body's forward axis in world
        // coordinates.
        const Eigen::Vector3d forward = R.transpose() * Eigen::Vector3d::UnitX();
        const Eigen::Vector3d sampleForward = sampleBodyToWorld * Eigen::Vector3d::UnitX();
        EXPECT_NEAR(std::atan2(forward.y(), forward.x()), std::atan2(sampleForward.y(), sampleForward.x()),
            tilt == 0 ? 1e-9 : 0.05) << tilt;
        if (tilt == 0) {
            // Without tilt, keeping roll and pitch and taking the heading reproduces the whole
            // sample orientation.
            EXPECT_LT((R.transpose() - sampleBodyToWorld).norm(), 1e-9);
        }
    }
}

TEST_F(FilterCase, SampleMatchingTheFilterOrientationOnlyMovesThePosition) {
    auto state = ExternalPoseState::build(parameters);
    const Eigen::Vector4d before = filter->getOrientation();
    // Store frame 0 is the current pose (trail index -1); yaw 0 and tilt 0 give exactly the
    // filter's own orientation.
    state->addPoseSample(turnedSample(0, 0.0, 0.0), filter.get(), store.get());
    EXPECT_LT((test_support::rotationOf(filter->getOrientation()) - test_support::rotationOf(before)).norm(), 1e-12);
    EXPECT_LT((filter->getPosition() - Eigen::Vector3d(10, 20, 1)).norm(), 1e-9);
}

TEST_F(FilterCase, LaterSamplesUpdateThePositionAtTheirTrailPose) {
    auto state = ExternalPoseState::build(parameters);
    // The first sample only aligns the filter, at store frame 3.
    state->addPoseSample(turnedSample(3, 0.3, 0.0), filter.get(), store.get());

    // Store frame 1 is trail pose 0, so the update targets trail index 0.
    PoseSample second = turnedSample(1, 0.3, 0.0);
    second.position = filter->getTrailPosition(0) + Eigen::Vector3d(0.5, -0.2, 0.1);
    second.positionCovariance = Eigen::Vector3d(4, 9, 1).asDiagonal();
    // Expected: a position update of trail pose 0 with the covariance times 0.01^2.
    const double s = static_cast<double>(parameters.odometry.externalPoseUncertaintyScale);
    // A twin filter with the same state and covariance receives the update that the second sample
    // is expected to produce.
    auto twin = test_support::movingFilter(parameters);
    twin->setStateVector(filter->getStateVector());
    twin->setCovariance(filter->getCovariance());
    twin->updatePosition(second.position, second.positionCovariance * s * s, 0);
    const Eigen::VectorXd aligned = filter->getStateVector();
    state->addPoseSample(second, filter.get(), store.get());
    // The update must actually move the state, or the match with the twin would prove nothing.
    EXPECT_GT((filter->getStateVector() - aligned).norm(), 1e-3);
    EXPECT_LT((filter->getStateVector() - twin->getStateVector()).norm(), 1e-9);
}

TEST_F(FilterCase, SampleAtTheOldestStoreFrameIsIgnored) {
    auto state = ExternalPoseState::build(parameters);
    const Eigen::VectorXd before = filter->getStateVector();
    // The frame nearest in time has index camPoseCount (4): ignored and not queued.
    const PoseSample atFour = turnedSample(4, 0.3, 0.0);
    state->addPoseSample(atFour, filter.get(), store.get());
    EXPECT_FALSE(state->hasPoseSamples());
    EXPECT_FALSE(state->popPoseSample(100.0));
    EXPECT_EQ(filter->getStateVector(), before);
}

TEST_F(FilterCase, AlignedStateIgnoresSamplesWhenResetOnVps) {
    // With this switch, once aligned the state ignores every sample until reset().
    parameters.odometry.resetExternalPoseOnVps = true;
    auto state = ExternalPoseState::build(parameters);
    state->addPoseSample(turnedSample(1, 0.3, 0.0), filter.get(), store.get());
    ASSERT_TRUE(state->hasPoseSamples());
    const Eigen::VectorXd aligned = filter->getStateVector();
    PoseSample later = turnedSample(0, 0.3, 0.0);
    later.position.x() += 3;
    state->addPoseSample(later, filter.get(), store.get());
    EXPECT_EQ(filter->getStateVector(), aligned);
    // Only the aligning sample is in the queue; the ignored one was neither applied nor queued.
    EXPECT_EQ(state->popPoseSample(100.0)->time, store->timeAt(1)); // the second was not queued
    state->reset();
    EXPECT_FALSE(state->hasPoseSamples());
    state->addPoseSample(later, filter.get(), store.get());
    // After reset the next sample aligns again, so the position lands exactly on it.
    EXPECT_LT((filter->getPosition() - later.position).norm(), 1e-9); // aligns again
}

TEST_F(FilterCase, AlwaysRealignMovesTheFrameEveryTime) {
    // Each sample realigns instead of updating, so the position equals the sample's exactly rather
    // than a blend.
    parameters.odometry.externalPoseAlwaysRealign = true;
    auto state = ExternalPoseState::build(parameters);
    state->addPoseSample(turnedSample(1, 0.3, 0.0), filter.get(), store.get());
    PoseSample later = turnedSample(0, -0.2, 0.0);
    later.position = Eigen::Vector3d(-4, 2, 0);
    state->addPoseSample(later, filter.get(), store.get());
    EXPECT_LT((filter->getPosition() - later.position).norm(), 1e-9);
}

TEST_F(FilterCase, WithoutImmediateUpdateSamplesAreOnlyQueued) {
    // Samples are queued but neither applied nor counted.
    parameters.odometry.externalPoseImmediateUpdate = false;
    auto state = ExternalPoseState::build(parameters);
    const Eigen::VectorXd before = filter->getStateVector();
    state->addPoseSample(turnedSample(1, 0.3, 0.0), filter.get(), store.get());
    EXPECT_EQ(filter->getStateVector(), before);
    // hasPoseSamples reflects alignment, not the queue; the pop on the next line still finds the
    // sample.
    EXPECT_FALSE(state->hasPoseSamples());
    EXPECT_TRUE(state->popPoseSample(100.0));
}

} // namespace
