#ifndef MURVEX_ODOMETRY_UPDATES_POINT_CLOUD_HANDLER_HPP
#define MURVEX_ODOMETRY_UPDATES_POINT_CLOUD_HANDLER_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/updates/tracker_control.hpp"

namespace tracker {
class Camera;
class Frame;
class FrameSet;
} // namespace tracker

namespace util {
struct LidarSample;
struct PointCloud;
} // namespace util

namespace odometry {

class TrackStore;
struct PointFeature;

// Turns the depth that reaches the odometry into point clouds and per-feature distances:
// stereo depth and feature distances per frame set, coloured depth clouds and lidar clouds for
// key frames. Clouds go to the debug interface when one is connected (kind 0 processed, 1 raw
// lidar); everything else does not depend on it. Back end's thread only.
class PointCloudHandler {
public:
    virtual ~PointCloudHandler();

    // A key frame's lidar cloud in the frame `target` (a world-to-target matrix) from the queued
    // samples (oldest first; consumed ones are removed): see LidarPointCloud::process.
    virtual void processLidar(const VioAdapter &odometry, std::vector<std::shared_ptr<util::LidarSample>> &samples,
        util::PointCloud &out, int frameId, double time, const Eigen::Matrix4d &target) = 0;
    // With depthPointCloudEnabled: colours the depth cloud of the frame set's first image (or
    // of trackedFrames[0]) from its picture, stores the colours in that depth frame and
    // publishes the cloud; without depth, an empty cloud is published. trackedFrames must not
    // be empty (std::out_of_range).
    virtual void processDepth(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackedFrames) = 0;
    // The world points of the tracks that the store's current frame sees first in camera 0 and
    // that triangulate within the configured distances (no two-view points), as records of kind
    // 1 with the camera-0 pixel; tracks whose pixel `camera` cannot unproject, or whose point
    // sits at the camera centre, are left out. `odometry` must be up to date for trackedFrames.
    // The points are published, coloured from the frame set's picture, in the camera frame.
    // Throws std::out_of_range without tracked frames or without a current frame.
    virtual void collectTrackPoints(const VioAdapter &odometry, const TrackStore &store, const tracker::Camera &camera,
        const std::vector<tracker::Frame *> &trackedFrames, tracker::FrameSet &frameSet,
        std::vector<PointFeature> &out) = 0;
    // Stereo depth for the frame set: between its two legacy images, or for its first two
    // tracked frames (when rectified and without depth yet).
    virtual void createDepthFrame(tracker::FrameSet &frameSet) = 0;
    // With featureDepthEnabled, a stereo depth switch and at least two tracked frames: makes
    // the depth and gives every track first seen in frame 0 the depth map's distance at its
    // pixel (negative where there is no depth). Without a depth frame nothing changes.
    virtual void process(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackedFrames,
        TrackerControl::Output &trackerOutput) = 0;
    // Not owned; null disconnects.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    // Keeps a reference to `parameters`, which must outlive the handler. Throws
    // std::invalid_argument for lidar settings that could never work (see LidarPointCloud).
    static std::unique_ptr<PointCloudHandler> build(const Parameters &parameters);
};

} // namespace odometry

#endif
