/*
 * Decides whether a frame the tracker reports still may apply zero-velocity and gyroscope-bias
 * pseudo-measurements. IMU samples collect in per-frame moments. apply takes and resets those
 * moments, compares them with the moments of the still run, and merges them into the run only when
 * the updates are applied. endStillRun clears everything, so the next accepted frame starts a new
 * run untested.
 */
#include "odometry/updates/visual_stationarity.hpp"

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_tables.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// Running mean and sum of squared deviations, one sample at a time. Example: samples 1 then 3 give
// count 2, mean 2 and squares 0 + 2·(3−2) = 2, which is the deviation sum of {1, 3}.
void VisualStationarityUpdate::Moments::add(const Eigen::Vector3d &sample) {
    count += 1.0;
    const Eigen::Vector3d before = sample - mean;
    mean += before / count;
    squares += before.cwiseProduct(sample - mean);
}

// Merges two sets of moments. Example: (count 2, mean 2, squares 2) plus (1, 5, 0) gives delta 3,
// squares 2 + 9·2/3 = 8 and mean 3, which is exactly the result for {1, 3, 5}.
void VisualStationarityUpdate::Moments::add(const Moments &other) {
    if (other.count == 0) return;
    const double total = count + other.count;
    const Eigen::Vector3d delta = other.mean - mean;
    squares += other.squares + delta.cwiseAbs2() * (count * other.count / total);
    mean += delta * (other.count / total);
    count = total;
}

void VisualStationarityUpdate::addImuSample(const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) {
    gyroscopeSinceFrame.add(gyroscope);
    accelerometerSinceFrame.add(accelerometer);
}

void VisualStationarityUpdate::endStillRun() {
    *this = VisualStationarityUpdate{};
}

// The frame's mean reading against the run's mean, each axis with the variance of the samples
// about their own means (pooled: at rest the frame's samples scatter as the run's do).
bool VisualStationarityUpdate::agrees(const Moments &frame, const Moments &run) {
    // Returning true with an empty run is what lets the first frame of a run through. The count −
    // 2 denominator of the pooled variance needs at least three samples.
    if (frame.count == 0 || run.count == 0 || frame.count + run.count < 3) return true;
    const Eigen::Vector3d variance = (run.squares + frame.squares) / (run.count + frame.count - 2.0);
    const Eigen::Vector3d difference = frame.mean - run.mean;
    // The difference of two means has variance σ²(1/n₁ + 1/n₂). An axis with zero variance and a
    // nonzero difference adds infinity, so the frame is rejected.
    const double meanFactor = 1.0 / frame.count + 1.0 / run.count;
    double nis = 0.0;
    for (int i = 0; i < 3; ++i) {
        // A noiseless reading (a simulation) has no scatter: any change is motion.
        if (difference[i] == 0.0) continue;
        nis += difference[i] * difference[i] / (variance[i] * meanFactor);
    }
    return nis <= chiSquare95(3);
}

bool VisualStationarityUpdate::apply(EKF &filter, const Eigen::Vector3d &gyroscope, double frameInterval,
    const Parameters &parameters) {
    // The frame moments are taken and reset before any early return, so each frame is judged only
    // on the samples since the previous frame.
    const Moments gyroscopeFrame = gyroscopeSinceFrame;
    const Moments accelerometerFrame = accelerometerSinceFrame;
    gyroscopeSinceFrame = Moments{};
    accelerometerSinceFrame = Moments{};
    const auto &p = parameters.odometry;
    // A zero, negative or NaN interval skips the updates, because it would divide the variances.
    if (!(frameInterval > 0.0)) return false;
    const double biasVariance = p.visualStationarityGyroBiasVariance / frameInterval;
    if (biasVariance > 0.0 && !agrees(gyroscopeFrame, gyroscopeRun)) return false;
    if (!agrees(accelerometerFrame, accelerometerRun)) return false;
    // The run grows only with frames that passed, so a moving frame never widens the scatter it is
    // judged by.
    gyroscopeRun.add(gyroscopeFrame);
    accelerometerRun.add(accelerometerFrame);
    filter.updateZeroVelocity(p.visualStationarityVelocityVariance / frameInterval);
    if (biasVariance > 0.0) filter.updateGyroscopeBias(gyroscope, biasVariance);
    filter.normalizeQuaternions(false);
    return true;
}

} // namespace odometry
