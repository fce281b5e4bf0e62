#ifndef MURVEX_ODOMETRY_UPDATES_VISUAL_UPDATE_HPP
#define MURVEX_ODOMETRY_UPDATES_VISUAL_UPDATE_HPP

// Corrects the filter with the feature tracks of each frame set: orders the candidate tracks,
// gives each a point (filter state point, SLAM map point or a fresh triangulation over the
// trail), stacks its reprojection rows, gates them and applies accepted tracks one by one or
// in stacked batches. The same object fuses VPS samples and SLAM map constraints with its
// buffers. Used only on the back end's thread.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "odometry/output.hpp"
#include "odometry/slam_feedback.hpp"
#include "odometry/updates/visual_update_debug.hpp"
#include "odometry/vps_sample.hpp"
#include "tracker/feature.hpp"

struct FrameVisualization;

namespace tracker {
class Frame;
}

namespace odometry {

class DebugAPI;
class EKF;
class TrackStore;
struct Parameters;
struct VioAdapter;

struct VisualUpdateResult {
    std::int32_t attempted = 0; // tracks that reached residual stacking
    std::int32_t accepted = 0;  // tracks accepted by the gate
    std::vector<std::int32_t> removedTracks; // to be dropped from the tracker
};

class VisualUpdate {
public:
    enum VpsCode : std::int32_t { VPS_APPLIED = 0, VPS_NONE_APPLIED = 1, VPS_TOO_OLD = 2, VPS_BAD_CAMERA = 3 };

    virtual ~VisualUpdate();
    // Not owned; null disconnects.
    virtual void connectDebugAPI(DebugAPI *debugApi) = 0;

    // Two-row ray-to-point measurements of the trail pose nearest the sample time.
    virtual std::int32_t updateWithVps(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &frames,
        const VpsSample &sample, FrameVisualization *visualization) = 0;

    // One frame set's tracks. `candidates` index `features` and are reordered in place;
    // `framePoints` and `result` are cleared first.
    virtual void update(EKF &filter, TrackStore &store, const VioAdapter &odometry,
        const std::vector<tracker::Frame *> &frames, const std::vector<tracker::Feature> &features,
        const std::vector<SlamMapPoint> &mapPoints,
        const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId,
        std::vector<PointFeature> &framePoints, bool fullUpdateFrame, bool trackingGood,
        std::vector<std::int64_t> &candidates, VisualUpdateResult &result, FrameVisualization *visualization) = 0;

    // Feeds a localised SLAM result back into the filter by slamFeedbackMode.
    virtual void applySlamMapConstraints(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &frames,
        const SlamResult &result, const std::vector<SlamTrailMatch> &trailMatches) = 0;

    // Keeps a reference to `parameters`, which must outlive the update. Throws
    // std::invalid_argument for a scoring method outside 0 to 2 and a map-point update limit
    // below 1.
    static std::unique_ptr<VisualUpdate> build(const Parameters &parameters);
    static void checkParameters(const Parameters &parameters);
};

} // namespace odometry

#endif
