// Linearised IMU predictor: strapdown integration of the inertial block (midpoint rule) with a
// fixed-size Jacobian, and a block propagation of the covariance that never touches the trail-trail part.

#include <cmath>

#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/quaternion_math.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

EKFInertial::~EKFInertial() = default;

namespace {

// Variance factor of a decaying random walk over dt: (1 - exp(-2 tau dt)) / (2 tau), and 1 for
// tau <= 0.
double walkFactor(double decayRate, double dt) {
    if (decayRate <= 0.0) return 1.0;
    return (1.0 - std::exp(-2.0 * decayRate * dt)) / (2.0 * decayRate);
}

// POS, VEL and ORI: the rows of the step Jacobian that are not identity rows.
constexpr int kMovingRows = 10;

template <int N>
class EKFInertialImpl final : public EKFInertial {
public:
    EKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance)
        : parameters(&parameters),
          stateSize(static_cast<int>(covariance.rows())),
          varianceScale(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
          // The moving columns of the cross products and a transposed copy of P_io.
          crossCovarianceWork((stateSize - N) * (kMovingRows + N)) {
        const auto &p = parameters.odometry;
        noiseCovariance.setZero();
        noiseCovariance.template block<3, 3>(0, 0).diagonal().setConstant(
            p.accelerometerNoiseStd * p.accelerometerNoiseStd);
        noiseCovariance.template block<3, 3>(3, 3).diagonal().setConstant(
            p.gyroscopeNoiseStd * p.gyroscopeNoiseStd);
        noiseCovariance *= varianceScale;
        predictionJacobian.setZero();
        noiseJacobian.setZero();
    }

    void predict(double dt, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer,
        bool stationary, Eigen::VectorXd &x, Eigen::MatrixXd &covariance,
        const EkfStateLayout &layout) override {
        const auto &p = parameters->odometry;
        auto &F = predictionJacobian;
        auto &G = noiseJacobian;
        F.setIdentity();
        G.setZero();

        setWalkNoise(6, p.gyroscopeBiasRandomWalkStd, p.gyroscopeBiasDecayRate, dt);
        setWalkNoise(9, p.accelerometerBiasRandomWalkStd, p.accelerometerBiasDecayRate, dt);

        const int pos = layout.start[0], vel = layout.start[1], ori = layout.start[2];
        const int bga = layout.start[3], baa = layout.start[4], bat = layout.start[5];

        if (!(stationary && p.skipMotionPredictionWhenStationary)) {
            // The specific force acts at the step's middle: turned by the orientation there, and
            // the position moves with the velocity's mean over the step.
            const Eigen::Vector4d q = x.segment<4>(ori);
            const Eigen::Vector3d w = gyroscope - x.segment<3>(bga);
            const Eigen::Matrix4d A = quaternion::propagationMatrix(w, dt);
            const Eigen::Matrix4d halfA = quaternion::propagationMatrix(w, 0.5 * dt);
            const Eigen::Vector4d qMiddle = halfA * q;
            const Eigen::Matrix3d R = quaternion::rotation(qMiddle);
            Eigen::Matrix3d dR[4];
            quaternion::rotationDerivatives(qMiddle, dR);
            const Eigen::Matrix3d Rt = R.transpose();
            const double halfDt2 = 0.5 * dt * dt;

            const Eigen::Vector3d ac = bat >= 0
                ? Eigen::Vector3d(x.segment<3>(bat).cwiseProduct(accelerometer) - x.segment<3>(baa))
                : Eigen::Vector3d(accelerometer - x.segment<3>(baa));
            const Eigen::Vector3d acceleration = Rt * ac + Eigen::Vector3d(0.0, 0.0, -p.gravity);
            x.segment<3>(pos) += dt * x.segment<3>(vel) + halfDt2 * acceleration;
            x.segment<3>(vel) += dt * acceleration;
            x.segment<4>(ori) = A * q;
            if (p.accelerometerBiasRandomWalkStd > 0.0) {
                x.segment<3>(baa) *= std::exp(-dt * p.accelerometerBiasDecayRate);
            }
            if (p.gyroscopeBiasRandomWalkStd > 0.0) {
                x.segment<3>(bga) *= std::exp(-dt * p.gyroscopeBiasDecayRate);
            }

            F.template block<3, 3>(pos, vel).diagonal().setConstant(dt);
            Eigen::Matrix<double, 3, 4> velocityByOrientation;
            for (int j = 0; j < 4; ++j) velocityByOrientation.col(j) = dt * dR[j].transpose() * ac;
            velocityByOrientation = (velocityByOrientation * halfA).eval(); // chain through the middle q
            F.template block<3, 4>(vel, ori) = velocityByOrientation;
            F.template block<3, 4>(pos, ori) = (0.5 * dt) * velocityByOrientation;
            F.template block<4, 4>(ori, ori) = A;

            G.template block<3, 3>(vel, 0) = dt * Rt;
            G.template block<3, 3>(pos, 0) = halfDt2 * Rt;
            Eigen::Matrix<double, 4, 3> middleByRate;
            for (int k = 0; k < 3; ++k) {
                const Eigen::Matrix4d E = quaternion::omega(Eigen::Vector3d::Unit(k));
                G.template block<4, 1>(ori, 3 + k) = A * ((-0.5 * dt) * E) * q;
                middleByRate.col(k) = halfA * ((-0.25 * dt) * E) * q;
            }
            G.template block<3, 3>(vel, 3) = velocityByOrientation * middleByRate;
            G.template block<3, 3>(pos, 3) = (0.5 * dt) * G.template block<3, 3>(vel, 3);
            F.template block<3, 3>(pos, bga) = -G.template block<3, 3>(pos, 3);
            F.template block<3, 3>(vel, bga) = -G.template block<3, 3>(vel, 3);
            F.template block<4, 3>(ori, bga) = -G.template block<4, 3>(ori, 3);
            F.template block<3, 3>(vel, baa) = -dt * Rt;
            F.template block<3, 3>(pos, baa) = -halfDt2 * Rt;
            if (bat >= 0) {
                F.template block<3, 3>(vel, bat) = dt * Rt * accelerometer.asDiagonal();
                F.template block<3, 3>(pos, bat) = halfDt2 * Rt * accelerometer.asDiagonal();
            }
        }
        G.template block<3, 3>(bga, 6).setIdentity();
        G.template block<3, 3>(baa, 9).setIdentity();

        // P_ii <- F P_ii F^T + G Q G^T; P_oi <- P_oi F^T; P_io <- F P_io; P_oo untouched.
        // Only the POS, VEL and ORI rows of F differ from the identity rows, so only those rows
        // of F X and columns of X F^T change; the other entries would be copied unchanged.
        const bool moved = !(stationary && p.skipMotionPredictionWhenStationary);
        const Eigen::Matrix<double, kMovingRows, N> moving = F.template topRows<kMovingRows>();
        inertialCovariance = covariance.template topLeftCorner<N, N>();
        if (moved) {
            const Eigen::Matrix<double, kMovingRows, N> top =
                moving.lazyProduct(inertialCovariance);
            inertialCovariance.template topRows<kMovingRows>() = top;
            const Eigen::Matrix<double, N, kMovingRows> left =
                inertialCovariance.lazyProduct(moving.transpose());
            inertialCovariance.template leftCols<kMovingRows>() = left;
        }
        // Q is diagonal: G Q G^T = (G diag(Q)) G^T.
        noiseWork.noalias() = G * noiseCovariance.diagonal().asDiagonal();
        inertialCovariance.noalias() += noiseWork.lazyProduct(G.transpose());
        covariance.template topLeftCorner<N, N>() = inertialCovariance;

        const int rest = stateSize - N;
        if (rest > 0 && moved) {
            // P_oi F^T column by column from the non-zero entries of F's moving rows; F P_io
            // the same way on a transposed copy, so both run over contiguous memory.
            Eigen::Map<Eigen::MatrixXd> lower(crossCovarianceWork.data(), rest, kMovingRows);
            Eigen::Map<Eigen::MatrixXd> upperTransposed(
                crossCovarianceWork.data() + rest * kMovingRows, rest, N);
            multiplyMovingRows(moving, covariance.bottomLeftCorner(rest, N), dt, lower);
            covariance.bottomLeftCorner(rest, kMovingRows) = lower;
            upperTransposed = covariance.topRightCorner(N, rest).transpose();
            multiplyMovingRows(moving, upperTransposed, dt, lower);
            covariance.topRightCorner(kMovingRows, rest) = lower.transpose();
        }
    }

    Eigen::MatrixXd getPredictionJacobian() const override {
        Eigen::MatrixXd jacobian = Eigen::MatrixXd::Identity(stateSize, stateSize);
        jacobian.topLeftCorner<N, N>() = predictionJacobian;
        return jacobian;
    }

private:
    // out = in * moving^T for an in of N columns, built from the non-zero entries of moving.
    // The POS rows are e_pos + dt/2 e_vel + dt/2 times the VEL rows, so their columns come from
    // the VEL columns rather than from their own many entries.
    template <class In>
    static void multiplyMovingRows(const Eigen::Matrix<double, kMovingRows, N> &moving,
        const In &in, double dt, Eigen::Map<Eigen::MatrixXd> &out) {
        for (int j = 3; j < kMovingRows; ++j) {
            auto column = out.col(j);
            column.setZero();
            for (int c = 0; c < N; ++c) {
                if (moving(j, c) != 0.0) column += moving(j, c) * in.col(c);
            }
        }
        for (int k = 0; k < 3; ++k) {
            out.col(k) = in.col(k) + (0.5 * dt) * (in.col(3 + k) + out.col(3 + k));
        }
    }

    void setWalkNoise(int row, double std, double decayRate, double dt) {
        const double variance =
            std > 0.0 ? std * std * varianceScale * walkFactor(decayRate, dt) : 0.0;
        noiseCovariance.template block<3, 3>(row, row).diagonal().setConstant(variance);
    }

    const Parameters *parameters;
    int stateSize;
    double varianceScale;
    Eigen::VectorXd crossCovarianceWork;
    Eigen::Matrix<double, 12, 12> noiseCovariance;
    Eigen::Matrix<double, N, N> predictionJacobian;
    Eigen::Matrix<double, N, 12> noiseJacobian;
    Eigen::Matrix<double, N, N> inertialCovariance;
    Eigen::Matrix<double, N, 12> noiseWork;
};

} // namespace

std::unique_ptr<EKFInertial> buildEkfInertial(int inertialSize, const Parameters &parameters,
    const Eigen::MatrixXd &covariance) {
    switch (inertialSize) {
    case 16: return std::make_unique<EKFInertialImpl<16>>(parameters, covariance);
    case 17: return std::make_unique<EKFInertialImpl<17>>(parameters, covariance);
    case 19: return std::make_unique<EKFInertialImpl<19>>(parameters, covariance);
    case 20: return std::make_unique<EKFInertialImpl<20>>(parameters, covariance);
    default: return nullptr;
    }
}

} // namespace odometry
