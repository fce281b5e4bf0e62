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
struct ExternalPoseState;
struct GnssState;
struct Parameters;
struct PointFeature;
struct SyncedSample;
struct VioAdapter;

// The input record a SLAM step takes; pooled in the back-end context.
struct SlamInput {};

// The back end's hand-over to SLAM, called once per processed frame. This build has no SLAM
// pipeline: the hand-over never localises and has no map, and building it with `useSlam`
// set is refused.
class SlamHandler {
public:
    virtual ~SlamHandler() = default;
    // Reads the interface from the context's debug slot.
    virtual void connectDebugAPI() = 0;
    // Hands the frame to SLAM; true when a SLAM result was applied during this frame.
    // `keepFrame` tells the next frame step whether SLAM needs this frame kept.
    virtual bool process(EKF &filter, TrackStore &store, const VioAdapter &odometry,
        std::vector<PointFeature> &framePoints, ExternalPoseState *externalPose, GnssState *gnss,
        VisualUpdate &visualUpdate, std::int32_t trackingState, const SyncedSample &sample,
        const std::vector<tracker::Frame *> &frames, const TrackerControl::Output &trackerOutput,
        bool keepPrevious, bool &keepFrame) = 0;
    virtual bool isLocalized() const = 0;
    virtual const std::vector<SlamMapPoint> &mapPoints() const = 0;
    virtual const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId() const = 0;
    virtual std::shared_ptr<reconstruction::Mesh> latestMesh() const = 0;

    // The context, transformer and point-cloud handler must outlive the hand-over. Throws
    // std::invalid_argument "Not built with support for SLAM (useSlam)" when `useSlam` is set.
    static std::unique_ptr<SlamHandler> create(
        BackEndContext &context, CoordinateTransformer &transformer, PointCloudHandler &pointCloudHandler);
};

// The pixels of the map points in every tracked frame, one list per frame in the order of
// mapPoints; (-1, -1) where a point does not project. `odometry` must be up to date for frames.
void projectMapPointsToCameras(const VioAdapter &odometry, const std::vector<tracker::Frame *> &frames,
    const std::vector<SlamMapPoint> &mapPoints, std::vector<std::vector<Eigen::Vector2f>> &out);

} // namespace odometry

#endif
