#include "odometry/filter/ekf.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SparseCore>

#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/ekf_tables.hpp"
#include "odometry/filter/gated_block_memo.hpp"
#include "odometry/filter/quaternion_math.hpp"
#include "odometry/filter/tiled_product.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/rate_limit.hpp"

namespace odometry {

EKF::~EKF() = default;

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using ConstMatrixRef = Eigen::Ref<const MatrixXd>;
using ConstVectorRef = Eigen::Ref<const VectorXd>;
using SparseMatrix = Eigen::SparseMatrix<double>;

constexpr double kAugmentationNoise = 1e-12;
constexpr double kHorizontalSpeedGuard = 1e-7;

double squared(double v) { return v * v; }

// Stands for "no noise matrix: use the isotropic variance".
const Eigen::MatrixXd &emptyMatrix() {
    static const Eigen::MatrixXd empty;
    return empty;
}

SparseMatrix sparseFromEntries(int n, const std::vector<Eigen::Triplet<double>> &entries) {
    SparseMatrix matrix(n, n);
    matrix.setFromTriplets(entries.begin(), entries.end());
    matrix.makeCompressed();
    return matrix;
}

// Keeps q when |q + ref|^2 > |ref - q|^2, else -q (a tie takes -q).
Eigen::Vector4d alignSign(const Eigen::Vector4d &q, const Eigen::Vector4d &reference) {
    return (q + reference).squaredNorm() > (reference - q).squaredNorm() ? q : Eigen::Vector4d(-q);
}

class EKFImplementation final : public EKF {
public:
    explicit EKFImplementation(const Parameters &parameters);

    void initializeOrientation(const Eigen::Vector3d &accelerometer) override;
    void predict(double time, const Eigen::Vector3d &gyroscope,
        const Eigen::Vector3d &accelerometer) override;

    Eigen::Vector3d getPosition() const override { return stateVector.segment<3>(idx(POS)); }
    Eigen::Vector3d getVelocity() const override { return stateVector.segment<3>(idx(VEL)); }
    Eigen::Vector4d getOrientation() const override { return stateVector.segment<4>(idx(ORI)); }
    Eigen::Vector3d getGyroscopeBias() const override { return stateVector.segment<3>(idx(BGA)); }
    Eigen::Vector3d getAccelerometerBias() const override {
        return stateVector.segment<3>(idx(BAA));
    }
    Eigen::Vector3d getAccelerometerScale() const override {
        return idx(BAT) < 0 ? Eigen::Vector3d::Ones() : stateVector.segment<3>(idx(BAT)).eval();
    }
    Eigen::Vector3d getGyroscopeBiasVariance() const override { return variances(idx(BGA)); }
    Eigen::Vector3d getAccelerometerBiasVariance() const override { return variances(idx(BAA)); }
    Eigen::Vector3d getAccelerometerScaleVariance() const override {
        return idx(BAT) < 0 ? Eigen::Vector3d::Zero() : variances(idx(BAT));
    }
    Eigen::Matrix3d getPositionCovariance() const override {
        return covariance.block<3, 3>(idx(POS), idx(POS));
    }
    Eigen::Matrix3d getVelocityCovariance() const override {
        return covariance.block<3, 3>(idx(VEL), idx(VEL));
    }
    int getCamPoseCount() const override { return camPoseCount; }
    Eigen::Vector3d getTrailPosition(int i) const override {
        return stateVector.segment<3>(positionIndex(i));
    }
    Eigen::Vector4d getTrailOrientation(int i) const override {
        return stateVector.segment<4>(orientationIndex(i));
    }
    double getTrailTime(int i) const override;
    double getSpeed() const override { return getVelocity().norm(); }
    double getHorizontalSpeed() const override { return getVelocity().head<2>().norm(); }

    void updateVelocity(const Eigen::Vector3d &velocity, double variance) override;
    void updateZeroVelocity(double variance) override;
    void updateStartupZeroVelocity() override;
    void updateGyroscopeBias(const Eigen::Vector3d &angularRate, double variance) override;
    void updateHorizontalSpeed(double speed, double variance) override;
    void updatePosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &positionCovariance,
        int trailIndex) override;
    void updatePositionIsotropic(const Eigen::Vector3d &position, double variance,
        int trailIndex) override;
    void updateAltitude(float altitude, double std, int trailIndex) override;
    void updateVerticalVelocity(float verticalVelocity, double std) override;
    void updateOrientation(const Eigen::Vector4d &orientation, double variance) override;
    void updateTrailPoses(const std::vector<TrailPoseMeasurement> &poses, double variance,
        bool withOrientation) override;
    void updateRelativeTrailPoses(const std::vector<TrailPoseMeasurement> &poses, double variance,
        bool withOrientation) override;

    void getInertialState(Vector &state, Matrix &inertialCovariance) const override;
    void setInertialState(const Vector &state, const Matrix &inertialCovariance) override;
    double getTimeShift() const override { return idx(SFT) < 0 ? 0.0 : stateVector(idx(SFT)); }

    void translateToPosition(const Eigen::Vector3d &position) override;
    void transformToPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
        int trailIndex) override;

    int testMeasurement(const Matrix &jacobian, const Vector &prediction,
        const Vector &measurement, double noiseStd, double rmsThreshold) override {
        return testMeasurementBlock(ConstMatrixRef(jacobian), ConstVectorRef(prediction), ConstVectorRef(measurement),
            noiseStd, rmsThreshold);
    }
    bool update(const Matrix &jacobian, const Vector &prediction, const Vector &measurement,
        double noiseStd) override {
        return updateBlock(ConstMatrixRef(jacobian), ConstVectorRef(prediction), ConstVectorRef(measurement), noiseStd);
    }
    int testMeasurementBlock(const ConstMatrixRef &jacobian, const ConstVectorRef &prediction,
        const ConstVectorRef &measurement, double noiseStd, double rmsThreshold) override;
    bool updateBlock(const ConstMatrixRef &jacobian, const ConstVectorRef &prediction,
        const ConstVectorRef &measurement, double noiseStd) override;

    void augmentPoseTrail(int slot) override;
    void dropFirstTrailPose() override;

    Eigen::Vector3d getStatePoint(int j) const override {
        return stateVector.segment<3>(pointIndex(j));
    }
    void setStatePoint(int j, const Eigen::Vector3d &point) override;
    int getStatePointIndex(int j) const override {
        return j == -1 ? -1 : stateSize - pointStateSize + 3 * j;
    }

    void conditionOnLastPose() override;
    void lockBiases() override;
    void normalizeQuaternions(bool currentOnly) override;
    void setTime(double time) override;
    bool isPositiveSemiDefinite() override;
    void symmetrizeCovariance() override;
    void setStateVector(const Vector &state) override;
    void setCovariance(const Matrix &newCovariance) override;
    bool getTime(double &time) const override {
        time = startTime + elapsedTime;
        return !timeUnset;
    }
    int getPoseTrailSize() const override { return static_cast<int>(trailTimeStamps.size()) + 1; }
    const Vector &getStateVector() const override { return stateVector; }
    Matrix copyCovariance() const override { return covariance; }
    const Matrix &getCovariance() const override { return covariance; }
    Matrix getAugmentationMatrix() const override {
        return MatrixXd(augmentationMatrices.back());
    }
    Matrix getPredictionJacobian() const override {
        return inertialPredictor->getPredictionJacobian();
    }
    std::string debugString() const override;
    int getStateSize() const override { return stateSize; }
    void setStationary(bool value) override { stationary = value; }
    bool isStationary() const override { return stationary; }
    const EkfStateLayout &getStateLayout() const override { return layout; }

