#ifndef MURVEX_ODOMETRY_SAMPLE_SYNC_HPP
#define MURVEX_ODOMETRY_SAMPLE_SYNC_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/absolute_samples.hpp"
#include "odometry/imu_sample.hpp"
#include "odometry/vps_sample.hpp"

namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

struct Parameters;

struct AltitudeSample {
    double time = 0.0;
    float altitude = 0.0f; // m
};

// One processing step: a paired IMU sample and, optionally, the frame set nearest to it with
// the auxiliary samples that match that frame.
struct SyncedSample : ImuSample {
    std::shared_ptr<tracker::FrameSet> frameSet; // null when none
    bool hasGnss = false;
    GnssSample gnss;
    bool hasAltitude = false;
    AltitudeSample altitude;
    bool hasVps = false;
    double vpsTime = 0.0;
    std::vector<VpsMatch> vpsMatches;
    std::vector<std::shared_ptr<util::LidarSample>> lidarSamples;
};

// Orders IMU samples, frame sets and auxiliary samples into one time-ordered sequence of
// steps, one per IMU sample; the IMU sample nearest to a frame set carries it. Steps go to the
// callback on the "vio" thread (`vioThread`) or inline, on the thread of the addImu or
// enqueueTask call that made them ready (those two calls must then not overlap).
//
// Input operations may be called from any thread. Problems with input are warnings (rate-
// limited) and the sample is dropped; samples with non-finite times or values are dropped.
class SampleSync {
public:
    using PoseSample = odometry::PoseSample;

    struct Trigger {
        double time = 0.0;
        std::int32_t tag = 0;
    };

    // Called once per step with the pose samples and triggers that became due (oldest first).
    // Returns whether the consumer has started producing outputs; triggers are held until it
    // first returns true. An empty callback is never called: steps are then consumed silently.
    using Callback = std::function<bool(
        SyncedSample &, const std::vector<PoseSample> &, const std::vector<Trigger> &)>;

    // Starts the "vio" thread when `vioThread` is set. `parameters` must outlive the result.
    // Throws std::invalid_argument when `maxBufferedFrames` is 0. The IMU buffer holds at most
    // twice `maxBufferedImuSamples` (unbounded when that is 0); beyond, the oldest are dropped.
    static std::unique_ptr<SampleSync> build(const Parameters &parameters, Callback callback);
    // Stops and joins the "vio" thread (a step in progress completes); buffered data and a task
    // that never ran are discarded.
    virtual ~SampleSync() = default;

    virtual void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    virtual void addImu(const ImuSample &sample) = 0;
    virtual void addGnss(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) = 0;
    virtual void addLidar(const std::shared_ptr<util::LidarSample> &sample) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addVps(double time, const std::vector<VpsMatch> &matches) = 0;
    virtual void addTrigger(double time, std::int32_t tag) = 0;
    virtual void addPoseSample(const PoseSample &sample) = 0;
    // Camera-to-IMU time offset (s), subtracted from frame times (and VPS times) on input.
    virtual void setTimeOffset(double offset) = 0;
    // Runs `task` on the processing side before the next step, with the synchroniser's lock
    // held (so it must not call the synchroniser). One task is pending at a time; a second call
    // waits for the first to run. With `wait`, returns once the task has run.
    virtual void enqueueTask(std::function<void()> task, bool wait) = 0;
};

} // namespace odometry

#endif
