#ifndef MURVEX_TRACKER_DESCRIPTOR_TRACKER_HPP
#define MURVEX_TRACKER_DESCRIPTOR_TRACKER_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/tracker_output.hpp"

struct FrameVisualization;

namespace odometry {
class DebugAPI;
}

namespace tracker {

class Frame;
struct OverlapRect;

// Keeps 2-D feature tracks for frame sets whose frames carry descriptor features (ORB or
// FREAK): links are made only by comparing descriptors near predicted positions, over time
// within each camera and across overlapping cameras (from the lower camera to the higher),
// then tracks are checked by the outlier pipeline and thinned to a budget. Used by one thread
// (the odometry back end's); the parameters and the debug interface are not owned.
class DescriptorTracker {
public:
    virtual ~DescriptorTracker();

    // frames: the frame set's tracked frames, the same cameras every call; frame numbers of
    // successive calls increase. Fills every member of `output`. A frame set whose tracked
    // frames do not fit (none, another count than before, or fewer than the overlap records
    // name) is skipped with a warning and gives an empty output; features outside their
    // image or without a ray are dropped.
    virtual void process(const std::vector<Frame *> &frames, const PredictPoints &predict, double time,
        std::int32_t frameNumber, TrackerOutput &output, FrameVisualization *visualization) = 0;

    virtual void connectDebugAPI(odometry::DebugAPI *debugApi) = 0;

    // kind 1: ORB (32-byte descriptors), 2: FREAK (64 bytes); other kinds throw
    // std::invalid_argument "Unknown FrameDescriptorKind.". cellCulling chooses the budget
    // descriptorMaxTracks (culling by image cells) or descriptorMaxTracksNoCells (by age).
    static std::unique_ptr<DescriptorTracker> build(int frameDescriptorKind, bool cellCulling,
        const std::vector<OverlapRect> &overlaps, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
