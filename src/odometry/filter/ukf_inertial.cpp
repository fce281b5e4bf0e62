// Sigma-point IMU predictor: 2m symmetric sigma points of the state augmented with the IMU
// noise (m = n + 6), equal weights, no central point.

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/quaternion_math.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

// Pushes each sigma point through the nonlinear IMU step and re-estimates the mean and covariance
// from the results. The last six augmented entries hold the IMU noise, accelerometer first, then
// gyroscope, and it enters the step as additive noise on the readings.
class UKFInertialImpl final : public EKFInertial {
public:
    UKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance)
        : stateSize(covariance.rows()),
          augmentedSize(stateSize + 6),
          augmentedMean(Eigen::VectorXd::Zero(augmentedSize)),
          augmentedCovariance(Eigen::MatrixXd::Zero(augmentedSize, augmentedSize)),
          augmentedCholesky(augmentedSize),
          sigmaFactor(augmentedSize, augmentedSize),
          sigmaPoint(Eigen::VectorXd::Zero(augmentedSize)),
          propagatedSigmaPoints(Eigen::MatrixXd::Zero(stateSize, 2 * augmentedSize)),
          gravityVector(0.0, 0.0, -parameters.odometry.gravity),
          eigenSolver(augmentedSize) {
        const auto &p = parameters.odometry;
        const double varianceScale = p.noiseScale * p.noiseScale;
        // Cross terms and the tail of the mean stay zero from construction. predict only
        // overwrites the top-left n x n corner, so these noise variances persist across steps.
        augmentedCovariance.block(stateSize, stateSize, 3, 3).diagonal().setConstant(
            varianceScale * p.accelerometerNoiseStd * p.accelerometerNoiseStd);
        augmentedCovariance.block(stateSize + 3, stateSize + 3, 3, 3).diagonal().setConstant(
            varianceScale * p.gyroscopeNoiseStd * p.gyroscopeNoiseStd);
    }

    void predict(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
        bool /*stationary*/, Eigen::VectorXd &x, Eigen::MatrixXd &covariance,
        const EkfStateLayout &layout) override {
        const Eigen::Index n = stateSize, m = augmentedSize;
        augmentedMean.head(n) = x;
        augmentedCovariance.topLeftCorner(n, n) = covariance;
        // Without a usable square root, the state and covariance are returned exactly as they came
        // in.
        if (!computeSquareRoot()) {
            reportSkipped();
            return;
        }

        x.setZero();
        // Scaling each factor column by sqrt(m) makes the 2m equally weighted points reproduce the
        // covariance. Summing (sqrt(m) L_j)(sqrt(m) L_j)^T over both signs gives 2m L L^T, and
        // dividing by 2m gives L L^T.
        const double spread = std::sqrt(static_cast<double>(m));
        for (Eigen::Index j = 0; j < 2 * m; ++j) {
            const double sign = j < m ? 1.0 : -1.0;
            // Indices below m give the plus points and the rest give the minus points of the same
            // columns. For example, with n = 16 and m = 22, j = 25 uses column 3 with sign -1.
            sigmaPoint = augmentedMean + (sign * spread) * sigmaFactor.col(j % m);
            // propagate advances sigmaPoint in place, including its noise entries, which it reads
            // but does not change.
            propagate(dt, gyroscope, accelerometer, layout);
            x += sigmaPoint.head(n);
            propagatedSigmaPoints.col(j) = sigmaPoint.head(n);
        }
        // Equal weights of 1/(2m), with no central point, give the plain mean. The stored points
        // are then centred on it for sampleCovariance.
        x /= static_cast<double>(2 * m);
        propagatedSigmaPoints.colwise() -= x;
        sampleCovariance(covariance);

        if (!x.allFinite() || !covariance.allFinite()) {
            // Keep the state from before the step rather than let NaN in.
            x = augmentedMean.head(n);
            covariance = augmentedCovariance.topLeftCorner(n, n);
            reportSkipped();
        }
    }

    // A sigma-point step has no Jacobian, so callers receive an empty matrix.
    Eigen::MatrixXd getPredictionJacobian() const override { return Eigen::MatrixXd(); }

