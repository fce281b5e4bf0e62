// The IMU time update and a steady stream of same-shaped updates allocate nothing once the
// filter is warm (work storage is reshaped only when the measurement shape changes): heap
// allocations are counted around them.


#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "support/malloc_counter.hpp"

namespace {

// Runs without and with the BAT block, state sizes 157 and 160. Three predictions, one 40-row
// update and one test size the work storage before any counting.
TEST(FilterAllocations, TimeUpdateAndSameShapedUpdates) {
    for (bool scale : {false, true}) {
        odometry::Parameters parameters;
        parameters.odometry.accelerometerScalePriorStd = scale ? 0.01 : 0.0;
        const long beforeBuild = test_support::mallocCount();
        auto ekf = odometry::EKF::build(parameters);
        // The counter sees this binary's allocations.
        ASSERT_GT(test_support::mallocCount(), beforeBuild);
        const Eigen::Vector3d g(0.1, 0.2, -0.1), a(0.1, 0.3, 9.8);
        ekf->initializeOrientation(a);
        const int n = ekf->getStateSize(), m = 40;
        // H is a dense random 40 x n matrix; h is zero and z is small noise.
        const Eigen::MatrixXd H = 0.1 * Eigen::MatrixXd::Random(m, n);
        const Eigen::VectorXd h = Eigen::VectorXd::Zero(m), z = 1e-3 * Eigen::VectorXd::Random(m);
        double t = 0.0;
        // Steps are 5 ms apart, with t advanced in place.
        for (int k = 0; k < 3; ++k) ekf->predict(t += 0.005, g, a);
        ekf->update(H, h, z, 0.1);
        ekf->testMeasurement(H, h, z, 0.1, 1.0);

        long before = test_support::mallocCount();
        for (int k = 0; k < 100; ++k) {
            ekf->predict(t += 0.005, g, a);
            ekf->normalizeQuaternions(true);
        }
        EXPECT_EQ(test_support::mallocCount() - before, 0) << "time update, scale " << scale;
        // Entering stationarity runs 3-row updates (a shape change may allocate once); the
        // stationary steps after it allocate nothing.
        ekf->setStationary(true);
        ekf->predict(t += 0.005, g, a);
        before = test_support::mallocCount();
        for (int k = 0; k < 20; ++k) ekf->predict(t += 0.005, g, a);
        EXPECT_EQ(test_support::mallocCount() - before, 0) << "stationary, scale " << scale;

        ekf->update(H, h, z, 0.1); // back to 40 rows
        // Only this second 40-row update and its test are counted, since the one before it may
        // reshape storage.
        const long beforeUpdate = test_support::mallocCount();
        ekf->update(H, h, z, 0.1);
        ekf->testMeasurement(H, h, z, 0.1, 1.0);
        EXPECT_EQ(test_support::mallocCount() - beforeUpdate, 0) << "update, scale " << scale;
    }
}

// One frame's worth of filter work with measurements of changing shapes: after the first
// frame has sized the work storage, later frames allocate nothing.
TEST(FilterAllocations, FrameWithMixedMeasurements) {
    odometry::Parameters parameters;
    // The frame mixes 12-row measurements over 80 columns, 40-row ones over all n columns, and the
    // single-purpose updates. The trail-pose list keeps its size so filling it allocates nothing.
    auto ekf = odometry::EKF::build(parameters);
    const Eigen::Vector3d g(0.1, 0.2, -0.1), a(0.1, 0.3, 9.8);
    ekf->initializeOrientation(a);
    const int n = ekf->getStateSize();
    const Eigen::MatrixXd H40 = 0.1 * Eigen::MatrixXd::Random(40, n);
    const Eigen::MatrixXd H12 = 0.1 * Eigen::MatrixXd::Random(12, 80);
    const Eigen::VectorXd z40 = 1e-3 * Eigen::VectorXd::Random(40);
    const Eigen::VectorXd z12 = 1e-3 * Eigen::VectorXd::Random(12);
    const Eigen::VectorXd zero40 = Eigen::VectorXd::Zero(40), zero12 = Eigen::VectorXd::Zero(12);
    std::vector<odometry::TrailPoseMeasurement> poses(2);
    double t = 0.0;
    // A first prediction at t = 0 gives the filter a time, so the frame's ten steps advance from
    // it.
    ekf->predict(t, g, a);
    auto frame = [&]() {
        for (int k = 0; k < 10; ++k) ekf->predict(t += 0.005, g, a);
        ekf->augmentPoseTrail(-1);
        ekf->updateStartupZeroVelocity();
        ekf->testMeasurement(H12, zero12, z12, 0.1, 1.0);
        ekf->update(H12, zero12, z12, 0.1);
        ekf->testMeasurement(H40, zero40, z40, 0.1, 1.0);
        ekf->update(H40, zero40, z40, 0.1);
        ekf->updateVelocity(Eigen::Vector3d::Zero(), 1.0);
        ekf->updateHorizontalSpeed(0.1, 1.0);
        ekf->updateAltitude(1.0f, 1.0, -1);
        ekf->updateOrientation(ekf->getOrientation(), 1.0);
        poses[0] = {ekf->getTrailPosition(0), ekf->getTrailOrientation(0), 0};
        poses[1] = {ekf->getPosition(), ekf->getOrientation(), -1};
        ekf->updateTrailPoses(poses, 1.0, true);
        ekf->updateRelativeTrailPoses(poses, 1.0, true);
        ekf->symmetrizeCovariance();
    };
    // The first frame sizes the work storage; the five after it are counted.
    frame();
    const long before = test_support::mallocCount();
    for (int k = 0; k < 5; ++k) frame();
    EXPECT_EQ(test_support::mallocCount() - before, 0);
}

TEST(FilterAllocations, UnscentedTimeUpdate) {
    odometry::Parameters parameters;
    // Unscented prediction with five slots. Three warm-up steps come before the 20 counted ones.
    parameters.odometry.useUnscentedPrediction = true;
    parameters.odometry.camPoseCount = 5;
    auto ekf = odometry::EKF::build(parameters);
    const Eigen::Vector3d g(0.1, 0.2, -0.1), a(0.1, 0.3, 9.8);
    ekf->initializeOrientation(a);
    double t = 0.0;
    for (int k = 0; k < 3; ++k) ekf->predict(t += 0.005, g, a);
    const long before = test_support::mallocCount();
    for (int k = 0; k < 20; ++k) ekf->predict(t += 0.005, g, a);
    EXPECT_EQ(test_support::mallocCount() - before, 0);
}

} // namespace
