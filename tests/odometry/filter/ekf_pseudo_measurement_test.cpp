// Pseudo-measurements of single state blocks, the start-up zero-velocity schedule and
// zero-velocity phases on a stationary IMU stream.

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace {

// Unit noise scale and a prior of variance 1 on every inertial entry and trail position, so a
// measurement with variance 0.01 moves a block most of the way; the identity quaternions vary
// only in the three directions that turn them.
std::unique_ptr<odometry::EKF> unitFilter(odometry::Parameters &parameters) {
    parameters.odometry.noiseScale = 1.0;
    parameters.odometry.camPoseCount = 3;
    auto ekf = odometry::EKF::build(parameters);
    const int n = ekf->getStateSize();
    Eigen::MatrixXd P = Eigen::MatrixXd::Identity(n, n);
    P(6, 6) = 0.0;
    for (int i = 0; i < 3; ++i) {
        const int q = ekf->getStateLayout().orientationIndex(i);
        P(q, q) = 0.0;
    }
    ekf->setCovariance(P);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    x.segment<3>(3) << 1.0, -0.5, 0.25;
    x.segment<4>(6) << 1.0, 0.0, 0.0, 0.0;
    for (int i = 0; i < 3; ++i) x.segment<4>(ekf->getStateLayout().orientationIndex(i))(0) = 1.0;
    ekf->setStateVector(x);
    return ekf;
}

struct PseudoCase {
    std::string name;
    std::function<void(odometry::EKF &)> apply;
    int block;           // first state index of the measured block
    int length;          // its length
    Eigen::VectorXd target; // where the block should move
};

TEST(PseudoMeasurements, MoveTheirBlockAndShrinkItsVariance) {
    const Eigen::Vector4d turned = Eigen::Vector4d(0.9, 0.1, -0.2, 0.3).normalized();
    const PseudoCase cases[] = {
        {"velocity", [](odometry::EKF &e) { e.updateVelocity({2, 1, 0}, 0.01); }, 3, 3,
            Eigen::Vector3d(2, 1, 0)},
        {"zero velocity", [](odometry::EKF &e) { e.updateZeroVelocity(0.01); }, 3, 3,
            Eigen::Vector3d::Zero()},
        {"gyroscope bias", [](odometry::EKF &e) { e.updateGyroscopeBias({0.1, 0.2, -0.1}, 0.01); },
            10, 3, Eigen::Vector3d(0.1, 0.2, -0.1)},
        {"position", [](odometry::EKF &e) {
             e.updatePosition({1, 2, 3}, 0.01 * Eigen::Matrix3d::Identity(), -1);
         }, 0, 3, Eigen::Vector3d(1, 2, 3)},
        {"trail position", [](odometry::EKF &e) { e.updatePositionIsotropic({-1, 4, 2}, 0.01, 1); },
            17 + 7, 3, Eigen::Vector3d(-1, 4, 2)},
        {"altitude", [](odometry::EKF &e) { e.updateAltitude(5.0f, 0.1, -1); }, 2, 1,
            Eigen::VectorXd::Constant(1, 5.0)},
        {"vertical velocity", [](odometry::EKF &e) { e.updateVerticalVelocity(1.5f, 0.1); }, 5, 1,
            Eigen::VectorXd::Constant(1, 1.5)},
        {"orientation", [&](odometry::EKF &e) { e.updateOrientation(turned, 0.01); }, 6, 4, turned},
        {"orientation sign", [&](odometry::EKF &e) { e.updateOrientation(-turned, 0.01); }, 6, 4,
            turned},
    };
    for (const PseudoCase &c : cases) {
        odometry::Parameters parameters;
        auto ekf = unitFilter(parameters);
        const Eigen::VectorXd x0 = ekf->getStateVector();
        const Eigen::MatrixXd P0 = ekf->getCovariance();
        c.apply(*ekf);
        const Eigen::VectorXd x = ekf->getStateVector();
        const Eigen::MatrixXd &P = ekf->getCovariance();
        const double before = (x0.segment(c.block, c.length) - c.target).norm();
        const double after = (x.segment(c.block, c.length) - c.target).norm();
        EXPECT_LT(after, 0.2 * before) << c.name;
        EXPECT_LT(P.block(c.block, c.block, c.length, c.length).trace(),
            0.2 * P0.block(c.block, c.block, c.length, c.length).trace())
            << c.name;
        // Uncorrelated blocks keep their values and variances.
        Eigen::VectorXd changed = x - x0;
        changed.segment(c.block, c.length).setZero();
        EXPECT_LT(changed.norm(), 1e-12) << c.name;
        Eigen::MatrixXd changedP = P - P0;
        changedP.block(c.block, c.block, c.length, c.length).setZero();
        EXPECT_LT(changedP.norm(), 1e-12) << c.name;
    }
}

TEST(PseudoMeasurements, ScalarNoiseIsTheSquareOfTheStd) {
    odometry::Parameters parameters;
    auto ekf = unitFilter(parameters);
    ekf->updateAltitude(5.0f, 0.5, -1); // std 0.5: variance 0.25
    EXPECT_NEAR(ekf->getCovariance()(2, 2), 0.25 / 1.25, 1e-12);
    EXPECT_NEAR(ekf->getPosition()(2), 5.0 / 1.25, 1e-12);
    ekf->updateVerticalVelocity(1.25f, 0.5);
    EXPECT_NEAR(ekf->getVelocityCovariance()(2, 2), 0.2, 1e-12);
    ekf->updateVelocity(ekf->getVelocity(), 0.25); // a variance, not squared
    EXPECT_NEAR(ekf->getVelocityCovariance()(0, 0), 0.2, 1e-12);
}

TEST(PseudoMeasurements, IsotropicPositionEqualsFullCovarianceForm) {
    odometry::Parameters parameters;
    auto a = unitFilter(parameters);
    odometry::Parameters otherParameters;
    auto b = unitFilter(otherParameters);
    a->updatePositionIsotropic({1, 2, 3}, 0.3, 2);
    b->updatePosition({1, 2, 3}, 0.3 * Eigen::Matrix3d::Identity(), 2);
    EXPECT_EQ(a->getStateVector(), b->getStateVector());
    EXPECT_EQ(a->getCovariance(), b->getCovariance());
}

TEST(PseudoMeasurements, HorizontalSpeed) {
    odometry::Parameters parameters;
    auto ekf = unitFilter(parameters);
    ekf->updateHorizontalSpeed(3.0, 0.001);
    const Eigen::Vector3d v = ekf->getVelocity();
    EXPECT_NEAR(ekf->getHorizontalSpeed(), 3.0, 0.01);
    EXPECT_NEAR(v(0) / v(1), -2.0, 1e-9); // direction kept
    EXPECT_NEAR(v(2), 0.25, 1e-12);
    EXPECT_DOUBLE_EQ(ekf->getSpeed(), v.norm());

    Eigen::VectorXd x = ekf->getStateVector();
    x.segment<2>(3).setZero();
    ekf->setStateVector(x);
    const Eigen::MatrixXd P = ekf->getCovariance();
    ekf->updateHorizontalSpeed(3.0, 0.001); // no horizontal motion: nothing to scale
    EXPECT_EQ(ekf->getStateVector(), x);
    EXPECT_EQ(ekf->getCovariance(), P);
}

// Noise-free process so the velocity covariance is not changed by a prediction step.
odometry::Parameters startupParameters() {
    odometry::Parameters parameters;
    parameters.odometry.noiseScale = 1.0;
    parameters.odometry.camPoseCount = 1;
    parameters.odometry.accelerometerNoiseStd = 0.0;
    parameters.odometry.gyroscopeNoiseStd = 0.0;
    parameters.odometry.accelerometerBiasRandomWalkStd = 0.0;
    parameters.odometry.gyroscopeBiasRandomWalkStd = 0.0;
    return parameters;
}

Eigen::MatrixXd velocityOnlyCovariance(int n) {
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(n, n);
    P.diagonal().segment<3>(3).setOnes();
    return P;
}

TEST(StartupZeroVelocity, ScheduleAndGrowingNoise) {
    const auto parameters = startupParameters();
    auto noiseAt = [&](double elapsed) {
        auto ekf = odometry::EKF::build(parameters);
        ekf->setCovariance(velocityOnlyCovariance(ekf->getStateSize()));
        ekf->setTime(0.0);
        if (elapsed > 0) {
            ekf->predict(elapsed, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
        }
        ekf->updateStartupZeroVelocity();
        const double posterior = ekf->getVelocityCovariance()(0, 0);
        return posterior / (1.0 - posterior); // r from r / (1 + r)
    };
    const double r0 = noiseAt(0.0);
    EXPECT_NEAR(r0, 1e-4, 1e-12);
    EXPECT_NEAR(noiseAt(2.0) / r0, std::exp(1.0), 1e-9);
    EXPECT_TRUE(std::isinf(noiseAt(2.001))); // after the window: no update

    auto ekf = odometry::EKF::build(parameters);
    ekf->setTime(0.0);
    auto ran = [&]() {
        ekf->setCovariance(velocityOnlyCovariance(ekf->getStateSize()));
        ekf->updateStartupZeroVelocity();
        return ekf->getVelocityCovariance()(0, 0) < 0.5;
    };
    const Eigen::Vector3d g = Eigen::Vector3d::Zero(), a(0, 0, 9.819);
    EXPECT_TRUE(ran()); // t = 0
    ekf->predict(0.05, g, a);
    EXPECT_FALSE(ran()); // 0.05 s after the last one
    ekf->predict(0.1, g, a);
    EXPECT_TRUE(ran());
    ekf->predict(2.0, g, a);
    EXPECT_TRUE(ran()); // the window includes 2.0
    ekf->predict(2.2, g, a);
    EXPECT_FALSE(ran()); // beyond the window

    auto stopped = odometry::EKF::build(parameters);
    stopped->setTime(0.0);
    stopped->updateZeroVelocity(1.0);
    stopped->setCovariance(velocityOnlyCovariance(stopped->getStateSize()));
    stopped->updateStartupZeroVelocity();
    EXPECT_EQ(stopped->getVelocityCovariance()(0, 0), 1.0); // never after a zero-velocity update
}

// Yaw of the IMU-to-world rotation of a world-to-IMU quaternion.
double yawOfQuaternion(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    return std::atan2(2.0 * (x * y - w * z), w * w + x * x - y * y - z * z);
}

// Normalising the quaternions is a change of the state, q -> q / |q|: the covariance follows with
// its Jacobian (I - u u^T) / |q| on the quaternion's rows and columns, so none is left along u.
TEST(QuaternionNormalisation, CarriesTheCovarianceAlong) {
    for (bool currentOnly : {true, false}) {
        SCOPED_TRACE(currentOnly ? "current only" : "with the trail");
        odometry::Parameters parameters;
        auto ekf = unitFilter(parameters);
        const int n = ekf->getStateSize();
        std::srand(5);
        const Eigen::MatrixXd B = Eigen::MatrixXd::Random(n, n);
        const Eigen::MatrixXd P = B * B.transpose() + Eigen::MatrixXd::Identity(n, n);
        ekf->setCovariance(P);
        Eigen::VectorXd x = ekf->getStateVector();
        std::vector<int> quaternions{6};
        for (int i = 0; i < 3; ++i) quaternions.push_back(ekf->getStateLayout().orientationIndex(i));
        Eigen::MatrixXd J = Eigen::MatrixXd::Identity(n, n);
        for (std::size_t k = 0; k < quaternions.size(); ++k) {
            const int i = quaternions[k];
            const Eigen::Vector4d q = (1.0 + 0.1 * static_cast<double>(k)) * Eigen::Vector4d(0.9, 0.1, -0.2, 0.3);
            x.segment<4>(i) = q;
            if (k > 0 && currentOnly) continue;
            const Eigen::Vector4d u = q.normalized();
            J.block<4, 4>(i, i) = (Eigen::Matrix4d::Identity() - u * u.transpose()) / q.norm();
        }
        ekf->setStateVector(x);
        ekf->normalizeQuaternions(currentOnly);
        const Eigen::MatrixXd expected = J * P * J.transpose();
        EXPECT_LT((ekf->getCovariance() - expected).norm(), 1e-12 * expected.norm());
        const Eigen::Vector4d u = ekf->getOrientation();
        EXPECT_NEAR(u.norm(), 1.0, 1e-15);
        EXPECT_LT((ekf->getCovariance().middleCols<4>(6) * u).norm(), 1e-12 * P.norm());
    }
}

// Standing still, tilted, with zero-velocity updates between IMU samples (as on frames that
// look still): nothing measures the yaw, so it must stay where it started. With covariance
// left along the quaternion's norm, which the velocity sees through the homogeneous rotation,
// the updates turned the estimate about the vertical.
TEST(QuaternionNormalisation, ZeroVelocityUpdatesAtRestKeepTheYaw) {
    odometry::Parameters parameters;
    // No bias about the vertical, which nothing here could tell from a turn.
    const Eigen::Vector3d gyroscope(0.0015, -0.002, 0.0);
    const Eigen::Vector3d accelerometer(0.9, -0.6, 9.75);
    auto ekf = odometry::EKF::build(parameters);
    ekf->initializeOrientation(accelerometer);
    const double startYaw = yawOfQuaternion(ekf->getOrientation());
    double largest = 0.0;
    for (int k = 0; k <= 400; ++k) {
        ekf->predict(1.0 + 0.005 * k, gyroscope, accelerometer);
        ekf->normalizeQuaternions(true);
        if (k % 10 == 0) {
            ekf->updateZeroVelocity(1e-9 / 0.05);
            ekf->updateGyroscopeBias(gyroscope, 1e-6 / 0.05);
            ekf->normalizeQuaternions(false);
        }
        largest = std::max(largest, std::abs(yawOfQuaternion(ekf->getOrientation()) - startYaw));
    }
    std::cout << "largest yaw change at rest " << largest * 180.0 / M_PI << " degrees" << std::endl;
    // What the roll and pitch biases turn about the vertical of a tilted rig until they are
    // learned stays near 0.03 degrees; the covariance left along the norm turned it by 11.
    EXPECT_LT(largest, 2e-3);
}

// The first heading defines the world's yaw: the start-up leaves no variance about the
// vertical (nor along the norm), only roll and pitch are uncertain.
TEST(OrientationStart, OnlyRollAndPitchAreUncertain) {
    odometry::Parameters parameters;
    auto ekf = odometry::EKF::build(parameters);
    ekf->initializeOrientation(Eigen::Vector3d(0.9, -0.6, 9.75));
    const Eigen::Vector4d q = ekf->getOrientation();
    const Eigen::Matrix4d P = ekf->getCovariance().block<4, 4>(6, 6);
    const double step = 1e-6;
    const Eigen::Vector4d yawDirection = (Eigen::Vector4d(-q[3], q[2], -q[1], q[0]) * step);
    EXPECT_NEAR(std::abs(yawOfQuaternion(q + yawDirection) - yawOfQuaternion(q)), 2 * step, 1e-4 * step);
    const double prior = parameters.odometry.orientationPriorStd * parameters.odometry.noiseScale;
    EXPECT_LT((P * q).norm(), 1e-12 * prior * prior);
    EXPECT_LT((P * yawDirection).norm(), 1e-12 * prior * prior * step);
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> eigen(P);
    EXPECT_NEAR(eigen.eigenvalues()(2), prior * prior, 1e-9 * prior * prior);
    EXPECT_NEAR(eigen.eigenvalues()(3), prior * prior, 1e-9 * prior * prior);
}

// Standing still with an accelerometer whose samples carry the noise of a consumer IMU, as on
// frames that look still: the velocity Jacobian of every step sees that noise as a horizontal
// force, and with a variance left about the vertical each zero-velocity update turned the yaw
// (degrees within seconds).
TEST(OrientationStart, NoisyAccelerometerAtRestLeavesTheYaw) {
    odometry::Parameters parameters;
    std::mt19937 random(3);
    std::normal_distribution<double> accelerometerNoise(0.0, 0.03), gyroscopeNoise(0.0, 0.0025);
    const Eigen::Vector3d gyroscopeBias(0.0015, -0.002, 0.0);
    const Eigen::Vector3d gravity(0.9, -0.6, 9.75);
    auto ekf = odometry::EKF::build(parameters);
    ekf->initializeOrientation(gravity);
    const double startYaw = yawOfQuaternion(ekf->getOrientation());
    double largest = 0.0;
    for (int k = 0; k <= 800; ++k) {
        auto noisy = [&](std::normal_distribution<double> &noise) {
            return Eigen::Vector3d(noise(random), noise(random), noise(random));
        };
        ekf->predict(1.0 + 0.005 * k, gyroscopeBias + noisy(gyroscopeNoise), gravity + noisy(accelerometerNoise));
        ekf->normalizeQuaternions(true);
        if (k % 10 == 0) {
            ekf->updateZeroVelocity(1e-9 / 0.05);
            ekf->normalizeQuaternions(false);
        }
        largest = std::max(largest, std::abs(yawOfQuaternion(ekf->getOrientation()) - startYaw));
    }
    std::cout << "largest yaw change at rest with a noisy accelerometer " << largest * 180.0 / M_PI << " degrees"
              << std::endl;
    // The gyroscope's noise and the tilt's coupling turn it by under 0.1 degrees in 4 s (12
    // degrees with a variance about the vertical).
    EXPECT_LT(largest, 0.5 * M_PI / 180.0);
}

TEST(ZeroVelocityPhase, StationaryStreamKeepsVelocityAndPullsTheBiases) {
    odometry::Parameters parameters;
    parameters.odometry.camPoseCount = 2;
    const Eigen::Vector3d gyroscopeBias(0.004, -0.003, 0.002);
    const Eigen::Vector3d accelerometerBias(0.0, 0.0, 0.08);
    const Eigen::Vector3d gyroscope = gyroscopeBias;
    const Eigen::Vector3d accelerometer = Eigen::Vector3d(0, 0, 9.819) + accelerometerBias;

    // Zero-velocity updates on every sample while the prediction runs: the velocity stays near
    // zero where plain dead reckoning drifts, and the biases move toward the true ones.
    auto run = [&](bool zeroVelocity) {
        auto ekf = odometry::EKF::build(parameters);
        ekf->initializeOrientation(Eigen::Vector3d(0, 0, 1));
        for (int k = 0; k <= 2000; ++k) {
            ekf->predict(0.005 * k, gyroscope, accelerometer);
            ekf->normalizeQuaternions(true);
            if (zeroVelocity) ekf->updateZeroVelocity(1e-6);
        }
        return ekf;
    };
    const auto held = run(true);
    const auto free = run(false);
    std::cout << "after 10 s: velocity " << held->getVelocity().norm() << " m/s (without updates "
              << free->getVelocity().norm() << "), gyroscope bias "
              << held->getGyroscopeBias().transpose() << ", accelerometer bias "
              << held->getAccelerometerBias().transpose() << std::endl;
    EXPECT_LT(held->getVelocity().norm(), 0.01);
    EXPECT_GT(free->getVelocity().norm(), 0.5);
    // Roll and pitch rates tilt gravity into the velocity: observable; yaw is not.
    EXPECT_NEAR(held->getGyroscopeBias()(0), gyroscopeBias(0), 0.3 * std::abs(gyroscopeBias(0)));
    EXPECT_NEAR(held->getGyroscopeBias()(1), gyroscopeBias(1), 0.3 * std::abs(gyroscopeBias(1)));
    EXPECT_LT(std::abs(held->getAccelerometerBias()(2) - accelerometerBias(2)),
        0.5 * accelerometerBias(2));

    // The stationary flag: entering and leaving pull all three gyroscope bias axes toward the
    // raw reading and zero the velocity.
    parameters.odometry.stationaryGyroscopeBiasVariance = 1e-9;
    auto flagged = odometry::EKF::build(parameters);
    flagged->initializeOrientation(accelerometer);
    flagged->setStationary(true);
    for (int k = 0; k <= 400; ++k) flagged->predict(0.005 * k, gyroscope, accelerometer);
    flagged->setStationary(false);
    flagged->predict(2.005, gyroscope, accelerometer);
    EXPECT_LT(flagged->getVelocity().norm(), 1e-3);
    EXPECT_LT((flagged->getGyroscopeBias() - gyroscopeBias).norm(), 0.5 * gyroscopeBias.norm());
}

} // namespace
