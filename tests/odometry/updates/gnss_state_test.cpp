#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/output.hpp"
#include "odometry/updates/gnss_state.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::GnssSample;
using odometry::GnssState;

GnssSample fixAt(double time, const Eigen::Vector3d &position, double horizontalVariance = 4.0) {
    GnssSample fix;
    fix.time = time;
    fix.position = position;
    fix.covariance = Eigen::Vector3d(horizontalVariance, horizontalVariance, 9.0).asDiagonal();
    return fix;
}

// A filter at rest with the identity orientation, whose position and velocity the test sets.
struct GnssCase : ::testing::Test {
    GnssCase() { reset(); }

    void reset() {
        filter = odometry::EKF::build(parameters);
        filter->initializeOrientation(Eigen::Vector3d(0, 0, 9.81));
        Eigen::VectorXd state = filter->getStateVector();
        state.segment<4>(6) << 1, 0, 0, 0;
        filter->setStateVector(state);
        state_ = GnssState::build(parameters);
    }

    void moveTo(const Eigen::Vector3d &position, const Eigen::Vector3d &velocity = Eigen::Vector3d::Zero()) {
        Eigen::VectorXd state = filter->getStateVector();
        state.segment<3>(0) = position;
        state.segment<3>(3) = velocity;
        filter->setStateVector(state);
    }

    // Reference at (100, 200, 0) with the odometry at the origin; then the odometry moves 40 m
    // east while GNSS reports 40 m north: the alignment turns the odometry by 90 degrees.
    // Uncertain enough for a fix (variance times noiseScale^2) to move the position visibly.
    void loosenPosition() {
        Eigen::MatrixXd covariance = filter->getCovariance();
        covariance.topLeftCorner<3, 3>() = 1e10 * Eigen::Matrix3d::Identity();
        filter->setCovariance(covariance);
    }

