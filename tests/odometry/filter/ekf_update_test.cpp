// Stacked measurement update and gating against dense textbook references.

#include <cmath>
#include <functional>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_tables.hpp"
#include "parameters/parameters.hpp"

namespace {

// A filter with 3 trail poses (n = 38) by default holding a random correlated covariance.
struct UpdateFixture {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    Eigen::VectorXd x;
    Eigen::MatrixXd P;
    int n = 0;
    int trail = 0;

    explicit UpdateFixture(bool joseph = false, int camPoseCount = 3) : trail(camPoseCount) {
        parameters.odometry.camPoseCount = camPoseCount;
        parameters.odometry.noiseScale = 2.0;
        parameters.odometry.josephCovarianceUpdate = joseph;
        ekf = odometry::EKF::build(parameters);
        n = ekf->getStateSize();
        std::srand(11);
        x = Eigen::VectorXd::Random(n);
        for (int i = -1; i < trail; ++i) {
            const int o = ekf->getStateLayout().orientationIndex(i);
            x.segment<4>(o).normalize();
        }
        const Eigen::MatrixXd B = Eigen::MatrixXd::Random(n, n);
        P = 0.1 * B * B.transpose() + 0.01 * Eigen::MatrixXd::Identity(n, n);
        ekf->setStateVector(x);
        ekf->setCovariance(P);
    }

    // Textbook update with H padded to n columns: returns (x', P') with every quaternion
    // renormalised afterwards, the covariance carried along with the normalisation's Jacobian.
    std::pair<Eigen::VectorXd, Eigen::MatrixXd> reference(const Eigen::MatrixXd &H,
        const Eigen::VectorXd &residual, double noiseStd) const {
        Eigen::MatrixXd Hf = Eigen::MatrixXd::Zero(H.rows(), n);
        Hf.leftCols(H.cols()) = H;
        const double variance = noiseStd * noiseStd * 4.0;
        const Eigen::MatrixXd S =
            Hf * P * Hf.transpose() + variance * Eigen::MatrixXd::Identity(H.rows(), H.rows());
        const Eigen::MatrixXd K = P * Hf.transpose() * S.inverse();
        Eigen::VectorXd xNew = x + K * residual;
        Eigen::MatrixXd J = Eigen::MatrixXd::Identity(n, n);
        for (int i = -1; i < trail; ++i) {
            const int o = ekf->getStateLayout().orientationIndex(i);
            const double norm = xNew.segment<4>(o).norm();
            xNew.segment<4>(o) /= norm;
            const Eigen::Vector4d u = xNew.segment<4>(o);
            J.block<4, 4>(o, o) = (Eigen::Matrix4d::Identity() - u * u.transpose()) / norm;
        }
        return {xNew, J * (P - K * Hf * P) * J.transpose()};
    }
};

TEST(Update, MatchesTheDenseKalmanEquations) {
    for (bool joseph : {false, true}) {
        UpdateFixture f(joseph);
        const int m = 5, k = 25; // narrower than the state: trail columns are zero
        const Eigen::MatrixXd H = Eigen::MatrixXd::Random(m, k);
        const Eigen::VectorXd prediction = Eigen::VectorXd::Random(m);
        const Eigen::VectorXd measurement = prediction + 0.1 * Eigen::VectorXd::Random(m);
        const double noiseStd = 0.3;
        ASSERT_TRUE(f.ekf->update(H, prediction, measurement, noiseStd));
        const auto [xRef, PRef] = f.reference(H, measurement - prediction, noiseStd);
        EXPECT_LT((f.ekf->getStateVector() - xRef).norm(), 1e-10 * xRef.norm()) << joseph;
        EXPECT_LT((f.ekf->getCovariance() - PRef).norm(), 1e-10 * PRef.norm()) << joseph;
        // Trail entries moved through the correlations alone.
        EXPECT_GT((f.ekf->getStateVector().tail(10) - f.x.tail(10)).norm(), 1e-6);
        if (joseph) {
            const Eigen::MatrixXd &Pj = f.ekf->getCovariance();
            EXPECT_LT((Pj - Pj.transpose()).norm(), 1e-12 * Pj.norm());
            // Positive semi-definite: every quaternion's norm direction holds an eigenvalue 0,
            // which rounding may put just below.
            const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(Pj);
            EXPECT_GT(eigen.eigenvalues().minCoeff(), -1e-12 * eigen.eigenvalues().maxCoeff());
        }
    }
}

// A track's Jacobian on a wide state: zero but for a few trail poses and the time shift, the
// shape the filter multiplies through the columns that hold something. Its covariance step
// computes half of a symmetric product over several tiles and must leave P exactly symmetric.
TEST(Update, SparseJacobianOnAWideStateMatchesTheDenseKalmanEquations) {
    for (bool joseph : {false, true}) {
        UpdateFixture f(joseph, 20);
        ASSERT_GT(f.n, 128);
        const odometry::EkfStateLayout &layout = f.ekf->getStateLayout();
        const int m = 36;
        const int k = layout.orientationIndex(14) + 4; // compact: up to the last pose used
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, k);
        for (int slot : {1, 6, 14}) {
            H.middleCols(layout.positionIndex(slot), 3).setRandom();
            H.middleCols(layout.orientationIndex(slot), 4).setRandom();
        }
        H.col(layout.index(odometry::EkfVariable::SFT)).setRandom();
        const Eigen::VectorXd prediction = Eigen::VectorXd::Random(m);
        const Eigen::VectorXd measurement = prediction + 0.1 * Eigen::VectorXd::Random(m);
        const double noiseStd = 0.3;
        ASSERT_EQ(f.ekf->testMeasurement(H, prediction, measurement, 10.0, -1), 0) << joseph;
        ASSERT_TRUE(f.ekf->update(H, prediction, measurement, noiseStd)) << joseph;
        const auto [xRef, PRef] = f.reference(H, measurement - prediction, noiseStd);
        EXPECT_LT((f.ekf->getStateVector() - xRef).norm(), 1e-10 * xRef.norm()) << joseph;
        EXPECT_LT((f.ekf->getCovariance() - PRef).norm(), 1e-10 * PRef.norm()) << joseph;
        if (!joseph) {
            const Eigen::MatrixXd &P = f.ekf->getCovariance();
            EXPECT_TRUE((P.array() == P.transpose().array()).all());
        }
    }
}

