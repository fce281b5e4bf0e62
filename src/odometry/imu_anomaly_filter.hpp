#ifndef MURVEX_ODOMETRY_IMU_ANOMALY_FILTER_HPP
#define MURVEX_ODOMETRY_IMU_ANOMALY_FILTER_HPP

#include <memory>

#include <Eigen/Core>

namespace odometry {

// Removes isolated jumps from one IMU stream. A sample farther than `threshold` (Euclidean)
// from the last accepted sample is held; when the stream comes back, the held run is thrown
// away as a spike; once `runLength` samples are held and one more arrives still away, the change
// is accepted and the whole run is released in order. Samples with a non-finite time or value
// are dropped (warning rate-limited). Not thread-safe: one caller per filter.
class ImuAnomalyFilter {
public:
    // Throws std::invalid_argument for a negative or non-finite threshold or a negative run length.
    static std::unique_ptr<ImuAnomalyFilter> build(double threshold, int runLength);
    virtual ~ImuAnomalyFilter() = default;

    virtual void addSample(double time, const Eigen::Vector3d &value) = 0;
    // The next released sample, oldest first; false while a run is held or nothing is ready.
    virtual bool nextSample(double &time, Eigen::Vector3d &value) = 0;
};

} // namespace odometry

#endif
