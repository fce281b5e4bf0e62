#ifndef MURVEX_TRACKER_TRACKER_INPUT_HPP
#define MURVEX_TRACKER_TRACKER_INPUT_HPP

#include <memory>
#include <vector>

#include "tracker/tracker_output.hpp"

namespace tracker {

class FrameSet;
struct OverlapRect;

// What the tracker control hands the optical-flow tracker for one frame set. Pointers are not
// owned and stay valid for the call.
struct TrackerInput {
    std::shared_ptr<FrameSet> frameSet;
    // Overlap regions of the rig (multi-camera tracking and the outlier tests); null: none.
    const std::vector<OverlapRect> *overlaps = nullptr;
    // The control's point prediction; null or empty: no prediction.
    const PredictPoints *predictPoints = nullptr;
    // Null, or two column-major 4x4 upright poses (previous, current) for the outlier tests.
    const double *cameraPoses = nullptr;
};

} // namespace tracker

#endif
