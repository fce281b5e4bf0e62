/*
 * Filters one IMU stream with two queues: accepted samples waiting to be read and a held run of
 * samples that jumped away. A sample near the last accepted one discards the held run and is
 * accepted; a far one is held, and once runLength are held the next far one releases the run with
 * it. lastAccepted moves only when nothing is held, so held samples are always compared with the
 * value before the jump.
 */
#include "odometry/imu_anomaly_filter.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "odometry/imu_sample.hpp"
#include "odometry/sample_queues.hpp"
#include "util/logging.hpp"
#include "util/rate_limit.hpp"

namespace odometry {
namespace {

class ImuAnomalyFilterImpl : public ImuAnomalyFilter {
public:
    ImuAnomalyFilterImpl(double threshold, int runLength)
        : thresholdSquared(threshold * threshold), runLength(static_cast<std::uint64_t>(runLength)) {}

    void addSample(double time, const Eigen::Vector3d &value) override {
        if (!isFiniteSample(time, value)) {
            badSamples.drop("an IMU sample");
            return;
        }
        const bool jump =
            hasLastAccepted && (value - lastAccepted.value).squaredNorm() > thresholdSquared;
        if (jump) {
            // Example: threshold 1, runLength 2. Values 0, 5, 0 drop the 5 when 0 returns; with 0,
            // 5, 5, 5 the first two 5s are held and the third releases all three. runLength 0
            // accepts every jump at once.
            if (heldSamples.size() < runLength) {
                heldSamples.push({time, value});
            } else {
                while (!heldSamples.empty()) acceptedSamples.push(heldSamples.pop());
                acceptedSamples.push({time, value});
            }
        } else {
            heldSamples.clear();
            acceptedSamples.push({time, value});
        }
        if (heldSamples.empty()) {
            lastAccepted = {time, value};
            hasLastAccepted = true;
        }
    }

    bool nextSample(double &time, Eigen::Vector3d &value) override {
        if (!heldSamples.empty() || acceptedSamples.empty()) return false;
        const TimedVector sample = acceptedSamples.pop();
        time = sample.time;
        value = sample.value;
        return true;
    }

private:
    const double thresholdSquared;
    const std::uint64_t runLength;
    TimedVector lastAccepted;
    RingQueue<TimedVector> acceptedSamples;
    RingQueue<TimedVector> heldSamples;
    bool hasLastAccepted = false;
    util::NonFiniteInputLog badSamples;
};

} // namespace

std::unique_ptr<ImuAnomalyFilter> ImuAnomalyFilter::build(double threshold, int runLength) {
    if (!(threshold >= 0.0) || !std::isfinite(threshold)) {
        throw std::invalid_argument("IMU anomaly threshold must be a finite non-negative number.");
    }
    if (runLength < 0) throw std::invalid_argument("IMU anomaly run length must not be negative.");
    return std::make_unique<ImuAnomalyFilterImpl>(threshold, runLength);
}

} // namespace odometry