private:
    static constexpr EkfVariable POS = EkfVariable::POS, VEL = EkfVariable::VEL,
                                 ORI = EkfVariable::ORI, BGA = EkfVariable::BGA,
                                 BAA = EkfVariable::BAA, BAT = EkfVariable::BAT,
                                 SFT = EkfVariable::SFT, CAM = EkfVariable::CAM;
    int idx(EkfVariable v) const { return layout.start[static_cast<int>(v)]; }
    // State indices of a trail pose (-1 the current one) or a point; an index outside the
    // state throws std::out_of_range instead of reading past it.
    int positionIndex(int trailIndex) const {
        checkTrailIndex(trailIndex);
        return layout.positionIndex(trailIndex);
    }
    int orientationIndex(int trailIndex) const {
        checkTrailIndex(trailIndex);
        return layout.orientationIndex(trailIndex);
    }
    void checkTrailIndex(int trailIndex) const {
        if (trailIndex < -1 || trailIndex >= camPoseCount) {
            throw std::out_of_range("EKF: trail index outside the trail");
        }
    }
    int pointIndex(int j) const {
        if (j < 0 || 3 * j >= pointStateSize) throw std::out_of_range("EKF: no such state point");
        return getStatePointIndex(j);
    }
    Eigen::Vector3d variances(int i) const { return covariance.diagonal().segment<3>(i); }

    void reserveMeasurementRows(Eigen::Index m);
    // How a preparation uses the memo of the last gated block.
    enum class Gate { NONE, RECORD, REUSE };
    // H P (first k rows of P), S = H P H^T + R (R empty: isotropicVariance I) and its Cholesky
    // factorisation; false when S is singular, indefinite or not finite. RECORD keeps H P H^T for
    // a following REUSE with the same H and P.
    bool prepareInnovationCovariance(const ConstMatrixRef &H, const ConstMatrixRef &R,
        double isotropicVariance = 0.0, Gate gate = Gate::NONE);
    // b <- S^-1 b with the factor of the last prepareInnovationCovariance.
    template <class B>
    void solveInnovation(B &&b) const;
    // K^T = S^-1 H P from the factorisation; false when it is not finite.
    bool computeGain();
    // x += K y, then the covariance step (Joseph form when allowed and configured, else
    // P -= K H P); false (nothing changed) when K y is not finite.
    bool applyCorrection(const ConstVectorRef &residual, const ConstMatrixRef &H,
        const ConstMatrixRef &R, double isotropicVariance, bool allowJoseph);
    void updateJosephCovariance(const ConstMatrixRef &H, const ConstMatrixRef &R, double isotropicVariance);
    // Fills activeColumns with the columns of H that hold a non-zero entry; returns their count.
    Eigen::Index collectActiveColumns(const ConstMatrixRef &H);
    // x <- x + K (z - H x_k) with measurement covariance R used as is; renormalises ORI.
    bool linearUpdate(const ConstVectorRef &z, const ConstMatrixRef &H, const ConstMatrixRef &R);
    // Direct measurement of one state element with standard deviation `std`.
    void updateStateElement(int index, double value, double std);
    void updateGravity(const Eigen::Vector3d &meanAccelerometer, double variance);
    void normalizeCurrentQuaternion();
    void normalizeQuaternionAt(int index);
    void reportSkippedUpdate();
    // Throws std::invalid_argument unless H has at most n columns and both vectors m entries.
    void checkMeasurementShape(const ConstMatrixRef &H, const ConstVectorRef &prediction,
        const ConstVectorRef &measurement) const;
    // Writes (A x, A P A^T) for a sparse A with one entry per row at most.
    void applySparseTransform(const SparseMatrix &A);

    // H of m rows and k columns, zeroed, in the preallocated Jacobian buffer.
    Eigen::Block<MatrixXd> jacobianBuffer(int rows, int cols) {
        if (jacobianWork.rows() < rows || jacobianWork.cols() < cols) {
            jacobianWork.resize(std::max<Eigen::Index>(rows, jacobianWork.rows()),
                std::max<Eigen::Index>(cols, jacobianWork.cols()));
        }
        auto block = jacobianWork.topLeftCorner(rows, cols);
        block.setZero();
        return block;
    }

    std::unique_ptr<EKFInertial> inertialPredictor;
    double varianceScale;
    Eigen::Vector3d stationaryAccelerometerSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d stationaryGyroscopeSum = Eigen::Vector3d::Zero();
    VectorXd stateVector;
    MatrixXd covariance;
    // Work storage of the updates, kept between calls. The per-measurement buffers hold
    // `measurementCapacity` rows (n at first, grown by a larger measurement) and are used
    // through their top blocks, so measurements of any shape up to it allocate nothing.
    MatrixXd jacobianWork;       // measurement Jacobian of the pseudo-measurements
    Eigen::Index measurementCapacity = 0;
    Eigen::Index currentRows = 0; // m of the last prepareInnovationCovariance
    MatrixXd jacobianCovariance; // H P, m x n
    std::vector<Eigen::Index> activeColumns;  // of H, see collectActiveColumns
    MatrixXd compactJacobian;                 // the active columns of H, m x n
    MatrixXd compactCovarianceRows;           // the rows of P they read, n x n
    MatrixXd compactJacobianCovariance;       // the active columns of H P, m x n
    GatedBlockMemo gatedBlock;   // valid only while jacobianCovariance holds its H P
    MatrixXd innovationFactor;   // S (lower triangle), then its Cholesky factor L, m x m
    MatrixXd gainTransposed;     // K^T = S^-1 H P (Joseph form) or L^-1 H P, m x n
    MatrixXd noiseWork;          // measurement noise of the trail-pose updates, m x m
    VectorXd residualWork;       // m
    VectorXd solvedResidual;     // S^-1 y or L^-1 y, m
    VectorXd measurementWork;    // z of the trail-pose updates, m
    MatrixXd symmetrizeWork;     // target of symmetrizeCovariance and the transforms, n x n
    MatrixXd josephWork;         // I - K H, n x n
    VectorXd correctionWork;     // K y, n
    VectorXd vectorWork;         // n
    std::vector<SparseMatrix> augmentationMatrices;
    SparseMatrix augmentationNoise;
    SparseMatrix trailShiftMatrix;
    MatrixXd poseTransformWork;
    const Parameters *parameters;
    EkfStateLayout layout;
    int camPoseCount;
    int pointStateSize;
    int stateSize;
    std::vector<double> trailTimeStamps;
    double elapsedTime = 0.0;
    double lastStartupZeroVelocityTime = -1.0;
    bool stationary = false;
    bool wasStationary = false;
    bool zeroVelocityApplied = false;
    double stationaryWeight = 0.0;
    double lastSampleTime = -1.0;
    double startTime = -1.0;
    bool timeUnset = true;
    // The readings of the sample at lastSampleTime; a step integrates the mean of its two ends.
    Eigen::Vector3d lastGyroscope = Eigen::Vector3d::Zero();
    Eigen::Vector3d lastAccelerometer = Eigen::Vector3d::Zero();
    bool hasLastReadings = false;
    util::RateLimit skippedUpdates;
    util::RateLimit badSamples;
};