TEST(Update, RepeatedUpdatesShrinkTheMeasuredVariance) {
    UpdateFixture f;
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, 3);
    H(0, 2) = 1.0; // position z
    double previous = f.ekf->getCovariance()(2, 2);
    for (int i = 0; i < 5; ++i) {
        const Eigen::VectorXd z = Eigen::VectorXd::Constant(1, f.ekf->getStateVector()(2));
        ASSERT_TRUE(f.ekf->update(H, z, z, 0.05));
        const double now = f.ekf->getCovariance()(2, 2);
        // Scalar Kalman step: 1/P' = 1/P + 1/R.
        EXPECT_NEAR(1.0 / now, 1.0 / previous + 1.0 / (0.05 * 0.05 * 4.0), 1e-6 / now);
        previous = now;
    }
}

// An update right after the gate of the same block reuses the gate's products; whatever ran
// in between, the result must be bit for bit that of an update without a gate before it.
TEST(Update, AfterItsGateEqualsAnUngatedUpdate) {
    const int m = 6, k = 30;
    std::srand(5);
    const Eigen::MatrixXd H = Eigen::MatrixXd::Random(m, k), other = Eigen::MatrixXd::Random(m, k);
    const Eigen::VectorXd prediction = Eigen::VectorXd::Random(m);
    const Eigen::VectorXd measurement = prediction + 0.1 * Eigen::VectorXd::Random(m);
    const double gateStd = 0.5, updateStd = 0.3;
    using Step = std::function<void(odometry::EKF &)>;
    const Step nothing = [](odometry::EKF &) {};
    const Step otherUpdate = [&](odometry::EKF &ekf) { ekf.update(other, prediction, measurement, updateStd); };
    const Step otherGate = [&](odometry::EKF &ekf) { ekf.testMeasurement(other, prediction, measurement, gateStd, -1); };
    const Step newCovariance = [](odometry::EKF &ekf) {
        ekf.setCovariance(ekf.getCovariance() + 0.01 * Eigen::MatrixXd::Identity(ekf.getStateSize(), ekf.getStateSize()));
    };
    const Step zeroVelocity = [](odometry::EKF &ekf) { ekf.updateZeroVelocity(0.1); };
    const struct {
        const char *name;
        Step between;
        bool changesFilter;
    } cases[] = {
        {"nothing", nothing, false},
        {"another block's update", otherUpdate, true},
        {"another block's gate", otherGate, false},
        {"a new covariance", newCovariance, true},
        {"a pseudo-measurement", zeroVelocity, true},
    };
    for (const auto &c : cases) {
        UpdateFixture gated, plain;
        EXPECT_EQ(gated.ekf->testMeasurement(H, prediction, measurement, gateStd, -1), 0) << c.name;
        c.between(*gated.ekf);
        if (c.changesFilter) c.between(*plain.ekf);
        ASSERT_TRUE(gated.ekf->update(H, prediction, measurement, updateStd)) << c.name;
        ASSERT_TRUE(plain.ekf->update(H, prediction, measurement, updateStd)) << c.name;
        EXPECT_TRUE((gated.ekf->getStateVector().array() == plain.ekf->getStateVector().array()).all()) << c.name;
        EXPECT_TRUE((gated.ekf->getCovariance().array() == plain.ekf->getCovariance().array()).all()) << c.name;
    }
}

