#ifndef MURVEX_ODOMETRY_UPDATES_EKF_INIT_HPP
#define MURVEX_ODOMETRY_UPDATES_EKF_INIT_HPP

// Starts the filter from stereo geometry: a reference frame whose tracks carry stereo points
// fixes world points; each later frame's camera pose is found from its 2-D/3-D matches against
// them and applied as position and orientation pseudo-measurements. Done after
// camPoseCount / 2 applied poses, or at once for a rig without overlapping cameras.
// Processing thread only.

#include <memory>
#include <vector>

#include "tracker/feature.hpp"

namespace tracker {
class Camera;
class Frame;
class FrameSet;
} // namespace tracker

namespace odometry {

class DebugAPI;
class EKF;
struct Parameters;
class TrackStore;

struct EkfInit {
    // Empty unless useStereoTriangulation is set. Throws std::invalid_argument
    // "EkfInit requires -useStereo." without useStereo. The parameters must outlive it.
    static std::unique_ptr<EkfInit> build(const Parameters &parameters);
    virtual ~EkfInit() = default;

    // Not owned; null disconnects.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;
    virtual bool isDone() const = 0;
    // One frame: true when a pose was applied to the filter (and on a first call that gives up
    // because the rig has no overlapping cameras). `camera` is the first camera; `frames` the
    // frame set's tracked frames (the first gives the IMU-to-camera matrix).
    virtual bool tryInitialize(EKF &filter, const TrackStore &store, const tracker::Camera &camera,
        const std::vector<tracker::Feature> &features, const std::vector<tracker::Frame *> &frames,
        const tracker::FrameSet &frameSet) = 0;
};

} // namespace odometry

#endif
