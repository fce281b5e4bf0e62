// Unscented prediction: agreement with the linearised step for small steps, untouched blocks,
// and no NaN from covariances that the Cholesky factorisation refuses.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace {

// Moderate uncertainties (unit noise scale, orientation initialised) so that the sigma points
// stay in the region where the motion model is nearly linear.
odometry::Parameters moderateParameters(bool unscented) {
    odometry::Parameters parameters;
    parameters.odometry.useUnscentedPrediction = unscented;
    parameters.odometry.noiseScale = 1.0;
    // Small enough that the tilt's spread leaves the mean of the rotated reading unbiased.
    parameters.odometry.orientationPriorStd = 0.001;
    parameters.odometry.camPoseCount = 2;
    parameters.odometry.statePointCount = 1;
    parameters.odometry.accelerometerScalePriorStd = 0.01;
    parameters.odometry.accelerometerNoiseStd = 0.01;
    parameters.odometry.gyroscopeNoiseStd = 0.001;
    // The unscented step has no bias walk or decay.
    parameters.odometry.accelerometerBiasRandomWalkStd = 0.0;
    parameters.odometry.gyroscopeBiasRandomWalkStd = 0.0;
    parameters.odometry.trailPositionPriorStd = 1.0;
    parameters.odometry.trailOrientationPriorStd = 0.1;
    parameters.odometry.statePointPriorStd = 1.0;
    return parameters;
}

void drive(odometry::EKF &ekf, int steps) {
    ekf.initializeOrientation(Eigen::Vector3d(0.4, -0.2, 9.8));
    ekf.setStatePoint(0, Eigen::Vector3d(1, 2, 3));
    for (int k = 0; k <= steps; ++k) {
        ekf.predict(0.005 * k, Eigen::Vector3d(0.3, -0.2, 0.5), Eigen::Vector3d(0.6, 0.2, 9.9));
    }
}

TEST(UnscentedPrediction, AgreesWithTheLinearisedStepForSmallSteps) {
    const auto unscentedParameters = moderateParameters(true);
    const auto linearisedParameters = moderateParameters(false);
    const auto ukf = odometry::EKF::build(unscentedParameters);
    const auto ekf = odometry::EKF::build(linearisedParameters);
    drive(*ukf, 20);
    drive(*ekf, 20);
    const Eigen::VectorXd &xu = ukf->getStateVector(), &xe = ekf->getStateVector();
    const Eigen::MatrixXd &Pu = ukf->getCovariance(), &Pe = ekf->getCovariance();
    EXPECT_LT((xu - xe).norm(), 1e-6 * xe.norm()) << (xu - xe).transpose();
    EXPECT_LT((Pu - Pe).norm(), 1e-3 * Pe.norm());
    EXPECT_LT((Pu.topLeftCorner(20, 20) - Pe.topLeftCorner(20, 20)).norm(),
        1e-3 * Pe.topLeftCorner(20, 20).norm());
    EXPECT_EQ(ukf->getPredictionJacobian().size(), 0);
}

TEST(UnscentedPrediction, UntouchedBlocksKeepMeanAndCovariance) {
    const auto parameters = moderateParameters(true);
    const auto ukf = odometry::EKF::build(parameters);
    drive(*ukf, 0);
    const Eigen::VectorXd x0 = ukf->getStateVector();
    const Eigen::MatrixXd P0 = ukf->getCovariance();
    ukf->predict(0.005, Eigen::Vector3d(0.3, -0.2, 0.5), Eigen::Vector3d(0.6, 0.2, 9.9));
    const Eigen::VectorXd &x = ukf->getStateVector();
    const Eigen::MatrixXd &P = ukf->getCovariance();
    const int n = ukf->getStateSize();
    // Biases, scale, time shift, trail and the point: indices 10 .. n-1.
    EXPECT_LT((x.tail(n - 10) - x0.tail(n - 10)).norm(), 1e-9);
    EXPECT_LT((P.bottomRightCorner(n - 10, n - 10) - P0.bottomRightCorner(n - 10, n - 10)).norm(),
        1e-9 * P0.norm());
    EXPECT_GT((x.head(10) - x0.head(10)).norm(), 1e-6); // the device did move
}

TEST(UnscentedPrediction, SingularOrIndefiniteCovarianceNeverGivesNaN) {
    const auto parameters = moderateParameters(true);
    const auto ukf = odometry::EKF::build(parameters);
    drive(*ukf, 2);
    ukf->lockBiases(); // zero rows and columns: only semi-definite
    for (int k = 3; k < 20; ++k) {
        ukf->predict(0.005 * k, Eigen::Vector3d(0.3, -0.2, 0.5), Eigen::Vector3d(0.6, 0.2, 9.9));
    }
    EXPECT_TRUE(ukf->getStateVector().allFinite());
    EXPECT_TRUE(ukf->getCovariance().allFinite());
    EXPECT_TRUE(ukf->getGyroscopeBiasVariance().isZero(1e-12));

    Eigen::MatrixXd P = ukf->copyCovariance();
    P(0, 0) = -1.0; // indefinite
    ukf->setCovariance(P);
    ukf->predict(0.1, Eigen::Vector3d(0.3, -0.2, 0.5), Eigen::Vector3d(0.6, 0.2, 9.9));
    EXPECT_TRUE(ukf->getStateVector().allFinite());
    EXPECT_TRUE(ukf->getCovariance().allFinite());

    P(1, 1) = std::numeric_limits<double>::quiet_NaN(); // not finite: the step is skipped
    ukf->setCovariance(P);
    const Eigen::VectorXd before = ukf->getStateVector();
    testing::internal::CaptureStderr();
    ukf->predict(0.2, Eigen::Vector3d(0.3, -0.2, 0.5), Eigen::Vector3d(0.6, 0.2, 9.9));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Murvex WARN: unscented prediction"),
        std::string::npos);
    EXPECT_EQ(ukf->getStateVector(), before);
}

} // namespace
