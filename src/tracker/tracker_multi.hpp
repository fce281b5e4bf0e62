#ifndef MURVEX_TRACKER_TRACKER_MULTI_HPP
#define MURVEX_TRACKER_TRACKER_MULTI_HPP

#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/feature.hpp"
#include "tracker/tracker_input.hpp"

struct FrameVisualization;

namespace tracker {

class FrameSet;
struct OverlapRect;

// The tracker step's worker for multi-camera rigs: each track lives in the camera that
// detected it and is followed there over time; where that camera overlaps a higher-numbered
// one, it is matched into it (from the lower camera to the higher only) and checked against
// the epipolar geometry. Cameras do not detect where a lower-numbered camera sees the same
// scene. Owns its optical flow, pyramids and detectors; random choices (overlap order, the
// order of new detections) come from a generator seeded with trackerSeed. Used by the
// tracker's thread only.
class TrackerMulti {
public:
    virtual ~TrackerMulti();

    // As TrackerLegacy::track; frameIndex[0] of every track stays.
    virtual void track(const TrackerInput &input, const FrameSet *previousFrameSet,
        const std::vector<Feature> &previous, std::vector<Feature> &current, FrameVisualization *record) = 0;
    // New corners of every camera, matched into overlapping cameras, in shuffled order.
    virtual void detect(const TrackerInput &input, const std::vector<Feature> &existing,
        std::vector<Feature> &detections, int minDistance, FrameVisualization *record) = 0;

    // The camera count, sizes and detection masks come from `frameSet`; `overlaps` (may be
    // null: none) is copied; `parameters` must outlive the worker.
    static std::unique_ptr<TrackerMulti> build(const FrameSet &frameSet, const std::vector<OverlapRect> *overlaps,
        const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