EKFImplementation::EKFImplementation(const Parameters &parameters)
    : varianceScale(squared(parameters.odometry.noiseScale)),
      parameters(&parameters),
      layout(parameters),
      camPoseCount(parameters.odometry.camPoseCount),
      pointStateSize(3 * parameters.odometry.statePointCount),
      stateSize(static_cast<int>(layout.size())) {
    const auto &p = parameters.odometry;
    const int n = stateSize;
    const int cam = idx(CAM);
    trailTimeStamps.reserve(camPoseCount + 1);

    stateVector = VectorXd::Zero(n);
    covariance = MatrixXd::Zero(n, n);
    jacobianWork = MatrixXd::Zero(n, n);
    symmetrizeWork = MatrixXd::Zero(n, n);
    josephWork = MatrixXd::Zero(n, n);
    correctionWork = VectorXd::Zero(n);
    vectorWork = VectorXd::Zero(n);
    compactCovarianceRows = MatrixXd::Zero(n, n);
    activeColumns.reserve(n);
    reserveMeasurementRows(n);

    stateVector(idx(ORI)) = 1.0;
    for (int i = 0; i < camPoseCount; ++i) stateVector(layout.orientationIndex(i)) = 1.0;
    if (p.initialGyroscopeBias.size() == 3) {
        stateVector.segment<3>(idx(BGA)) = Eigen::Vector3d(p.initialGyroscopeBias.data());
    }
    if (p.initialAccelerometerBias.size() == 3) {
        stateVector.segment<3>(idx(BAA)) = Eigen::Vector3d(p.initialAccelerometerBias.data());
    }
    if (idx(BAT) >= 0) {
        stateVector.segment<3>(idx(BAT)).setOnes();
        if (p.initialAccelerometerScale.size() == 3) {
            stateVector.segment<3>(idx(BAT)) = Eigen::Vector3d(p.initialAccelerometerScale.data());
        }
        covariance.diagonal().segment<3>(idx(BAT)).setConstant(
            squared(p.accelerometerScalePriorStd));
    }
    if (idx(SFT) >= 0) covariance(idx(SFT), idx(SFT)) = squared(p.timeShiftPriorStd);

    auto diagonal = covariance.diagonal();
    diagonal.segment<3>(idx(POS)).setConstant(squared(p.positionPriorStd));
    diagonal.segment<3>(idx(VEL)).setConstant(squared(p.velocityPriorStd));
    diagonal.segment<4>(idx(ORI)).setConstant(1.0);
    diagonal.segment<3>(idx(BGA)).setConstant(squared(p.gyroscopeBiasPriorStd));
    diagonal.segment<3>(idx(BAA)).setConstant(squared(p.accelerometerBiasPriorStd));
    for (int i = 0; i < camPoseCount; ++i) {
        diagonal.segment<3>(layout.positionIndex(i)).setConstant(squared(p.trailPositionPriorStd));
        diagonal.segment<4>(layout.orientationIndex(i))
            .setConstant(squared(p.trailOrientationPriorStd));
    }
    covariance *= varianceScale;

    // A_i: new state = A_i old state. The current pose enters slot 0, slots 0..i-1 move one
    // slot older, slot i is dropped, later slots and the points stay.
    std::vector<Eigen::Triplet<double>> entries;
    for (int i = 0; i < camPoseCount; ++i) {
        entries.clear();
        for (int k = 0; k < cam; ++k) entries.emplace_back(k, k, 1.0);
        for (int k = 0; k < 3; ++k) entries.emplace_back(cam + k, idx(POS) + k, 1.0);
        for (int k = 0; k < 4; ++k) entries.emplace_back(cam + 3 + k, idx(ORI) + k, 1.0);
        for (int k = cam; k < cam + 7 * i; ++k) entries.emplace_back(k + 7, k, 1.0);
        for (int k = cam + 7 * i + 7; k < n; ++k) entries.emplace_back(k, k, 1.0);
        augmentationMatrices.push_back(sparseFromEntries(n, entries));
    }

    // S: slot j takes slot j + 1; the last slot's rows stay empty.
    entries.clear();
    for (int k = 0; k < cam; ++k) entries.emplace_back(k, k, 1.0);
    for (int k = cam; k + 7 < n - pointStateSize; ++k) entries.emplace_back(k, k + 7, 1.0);
    for (int k = n - pointStateSize; k < n; ++k) entries.emplace_back(k, k, 1.0);
    trailShiftMatrix = sparseFromEntries(n, entries);

    entries.clear();
    if (camPoseCount > 0) {
        for (int k = cam; k < cam + 7; ++k) {
            entries.emplace_back(k, k, kAugmentationNoise * varianceScale);
        }
    }
    augmentationNoise = sparseFromEntries(n, entries);

    if (p.useUnscentedPrediction) {
        inertialPredictor = buildUkfInertial(parameters, covariance);
    } else {
        inertialPredictor = buildEkfInertial(cam, parameters, covariance);
        if (!inertialPredictor) util::fatal("EKFInertial support not compiled for size %d.", cam);
    }
}

// ---------------------------------------------------------------------------------------------
// Access, trail and point operations

double EKFImplementation::getTrailTime(int i) const {
    if (i == -1) {
        double t;
        MURVEX_ASSERT(getTime(t), "x:871");
        return t;
    }
    if (i < 0 || i >= static_cast<int>(trailTimeStamps.size())) {
        throw std::out_of_range("invalid vector subscript");
    }
    return trailTimeStamps[i];
}

