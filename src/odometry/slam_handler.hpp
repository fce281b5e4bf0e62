#ifndef MURVEX_ODOMETRY_SLAM_HANDLER_HPP
#define MURVEX_ODOMETRY_SLAM_HANDLER_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "odometry/slam_feedback.hpp"
#include "odometry/updates/tracker_control.hpp"

namespace reconstruction {
class Mesh;
}
namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class TrackStore;
class VisualUpdate;
class PointCloudHandler;
struct BackEndContext;
struct CoordinateTransformer;
struct EKFVioAdapter;
struct ExternalPoseState;
struct GnssState;
struct Parameters;
struct PointFeature;
struct SyncedSample;
struct VioAdapter;

// The back end's single handle on SLAM, called once per processed frame on the back end's
// thread. Every frame it runs the point-cloud handler's depth and lidar steps. With `useSlam`
// it also queues every keyframeCandidateInterval-th frame as a key-frame input, completes and
// sends each input delayFrames frames later, and applies SLAM results waitForResultsFrames
// frames after that (map points, alignment, localised flag, mesh).
class SlamHandler {
public:
    virtual ~SlamHandler() = default;
    // Hands the SLAM debug publisher of the context's debug interface to the SLAM worker.
    virtual void connectDebugAPI() = 0;
    // True when a SLAM result was applied during this call and one of its key frames is still
    // in the store. `keyFrameQueued` tells the next frame step that SLAM needs this frame kept;
    // `keptInTrail` says whether the Session keeps this frame in the trail.
    virtual bool process(EKF &filter, TrackStore &store, EKFVioAdapter &odometry,
        std::vector<PointFeature> &framePoints, ExternalPoseState *externalPose, GnssState *gnss,
        VisualUpdate &visualUpdate, std::int32_t trackingState, const SyncedSample &sample,
        const std::vector<tracker::Frame *> &frames, const TrackerControl::Output &trackerOutput,
        bool keptInTrail, bool &keyFrameQueued) = 0;
    virtual bool isLocalized() const = 0;
    // Map points of the last applied result, in odometry coordinates.
    virtual const std::vector<SlamMapPoint> &mapPoints() const = 0;
    virtual const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId() const = 0;
    virtual std::shared_ptr<const reconstruction::Mesh> latestMesh() const = 0;
    // Ends SLAM: every input sent is processed, then the final map work runs (slam::Slam::finish);
    // throws what it throws. Nothing without `useSlam`.
    virtual void finish() = 0;

    // The context, transformer and point-cloud handler must outlive the hand-over. With
    // `useSlam` it starts the SLAM worker, whose driver the context's makeSlamDriver makes;
    // throws std::invalid_argument "Not built with support for SLAM (useSlam) ..." when the
    // context has none, and "Invalid SLAM config: ..." when the trail cannot hold a key frame
    // until its result comes back.
    static std::unique_ptr<SlamHandler> create(
        BackEndContext &context, CoordinateTransformer &transformer, PointCloudHandler &pointCloudHandler);
};

// The pixels of the map points in every tracked frame, one list per frame in the order of
// mapPoints; (-1, -1) where a point does not project. `odometry` must be up to date for frames.
void projectMapPointsToCameras(const VioAdapter &odometry, const std::vector<tracker::Frame *> &frames,
    const std::vector<SlamMapPoint> &mapPoints, std::vector<std::vector<Eigen::Vector2f>> &out);

} // namespace odometry

#endif
