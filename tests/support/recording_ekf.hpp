/*
 * Wraps an owned odometry::EKF and forwards every override to it unchanged, so results match the
 * inner filter, while a few calls are also recorded. testMeasurementBlock logs each gate's noise,
 * threshold and row count; updateBlock logs each update's row count; both trail pose updates log
 * their arguments with a relative flag; transformToPose is counted. The unblocked testMeasurement
 * and update route into this class's block versions, so each is recorded once whichever entry the
 * caller uses. Records only grow; nothing here clears them.
 */
#ifndef MURVEX_TESTS_SUPPORT_RECORDING_EKF_HPP
#define MURVEX_TESTS_SUPPORT_RECORDING_EKF_HPP

// A real filter behind a pass-through that records the gates asked for and the updates applied,
// so tests can see what a measurement module handed the filter.

#include <memory>
#include <string>
#include <vector>

#include "odometry/filter/ekf.hpp"

namespace test_support {

class RecordingEkf : public odometry::EKF {
public:
    // One entry per gating call: the noise and RMS threshold as passed, and rows as the Jacobian's
    // row count.
    struct Gate {
        double noiseStd;
        double rmsThreshold;
        Eigen::Index rows;
    };
    // relative is false for updateTrailPoses and true for updateRelativeTrailPoses; poses holds a
    // copy of the vector passed.
    struct TrailPoseUpdate {
        std::vector<odometry::TrailPoseMeasurement> poses;
        double variance;
        bool withOrientation;
        bool relative;
    };

    // Takes ownership; inner must be non-null, since every method dereferences it without a check.
    explicit RecordingEkf(std::unique_ptr<odometry::EKF> inner) : inner(std::move(inner)) {}

    // One entry per testMeasurementBlock call in call order, including calls reached through
    // testMeasurement.
    std::vector<Gate> gates;
    // Row count of each updateBlock call in order, including calls reached through update.
    std::vector<Eigen::Index> updateRows;
    std::vector<TrailPoseUpdate> trailPoseUpdates;
    // Counts transformToPose only; translateToPosition is forwarded without counting.
    int transforms = 0;

