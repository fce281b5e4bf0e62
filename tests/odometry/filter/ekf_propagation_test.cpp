// IMU time update: the linearised step against central differences, exact rotation for a
// constant rate, the filter clock and stationary handling, and dead reckoning of a simulated
// noise-free IMU stream against its ground truth.

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace {

Eigen::Vector4d hamilton(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    const Eigen::Quaterniond p(a(0), a(1), a(2), a(3)), q(b(0), b(1), b(2), b(3));
    const Eigen::Quaterniond r = p * q;
    return {r.w(), r.x(), r.y(), r.z()};
}

struct JacobianCase {
    double scalePriorStd;
    bool timeShift;
    int inertialSize;
};

class PredictionJacobianTest : public testing::TestWithParam<JacobianCase> {};

// The bias decay is left out of F by design; with zero decay rates every entry of F except
// the gyroscope-bias columns of ORI and VEL is the exact derivative of the step. Those columns
// use A E_k q in place of the derivative of the exponential, which differs from it by
// O(dt^2 |w|).
TEST_P(PredictionJacobianTest, MatchesCentralDifferences) {
    const JacobianCase c = GetParam();
    odometry::Parameters parameters;
    parameters.odometry.noiseScale = 1.0;
    parameters.odometry.accelerometerScalePriorStd = c.scalePriorStd;
    parameters.odometry.estimateTimeShift = c.timeShift;
    parameters.odometry.camPoseCount = 2;
    parameters.odometry.accelerometerBiasDecayRate = 0.0;
    parameters.odometry.gyroscopeBiasDecayRate = 0.0;
    const auto ekf = odometry::EKF::build(parameters);
    const auto &layout = ekf->getStateLayout();
    ASSERT_EQ(layout.inertialSize(), c.inertialSize);
    const int n = ekf->getStateSize(), N = c.inertialSize;

    Eigen::VectorXd x = ekf->getStateVector();
    x.segment<3>(0) << 1.0, -2.0, 0.5;
    x.segment<3>(3) << 0.8, -0.3, 0.2;
    x.segment<4>(6) = Eigen::Vector4d(0.9, 0.2, -0.3, 0.25).normalized();
    x.segment<3>(10) << 0.01, -0.02, 0.015;
    x.segment<3>(13) << 0.05, -0.04, 0.03;
    if (c.scalePriorStd > 0) x.segment<3>(16) << 1.01, 0.98, 1.03;
    if (c.timeShift) x(layout.index(odometry::EkfVariable::SFT)) = 0.012;
    x.tail(14).setLinSpaced(0.1, 1.4);
    const Eigen::Vector3d gyroscope(0.3, -0.2, 0.5), accelerometer(0.5, 0.2, 9.7);
    const double dt = 0.005;

    auto step = [&](const Eigen::VectorXd &start) {
        ekf->setStateVector(start);
        ekf->setTime(10.0);
        ekf->predict(10.0 + dt, gyroscope, accelerometer);
        return Eigen::VectorXd(ekf->getStateVector());
    };
    const Eigen::VectorXd next = step(x);
    const Eigen::MatrixXd F = ekf->getPredictionJacobian();
    ASSERT_EQ(F.rows(), n);
    EXPECT_EQ(next.tail(n - N), x.tail(n - N)); // the trail is not moved
    EXPECT_TRUE(F.bottomRightCorner(n - N, n - N).isIdentity(0.0));
    EXPECT_TRUE(F.topRightCorner(N, n - N).isZero(0.0));
    EXPECT_TRUE(F.bottomLeftCorner(n - N, N).isZero(0.0));

    const double h = 1e-6;
    const double wNorm = (gyroscope - x.segment<3>(10)).norm();
    for (int j = 0; j < N; ++j) {
        Eigen::VectorXd plus = x, minus = x;
        plus(j) += h;
        minus(j) -= h;
        const Eigen::VectorXd numeric = (step(plus) - step(minus)) / (2 * h);
        for (int r = 0; r < N; ++r) {
            const bool biasColumn = j >= 10 && j < 13 && r >= 3 && r < 10;
            const double tolerance = biasColumn ? dt * dt * wNorm : 1e-8;
            EXPECT_NEAR(F(r, j), numeric(r), tolerance)
                << "N " << N << " row " << r << " col " << j;
        }
    }
    // The approximate columns are still first-order exact: the orientation column is
    // -(dt/2) dOmega/dw_k q to within dt^2.
    EXPECT_NEAR(F(6, 10), -0.5 * dt * x(7), dt * dt);
}

INSTANTIATE_TEST_SUITE_P(InertialSizes, PredictionJacobianTest,
    testing::Values(JacobianCase{0.0, false, 16}, JacobianCase{0.0, true, 17},
        JacobianCase{0.5, false, 19}, JacobianCase{0.5, true, 20}));

// Without process noise the structured covariance step equals the dense F P F^T.
TEST(Propagation, StructuredCovarianceStepEqualsDenseProduct) {
    odometry::Parameters parameters;
    parameters.odometry.camPoseCount = 4;
    parameters.odometry.statePointCount = 2;
    parameters.odometry.accelerometerNoiseStd = 0.0;
    parameters.odometry.gyroscopeNoiseStd = 0.0;
    parameters.odometry.accelerometerBiasRandomWalkStd = 0.0;
    parameters.odometry.gyroscopeBiasRandomWalkStd = 0.0;
    const auto ekf = odometry::EKF::build(parameters);
    const int n = ekf->getStateSize();
    std::srand(5);
    const Eigen::MatrixXd B = Eigen::MatrixXd::Random(n, n);
    const Eigen::MatrixXd P = B * B.transpose();
    ekf->setCovariance(P);
    ekf->initializeOrientation(Eigen::Vector3d(0.3, -0.2, 9.7));
    const Eigen::MatrixXd P0 = ekf->copyCovariance();
    ekf->predict(1.0, Eigen::Vector3d(0.2, 0.1, -0.3), Eigen::Vector3d(0.4, 0.3, 9.9));
    ekf->predict(1.01, Eigen::Vector3d(0.2, 0.1, -0.3), Eigen::Vector3d(0.4, 0.3, 9.9));
    const Eigen::MatrixXd F = ekf->getPredictionJacobian();
    const Eigen::MatrixXd dense = F * P0 * F.transpose();
    EXPECT_LT((ekf->getCovariance() - dense).norm(), 1e-12 * dense.norm());
}

// R(q) as the quaternion table gives it: world into IMU, not normalised.
Eigen::Matrix3d rotationTable(const Eigen::Vector4d &q) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    Eigen::Matrix3d R;
    R << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),
        2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
        2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
    return R;
}