void EKFImplementation::initializeOrientation(const Eigen::Vector3d &accelerometer) {
    const Eigen::Vector3d u(0.0, 0.0, 1.0);
    const double norm = accelerometer.norm();
    // A zero or non-finite reading has no direction; it would give a quaternion that is not a
    // rotation.
    if (!(norm > 0.0) || !std::isfinite(norm)) {
        util::warn("EKF: cannot initialize the orientation from a zero or non-finite reading");
        return;
    }
    const Eigen::Vector3d v = accelerometer / norm;
    // Shortest arc turning u onto v.
    double c = u.dot(v);
    Eigen::Vector4d q;
    if (c >= -1.0 + 1e-12) {
        const Eigen::Vector3d e = u.cross(v);
        const double s = std::sqrt(2.0 * (1.0 + c));
        q << s / 2.0, e / s;
    } else {
        c = std::max(c, -1.0);
        // Nearly opposite: a half turn about an axis perpendicular to both, u x v while it has a
        // direction, else any axis perpendicular to u. (An SVD of [u; v] gives the same axis up
        // to sign but takes the compiler a quarter of this file's time.)
        const Eigen::Vector3d cross = u.cross(v);
        const double crossNorm = cross.norm();
        const Eigen::Vector3d e = crossNorm > 0.0 ? Eigen::Vector3d(cross / crossNorm) : Eigen::Vector3d::UnitX();
        const double w = std::sqrt((1.0 + c) / 2.0);
        q << w, e * std::sqrt(1.0 - w * w);
    }
    stateVector.segment<4>(idx(ORI)) = q;
    for (int i = 0; i < camPoseCount; ++i) stateVector.segment<4>(layout.orientationIndex(i)) = q;
    // Nothing but this first heading fixes the world's yaw, as the first position fixes its origin:
    // a variance about the vertical would let every pseudo-measurement whose Jacobian the
    // accelerometer's noise tilts turn the world (degrees at rest). Only the roll and pitch are
    // uncertain; nothing lies along the norm either (see normalizeQuaternionAt).
    const Eigen::Vector4d yaw(-q[3], q[2], -q[1], q[0]); // q * (0, 0, 0, 1): a turn about the world's z
    covariance.block<4, 4>(idx(ORI), idx(ORI)) = squared(parameters->odometry.orientationPriorStd) *
        varianceScale * (Eigen::Matrix4d::Identity() - q * q.transpose() - yaw * yaw.transpose());
}

void EKFImplementation::setStatePoint(int j, const Eigen::Vector3d &point) {
    const int k = pointIndex(j);
    covariance.middleRows(k, 3).setZero();
    covariance.middleCols(k, 3).setZero();
    covariance.block<3, 3>(k, k).diagonal().setConstant(
        squared(parameters->odometry.statePointPriorStd) * varianceScale);
    stateVector.segment<3>(k) = point;
}

void EKFImplementation::conditionOnLastPose() {
    if (static_cast<int>(trailTimeStamps.size()) < camPoseCount) {
        util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
        return;
    }
    trailTimeStamps.pop_back();
    const int b = stateSize - pointStateSize - 7;
    // P_AA -= P_AB P_BB^-1 P_BA: the covariance of the rest given the oldest pose.
    Eigen::Matrix<double, 7, 7> pbb = covariance.block<7, 7>(b, b);
    // Nothing varies along a normalised pose's quaternion itself (see normalizeQuaternionAt), so
    // P_BB is singular there; u u^T fills that direction, and as P_AB u = 0 the product is unchanged.
    const Eigen::Vector4d u = stateVector.segment<4>(b + 3).normalized();
    const double scale = pbb.trace() / 7.0;
    if (u.dot(pbb.block<4, 4>(3, 3) * u) <= 1e-9 * scale) pbb.block<4, 4>(3, 3) += scale * u * u.transpose();
    const Eigen::PartialPivLU<Eigen::Matrix<double, 7, 7>> lu(pbb);
    const MatrixXd weighted = covariance.block(0, b, b, 7) * lu.inverse();
    covariance.topLeftCorner(b, b).noalias() -= weighted * covariance.block(b, 0, 7, b);
    covariance.block(0, b, b, 7).setZero();
    covariance.block(b, 0, 7, b).setZero();
    covariance.block<7, 7>(b, b) = squared(parameters->odometry.conditionedPosePriorStd) *
        varianceScale * Eigen::Matrix<double, 7, 7>::Identity();
}

void EKFImplementation::lockBiases() {
    for (EkfVariable v : {BGA, BAA, BAT}) {
        const int i = idx(v);
        if (i < 0) continue;
        covariance.middleRows(i, 3).setZero();
        covariance.middleCols(i, 3).setZero();
    }
}

void EKFImplementation::normalizeQuaternionAt(int index) {
    auto q = stateVector.segment<4>(index);
    const double s = q.squaredNorm();
    if (!(s > 0.0)) return;
    const double norm = std::sqrt(s);
    q /= norm;
    if (!std::isfinite(norm)) return;
    // q -> q / |q| moves the state, so the covariance follows with its Jacobian
    // J = (I - u u^T) / |q|, u = q / |q|: no variance or correlation stays along u, the one
    // direction in which the quaternion does not turn. Left there, a pseudo-measurement that sees
    // the norm (a zero velocity through the homogeneous rotation) would turn the estimate.
    const Eigen::Vector4d u = q;
    auto along = vectorWork.head(stateSize);
    auto rows = covariance.middleRows<4>(index);
    along.noalias() = rows.transpose() * u;
    rows.noalias() -= u * along.transpose();
    rows /= norm;
    // The columns are the rows' transpose (P stays exactly symmetric) but for the block on the
    // diagonal, which takes J^T from the right too.
    Eigen::Matrix4d block = rows.middleCols<4>(index);
    block -= (block * u) * u.transpose();
    block /= norm;
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < stateSize; ++j) covariance(j, index + k) = covariance(index + k, j);
    }
    covariance.block<4, 4>(index, index) = 0.5 * (block + block.transpose());
}

void EKFImplementation::normalizeCurrentQuaternion() { normalizeQuaternionAt(idx(ORI)); }

void EKFImplementation::normalizeQuaternions(bool currentOnly) {
    normalizeCurrentQuaternion();
    if (currentOnly) return;
    for (int i = 0; i < camPoseCount; ++i) normalizeQuaternionAt(layout.orientationIndex(i));
}

void EKFImplementation::setTime(double time) {
    startTime = time;
    lastSampleTime = time;
    elapsedTime = 0.0;
    timeUnset = false;
    hasLastReadings = false;
}