    // Forwarded with no record; only the trail pose updates, the gate and update blocks and
    // transformToPose touch the recorded fields.
    void initializeOrientation(const Eigen::Vector3d &accelerometer) override {
        inner->initializeOrientation(accelerometer);
    }
    void predict(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) override {
        inner->predict(time, gyroscope, accelerometer);
    }
    Eigen::Vector3d getPosition() const override { return inner->getPosition(); }
    Eigen::Vector3d getVelocity() const override { return inner->getVelocity(); }
    Eigen::Vector4d getOrientation() const override { return inner->getOrientation(); }
    Eigen::Vector3d getGyroscopeBias() const override { return inner->getGyroscopeBias(); }
    Eigen::Vector3d getAccelerometerBias() const override { return inner->getAccelerometerBias(); }
    Eigen::Vector3d getAccelerometerScale() const override { return inner->getAccelerometerScale(); }
    Eigen::Vector3d getGyroscopeBiasVariance() const override { return inner->getGyroscopeBiasVariance(); }
    Eigen::Vector3d getAccelerometerBiasVariance() const override { return inner->getAccelerometerBiasVariance(); }
    Eigen::Vector3d getAccelerometerScaleVariance() const override { return inner->getAccelerometerScaleVariance(); }
    Eigen::Matrix3d getPositionCovariance() const override { return inner->getPositionCovariance(); }
    Eigen::Matrix3d getVelocityCovariance() const override { return inner->getVelocityCovariance(); }
    int getCamPoseCount() const override { return inner->getCamPoseCount(); }
    Eigen::Vector3d getTrailPosition(int trailIndex) const override { return inner->getTrailPosition(trailIndex); }
    Eigen::Vector4d getTrailOrientation(int trailIndex) const override {
        return inner->getTrailOrientation(trailIndex);
    }
    double getTrailTime(int trailIndex) const override { return inner->getTrailTime(trailIndex); }
    double getSpeed() const override { return inner->getSpeed(); }
    double getHorizontalSpeed() const override { return inner->getHorizontalSpeed(); }
    // Velocity, speed, position, altitude and orientation updates leave no record, so a test sees
    // their effect only through the inner filter's state.
    void updateVelocity(const Eigen::Vector3d &velocity, double variance) override {
        inner->updateVelocity(velocity, variance);
    }
    void updateZeroVelocity(double variance) override { inner->updateZeroVelocity(variance); }
    void updateStartupZeroVelocity() override { inner->updateStartupZeroVelocity(); }
    void updateGyroscopeBias(const Eigen::Vector3d &angularRate, double variance) override {
        inner->updateGyroscopeBias(angularRate, variance);
    }
    void updateHorizontalSpeed(double speed, double variance) override {
        inner->updateHorizontalSpeed(speed, variance);
    }
    void updatePosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance, int trailIndex) override {
        inner->updatePosition(position, covariance, trailIndex);
    }
    void updatePositionIsotropic(const Eigen::Vector3d &position, double variance, int trailIndex) override {
        inner->updatePositionIsotropic(position, variance, trailIndex);
    }
    void updateAltitude(float altitude, double std, int trailIndex) override {
        inner->updateAltitude(altitude, std, trailIndex);
    }
    void updateVerticalVelocity(float verticalVelocity, double std) override {
        inner->updateVerticalVelocity(verticalVelocity, std);
    }
    void updateOrientation(const Eigen::Vector4d &orientation, double variance) override {
        inner->updateOrientation(orientation, variance);
    }
    void updateTrailPoses(
            const std::vector<odometry::TrailPoseMeasurement> &poses, double variance, bool withOrientation) override {
        // Recorded before forwarding, so the entry is there even when the inner update throws.
        trailPoseUpdates.push_back({poses, variance, withOrientation, false});
        inner->updateTrailPoses(poses, variance, withOrientation);
    }
    void updateRelativeTrailPoses(
            const std::vector<odometry::TrailPoseMeasurement> &poses, double variance, bool withOrientation) override {
        trailPoseUpdates.push_back({poses, variance, withOrientation, true});
        inner->updateRelativeTrailPoses(poses, variance, withOrientation);
    }
    // State and covariance pass straight to and from inner; the wrapper holds no filter state of
    // its own.
    void getInertialState(Vector &state, Matrix &covariance) const override {
        inner->getInertialState(state, covariance);
    }
    void setInertialState(const Vector &state, const Matrix &covariance) override {
        inner->setInertialState(state, covariance);
    }
    double getTimeShift() const override { return inner->getTimeShift(); }
    void translateToPosition(const Eigen::Vector3d &position) override { inner->translateToPosition(position); }
    void transformToPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int trailIndex) override {
        // Counted before forwarding, so the count holds even when the inner call throws.
        ++transforms;
        inner->transformToPose(position, orientation, trailIndex);
    }
    int testMeasurement(const Matrix &jacobian, const Vector &prediction, const Vector &measurement, double noiseStd,
            double rmsThreshold) override {
        // Goes through this class's testMeasurementBlock rather than inner->testMeasurement, so
        // the gate is logged and inner receives the block call.
        return testMeasurementBlock(ConstMatrixRef(jacobian), ConstVectorRef(prediction), ConstVectorRef(measurement),
                noiseStd, rmsThreshold);
    }
    bool update(const Matrix &jacobian, const Vector &prediction, const Vector &measurement, double noiseStd) override {
        // Routed the same way as testMeasurement, through updateBlock, so the rows are logged.
        return updateBlock(ConstMatrixRef(jacobian), ConstVectorRef(prediction), ConstVectorRef(measurement), noiseStd);
    }
    int testMeasurementBlock(const ConstMatrixRef &jacobian, const ConstVectorRef &prediction,
            const ConstVectorRef &measurement, double noiseStd, double rmsThreshold) override {
        // Logged before the inner gate runs, so each request is recorded whatever it returns; the
        // inner result passes back unchanged.
        gates.push_back({noiseStd, rmsThreshold, jacobian.rows()});
        return inner->testMeasurementBlock(jacobian, prediction, measurement, noiseStd, rmsThreshold);
    }
    bool updateBlock(const ConstMatrixRef &jacobian, const ConstVectorRef &prediction,
            const ConstVectorRef &measurement, double noiseStd) override {
        // Logged before the inner update, whether or not it succeeds; the inner bool is returned
        // as is.
        updateRows.push_back(jacobian.rows());
        return inner->updateBlock(jacobian, prediction, measurement, noiseStd);
    }
    // Trail changes are forwarded without record, so trailPoseUpdates lists only measurements, not
    // trail moves.
    void augmentPoseTrail(int slot) override { inner->augmentPoseTrail(slot); }
    void dropFirstTrailPose() override { inner->dropFirstTrailPose(); }
    Eigen::Vector3d getStatePoint(int pointIndex) const override { return inner->getStatePoint(pointIndex); }
    void setStatePoint(int pointIndex, const Eigen::Vector3d &point) override {
        inner->setStatePoint(pointIndex, point);
    }
    int getStatePointIndex(int pointIndex) const override { return inner->getStatePointIndex(pointIndex); }
    void conditionOnLastPose() override { inner->conditionOnLastPose(); }
    void lockBiases() override { inner->lockBiases(); }
    void normalizeQuaternions(bool currentOnly) override { inner->normalizeQuaternions(currentOnly); }
    void setTime(double time) override { inner->setTime(time); }
    bool isPositiveSemiDefinite() override { return inner->isPositiveSemiDefinite(); }
    void symmetrizeCovariance() override { inner->symmetrizeCovariance(); }
    void setStateVector(const Vector &state) override { inner->setStateVector(state); }
    void setCovariance(const Matrix &covariance) override { inner->setCovariance(covariance); }
    bool getTime(double &time) const override { return inner->getTime(time); }
    int getPoseTrailSize() const override { return inner->getPoseTrailSize(); }
    // Returns inner's reference as it is, not a copy.
    const Vector &getStateVector() const override { return inner->getStateVector(); }
    Matrix copyCovariance() const override { return inner->copyCovariance(); }
    const Matrix &getCovariance() const override { return inner->getCovariance(); }
    Matrix getAugmentationMatrix() const override { return inner->getAugmentationMatrix(); }
    Matrix getPredictionJacobian() const override { return inner->getPredictionJacobian(); }
    std::string debugString() const override { return inner->debugString(); }
    int getStateSize() const override { return inner->getStateSize(); }
    void setStationary(bool stationary) override { inner->setStationary(stationary); }
    bool isStationary() const override { return inner->isStationary(); }
    const odometry::EkfStateLayout &getStateLayout() const override { return inner->getStateLayout(); }

private:
    // Owned filter that every override forwards to; it is destroyed with the wrapper.
    std::unique_ptr<odometry::EKF> inner;
};

} // namespace test_support

#endif