Eigen::Matrix4d omegaMatrix(const Eigen::Vector3d &w) {
    Eigen::Matrix4d O;
    O << 0, -w(0), -w(1), -w(2), w(0), 0, -w(2), w(1), w(1), w(2), 0, -w(0), w(2), -w(1), w(0), 0;
    return O;
}

// Walk factor of a bias: the variance a decaying walk gathers over dt, 1 without decay.
double walkFactor(double rate, double dt) {
    return rate > 0 ? (1 - std::exp(-2 * rate * dt)) / (2 * rate) : 1.0;
}

struct ProcessNoiseCase {
    const char *name;
    double accelerometerDecay, gyroscopeDecay, accelerometerWalk, gyroscopeWalk;
};

// From P = 0 one step leaves exactly G Q G^T in the inertial block; G and Q are written out
// here from their definitions, independently of the predictor.
TEST(Propagation, ProcessNoiseFromZeroCovarianceAndBiasDecay) {
    const ProcessNoiseCase cases[] = {
        {"defaults", 0.1, 1e-5, 1e-4, 5e-7},
        {"fast decays", 3.0, 2.0, 2e-3, 1e-3},
        {"zero decay rates: walk factor 1, no decay", 0.0, 0.0, 2e-3, 1e-3},
        {"zero walks: no walk noise and no decay", 3.0, 2.0, 0.0, 0.0},
    };
    for (const ProcessNoiseCase &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        auto &o = parameters.odometry;
        o.camPoseCount = 2;
        o.noiseScale = 3.0;
        o.accelerometerBiasDecayRate = c.accelerometerDecay;
        o.gyroscopeBiasDecayRate = c.gyroscopeDecay;
        o.accelerometerBiasRandomWalkStd = c.accelerometerWalk;
        o.gyroscopeBiasRandomWalkStd = c.gyroscopeWalk;
        const auto ekf = odometry::EKF::build(parameters);
        const int N = ekf->getStateLayout().inertialSize(), n = ekf->getStateSize();

        Eigen::VectorXd x = ekf->getStateVector();
        const Eigen::Vector4d q0 = Eigen::Vector4d(0.9, 0.2, -0.3, 0.25).normalized();
        const Eigen::Vector3d bg(0.01, -0.02, 0.015), ba(0.05, -0.04, 0.03);
        x.segment<4>(6) = q0;
        x.segment<3>(10) = bg;
        x.segment<3>(13) = ba;
        const Eigen::Vector3d gyroscope(0.3, -0.2, 0.5), accelerometer(0.5, 0.2, 9.7);
        const double dt = 0.05;
        ekf->setStateVector(x);
        ekf->setCovariance(Eigen::MatrixXd::Zero(n, n));
        ekf->setTime(10.0);
        ekf->predict(10.0 + dt, gyroscope, accelerometer);

        // The specific force acts at the middle of the step (orientation qm); the position takes
        // half a step of it.
        const Eigen::Vector3d w = gyroscope - bg, ac = accelerometer - ba;
        auto propagation = [&](double step) -> Eigen::Matrix4d {
            const double angle = w.norm() * step / 2;
            return std::cos(angle) * Eigen::Matrix4d::Identity() - std::sin(angle) / w.norm() * omegaMatrix(w);
        };
        const Eigen::Matrix4d A = propagation(dt), halfA = propagation(dt / 2);
        const Eigen::Vector4d qm = halfA * q0;
        Eigen::Matrix<double, 3, 4> velocityByOrientation;
        for (int j = 0; j < 4; ++j) {
            const Eigen::Vector4d h = 1e-3 * Eigen::Vector4d::Unit(j);
            const Eigen::Matrix3d dR = (rotationTable(qm + h) - rotationTable(qm - h)) / 2e-3;
            velocityByOrientation.col(j) = dt * dR.transpose() * ac;
        }
        velocityByOrientation = velocityByOrientation * halfA;

        Eigen::MatrixXd G = Eigen::MatrixXd::Zero(N, 12);
        G.block<3, 3>(3, 0) = dt * rotationTable(qm).transpose();
        G.block<3, 3>(0, 0) = dt / 2 * G.block<3, 3>(3, 0);
        Eigen::Matrix<double, 4, 3> middleByRate;
        for (int k = 0; k < 3; ++k) {
            G.block<4, 1>(6, 3 + k) = A * (-dt / 2 * omegaMatrix(Eigen::Vector3d::Unit(k))) * q0;
            middleByRate.col(k) = halfA * (-dt / 4 * omegaMatrix(Eigen::Vector3d::Unit(k))) * q0;
        }
        G.block<3, 3>(3, 3) = velocityByOrientation * middleByRate;
        G.block<3, 3>(0, 3) = dt / 2 * G.block<3, 3>(3, 3);
        G.block<3, 3>(10, 6).setIdentity();
        G.block<3, 3>(13, 9).setIdentity();
        const double scale = 9.0;
        Eigen::Matrix<double, 12, 1> q;
        q << Eigen::Vector3d::Constant(o.accelerometerNoiseStd * o.accelerometerNoiseStd),
            Eigen::Vector3d::Constant(o.gyroscopeNoiseStd * o.gyroscopeNoiseStd),
            Eigen::Vector3d::Constant(c.gyroscopeWalk * c.gyroscopeWalk * walkFactor(c.gyroscopeDecay, dt)),
            Eigen::Vector3d::Constant(
                c.accelerometerWalk * c.accelerometerWalk * walkFactor(c.accelerometerDecay, dt));
        const Eigen::MatrixXd expected = G * (scale * q).asDiagonal() * G.transpose();

        const Eigen::MatrixXd &P = ekf->getCovariance();
        for (int r = 0; r < N; ++r) {
            for (int k = 0; k < N; ++k) {
                const double size = std::sqrt(expected(r, r) * expected(k, k));
                ASSERT_NEAR(P(r, k), expected(r, k), 1e-9 * size) << "(" << r << ", " << k << ")";
            }
        }
        EXPECT_TRUE(P.rightCols(n - N).isZero(0.0));
        const double gyroscopeDecay = c.gyroscopeWalk > 0 ? std::exp(-dt * c.gyroscopeDecay) : 1.0;
        const double accelerometerDecay =
            c.accelerometerWalk > 0 ? std::exp(-dt * c.accelerometerDecay) : 1.0;
        EXPECT_LT((ekf->getGyroscopeBias() - gyroscopeDecay * bg).norm(), 1e-15);
        EXPECT_LT((ekf->getAccelerometerBias() - accelerometerDecay * ba).norm(), 1e-15);
    }
}