bool EKFImplementation::isPositiveSemiDefinite() {
    const Eigen::SelfAdjointEigenSolver<MatrixXd> solver(covariance);
    if (solver.info() != Eigen::Success) {
        util::warn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    return solver.eigenvalues().minCoeff() >= 0.0;
}

void EKFImplementation::symmetrizeCovariance() {
    symmetrizeWork.resize(covariance.rows(), covariance.cols());
    symmetrizeWork.noalias() = 0.5 * (covariance + covariance.transpose());
    covariance.swap(symmetrizeWork);
}

void EKFImplementation::setStateVector(const Vector &state) {
    if (state.size() != stateSize) {
        throw std::invalid_argument(
            "EKF::setStateVector: the vector does not match the state size");
    }
    stateVector = state;
}

void EKFImplementation::setCovariance(const Matrix &newCovariance) {
    if (newCovariance.rows() != stateSize || newCovariance.cols() != stateSize) {
        throw std::invalid_argument("EKF::setCovariance: the matrix does not match the state size");
    }
    covariance = newCovariance;
}

void EKFImplementation::getInertialState(Vector &state, Matrix &inertialCovariance) const {
    const int cam = idx(CAM);
    state = stateVector.head(cam);
    inertialCovariance = covariance.topLeftCorner(cam, cam);
}

void EKFImplementation::setInertialState(const Vector &state, const Matrix &inertialCovariance) {
    const int cam = idx(CAM);
    if (state.size() < cam || inertialCovariance.rows() < cam || inertialCovariance.cols() < cam) {
        throw std::invalid_argument("EKF::setInertialState: smaller than the inertial state");
    }
    stateVector.head(cam) = state.head(cam);
    covariance.topLeftCorner(cam, cam) = inertialCovariance.topLeftCorner(cam, cam);
    trailTimeStamps.clear();
}

std::string EKFImplementation::debugString() const {
    std::ostringstream ss;
    const int cam = idx(CAM);
    const VectorXd variance = covariance.diagonal().head(cam);
    for (EkfVariable v : {POS, VEL, ORI, BGA, BAA, BAT, SFT}) {
        const int start = idx(v);
        if (start < 0) continue;
        const int length = v == ORI ? 4 : (v == SFT ? 1 : 3);
        ss << stateBlockName(v) << " ";
        ss << std::setprecision(3);
        for (int k = 0; k < length; ++k) ss << stateVector(start + k) << " ";
        const auto block = variance.segment(start, length);
        if (block.minCoeff() < 0.0) ss << " [NEGATIVE VARIANCE] ";
        ss << " [" << std::setprecision(2) << std::sqrt(block.maxCoeff()) << "], ";
        if (v == ORI) ss << "\n ";
    }
    ss << std::fixed << std::setprecision(3) << "t " << elapsedTime;
    if (stationary) ss << " [stat.]";
    return ss.str();
}

// ---------------------------------------------------------------------------------------------
// Time update

void EKFImplementation::predict(double time, const Eigen::Vector3d &gyroscope,
    const Eigen::Vector3d &accelerometer) {
    if (!std::isfinite(time) || !isIntegrableImuSample(gyroscope, accelerometer)) {
        if (badSamples.next()) {
            util::warn("EKF: dropped an IMU sample with non-finite values or readings beyond %g (%ld so far)",
                kMaxImuReading, badSamples.total());
        }
        return;
    }
    const auto &p = parameters->odometry;
    double dt = 0.0;
    if (timeUnset) {
        startTime = time;
        timeUnset = false;
        elapsedTime = 0.0;
        lastSampleTime = time;
        lastGyroscope = gyroscope;
        lastAccelerometer = accelerometer;
        hasLastReadings = true;
        return;
    }
    dt = time - lastSampleTime;
    // An out-of-order or repeated sample is dropped; the clock stays where it was.
    if (!(dt > 0.0)) return;
    elapsedTime = time - startTime;
    lastSampleTime = time;
    // A reading held over the whole step would lead the motion by half a step.
    const Eigen::Vector3d stepGyroscope =
        hasLastReadings ? Eigen::Vector3d(0.5 * (lastGyroscope + gyroscope)) : gyroscope;
    const Eigen::Vector3d stepAccelerometer =
        hasLastReadings ? Eigen::Vector3d(0.5 * (lastAccelerometer + accelerometer)) : accelerometer;
    lastGyroscope = gyroscope;
    lastAccelerometer = accelerometer;
    hasLastReadings = true;

    if (stationary) {
        if (!wasStationary) {
            zeroVelocityApplied = true;
            updateVelocity(Eigen::Vector3d::Zero(), p.stationaryUpdateVariance);
            if (p.stationaryGyroscopeBiasVariance > 0.0) {
                updateGyroscopeBias(gyroscope, p.stationaryGyroscopeBiasVariance);
            }
            normalizeQuaternions(false);
        }
        if (p.useStationaryImuAveraging) {
            if (!wasStationary) {
                stationaryWeight = 0.0;
                stationaryGyroscopeSum.setZero();
                stationaryAccelerometerSum.setZero();
            }
            stationaryWeight += dt;
            stationaryGyroscopeSum += dt * gyroscope;
            stationaryAccelerometerSum += dt * accelerometer;
            const double forget = std::exp(-dt * p.gyroscopeBiasDecayRate);
            stationaryWeight *= forget;
            stationaryGyroscopeSum *= forget;
            stationaryAccelerometerSum *= forget;
        }
    } else if (wasStationary && stationaryWeight > 0.0 && p.useStationaryImuAveraging) {
        updateGravity(stationaryAccelerometerSum / stationaryWeight, p.stationaryUpdateVariance);
        if (p.stationaryGyroscopeBiasVariance > 0.0) {
            updateGyroscopeBias(stationaryGyroscopeSum / stationaryWeight,
                p.stationaryGyroscopeBiasVariance);
        }
        zeroVelocityApplied = true;
        updateVelocity(Eigen::Vector3d::Zero(), p.stationaryUpdateVariance);
        normalizeQuaternions(false);
    }
    wasStationary = stationary;

    inertialPredictor->predict(dt, stepGyroscope, stepAccelerometer, stationary, stateVector, covariance,
        layout);
}

// ---------------------------------------------------------------------------------------------
// Measurement update and gating

void EKFImplementation::reserveMeasurementRows(Eigen::Index m) {
    if (m <= measurementCapacity) return;
    measurementCapacity = m;
    gatedBlock.forget();
    jacobianCovariance.resize(m, stateSize);
    compactJacobian.resize(m, stateSize);
    compactJacobianCovariance.resize(m, stateSize);
    innovationFactor.resize(m, m);
    gainTransposed.resize(m, stateSize);
    noiseWork.resize(m, m);
    residualWork.resize(m);
    solvedResidual.resize(m);
    measurementWork.resize(m);
}

bool EKFImplementation::prepareInnovationCovariance(const ConstMatrixRef &H,
    const ConstMatrixRef &R, double isotropicVariance, Gate gate) {
    const Eigen::Index m = H.rows(), k = H.cols();
    reserveMeasurementRows(m);
    currentRows = m;
    auto S = innovationFactor.topLeftCorner(m, m);
    if (gate == Gate::REUSE && gatedBlock.matches(H, covariance)) {
        S = gatedBlock.innovation();
    } else {
        auto HP = jacobianCovariance.topRows(m);
        HP.setZero();
        S.setZero();
        const Eigen::Index c = collectActiveColumns(H);
        // S is symmetric and the factorisation reads its lower triangle only.
        if (c == k) {
            addTiledProduct(HP, H, covariance.topRows(k), 1.0);
            addTiledLowerProduct(S, HP.leftCols(k), H.transpose(), 1.0);
        } else {
            // Only the columns of H that hold something, and the rows of P they read: a track
            // touches a few trail poses of a much wider state.
            auto Hc = compactJacobian.topLeftCorner(m, c);
            auto Pc = compactCovarianceRows.topRows(c);
            for (Eigen::Index j = 0; j < c; ++j) {
                Hc.col(j) = H.col(activeColumns[j]);
                Pc.row(j) = covariance.row(activeColumns[j]);
            }
            addTiledProduct(HP, Hc, Pc, 1.0);
            auto HPc = compactJacobianCovariance.topLeftCorner(m, c);
            for (Eigen::Index j = 0; j < c; ++j) HPc.col(j) = HP.col(activeColumns[j]);
            addTiledLowerProduct(S, HPc, Hc.transpose(), 1.0);
        }
    }
    if (gate == Gate::RECORD) {
        gatedBlock.record(H, covariance, S);
    } else {
        gatedBlock.forget();
    }
    if (R.size() > 0) {
        S += R;
    } else {
        S.diagonal().array() += isotropicVariance;
    }
    if (!S.allFinite()) return false;
    // In place: S becomes L with S = L L^T.
    Eigen::LLT<Eigen::Ref<MatrixXd>> cholesky(S);
    if (cholesky.info() != Eigen::Success) return false;
    // S must be positive definite; a pivot at rounding level of the largest means singular.
    const auto d = S.diagonal();
    const double smallest = d.minCoeff(), largest = d.maxCoeff();
    return smallest > 0.0 && smallest * smallest > 1e-14 * largest * largest;
}

template <class B>
void EKFImplementation::solveInnovation(B &&b) const {
    const Eigen::Index m = b.rows();
    const auto L = innovationFactor.topLeftCorner(m, m).triangularView<Eigen::Lower>();
    L.solveInPlace(b);
    L.adjoint().solveInPlace(b);
}

Eigen::Index EKFImplementation::collectActiveColumns(const ConstMatrixRef &H) {
    activeColumns.clear();
    for (Eigen::Index j = 0; j < H.cols(); ++j) {
        // A NaN counts as an entry, so that it still reaches S and fails the update.
        if (!(H.col(j).array() == 0.0).all()) activeColumns.push_back(j);
    }
    return static_cast<Eigen::Index>(activeColumns.size());
}

bool EKFImplementation::computeGain() {
    const Eigen::Index m = currentRows;
    auto KT = gainTransposed.topRows(m);
    KT = jacobianCovariance.topRows(m);
    solveInnovation(KT);
    return KT.allFinite();
}

void EKFImplementation::updateJosephCovariance(const ConstMatrixRef &H, const ConstMatrixRef &R,
    double isotropicVariance) {
    // P <- A P A^T + K R K^T with A = I - K H (H padded with zero columns).
    const Eigen::Index m = currentRows, k = H.cols();
    const auto KT = gainTransposed.topRows(m);
    josephWork.setIdentity();
    addTiledProduct(josephWork.leftCols(k), KT.transpose(), H, -1.0);
    symmetrizeWork.setZero();
    addTiledProduct(symmetrizeWork, josephWork, covariance, 1.0);
    covariance.setZero();
    addTiledProduct(covariance, symmetrizeWork, josephWork.transpose(), 1.0);
    auto RKT = jacobianCovariance.topRows(m); // H P is no longer needed
    if (R.size() > 0) {
        RKT.setZero();
        addTiledProduct(RKT, R, KT, 1.0);
    } else {
        RKT = isotropicVariance * KT;
    }
    addTiledProduct(covariance, KT.transpose(), RKT, 1.0);
}

bool EKFImplementation::applyCorrection(const ConstVectorRef &residual, const ConstMatrixRef &H,
    const ConstMatrixRef &R, double isotropicVariance, bool allowJoseph) {
    if (allowJoseph && parameters->odometry.josephCovarianceUpdate) {
        if (!computeGain()) return false;
        correctionWork.noalias() = gainTransposed.topRows(currentRows).transpose() * residual;
        if (!correctionWork.allFinite()) return false;
        stateVector += correctionWork;
        updateJosephCovariance(H, R, isotropicVariance);
        return true;
    }
    // With S = L L^T and Y = L^-1 H P: K y = Y^T L^-1 y and K H P = Y^T Y, a symmetric product
    // of which only half needs computing.
    const Eigen::Index m = currentRows;
    const auto L = innovationFactor.topLeftCorner(m, m).triangularView<Eigen::Lower>();
    auto Y = gainTransposed.topRows(m);
    Y = jacobianCovariance.topRows(m);
    L.solveInPlace(Y);
    if (!Y.allFinite()) return false;
    auto w = solvedResidual.head(m);
    w = residual;
    L.solveInPlace(w);
    correctionWork.noalias() = Y.transpose() * w;
    if (!correctionWork.allFinite()) return false;
    stateVector += correctionWork;
    addTiledGramProduct(covariance, Y, -1.0);
    return true;
}

void EKFImplementation::reportSkippedUpdate() {
    if (skippedUpdates.next()) {
        util::warn("EKF: skipped an update with a singular or non-finite innovation covariance "
                   "(%ld so far)",
            skippedUpdates.total());
    }
}

void EKFImplementation::checkMeasurementShape(const ConstMatrixRef &H, const ConstVectorRef &prediction,
    const ConstVectorRef &measurement) const {
    if (H.cols() > stateSize || prediction.size() != H.rows() || measurement.size() != H.rows()) {
        throw std::invalid_argument("EKF: measurement, prediction and Jacobian shapes disagree");
    }
}

bool EKFImplementation::linearUpdate(const ConstVectorRef &z, const ConstMatrixRef &H,
    const ConstMatrixRef &R) {
    if (!prepareInnovationCovariance(H, R)) {
        reportSkippedUpdate();
        return false;
    }
    auto residual = residualWork.head(z.size());
    residual.noalias() = z - H * stateVector.head(H.cols());
    if (!applyCorrection(residual, H, R, 0.0, true)) {
        reportSkippedUpdate();
        return false;
    }
    normalizeCurrentQuaternion();
    return true;
}

bool EKFImplementation::updateBlock(const ConstMatrixRef &H, const ConstVectorRef &prediction,
    const ConstVectorRef &measurement, double noiseStd) {
    checkMeasurementShape(H, prediction, measurement);
    const Eigen::Index m = H.rows();
    const double variance = squared(noiseStd) * varianceScale;
    bool applied = prepareInnovationCovariance(H, emptyMatrix(), variance, Gate::REUSE);
    if (applied) {
        auto residual = residualWork.head(m);
        residual = measurement - prediction;
        applied = applyCorrection(residual, H, emptyMatrix(), variance, true);
    }
    if (!applied) {
        reportSkippedUpdate();
        return false;
    }
    normalizeQuaternions(false);
    return true;
}

int EKFImplementation::testMeasurementBlock(const ConstMatrixRef &H, const ConstVectorRef &prediction,
    const ConstVectorRef &measurement, double noiseStd, double rmsThreshold) {
    checkMeasurementShape(H, prediction, measurement);
    const Eigen::Index m = H.rows();
    if (m == 0) return 0;
    reserveMeasurementRows(m);
    auto residual = residualWork.head(m);
    residual = measurement - prediction;
    if (rmsThreshold >= 0.0) {
        const double rms = std::sqrt(residual.squaredNorm() / static_cast<double>(m));
        if (rms > rmsThreshold) return 2;
    }
    if (noiseStd >= 0.0) {
        // An innovation covariance that cannot be factorised cannot vouch for the measurement.
        if (!prepareInnovationCovariance(H, emptyMatrix(), squared(noiseStd) * varianceScale, Gate::RECORD)) {
            return 3;
        }
        auto solved = solvedResidual.head(m);
        solved = residual;
        solveInnovation(solved);
        // S carries varianceScale and the residual does not: unscaled, a gate of a pixel would
        // pass residuals of noiseScale pixels.
        const double nis = varianceScale * residual.dot(solved);
        if (!std::isfinite(nis) || nis > chiSquare95(static_cast<int>(m))) return 3;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Pseudo-measurements

void EKFImplementation::updateVelocity(const Eigen::Vector3d &velocity, double variance) {
    const int vel = idx(VEL);
    auto H = jacobianBuffer(3, vel + 3);
    H.block<3, 3>(0, vel).setIdentity();
    const Eigen::Matrix3d R = variance * varianceScale * Eigen::Matrix3d::Identity();
    linearUpdate(velocity, H, R);
}

void EKFImplementation::updateZeroVelocity(double variance) {
    zeroVelocityApplied = true;
    updateVelocity(Eigen::Vector3d::Zero(), variance);
}

void EKFImplementation::updateStartupZeroVelocity() {
    if (zeroVelocityApplied) return;
    const auto &p = parameters->odometry;
    const double t = elapsedTime;
    if (t > p.startupZeroVelocityDuration) return;
    if (t - lastStartupZeroVelocityTime < p.startupZeroVelocityInterval) return;
    lastStartupZeroVelocityTime = t;
    const int vel = idx(VEL);
    auto H = jacobianBuffer(3, vel + 3);
    H.block<3, 3>(0, vel).setIdentity();
    // The assumption of standing still weakens as the start-up period goes on.
    const double variance = p.startupZeroVelocityVariance * varianceScale *
        std::exp(2.0 * t / p.startupZeroVelocityTimeConstant);
    const Eigen::Matrix3d R = variance * Eigen::Matrix3d::Identity();
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero(); // a named vector binds without a copy
    linearUpdate(zero, H, R);
}

void EKFImplementation::updateGyroscopeBias(const Eigen::Vector3d &angularRate, double variance) {
    const int bga = idx(BGA);
    auto H = jacobianBuffer(3, bga + 3);
    H.block<3, 3>(0, bga).setIdentity();
    const Eigen::Matrix3d R = variance * varianceScale * Eigen::Matrix3d::Identity();
    linearUpdate(angularRate, H, R);
}

void EKFImplementation::updateHorizontalSpeed(double speed, double variance) {
    const int vel = idx(VEL);
    const double vx = stateVector(vel), vy = stateVector(vel + 1);
    const double s = std::sqrt(vx * vx + vy * vy);
    if (s <= kHorizontalSpeedGuard) return;
    auto H = jacobianBuffer(1, vel + 2);
    H(0, vel) = vx / s;
    H(0, vel + 1) = vy / s;
    const Eigen::Matrix<double, 1, 1> R(variance * varianceScale);
    // Scalar S: the factorisation is a division; the short covariance form always.
    if (!prepareInnovationCovariance(H, R)) {
        reportSkippedUpdate();
        return;
    }
    const Eigen::Matrix<double, 1, 1> residual(speed - s);
    if (!applyCorrection(residual, H, R, 0.0, false)) {
        reportSkippedUpdate();
        return;
    }
    normalizeCurrentQuaternion();
}

void EKFImplementation::updatePosition(const Eigen::Vector3d &position,
    const Eigen::Matrix3d &positionCovariance, int trailIndex) {
    const int b = positionIndex(trailIndex);
    auto H = jacobianBuffer(3, b + 3);
    H.block<3, 3>(0, b).setIdentity();
    const Eigen::Matrix3d R = positionCovariance * varianceScale;
    linearUpdate(position, H, R);
    symmetrizeCovariance();
}

void EKFImplementation::updatePositionIsotropic(const Eigen::Vector3d &position, double variance,
    int trailIndex) {
    updatePosition(position, variance * Eigen::Matrix3d::Identity(), trailIndex);
}

void EKFImplementation::updateAltitude(float altitude, double std, int trailIndex) {
    updateStateElement(positionIndex(trailIndex) + 2, altitude, std);
}

void EKFImplementation::updateVerticalVelocity(float verticalVelocity, double std) {
    updateStateElement(idx(VEL) + 2, verticalVelocity, std);
}

void EKFImplementation::updateStateElement(int index, double value, double std) {
    auto H = jacobianBuffer(1, index + 1);
    H(0, index) = 1.0;
    const Eigen::Matrix<double, 1, 1> z(value);
    const Eigen::Matrix<double, 1, 1> R(squared(std) * varianceScale);
    linearUpdate(z, H, R);
    symmetrizeCovariance();
}

void EKFImplementation::updateOrientation(const Eigen::Vector4d &orientation, double variance) {
    const int ori = idx(ORI);
    auto H = jacobianBuffer(4, ori + 4);
    H.block<4, 4>(0, ori).setIdentity();
    const Eigen::Vector4d z = alignSign(orientation, getOrientation());
    const Eigen::Matrix4d R = variance * varianceScale * Eigen::Matrix4d::Identity();
    linearUpdate(z, H, R);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updateGravity(const Eigen::Vector3d &a, double variance) {
    const int ori = idx(ORI), baa = idx(BAA), bat = idx(BAT);
    const int k = 3 + (bat >= 0 ? bat : baa);
    const Eigen::Vector4d q = getOrientation();
    const Eigen::Matrix3d M = quaternion::rotation(q);
    const Eigen::Vector3d g(0.0, 0.0, -parameters->odometry.gravity);
    const Eigen::Vector3d scaled = bat >= 0
        ? Eigen::Vector3d(stateVector.segment<3>(bat).cwiseProduct(a))
        : a;
    // At rest the reading equals the bias minus gravity rotated into the IMU frame.
    const Eigen::Vector3d h = stateVector.segment<3>(baa) - scaled - M * g;
    auto H = jacobianBuffer(3, k);
    H.block<3, 3>(0, baa).setIdentity();
    if (bat >= 0) H.block<3, 3>(0, bat) = -Eigen::Matrix3d(a.asDiagonal());
    Eigen::Matrix3d dM[4];
    quaternion::rotationDerivatives(q, dM);
    for (int j = 0; j < 4; ++j) H.block<3, 1>(0, ori + j) = -(dM[j] * g);
    const Eigen::Matrix3d R = variance * varianceScale * Eigen::Matrix3d::Identity();
    if (!prepareInnovationCovariance(H, R)) {
        reportSkippedUpdate();
        return;
    }
    const Eigen::Vector3d residual = -h;
    if (!applyCorrection(residual, H, R, 0.0, false)) reportSkippedUpdate();
}

// ---------------------------------------------------------------------------------------------
// Pose trail and frame changes

void EKFImplementation::applySparseTransform(const SparseMatrix &A) {
    vectorWork.resize(stateSize);
    vectorWork.noalias() = A * stateVector;
    stateVector.swap(vectorWork);
    symmetrizeWork.resize(stateSize, stateSize);
    symmetrizeWork.noalias() = A * covariance;
    covariance.noalias() = symmetrizeWork * A.transpose();
}

void EKFImplementation::augmentPoseTrail(int slot) {
    if (slot == -1) slot = camPoseCount - 1;
    if (slot < 0 || slot >= static_cast<int>(augmentationMatrices.size())) {
        throw std::out_of_range("EKF::augmentPoseTrail: slot outside the trail");
    }
    double t;
    // Checked before anything changes: a trail pose needs a time.
    MURVEX_ASSERT(getTime(t), "x:1285");
    applySparseTransform(augmentationMatrices[slot]);
    covariance += augmentationNoise;
    if (slot < static_cast<int>(trailTimeStamps.size())) {
        trailTimeStamps.erase(trailTimeStamps.begin() + slot);
    }
    trailTimeStamps.insert(trailTimeStamps.begin(), t);
}

void EKFImplementation::dropFirstTrailPose() {
    if (trailTimeStamps.empty()) return;
    applySparseTransform(trailShiftMatrix);
    trailTimeStamps.erase(trailTimeStamps.begin());
}

void EKFImplementation::updateTrailPoses(const std::vector<TrailPoseMeasurement> &poses,
    double variance, bool withOrientation) {
    const int count = static_cast<int>(poses.size());
    if (count == 0) return;
    const int m = 7 * count;
    auto H = jacobianBuffer(m, stateSize);
    reserveMeasurementRows(m);
    auto z = measurementWork.head(m);
    z.setZero();
    for (int h = 0; h < count; ++h) {
        const TrailPoseMeasurement &pose = poses[h];
        H.block<3, 3>(7 * h, positionIndex(pose.trailIndex)).setIdentity();
        z.segment<3>(7 * h) = pose.position;
        if (withOrientation) {
            const int o = orientationIndex(pose.trailIndex);
            H.block<4, 4>(7 * h + 3, o).setIdentity();
            z.segment<4>(7 * h + 3) = alignSign(pose.orientation, stateVector.segment<4>(o));
        }
    }
    reserveMeasurementRows(m);
    auto R = noiseWork.topLeftCorner(m, m);
    R.setIdentity();
    R *= variance * varianceScale;
    linearUpdate(z, H, R);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updateRelativeTrailPoses(const std::vector<TrailPoseMeasurement> &poses,
    double variance, bool withOrientation) {
    const int count = static_cast<int>(poses.size());
    if (count < 2) return;
    const int m = 7 * (count - 1);
    auto H = jacobianBuffer(m, stateSize);
    reserveMeasurementRows(m);
    auto z = measurementWork.head(m);
    z.setZero();
    for (int k = 1; k < count; ++k) {
        const int r = 7 * (k - 1);
        for (int side = 0; side < 2; ++side) {
            const TrailPoseMeasurement &pose = poses[k - 1 + side];
            const double sign = side == 0 ? -1.0 : 1.0;
            H.block<3, 3>(r, positionIndex(pose.trailIndex)) =
                sign * Eigen::Matrix3d::Identity();
            z.segment<3>(r) += sign * pose.position;
            if (withOrientation) {
                const int o = orientationIndex(pose.trailIndex);
                H.block<4, 4>(r + 3, o) = sign * Eigen::Matrix4d::Identity();
                z.segment<4>(r + 3) +=
                    sign * alignSign(pose.orientation, stateVector.segment<4>(o));
            }
        }
    }
    reserveMeasurementRows(m);
    auto R = noiseWork.topLeftCorner(m, m);
    R.setIdentity();
    R *= variance * varianceScale;
    linearUpdate(z, H, R);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::translateToPosition(const Eigen::Vector3d &position) {
    const Eigen::Vector3d d = position - getPosition();
    stateVector.segment<3>(idx(POS)) += d;
    for (int i = 0; i < camPoseCount; ++i) stateVector.segment<3>(layout.positionIndex(i)) += d;
}

void EKFImplementation::transformToPose(const Eigen::Vector3d &targetPosition,
    const Eigen::Vector4d &targetOrientation, int trailIndex) {
    const int i = trailIndex < 0 ? -1 : trailIndex;
    const Eigen::Vector4d qi = getTrailOrientation(i);
    const Eigen::Vector3d pi = getTrailPosition(i);
    // D takes pose i's orientation onto the target: q_i (x) D = q_t.
    const Eigen::Vector4d D = quaternion::multiply(quaternion::conjugate(qi), targetOrientation);
    const Eigen::Matrix3d M = quaternion::rotation(D).transpose();
    const Eigen::Matrix4d L = quaternion::rightMultiplication(D);
    const Eigen::Vector3d t = targetPosition - M * pi;
    const Eigen::Vector3d currentPosition = getPosition();

    poseTransformWork.setIdentity(stateSize, stateSize);
    poseTransformWork.block<3, 3>(idx(POS), idx(POS)) = M;
    poseTransformWork.block<3, 3>(idx(VEL), idx(VEL)) = M;
    poseTransformWork.block<4, 4>(idx(ORI), idx(ORI)) = L;
    for (int k = 0; k < camPoseCount; ++k) {
        const int pk = layout.positionIndex(k), ok = layout.orientationIndex(k);
        poseTransformWork.block<3, 3>(pk, pk) = M;
        poseTransformWork.block<4, 4>(ok, ok) = L;
    }
    vectorWork.resize(stateSize);
    vectorWork.noalias() = poseTransformWork * stateVector;
    stateVector.swap(vectorWork);
    symmetrizeWork.resize(stateSize, stateSize);
    symmetrizeWork.noalias() = poseTransformWork * covariance;
    covariance.noalias() = symmetrizeWork * poseTransformWork.transpose();
    translateToPosition(M * currentPosition + t);
}

} // namespace

bool isIntegrableImuSample(const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
    // Written so that NaN fails too.
    return (gyroscope.array().abs() <= kMaxImuReading).all() && (accelerometer.array().abs() <= kMaxImuReading).all();
}

double filterMatrixBytes(std::int64_t stateSize, bool unscented) {
    // The filter's dense n x n work and covariance matrices plus the visual update's stacked
    // Jacobian; the unscented predictor adds its augmented covariance, factors and sigma points.
    const double denseMatrices = unscented ? 19.0 : 12.0;
    const double n = static_cast<double>(stateSize);
    return denseMatrices * n * n * sizeof(double);
}

std::unique_ptr<EKF> EKF::build(const Parameters &parameters) {
    const auto &p = parameters.odometry;
    if (p.useStationaryImuAveraging && !p.skipMotionPredictionWhenStationary) {
        throw std::invalid_argument(
            "useStationaryImuAveraging requires skipMotionPredictionWhenStationary");
    }
    if (p.camPoseCount < 1 || p.statePointCount < 0) {
        throw std::invalid_argument(
            "camPoseCount must be at least 1 and statePointCount at least 0");
    }
    // The filter indexes its state with int: a larger state would wrap and write past it.
    const std::int64_t n = EkfStateLayout(parameters).size();
    if (n > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("camPoseCount and statePointCount give a filter state that is too large");
    }
    // Memory grows with the square of the state: refuse what would exhaust it before allocating.
    const double bytes = filterMatrixBytes(n, p.useUnscentedPrediction);
    if (bytes > static_cast<double>(kMaxFilterMatrixBytes)) {
        std::ostringstream message;
        message << "camPoseCount " << p.camPoseCount << " and statePointCount " << p.statePointCount
                << " give a filter state of " << n << " values, whose matrices would need " << std::fixed
                << std::setprecision(1) << bytes / (1 << 30) << " GiB: more than the limit of "
                << kMaxFilterMatrixBytes / (1 << 30) << " GiB";
        throw std::invalid_argument(message.str());
    }
    return std::make_unique<EKFImplementation>(parameters);
}

} // namespace odometry