TEST(Gate, ChiSquareBoundAtAndBeyondTheTable) {
    UpdateFixture f;
    // The gate takes the residual against the variances the settings give, without noiseScale^2.
    const double noiseStd = 0.5, variance = noiseStd * noiseStd;
    for (int m : {1, 3, 40, 200, 201, 250}) {
        // H = 0 over one column: S = R, so NIS = |y|^2 / R.
        const Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, 1);
        const Eigen::VectorXd prediction = Eigen::VectorXd::Zero(m);
        const double bound = odometry::chiSquare95(m);
        const Eigen::VectorXd direction = Eigen::VectorXd::Ones(m).normalized();
        const Eigen::VectorXd inside = direction * std::sqrt(bound * variance * (1 - 1e-9));
        const Eigen::VectorXd outside = direction * std::sqrt(bound * variance * (1 + 1e-9));
        EXPECT_EQ(f.ekf->testMeasurement(H, prediction, inside, noiseStd, -1.0), 0) << m;
        EXPECT_EQ(f.ekf->testMeasurement(H, prediction, outside, noiseStd, -1.0), 3) << m;
    }
    EXPECT_EQ(f.ekf->getStateVector(), f.x);
    EXPECT_EQ(f.ekf->getCovariance(), f.P);
}

TEST(Gate, CorrelatedInnovationAtTheBound) {
    UpdateFixture f;
    const int m = 4;
    const Eigen::MatrixXd H = Eigen::MatrixXd::Random(m, 20);
    const double noiseStd = 0.2;
    Eigen::MatrixXd Hf = Eigen::MatrixXd::Zero(m, f.n);
    Hf.leftCols(20) = H;
    const Eigen::MatrixXd S = Hf * f.P * Hf.transpose() +
        noiseStd * noiseStd * 4.0 * Eigen::MatrixXd::Identity(m, m);
    const Eigen::VectorXd y = Eigen::VectorXd::Random(m);
    const double nis = 4.0 * y.dot(S.ldlt().solve(y)); // S / noiseScale^2: the settings' variances
    const double scale = std::sqrt(odometry::chiSquare95Table[m] / nis);
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(m);
    EXPECT_EQ(f.ekf->testMeasurement(H, zero, y * scale * (1 - 1e-7), noiseStd, -1.0), 0);
    EXPECT_EQ(f.ekf->testMeasurement(H, zero, y * scale * (1 + 1e-7), noiseStd, -1.0), 3);
}

// The filter keeps every variance multiplied by noiseScale^2, which cancels in the gain; the
// gate's verdict must not depend on it either. Unscaled, the default noiseScale of 500 let
// residuals 500 times the bound pass.
TEST(Gate, VerdictDoesNotDependOnTheNoiseScale) {
    const int m = 6;
    std::srand(4);
    const Eigen::MatrixXd H = Eigen::MatrixXd::Random(m, 16);
    const Eigen::VectorXd direction = Eigen::VectorXd::Random(m).normalized();
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(m);
    const double noiseStd = 0.01;
    for (double noiseScale : {1.0, 500.0}) {
        odometry::Parameters parameters;
        parameters.odometry.camPoseCount = 2;
        parameters.odometry.noiseScale = noiseScale;
        auto ekf = odometry::EKF::build(parameters);
        const int n = ekf->getStateSize();
        const Eigen::MatrixXd B = 1e-3 * Eigen::MatrixXd::Random(n, n);
        ekf->setCovariance(noiseScale * noiseScale * (B * B.transpose() + 1e-6 * Eigen::MatrixXd::Identity(n, n)));
        const Eigen::MatrixXd S = H * (B * B.transpose() + 1e-6 * Eigen::MatrixXd::Identity(n, n)).topLeftCorner(16, 16) *
                H.transpose() + noiseStd * noiseStd * Eigen::MatrixXd::Identity(m, m);
        const double bound = std::sqrt(odometry::chiSquare95Table[m] / direction.dot(S.ldlt().solve(direction)));
        EXPECT_EQ(ekf->testMeasurement(H, zero, 0.9 * bound * direction, noiseStd, -1.0), 0) << noiseScale;
        EXPECT_EQ(ekf->testMeasurement(H, zero, 1.1 * bound * direction, noiseStd, -1.0), 3) << noiseScale;
    }
}