odometry::Parameters quietParameters() {
    odometry::Parameters parameters;
    parameters.odometry.camPoseCount = 3;
    return parameters;
}

TEST(Propagation, ConstantRateGivesTheClosedFormRotation) {
    const auto parameters = quietParameters();
    const auto ekf = odometry::EKF::build(parameters);
    Eigen::VectorXd x = ekf->getStateVector();
    const Eigen::Vector4d q0 = Eigen::Vector4d(0.7, -0.1, 0.4, 0.3).normalized();
    x.segment<4>(6) = q0;
    ekf->setStateVector(x);
    const Eigen::Vector3d w(0.3, -0.4, 1.2);
    double t = 0.0;
    ekf->predict(t, w, Eigen::Vector3d(0, 0, 9.819));
    for (int k = 0; k < 700; ++k) {
        t += k % 3 == 0 ? 0.004 : 0.0055; // uneven steps
        ekf->predict(t, w, Eigen::Vector3d(0, 0, 9.819));
    }
    // q(t) = exp(-(t/2) (0, w)) (x) q0: the world-to-IMU rotation of a body turning at w.
    const double angle = w.norm() * t / 2.0;
    Eigen::Vector4d turn;
    turn << std::cos(angle), -std::sin(angle) * w.normalized();
    const Eigen::Vector4d expected = hamilton(turn, q0);
    EXPECT_LT((ekf->getOrientation() - expected).norm(), 1e-12) << ekf->getOrientation();
    EXPECT_NEAR(t, 3.499, 1e-9);
}

