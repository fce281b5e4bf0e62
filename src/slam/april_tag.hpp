#ifndef MURVEX_SLAM_APRIL_TAG_HPP
#define MURVEX_SLAM_APRIL_TAG_HPP

#include <memory>

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;

// Finds AprilTag fiducials in a key frame's images, estimates and refines the camera pose in each
// tag's frame, and (with useLandmarks) turns the checked detections into landmarks of the map and
// landmark observations of its pending key frame. The detector runs on the caller's thread.
// Keeps scratch state: one call at a time, SLAM worker thread only.
class AprilTag {
public:
    virtual ~AprilTag() = default;

    // The map must hold a pending key frame (its VIO pose seeds the refinement) and the map
    // cameras of the frame set's cameras. A tag id seen twice in one image keeps its first
    // detection and warns.
    virtual void process(const tracker::FrameSet &frameSet, Map &map) = 0;

    // Detection runs with aprilTagDetection on or a definition file given (a file alone must not
    // be ignored silently).
    static bool isEnabled(const odometry::Parameters &parameters);

    // With detection on, the detector and the tag definitions are made here; every
    // configuration error throws std::invalid_argument (std::runtime_error for an unreadable
    // definition file) with its message. The parameters must outlive the object; the
    // publisher may be null.
    static std::unique_ptr<AprilTag> create(const odometry::Parameters &parameters, DebugPublisher *publisher);
};

} // namespace slam

#endif
