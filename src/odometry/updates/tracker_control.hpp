#ifndef MURVEX_ODOMETRY_UPDATES_TRACKER_CONTROL_HPP
#define MURVEX_ODOMETRY_UPDATES_TRACKER_CONTROL_HPP

#include <memory>

#include "tracker/tracker_output.hpp"

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugAPI;
struct Parameters;
struct VioAdapter;

// The back end's gateway to the feature trackers: once per frame set it runs the optical-flow
// or the descriptor tracker (by the frame set's descriptor kind), gives them the point
// prediction from the odometry, and tells whether the image has stood still. Used only on
// the back end's thread.
class TrackerControl {
public:
    // The tracker result of one frame set. The tracker part (tracks and, after a descriptor
    // frame set, the key points and descriptors) is cleared and refilled by every apply.
    struct Output : tracker::TrackerOutput {
        // The still test failed this frame set, so its reference bearings were reset.
        bool imageMoved = false;
        // The reference bearings have held for at least stillImageMinDuration seconds.
        bool imageStill = false;
        // Not written by apply: the map-based back end keeps its own still flag here.
        bool backEndImageStill = false;
        // Seconds since the previous frame set; 0 on the first.
        double frameInterval = 0;
    };

    virtual ~TrackerControl();

    virtual void apply(const VioAdapter &odometry, std::shared_ptr<tracker::FrameSet> frameSet,
        Output &out) = 0;
    // Drops the track from the optical-flow tracker at its next step (when that tracker exists).
    virtual void forwardToTracker(int trackId) = 0;
    // Not owned; also handed to the trackers, now and when they are made later.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    // Keeps a reference to `parameters`, which must outlive the control.
    static std::unique_ptr<TrackerControl> build(const Parameters &parameters);
};

} // namespace odometry

#endif