// Readings that change linearly within each step: a step integrates the mean of its two end
// readings, which is exact here. Holding either end's reading over the step puts the motion half
// a step early or late (2.5e-3 rad, 2.5e-3 m/s at the end of these cases).
TEST(Propagation, ReadingsChangingWithinAStepAreIntegratedAtTheirMean) {
    struct Case {
        const char *name;
        double angularJerk; // rad/s^2 about the IMU z axis
        double jerk; // m/s^3 along x, level and not turning
    };
    for (const Case &c : {Case{"turn rate ramp", 1.0, 0.0}, Case{"acceleration ramp", 0.0, 1.0}}) {
        SCOPED_TRACE(c.name);
        const auto parameters = quietParameters();
        const auto ekf = odometry::EKF::build(parameters);
        const double g = parameters.odometry.gravity, dt = 0.005, end = 1.0;
        for (int k = 0; k <= 200; ++k) {
            const double t = k * dt;
            ekf->predict(t, Eigen::Vector3d(0, 0, c.angularJerk * t), Eigen::Vector3d(c.jerk * t, 0, g));
        }
        // World-to-IMU turn about z by the angle a t^2 / 2.
        const double angle = c.angularJerk * end * end / 2;
        const Eigen::Vector4d turned(std::cos(angle / 2), 0, 0, -std::sin(angle / 2));
        EXPECT_LT((ekf->getOrientation() - turned).norm(), 1e-12) << ekf->getOrientation().transpose();
        EXPECT_LT((ekf->getVelocity() - Eigen::Vector3d(c.jerk * end * end / 2, 0, 0)).norm(), 1e-12);
        // The position's quadrature leaves jerk dt^2 / 12 per second.
        EXPECT_LT((ekf->getPosition() - Eigen::Vector3d(c.jerk * end * end * end / 6, 0, 0)).norm(), 1e-5);
    }
}

TEST(Propagation, StaticTiltedAccelerometerKeepsTheDeviceStill) {
    const auto parameters = quietParameters();
    const auto ekf = odometry::EKF::build(parameters);
    const Eigen::Vector3d reading(0.0, 9.819, 0.0);
    ekf->initializeOrientation(reading);
    const double s = std::sqrt(0.5);
    EXPECT_TRUE(ekf->getOrientation().isApprox(Eigen::Vector4d(s, -s, 0, 0), 1e-12));
    for (int k = 0; k <= 200; ++k) ekf->predict(k * 0.005, Eigen::Vector3d::Zero(), reading);
    EXPECT_LT(ekf->getVelocity().norm(), 1e-12);
    EXPECT_LT(ekf->getPosition().norm(), 1e-12);
    // The same reading with the level orientation accelerates sideways at 9.819 m/s^2.
    ekf->initializeOrientation(Eigen::Vector3d(0, 0, 1));
    ekf->predict(1.005, Eigen::Vector3d::Zero(), reading);
    EXPECT_NEAR(ekf->getVelocity()(1), 0.005 * 9.819, 1e-12);
    EXPECT_NEAR(ekf->getVelocity()(2), -0.005 * 9.819, 1e-12);
}