    void alignNorthward() {
        state_->addGnssSample(fixAt(1.0, Eigen::Vector3d(100, 200, 0)), filter.get());
        moveTo(Eigen::Vector3d(40, 0, 0));
        state_->addGnssSample(fixAt(2.0, Eigen::Vector3d(100, 240, 0)), filter.get());
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter;
    std::unique_ptr<GnssState> state_;
};

TEST_F(GnssCase, AccuracyGate) {
    // sqrt(sqrt(2) 49) = 8.32 > 6.
    state_->addGnssSample(fixAt(1.0, Eigen::Vector3d::Zero(), 49.0), nullptr);
    EXPECT_FALSE(state_->popGnssSample(1.0));
    state_->addGnssSample(fixAt(1.0, Eigen::Vector3d::Zero(), 25.0), nullptr);
    EXPECT_TRUE(state_->popGnssSample(1.0));
    parameters.odometry.gnssMaxAccuracy = 0.0;
    reset();
    state_->addGnssSample(fixAt(1.0, Eigen::Vector3d::Zero(), 49.0), nullptr);
    EXPECT_TRUE(state_->popGnssSample(1.0));
}

TEST_F(GnssCase, QueueKeepsTheNewestTen) {
    for (int i = 1; i <= 11; ++i) state_->addGnssSample(fixAt(i, Eigen::Vector3d(i, 0, 0)), nullptr);
    EXPECT_FALSE(state_->popGnssSample(1.5));
    EXPECT_EQ(state_->popGnssSample(2.0)->time, 2.0);
    EXPECT_EQ(state_->popGnssSample(10.5)->time, 10.0);
    EXPECT_EQ(state_->popGnssSample(100.0)->time, 11.0);
    EXPECT_FALSE(state_->popGnssSample(100.0));
}

TEST_F(GnssCase, TwoFixesFarEnoughApartAlignTheHeading) {
    moveTo(Eigen::Vector3d::Zero());
    EXPECT_FALSE(state_->createEnuOutput(*filter));
    state_->addGnssSample(fixAt(1.0, Eigen::Vector3d(100, 200, 0)), filter.get());
    // 3-D distances up to and including 30 m change nothing.
    moveTo(Eigen::Vector3d(10, 0, 0));
    state_->addGnssSample(fixAt(1.5, Eigen::Vector3d(100, 218, 24)), filter.get()); // exactly 30 m
    EXPECT_FALSE(state_->createEnuOutput(*filter));

    moveTo(Eigen::Vector3d(40, 0, 0));
    const Eigen::VectorXd before = filter->getStateVector();
    state_->addGnssSample(fixAt(2.0, Eigen::Vector3d(100, 240, 0)), filter.get());
    EXPECT_EQ(filter->getStateVector(), before); // the aligning fix is no measurement

    moveTo(Eigen::Vector3d(40, 0, 0), Eigen::Vector3d(1, 0, 0));
    const auto enu = state_->createEnuOutput(*filter);
    ASSERT_TRUE(enu);
    EXPECT_LT((enu->position - Eigen::Vector3d(100, 240, 0)).norm(), 1e-9);
    EXPECT_LT((enu->velocity - Eigen::Vector3d(0, 1, 0)).norm(), 1e-12); // odometry x is north
    // Body-to-ENU of an unturned body: a 90 degree turn about up.
    EXPECT_NEAR(std::abs(enu->orientation(0)), std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(enu->orientation(3) * enu->orientation(0), 0.5, 1e-12);
}

TEST_F(GnssCase, FixesWithoutAFilterNeverAlign) {
    state_->addGnssSample(fixAt(1.0, Eigen::Vector3d(0, 0, 0)), nullptr);
    state_->addGnssSample(fixAt(2.0, Eigen::Vector3d(0, 100, 0)), nullptr);
    state_->addGnssSample(fixAt(3.0, Eigen::Vector3d(0, 200, 0)), filter.get()); // only the reference
    EXPECT_FALSE(state_->createEnuOutput(*filter));
}

TEST_F(GnssCase, FixOnTheAlignedAntennaGivesNoInnovation) {
    alignNorthward();
    loosenPosition();
    moveTo(Eigen::Vector3d(45, 3, 1));
    const Eigen::VectorXd before = filter->getStateVector();
    const Eigen::MatrixXd covarianceBefore = filter->getCovariance();
    // enuFromVio maps the odometry point (45, 3, 1) to (100 - 3, 240 + 5, 1).
    state_->addGnssSample(fixAt(3.0, Eigen::Vector3d(97, 245, 1)), filter.get());
    EXPECT_LT((filter->getStateVector() - before).norm(), 1e-6);
    EXPECT_LT(filter->getCovariance()(0, 0), 0.01 * covarianceBefore(0, 0)); // it was a measurement
    // A fix 2 m further north pulls the odometry along its x axis.
    loosenPosition();
    state_->addGnssSample(fixAt(4.0, Eigen::Vector3d(97, 247, 1)), filter.get());
    EXPECT_NEAR(filter->getPosition().x(), 47.0, 0.01);
    EXPECT_NEAR(filter->getPosition().y(), 3.0, 1e-6);

    parameters.odometry.gnssPositionUpdateEnabled = false;
    reset();
    alignNorthward();
    const Eigen::VectorXd aligned = filter->getStateVector();
    state_->addGnssSample(fixAt(3.0, Eigen::Vector3d(0, 0, 0)), filter.get());
    EXPECT_EQ(filter->getStateVector(), aligned);
}

TEST_F(GnssCase, LeverArmPutsTheImuBelowTheAntenna) {
    parameters.imuToGnss = Eigen::Vector3d(0, 0, 1);
    parameters.odometry.gnssUncertaintyScale = 2.0;
    reset();
    alignNorthward();
    loosenPosition();
    auto twin = odometry::EKF::build(parameters);
    twin->setStateVector(filter->getStateVector());
    twin->setCovariance(filter->getCovariance());
    // The aligning fix (100, 240, 0) was the antenna at odometry (40, 0, 1); a fix at
    // (100, 240, 2) puts the antenna at (40, 0, 3) and the IMU 1 m below it.
    const GnssSample fix = fixAt(3.0, Eigen::Vector3d(100, 240, 2));
    state_->addGnssSample(fix, filter.get());
    const double std = std::sqrt(std::sqrt(32.0)) * 2.0; // accuracy of diag(4, 4) x scale
    twin->updatePositionIsotropic(Eigen::Vector3d(40, 0, 2), std * std, -1);
    EXPECT_LT((filter->getStateVector() - twin->getStateVector()).norm(), 1e-9);
    EXPECT_NEAR(filter->getPosition().z(), 2.0, 0.01);
}

TEST_F(GnssCase, EnuCovarianceOfAnIsotropicFilterStaysIsotropic) {
    alignNorthward();
    Eigen::MatrixXd covariance = filter->getCovariance();
    covariance.topLeftCorner<3, 3>() = 2.0 * Eigen::Matrix3d::Identity();
    covariance.block<3, 3>(3, 3) = Eigen::Vector3d(1, 3, 5).asDiagonal();
    filter->setCovariance(covariance);
    const auto enu = state_->createEnuOutput(*filter);
    ASSERT_TRUE(enu);
    EXPECT_LT((enu->positionCovariance - 2.0 * Eigen::Matrix3d::Identity()).norm(), 1e-12);
    // Odometry x and y swap roles in ENU.
    EXPECT_LT((enu->velocityCovariance - Eigen::Vector3d(3, 1, 5).asDiagonal().toDenseMatrix()).norm(), 1e-12);
}

TEST_F(GnssCase, OutputRecordsAreReusedOnceReleased) {
    alignNorthward();
    const odometry::EnuVioOutput *first = state_->createEnuOutput(*filter).get();
    bool reused = false;
    for (int i = 0; i < 10; ++i) reused = reused || state_->createEnuOutput(*filter).get() == first;
    EXPECT_TRUE(reused);
}

} // namespace
