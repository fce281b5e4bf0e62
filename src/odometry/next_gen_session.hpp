#ifndef MURVEX_ODOMETRY_NEXT_GEN_SESSION_HPP
#define MURVEX_ODOMETRY_NEXT_GEN_SESSION_HPP

// The map-based back end (`nextGenBackEnd`): no filter of its own. Per step it runs the tracker
// control and the point clouds, packs the IMU sample and the frame data into a step record and
// hands both to a next-generation SLAM component, which estimates the pose and fills the output.
// The back end feeds the tracking-quality estimator from the component's outputs, keeps the last
// output and the last good pose, and drives the debug interface. Processing thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "odometry/updates/slam_pose_prior.hpp"
#include "odometry/updates/tracker_control.hpp"
#include "util/point_cloud.hpp"

namespace tracker {
class Frame;
class FrameSet;
} // namespace tracker
namespace util {
struct LidarSample;
}

namespace odometry {

// What the component gets for one step.
struct NextGenStepInput {
    std::shared_ptr<tracker::FrameSet> frameSet; // empty for a step without frames
    // A copy of the tracker output's lists; its backEndImageStill holds the tracker's imageStill.
    TrackerControl::Output tracker;
    std::int32_t frameNumber = -1; // of the newest frame set; -1 until the first one
    bool hasLidar = false;
    util::PointCloud lidarCloud; // valid when hasLidar
    SlamPosePrior posePrior;     // none unless hasValue
};

// The IMU part of a step.
struct NextGenImuInput {
    double time = 0;
    bool hasFrame = false;
    Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();     // rad/s
    Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero(); // m/s^2
    Eigen::Vector3d lastGoodPosition = Eigen::Vector3d::Zero();
    // w, x, y, z, world-to-IMU; the identity while no good orientation is known.
    Eigen::Vector4f lastGoodOrientation = Eigen::Vector4f(1, 0, 0, 0);
};

// The estimator behind the map-based back end. It is not part of this system: a component
// comes from a factory (see createNextGenSlamHandler). Called on the processing thread only.
class NextGenSlam {
public:
    virtual ~NextGenSlam() = default;
    // True when `output` was filled for this step.
    virtual bool processFrame(const NextGenStepInput &input, Output &output) = 0;
    // The predicted pose at the sample (position; w x y z world-to-IMU orientation); false when
    // no step follows for this sample.
    virtual bool processImu(const NextGenImuInput &input, Eigen::Vector3d &position, Eigen::Vector4d &orientation) = 0;
};

// Makes a component for the parameters; `debugApi` may be null. May return none.
using NextGenSlamFactory =
    std::function<std::unique_ptr<NextGenSlam>(const Parameters &, api::OutputProcessor *, DebugAPI *debugApi)>;

// This build's factory: it provides no component (none is returned), and with `useSlam` set it
// throws std::invalid_argument "Not built with support ...".
std::unique_ptr<NextGenSlam> createNextGenSlamHandler(
    const Parameters &parameters, api::OutputProcessor *outputProcessor, DebugAPI *debugApi);

// What the map-based back end hands on to its replacement at a reset.
struct NextGenSessionContext {
    const Parameters *parameters = nullptr;
    api::OutputProcessor *outputProcessor = nullptr;
    DebugApiSlot debugApi = nullptr; // null until connected; the slot itself may hold null
    Eigen::Vector3d lastGoodPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d lastGoodOrientation = Eigen::Vector4d::Zero(); // w x y z; all zeros: unset
    NextGenStepInput stepInput;
    Output lastOutput;
    TrackerControl::Output trackerOutput;
    std::vector<tracker::Frame *> frames;
    std::int32_t qualityCounts[2] = {0, 0}; // tracks, the component's point features
    std::vector<std::shared_ptr<util::LidarSample>> lidarBuffer; // at most 15, oldest first
    NextGenSlamFactory createSlam;

    DebugAPI *debug() const { return debugApi ? *debugApi : nullptr; }
};

// The map-based back end around components made by `createSlam` (at the first step, with the
// debug interface connected by then). A factory that gives no component for these parameters is
// refused here with std::invalid_argument, as no step could produce an output without one: in
// this build `nextGenBackEnd` is refused so, and with `useSlam` the factory's own refusal comes
// through. `parameters` and `outputProcessor` must outlive the back end and its rebuilds.
std::unique_ptr<BackEnd> buildNextGenSession(const Parameters &parameters, api::OutputProcessor *outputProcessor,
    NextGenSlamFactory createSlam = createNextGenSlamHandler);
// A new map-based back end around the context of `previous` (which must be one), destroyed
// only after the new one is built. The component is made anew at its first step.
std::unique_ptr<BackEnd> rebuildNextGenSession(const Parameters &parameters, std::unique_ptr<BackEnd> previous);

} // namespace odometry

#endif