TEST(FilterClock, FirstSampleStartsTheClockAndOldSamplesAreDropped) {
    const auto parameters = quietParameters();
    const auto ekf = odometry::EKF::build(parameters);
    const Eigen::Vector3d g(0.1, 0.2, 0.3), a(0.3, 0.2, 9.9);
    const Eigen::VectorXd x0 = ekf->getStateVector();
    const Eigen::MatrixXd P0 = ekf->getCovariance();
    ekf->predict(2.0, g, a);
    double t = 0.0;
    ASSERT_TRUE(ekf->getTime(t));
    EXPECT_EQ(t, 2.0);
    EXPECT_EQ(ekf->getStateVector(), x0);
    EXPECT_EQ(ekf->getCovariance(), P0);
    EXPECT_EQ(ekf->getTrailTime(-1), 2.0);

    ekf->predict(2.0, g, a); // same time
    ekf->predict(1.5, g, a); // older: dropped, the clock stays
    ekf->predict(std::nan(""), g, a);
    EXPECT_EQ(ekf->getStateVector(), x0);
    ASSERT_TRUE(ekf->getTime(t));
    EXPECT_EQ(t, 2.0);

    // The next step is measured from the last accepted sample: 2.0 -> 2.01, not 1.5 -> 2.01.
    const auto reference = odometry::EKF::build(parameters);
    reference->predict(2.0, g, a);
    reference->predict(2.01, g, a);
    ekf->predict(2.01, g, a);
    EXPECT_EQ(ekf->getStateVector(), reference->getStateVector());
    ekf->predict(2.02, Eigen::Vector3d(NAN, 0, 0), a); // non-finite reading: dropped
    ASSERT_TRUE(ekf->getTime(t));
    EXPECT_EQ(t, 2.01);
    EXPECT_TRUE(ekf->getStateVector().allFinite());
}

// Readings no sensor gives (a gyroscope of 1e155 rad/s made the step's norm overflow and every
// later state NaN) are dropped like non-finite ones: the state, the covariance and the clock stay,
// and the next good sample integrates as if the bad one had never come, unscented or not.
TEST(FilterClock, ReadingsBeyondTheIntegrableRangeAreDropped) {
    const Eigen::Vector3d g(0.1, 0.2, 0.3), a(0.3, 0.2, 9.9);
    struct Case {
        Eigen::Vector3d gyroscope, accelerometer;
    };
    const Case bad[] = {{Eigen::Vector3d(1e155, 0, 0), a}, {Eigen::Vector3d(0, -2e6, 0), a},
        {g, Eigen::Vector3d(0, 0, 1e200)}, {g, Eigen::Vector3d(-1.5e6, 0, 0)}};
    for (bool unscented : {false, true}) {
        auto parameters = quietParameters();
        parameters.odometry.useUnscentedPrediction = unscented;
        for (const Case &c : bad) {
            SCOPED_TRACE(testing::Message() << unscented << " " << c.gyroscope.transpose() << " / "
                                            << c.accelerometer.transpose());
            const auto ekf = odometry::EKF::build(parameters);
            const auto reference = odometry::EKF::build(parameters);
            ekf->predict(1.0, g, a);
            reference->predict(1.0, g, a);
            testing::internal::CaptureStderr();
            ekf->predict(1.005, c.gyroscope, c.accelerometer);
            EXPECT_NE(testing::internal::GetCapturedStderr().find("dropped an IMU sample"), std::string::npos);
            double t = 0;
            ASSERT_TRUE(ekf->getTime(t));
            EXPECT_EQ(t, 1.0);
            for (int k = 2; k <= 5; ++k) {
                ekf->predict(1.0 + 0.005 * k, g, a);
                reference->predict(1.0 + 0.005 * k, g, a);
            }
            EXPECT_TRUE(ekf->getStateVector().allFinite());
            EXPECT_EQ(ekf->getStateVector(), reference->getStateVector());
            EXPECT_EQ(ekf->getCovariance(), reference->getCovariance());
        }
    }
    // The bound itself is integrable.
    EXPECT_TRUE(odometry::isIntegrableImuSample(Eigen::Vector3d(1e6, -1e6, 0), Eigen::Vector3d(0, 0, -1e6)));
    EXPECT_FALSE(odometry::isIntegrableImuSample(Eigen::Vector3d(NAN, 0, 0), a));
}

