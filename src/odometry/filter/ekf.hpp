#ifndef MURVEX_ODOMETRY_FILTER_EKF_HPP
#define MURVEX_ODOMETRY_FILTER_EKF_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf_state_layout.hpp"

namespace odometry {

struct Parameters;

// Memory bound of the filter's matrices, which grow with the square of the state size
// n = 17 + 7 camPoseCount + 3 statePointCount (about 96 n^2 bytes): 1 GiB allows a state of
// 3344 values, camPoseCount 475 without state points.
constexpr std::int64_t kMaxFilterMatrixBytes = std::int64_t{1} << 30;
// Bytes the dense matrices of a filter (and of the visual update working on it) take for a state
// of stateSize values.
double filterMatrixBytes(std::int64_t stateSize, bool unscented);

// Largest IMU reading the time update integrates, per axis (rad/s and m/s^2): far beyond any
// sensor's range, and far below where the step's norms and covariance products overflow.
constexpr double kMaxImuReading = 1e6;
// True when both readings are finite and within kMaxImuReading: a sample predict integrates.
bool isIntegrableImuSample(const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer);

// One trail pose given to the trail-pose updates.
struct TrailPoseMeasurement {
    Eigen::Vector3d position;    // world frame
    Eigen::Vector4d orientation; // w, x, y, z, world-to-IMU like the state
    int trailIndex;              // -1 current pose, else a trail slot
};

// The extended Kalman filter of the odometry. State layout: see EkfStateLayout. Quaternions are
// w, x, y, z and rotate world vectors into the IMU frame; world gravity is (0, 0, -gravity).
// A trail index of -1 means the current pose; slot 0 is the newest trail pose.
// Every variance and standard deviation that enters the filter is multiplied by
// varianceScale = noiseScale^2. A Jacobian of m rows may have k <= n columns: the first k
// state entries. Not thread-safe: all calls come from the thread that owns the filter.
class EKF {
public:
    using Vector = Eigen::VectorXd;
    using Matrix = Eigen::MatrixXd;
    using ConstMatrixRef = Eigen::Ref<const Matrix>;
    using ConstVectorRef = Eigen::Ref<const Vector>;

    // The parameters must outlive the filter. Throws std::invalid_argument for settings the
    // filter cannot run with (stationary averaging without skipping motion prediction, a state
    // whose matrices would need more than kMaxFilterMatrixBytes).
    static std::unique_ptr<EKF> build(const Parameters &parameters);
    virtual ~EKF();

    // Sets the current and every trail orientation from an accelerometer reading at rest.
    virtual void initializeOrientation(const Eigen::Vector3d &accelerometer) = 0;
    // Time update with one IMU sample (seconds, rad/s, m/s^2, raw IMU frame). A sample not later
    // than the previous one, or one that isIntegrableImuSample refuses, is dropped and leaves
    // the filter clock where it was.
    virtual void predict(double time, const Eigen::Vector3d &gyroscope,
        const Eigen::Vector3d &accelerometer) = 0;

    virtual Eigen::Vector3d getPosition() const = 0;
    virtual Eigen::Vector3d getVelocity() const = 0;
    virtual Eigen::Vector4d getOrientation() const = 0;
    virtual Eigen::Vector3d getGyroscopeBias() const = 0;
    virtual Eigen::Vector3d getAccelerometerBias() const = 0;
    virtual Eigen::Vector3d getAccelerometerScale() const = 0; // 1, 1, 1 without the block
    virtual Eigen::Vector3d getGyroscopeBiasVariance() const = 0;
    virtual Eigen::Vector3d getAccelerometerBiasVariance() const = 0;
    virtual Eigen::Vector3d getAccelerometerScaleVariance() const = 0; // 0 without the block
    virtual Eigen::Matrix3d getPositionCovariance() const = 0;
    virtual Eigen::Matrix3d getVelocityCovariance() const = 0;
    virtual int getCamPoseCount() const = 0;
    virtual Eigen::Vector3d getTrailPosition(int trailIndex) const = 0;
    virtual Eigen::Vector4d getTrailOrientation(int trailIndex) const = 0;
    // -1: the current time (aborts before the first IMU sample); a slot without a time stamp
    // throws std::out_of_range.
    virtual double getTrailTime(int trailIndex) const = 0;
    virtual double getSpeed() const = 0;
    virtual double getHorizontalSpeed() const = 0;

