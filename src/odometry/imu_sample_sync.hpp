#ifndef MURVEX_ODOMETRY_IMU_SAMPLE_SYNC_HPP
#define MURVEX_ODOMETRY_IMU_SAMPLE_SYNC_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/imu_sample.hpp"

namespace odometry {

struct Parameters;

// Pairs the gyroscope stream (leader: its times become the record times) with the
// accelerometer stream (follower): one ImuSample per gyroscope sample, with the accelerometer
// sample nearest to it (a tie takes the earlier one). A pair leaves once `imuPairingDelay`
// gyroscope samples are queued, so reordering within that window is absorbed.
//
// Every operation takes the pairing's own mutex: the two streams may come from different
// threads. A queue never holds more than 2 × `imuPairingDelay` + 500 samples: when one stream
// stops, the oldest samples of the other are dropped (warning rate-limited). Samples with a
// non-finite time or value are dropped with a rate-limited warning.
class ImuSampleSync {
public:
    static std::unique_ptr<ImuSampleSync> build(const Parameters &parameters);
    virtual ~ImuSampleSync() = default;

    virtual void addFollowerSample(double time, const Eigen::Vector3d &accelerometer) = 0;
    virtual void addLeaderSample(double time, const Eigen::Vector3d &gyroscope) = 0;
    // Writes the next record into `out`; false when none is ready. Call until it returns false.
    virtual bool nextPair(ImuSample &out) = 0;
};

} // namespace odometry

#endif