TEST(Stationarity, EnteringStayingAndLeaving) {
    auto parameters = quietParameters();
    const auto ekf = odometry::EKF::build(parameters);
    ekf->initializeOrientation(Eigen::Vector3d(0, 0, 1));
    const Eigen::Vector3d bias(0.01, -0.02, 0.005);
    // At rest, tilted 0.01 rad about x: the reading is R(q) (0, 0, g) for that tilt.
    const double tilt = 0.01, g = 9.819;
    const Eigen::Vector3d atRest(0.0, g * std::sin(tilt), g * std::cos(tilt));
    ekf->setStationary(true); // on the first sample nothing happens
    ekf->predict(0.0, bias, atRest);
    EXPECT_NEAR(ekf->getVelocityCovariance()(0, 0), 2500.0, 1e-9);

    // Entering: zero velocity, and the gyroscope bias moves toward the raw reading by the
    // Kalman fraction P / (P + R) of the still uncorrelated prior.
    ekf->predict(0.01, bias, atRest);
    EXPECT_LT(ekf->getVelocityCovariance().diagonal().maxCoeff(), 0.025);
    const double prior = 1e-4 * 1e-4 * 250000.0, noise = 1e-6 * 250000.0;
    EXPECT_TRUE(ekf->getGyroscopeBias().isApprox(bias * prior / (prior + noise), 1e-9));

    // Staying: the state is not moved, only the bias variances grow.
    const Eigen::VectorXd x = ekf->getStateVector();
    const Eigen::MatrixXd P = ekf->getCovariance();
    for (int k = 2; k < 50; ++k) ekf->predict(0.01 * k, bias, atRest);
    EXPECT_EQ(ekf->getStateVector(), x);
    Eigen::MatrixXd growth = ekf->getCovariance() - P;
    EXPECT_GT(growth.diagonal().segment<3>(10).minCoeff(), 0.0);
    EXPECT_GT(growth.diagonal().segment<3>(13).minCoeff(), 0.0);
    growth.block<6, 6>(10, 10).setZero();
    EXPECT_TRUE(growth.isZero(0.0));

    // Leaving: the period's mean reading turns the orientation onto the measured tilt, and the
    // mean rate pulls the gyroscope bias further.
    const double biasError = (ekf->getGyroscopeBias() - bias).norm();
    ekf->setStationary(false);
    ekf->predict(0.5, bias, atRest);
    const Eigen::Vector4d q = ekf->getOrientation();
    const Eigen::Vector3d up =
        Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix() * Eigen::Vector3d::UnitZ();
    EXPECT_LT((up - atRest.normalized()).norm(), 1e-3) << up.transpose();
    EXPECT_LT((ekf->getGyroscopeBias() - bias).norm(), biasError);
    EXPECT_FALSE(ekf->isStationary());
}