    // Pseudo-measurements: an argument named variance is a variance, std a standard deviation.
    virtual void updateVelocity(const Eigen::Vector3d &velocity, double variance) = 0;
    virtual void updateZeroVelocity(double variance) = 0;
    virtual void updateStartupZeroVelocity() = 0;
    virtual void updateGyroscopeBias(const Eigen::Vector3d &angularRate, double variance) = 0;
    virtual void updateHorizontalSpeed(double speed, double variance) = 0;
    virtual void updatePosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance,
        int trailIndex) = 0;
    virtual void updatePositionIsotropic(const Eigen::Vector3d &position, double variance,
        int trailIndex) = 0;
    virtual void updateAltitude(float altitude, double std, int trailIndex) = 0;
    virtual void updateVerticalVelocity(float verticalVelocity, double std) = 0;
    virtual void updateOrientation(const Eigen::Vector4d &orientation, double variance) = 0;
    virtual void updateTrailPoses(const std::vector<TrailPoseMeasurement> &poses, double variance,
        bool withOrientation) = 0;
    virtual void updateRelativeTrailPoses(const std::vector<TrailPoseMeasurement> &poses,
        double variance, bool withOrientation) = 0;

    // The first CAM state values and the CAM x CAM covariance block (outputs resized).
    virtual void getInertialState(Vector &state, Matrix &covariance) const = 0;
    // Writes them back and empties the trail time stamps. Throws std::invalid_argument when the
    // arguments are smaller than the inertial block.
    virtual void setInertialState(const Vector &state, const Matrix &covariance) = 0;
    virtual double getTimeShift() const = 0; // 0 without the block

    // Rigid change of the world frame: moves every pose and the velocity.
    virtual void translateToPosition(const Eigen::Vector3d &position) = 0;
    virtual void transformToPose(const Eigen::Vector3d &position,
        const Eigen::Vector4d &orientation, int trailIndex) = 0;

    // Gate of a stacked measurement (residual = measurement - prediction): 0 accepted,
    // 2 RMS of the residual above rmsThreshold (when >= 0), 3 normalised innovation above the
    // chi-square 95 % quantile for the row count (when noiseStd >= 0), or a singular or
    // non-finite innovation covariance. The normalised innovation is taken against the
    // variances the settings give (the kept ones divided by varianceScale), as the residual
    // carries no such factor. Changes neither state nor covariance.
    virtual int testMeasurement(const Matrix &jacobian, const Vector &prediction,
        const Vector &measurement, double noiseStd, double rmsThreshold) = 0;
    // Kalman update with isotropic noise noiseStd^2 varianceScale, then every quaternion is
    // renormalised. Returns false, changing nothing, when the innovation covariance is singular
    // or something is not finite.
    virtual bool update(const Matrix &jacobian, const Vector &prediction,
        const Vector &measurement, double noiseStd) = 0;
    // The same two on blocks of larger buffers, so callers with changing row counts need not
    // reallocate.
    virtual int testMeasurementBlock(const ConstMatrixRef &jacobian, const ConstVectorRef &prediction,
        const ConstVectorRef &measurement, double noiseStd, double rmsThreshold) = 0;
    virtual bool updateBlock(const ConstMatrixRef &jacobian, const ConstVectorRef &prediction,
        const ConstVectorRef &measurement, double noiseStd) = 0;

    // Current pose into trail slot 0; slot i (-1: the last) is discarded. Throws
    // std::out_of_range for an index outside the trail; aborts before the first IMU sample.
    virtual void augmentPoseTrail(int slot) = 0;
    // Discards trail slot 0 and moves the older slots forward; no-op on an empty trail.
    virtual void dropFirstTrailPose() = 0;

    virtual Eigen::Vector3d getStatePoint(int pointIndex) const = 0;
    virtual void setStatePoint(int pointIndex, const Eigen::Vector3d &point) = 0;
    virtual int getStatePointIndex(int pointIndex) const = 0;

    virtual void conditionOnLastPose() = 0;
    virtual void lockBiases() = 0;
    virtual void normalizeQuaternions(bool currentOnly) = 0;
    // Starts the filter clock at t as if a first IMU sample had come then.
    virtual void setTime(double time) = 0;
    virtual bool isPositiveSemiDefinite() = 0;
    virtual void symmetrizeCovariance() = 0;
    // Replace the whole state / covariance; throw std::invalid_argument for a wrong size.
    virtual void setStateVector(const Vector &state) = 0;
    virtual void setCovariance(const Matrix &covariance) = 0;
    // Writes start time + elapsed time (-1 before the first sample); false before it.
    virtual bool getTime(double &time) const = 0;
    virtual int getPoseTrailSize() const = 0; // trail time stamps + 1
    virtual const Vector &getStateVector() const = 0;
    virtual Matrix copyCovariance() const = 0;
    // Valid until the next operation that changes the filter.
    virtual const Matrix &getCovariance() const = 0;
    virtual Matrix getAugmentationMatrix() const = 0; // the matrix of the last slot, dense
    virtual Matrix getPredictionJacobian() const = 0; // empty for the unscented predictor
    virtual std::string debugString() const = 0;
    virtual int getStateSize() const = 0;
    // Read by the next predict: entering and leaving stationarity apply pseudo-updates.
    virtual void setStationary(bool stationary) = 0;
    virtual bool isStationary() const = 0;
    virtual const EkfStateLayout &getStateLayout() const = 0;
};

} // namespace odometry

#endif
