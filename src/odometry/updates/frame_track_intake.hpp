#ifndef MURVEX_ODOMETRY_UPDATES_FRAME_TRACK_INTAKE_HPP
#define MURVEX_ODOMETRY_UPDATES_FRAME_TRACK_INTAKE_HPP

#include <cstdint>
#include <vector>

#include "odometry/updates/tracker_control.hpp"

struct FrameVisualization;

namespace tracker {
class Frame;
}

namespace odometry {

class TrackStore;
struct Output;
struct Parameters;

// Moves the tracker's result for the current frame set into the store's frame 0: per feature
// the pixel and normalised coordinates of each camera, the rolling-shutter row position and
// image velocity, and for stereo features the triangulated point (inverse depth in the first
// camera) with its derivative and covariance. Every stored feature's index is appended to
// `candidates` (cleared first) in tracker order. Sets output.focalLength from frame 0's camera.
//
// A feature whose pixel does not unproject, or whose stereo pair does not triangulate, is left
// out for this frame. A stereo feature beyond maxStereoDepth (with limitStereoDepth) continues
// as a first-camera feature: its tracker record loses the second observation and the distance.
// Then prunes the store (updateTrackList) and, when `visualization` is given, fills its track
// history. Frame indices outside `frames` throw std::out_of_range. Back-end thread only.
void addFrameTracks(TrackStore &store, TrackerControl::Output &trackerOutput, Output &output,
    std::vector<std::int64_t> &candidates, const std::vector<tracker::Frame *> &frames,
    const Parameters &parameters, FrameVisualization *visualization);

} // namespace odometry

#endif
