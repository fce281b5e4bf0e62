#ifndef MURVEX_TRACKER_TRACKER_LEGACY_HPP
#define MURVEX_TRACKER_TRACKER_LEGACY_HPP

#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/feature.hpp"
#include "tracker/tracker_input.hpp"

struct FrameVisualization;

namespace tracker {

// The tracker step's worker for mono and stereo rigs whose processed images sit in the frame
// set's two legacy slots: observation 0 follows the primary camera over time by optical flow,
// observation 1 is matched every frame from the current primary image into the secondary one
// (or followed over time with trackSecondaryOverTime) and checked against the epipolar
// geometry. Used by the tracker's thread only; work lists are members.
class TrackerLegacy {
public:
    virtual ~TrackerLegacy();

    // On entry `current` is a copy of `previous`; each record's observations are rewritten
    // (id, age, depth, frame number and observation indices stay).
    virtual void track(const TrackerInput &input, std::shared_ptr<FrameSet> previousFrameSet,
        const std::vector<Feature> &previous, std::vector<Feature> &current, FrameVisualization *record) = 0;
    // New corners of the primary image away from the good observation-0 points of `existing`,
    // matched into the secondary image: detection records (id -1, age 0, frame number -1).
    virtual void detect(const TrackerInput &input, const std::vector<Feature> &existing,
        std::vector<Feature> &detections, int minDistance, FrameVisualization *record) = 0;

    // trackedFrames: 1 mono, 2 stereo. Keeps a reference to `parameters`.
    static std::unique_ptr<TrackerLegacy> build(int trackedFrames, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
