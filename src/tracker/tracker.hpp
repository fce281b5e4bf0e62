#ifndef MURVEX_TRACKER_TRACKER_HPP
#define MURVEX_TRACKER_TRACKER_HPP

#include <memory>

#include "parameters/parameters.hpp"
#include "tracker/tracker_input.hpp"
#include "tracker/tracker_output.hpp"

namespace odometry {
class DebugAPI;
}

namespace tracker {

// The optical-flow feature tracker: keeps 2-D tracks alive from one frame set to the next
// (mono, stereo or multi-camera rigs), rejects tracks that leave the usable image, fall in a
// masked rectangle, move inconsistently (RANSAC) or crowd better tracks, and tops the list up
// with new detections within the maxTracks budget. Track ids start at 1 and are never reused.
// The first frame set only fixes the rig kind; output starts with the third frame set, where
// the tracks detected in the second appear with age 1. Called on the odometry back end's
// thread only; a steady-state step allocates no track lists.
class Tracker {
public:
    virtual ~Tracker();

    // One step on input.frameSet; fills output.tracks (the caller clears it) with the live
    // tracks. Frame sets that are neither multi-camera nor legacy before the rig kind is fixed
    // are ignored.
    virtual void process(const TrackerInput &input, TrackerOutput &output) = 0;
    // The track is dropped at the start of the next step; unknown ids are ignored.
    virtual void removeTrack(int trackId) = 0;
    // Not owned; null disconnects.
    virtual void connectDebugAPI(odometry::DebugAPI *debugApi) = 0;

    // Keeps a reference to `parameters`, which must outlive the tracker.
    static std::unique_ptr<Tracker> build(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