private:
    // P = X X^T / (2m) over the centred sigma points, in tiles whose product workspace fits on
    // the stack (a single product of these sizes would take it from the heap every step).
    void sampleCovariance(Eigen::MatrixXd &covariance) const {
        const Eigen::Index n = stateSize, depth = propagatedSigmaPoints.cols();
        const auto &X = propagatedSigmaPoints;
        // Each output tile is zeroed before its depth slices are summed, so every entry of
        // covariance, both triangles, is overwritten.
        for (Eigen::Index r = 0; r < n; r += kTile) {
            const Eigen::Index rows = std::min(kTile, n - r);
            for (Eigen::Index c = 0; c < n; c += kTile) {
                const Eigen::Index cols = std::min(kTile, n - c);
                auto tile = covariance.block(r, c, rows, cols);
                tile.setZero();
                for (Eigen::Index k = 0; k < depth; k += kDepthTile) {
                    const Eigen::Index width = std::min(kDepthTile, depth - k);
                    tile.noalias() +=
                        X.block(r, k, rows, width) * X.block(c, k, cols, width).transpose();
                }
            }
        }
        // depth is 2m, the number of sigma points.
        covariance /= static_cast<double>(depth);
    }

    static constexpr Eigen::Index kTile = 64;
    static constexpr Eigen::Index kDepthTile = 128;

    // L with L L^T = augmentedCovariance. When the Cholesky factorisation fails (a covariance
    // that is only semi-definite, e.g. after the biases were locked) the symmetric square root
    // V sqrt(max(lambda, 0)) stands in. False only for a covariance that is not finite.
    bool computeSquareRoot() {
        // A NaN or infinite entry is rejected before either factorisation runs.
        if (!augmentedCovariance.allFinite()) return false;
        augmentedCholesky.compute(augmentedCovariance);
        if (augmentedCholesky.info() == Eigen::Success) {
            sigmaFactor = augmentedCholesky.matrixL();
            if (sigmaFactor.allFinite()) return true;
        }
        eigenSolver.compute(augmentedCovariance);
        if (eigenSolver.info() != Eigen::Success) return false;
        // (V sqrt(Lambda))(V sqrt(Lambda))^T = V Lambda V^T, which is the covariance with its
        // negative eigenvalues clipped to zero.
        sigmaFactor = eigenSolver.eigenvectors() *
            eigenSolver.eigenvalues().cwiseMax(0.0).cwiseSqrt().asDiagonal();
        return sigmaFactor.allFinite();
    }

    void propagate(double dt, const Eigen::Vector3d &gyroscope,
        const Eigen::Vector3d &accelerometer, const EkfStateLayout &layout) {
        const int pos = layout.start[0], vel = layout.start[1], ori = layout.start[2];
        const int bga = layout.start[3], baa = layout.start[4], bat = layout.start[5];
        auto &s = sigmaPoint;
        const Eigen::Vector3d accelerometerNoise = s.segment<3>(stateSize);
        const Eigen::Vector3d gyroscopeNoise = s.segment<3>(stateSize + 3);
        // Gyroscope noise perturbs the bias-corrected rate, so it affects both the midpoint
        // rotation and the end-of-step orientation.
        const Eigen::Vector3d w = gyroscope - s.segment<3>(bga) + gyroscopeNoise;
        // The linearised predictor's step: the specific force at the step's middle.
        const Eigen::Vector4d q = s.segment<4>(ori);
        // The orientation advanced by half a step supplies the rotation that turns the specific
        // force into the world frame.
        const Eigen::Matrix3d R = quaternion::rotation(quaternion::propagationMatrix(w, 0.5 * dt) * q);
        // The scale multiplies the raw reading before the bias is removed, and the noise is added
        // after both.
        const Eigen::Vector3d a = (bat >= 0
            ? Eigen::Vector3d(s.segment<3>(bat).cwiseProduct(accelerometer))
            : accelerometer) - s.segment<3>(baa) + accelerometerNoise;
        const Eigen::Vector3d acceleration = R.transpose() * a + gravityVector;
        // Position uses the start-of-step velocity plus dt^2/2 times the acceleration, so it must
        // be updated before velocity changes.
        s.segment<3>(pos) += dt * s.segment<3>(vel) + (0.5 * dt * dt) * acceleration;
        s.segment<3>(vel) += dt * acceleration;
        s.segment<4>(ori) = quaternion::propagationMatrix(w, dt) * q;
    }

    void reportSkipped() {
        // Warnings fire on the 1st, 10th, 100th and later powers-of-ten skips, so a persistent
        // failure does not flood the log.
        if (++skippedCount == reportAt) {
            util::warn("unscented prediction skipped: covariance not finite (%ld times)",
                static_cast<long>(skippedCount));
            reportAt *= 10;
        }
    }

    Eigen::Index stateSize;
    Eigen::Index augmentedSize;
    Eigen::VectorXd augmentedMean;
    Eigen::MatrixXd augmentedCovariance;
    Eigen::LLT<Eigen::MatrixXd> augmentedCholesky;
    Eigen::MatrixXd sigmaFactor;
    Eigen::VectorXd sigmaPoint;
    Eigen::MatrixXd propagatedSigmaPoints;
    Eigen::Vector3d gravityVector;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigenSolver;
    // Counts every skipped step, whether it failed in the square root or produced a non-finite
    // result.
    long skippedCount = 0;
    long reportAt = 1;
};

} // namespace

std::unique_ptr<EKFInertial> buildUkfInertial(const Parameters &parameters,
    const Eigen::MatrixXd &covariance) {
    // Any state size is accepted. covariance.rows() sets n, and all workspaces are sized here
    // once.
    return std::make_unique<UKFInertialImpl>(parameters, covariance);
}

} // namespace odometry