TEST(Stationarity, ZeroBiasVarianceAndNoAveraging) {
    auto parameters = quietParameters();
    parameters.odometry.stationaryGyroscopeBiasVariance = 0.0;
    parameters.odometry.useStationaryImuAveraging = false;
    const auto ekf = odometry::EKF::build(parameters);
    const Eigen::Vector3d tilted(0.0, 1.0, 9.7);
    ekf->setStationary(true);
    ekf->predict(0.0, Eigen::Vector3d(0.01, 0, 0), tilted);
    ekf->predict(0.01, Eigen::Vector3d(0.01, 0, 0), tilted);
    EXPECT_EQ(ekf->getGyroscopeBias(), Eigen::Vector3d::Zero());
    EXPECT_LT(ekf->getVelocityCovariance()(0, 0), 0.025);
    // A still reading last, so that the step after leaving integrates no rate.
    ekf->predict(0.015, Eigen::Vector3d::Zero(), tilted);
    // Leaving without averaging applies no update: no gravity update turns the orientation and
    // the velocity variance only grows.
    ekf->setStationary(false);
    const Eigen::MatrixXd P = ekf->getCovariance();
    ekf->predict(0.02, Eigen::Vector3d::Zero(), tilted);
    EXPECT_EQ(ekf->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_GT(ekf->getCovariance()(3, 3), P(3, 3));
}

// ---------------------------------------------------------------------------------------------
// Dead reckoning of the simulator's noise-free IMU stream (generated into the build tree).

struct Pose {
    Eigen::Vector3d position;
    Eigen::Quaterniond bodyToWorld;
};

TEST(Propagation, NoiseFreeSimulatedStreamFollowsTheGroundTruth) {
    const std::string folder = FILTER_SIM_DIR;
    std::ifstream simFile(folder + "/sim.json");
    ASSERT_TRUE(simFile) << "missing " << folder;
    const nlohmann::json sim = nlohmann::json::parse(simFile);
    const auto &initial = sim.at("initial_state");

    std::map<long, Pose> truth; // by time in microseconds
    std::ifstream gtFile(folder + "/groundtruth.csv");
    std::string line;
    while (std::getline(gtFile, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        double t, px, py, pz, qx, qy, qz, qw;
        in >> t >> px >> py >> pz >> qx >> qy >> qz >> qw;
        truth[std::lround(t * 1e6)] = {{px, py, pz}, Eigen::Quaterniond(qw, qx, qy, qz)};
    }
    ASSERT_GT(truth.size(), 2000u);

    odometry::Parameters parameters;
    parameters.odometry.gravity = sim.at("gravity").is_array() ? -sim.at("gravity")[2].get<double>()
                                                                : sim.at("gravity").get<double>();
    parameters.odometry.camPoseCount = 2;
    const auto ekf = odometry::EKF::build(parameters);
    Eigen::VectorXd x = ekf->getStateVector();
    for (int k = 0; k < 3; ++k) {
        x(k) = initial.at("position")[k].get<double>();
        x(3 + k) = initial.at("velocity")[k].get<double>();
    }
    const auto &q = initial.at("orientation_wxyz");
    // The filter keeps world-to-IMU: the conjugate of the body-to-world quaternion.
    x.segment<4>(6) << q[0].get<double>(), -q[1].get<double>(), -q[2].get<double>(),
        -q[3].get<double>();
    ekf->setStateVector(x);

    const double startTime = initial.at("time").get<double>();
    const double endTime = startTime + 10.0;
    std::ifstream data(folder + "/data.jsonl");
    std::map<long, Eigen::Vector3d> gyroscope, accelerometer;
    while (std::getline(data, line)) {
        const auto record = nlohmann::json::parse(line);
        if (!record.contains("sensor")) continue;
        const long key = std::lround(record.at("time").get<double>() * 1e6);
        const auto &v = record.at("sensor").at("values");
        const Eigen::Vector3d value(v[0].get<double>(), v[1].get<double>(), v[2].get<double>());
        (record.at("sensor").at("type") == "gyroscope" ? gyroscope : accelerometer)[key] = value;
    }
    int samples = 0;
    for (const auto &[key, g] : gyroscope) {
        const double t = key * 1e-6;
        if (t > endTime + 1e-9) break;
        ekf->predict(t, g, accelerometer.at(key));
        ekf->normalizeQuaternions(true);
        ++samples;
    }
    EXPECT_EQ(samples, 2001);
    const Pose &end = truth.at(std::lround(endTime * 1e6));
    const double positionError = (ekf->getPosition() - end.position).norm();
    const Eigen::Vector4d o = ekf->getOrientation();
    const Eigen::Quaterniond worldToImu(o(0), o(1), o(2), o(3));
    const double angleError = worldToImu.angularDistance(end.bodyToWorld.conjugate());
    const double travelled = (end.position - Eigen::Vector3d(x.head<3>())).norm();
    std::cout << "dead reckoning over 10 s: position error " << positionError << " m, orientation "
              << angleError * 180.0 / M_PI << " deg, start-to-end distance " << travelled << " m"
              << std::endl;
    EXPECT_GT(travelled, 1.0);
    EXPECT_LT(positionError, 0.05);
    EXPECT_LT(angleError, 0.2 * M_PI / 180.0);
}

} // namespace
