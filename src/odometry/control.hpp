#ifndef MURVEX_ODOMETRY_CONTROL_HPP
#define MURVEX_ODOMETRY_CONTROL_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/sample_sync.hpp"

namespace api {
class OutputProcessor;
}
namespace murvex {
struct CameraRayTo3DMatch;
}
namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

struct BackEnd;
class DebugAPI;
struct Output;
struct Parameters;

// The single entry into the odometry core: IMU samples go through the optional anomaly filters
// and the pairing into the synchroniser, which runs the back end once per step (on the "vio"
// thread with `vioThread`, otherwise inside the IMU input call that made the step ready). The
// controller supervises the tracking status, rebuilding the back end when tracking never
// starts or is lost, and hands the published outputs to the output callback.
//
// Input operations run on the caller's thread; without the "vio" thread they must not overlap.
// The output callback runs on the processing side (and on the caller's thread of
// emitFrontEndOutputs for the IMU-rate predictions); an empty callback publishes nothing.
class Control {
public:
    using OutputCallback = std::function<void(const Output &)>;

    // `parameters` must outlive the controller. `outputProcessor` is handed to the back end.
    // Throws std::invalid_argument for settings the back end cannot run with.
    static std::unique_ptr<Control> build(
        const Parameters &parameters, const OutputCallback &outputCallback, api::OutputProcessor *outputProcessor);
    // Stops the "vio" thread first, so no step runs afterwards.
    virtual ~Control() = default;

    // Task operations: each runs on the processing side before the next step.
    virtual void lockBiases() = 0;
    virtual void conditionOnLastPose() = 0;
    // `slot` holds the debug interface or null; it is kept and must outlive the controller.
    virtual void connectDebugAPI(DebugAPI *const &slot) = 0;

    // The back end's status text, read on the processing side (a task that this call waits
    // for): never call it from there, e.g. from the output callback.
    virtual std::string getStatusString() const = 0;
    // Rebuilds the back end around the old one's context; with `keepPose` the new one starts
    // from the last good position and the current orientation. When the rebuild fails, a new
    // back end is built as at construction. Does nothing before the back end has a filter time.
    // Runs on the processing side: call it only from there (or without the "vio" thread).
    virtual void resetBackEnd(bool keepPose) = 0;

    virtual void addGyro(double time, const Eigen::Vector3d &angularRate) = 0;
    virtual void addAcc(double time, const Eigen::Vector3d &acceleration) = 0;
    virtual void addGnss(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) = 0;
    virtual void addLidar(const std::shared_ptr<util::LidarSample> &sample) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addVps(double time, const std::vector<murvex::CameraRayTo3DMatch> &matches) = 0;
    virtual void addPoseSample(const SampleSync::PoseSample &sample) = 0;
    // Publishes the pending IMU-rate predictions (nothing without the front end).
    virtual void emitFrontEndOutputs() = 0;
    virtual void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    virtual void addTrigger(double time, std::int32_t tag) = 0;

    // Ends the back end's SLAM on the processing side (its final map work: map file, trajectory)
    // and returns once that ran; throws what it threw.
    virtual void finish() = 0;

    // Runs `helper` with the current back end on the processing side and returns once it ran.
    virtual void enqueueAndWaitVisualizationHelper(const std::function<void(const BackEnd &)> &helper) = 0;
};

} // namespace odometry

#endif