TEST(Gate, RootMeanSquareThreshold) {
    UpdateFixture f;
    const Eigen::MatrixXd H = Eigen::MatrixXd::Zero(4, 3);
    const Eigen::VectorXd prediction = Eigen::VectorXd::Zero(4);
    const Eigen::VectorXd measurement = Eigen::VectorXd::Constant(4, 0.5); // RMS 0.5
    EXPECT_EQ(f.ekf->testMeasurement(H, prediction, measurement, -1.0, 0.5), 0); // equal passes
    EXPECT_EQ(f.ekf->testMeasurement(H, prediction, measurement, -1.0, 0.4999), 2);
    EXPECT_EQ(f.ekf->testMeasurement(H, prediction, 100 * measurement, -1.0, -1.0), 0);
    // The RMS gate runs first.
    EXPECT_EQ(f.ekf->testMeasurement(H, prediction, 100 * measurement, 0.01, 0.4999), 2);
    EXPECT_EQ(f.ekf->testMeasurement(H, prediction, 100 * measurement, 0.01, -1.0), 3);
}

TEST(Update, SingularOrNonFiniteInnovationIsSkipped) {
    UpdateFixture f;
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(2);
    const Eigen::VectorXd one = Eigen::VectorXd::Ones(2);
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Zero noise and a Jacobian that measures nothing: S = 0.
    const Eigen::MatrixXd blind = Eigen::MatrixXd::Zero(2, 5);
    // Zero noise and two identical rows: S has rank 1.
    Eigen::MatrixXd twice = Eigen::MatrixXd::Zero(2, 5);
    twice(0, 1) = twice(1, 1) = 1.0;
    Eigen::MatrixXd poisoned = twice;
    poisoned(1, 1) = nan;
    Eigen::VectorXd nanMeasurement = one;
    nanMeasurement(0) = nan;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.ekf->update(blind, zero, one, 0.0));
    EXPECT_FALSE(f.ekf->update(twice, zero, one, 0.0));
    EXPECT_FALSE(f.ekf->update(poisoned, zero, one, 0.1));
    EXPECT_FALSE(f.ekf->update(twice, zero, nanMeasurement, 0.1));
    EXPECT_EQ(f.ekf->testMeasurement(blind, zero, one, 0.0, -1.0), 3);
    EXPECT_EQ(f.ekf->testMeasurement(twice, zero, one, 0.0, -1.0), 3);
    EXPECT_EQ(f.ekf->testMeasurement(poisoned, zero, one, 0.1, -1.0), 3);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Murvex WARN: EKF: skipped an update"), std::string::npos);
    EXPECT_EQ(f.ekf->getStateVector(), f.x);
    EXPECT_EQ(f.ekf->getCovariance(), f.P);

    // A covariance that is itself poisoned is never propagated into the state.
    Eigen::MatrixXd P = f.P;
    P(1, 1) = std::numeric_limits<double>::infinity();
    f.ekf->setCovariance(P);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.ekf->update(twice, zero, one, 0.1));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(f.ekf->getStateVector().allFinite());

    // Shapes that do not fit are refused.
    EXPECT_THROW(f.ekf->update(Eigen::MatrixXd::Zero(2, f.n + 1), zero, one, 0.1),
        std::invalid_argument);
    EXPECT_THROW(f.ekf->testMeasurement(blind, Eigen::VectorXd::Zero(3), one, 0.1, -1.0),
        std::invalid_argument);
}

} // namespace
