#ifndef MURVEX_ODOMETRY_UPDATES_VISUAL_UPDATE_WORKSPACE_HPP
#define MURVEX_ODOMETRY_UPDATES_VISUAL_UPDATE_WORKSPACE_HPP

// Buffers and random state that the track update, the VPS fusion and the SLAM map constraints
// of one visual update share. Private to the visual update's sources.

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/slam_feedback.hpp"
#include "odometry/updates/track_observations.hpp"
#include "odometry/vps_sample.hpp"

struct FrameVisualization;

namespace tracker {
class Frame;
}

namespace odometry {

class DebugAPI;
class TrackStore;
struct Parameters;

struct VisualUpdateWorkspace {
    explicit VisualUpdateWorkspace(const Parameters &parameters);

    const Parameters &parameters;
    std::mt19937 twister;
    DebugAPI *debugApi = nullptr;

    Eigen::VectorXd z, zTrack;
    Eigen::MatrixXd H, HTrack;
    Eigen::VectorXd zPredicted, zPredictedTrack;
    std::vector<Eigen::Vector2d> observedNormalized;
    std::vector<Eigen::Vector2d> observedVelocities;
    std::vector<ObservationKey> selectedFrames;
    std::vector<ObservationCamera> framePoses;
    TriangulationResult trackPoint;

    bool vpsCameraWarned = false;
    std::vector<SlamMapPoint> slamMapPoints;
    std::map<std::uint64_t, std::size_t> keyFrameSlots;
    std::vector<std::uint64_t> keyFrameRecordIndices;
    std::vector<const SlamKeyFrameRecord *> keyFramePoseRecords;
    std::vector<TrailPoseMeasurement> trailPoseMeasurements;
};

// In-place shuffle: for i = n - 1 down to 1, one twister output u swaps entries i and
// u mod (i + 1). Replays repeat it from the same seed.
template <class T>
void shuffleWithTwister(std::vector<T> &items, std::mt19937 &twister) {
    for (std::size_t i = items.size(); i-- > 1;) {
        const std::uint32_t u = twister();
        std::swap(items[i], items[u % (i + 1)]);
    }
}

// Stacks the known point ws.trackPoint as seen from ws.selectedFrames (cameras in
// ws.framePoses) into ws.H and ws.zPredicted: first-camera rows, no state point, no time
// shift, columns up to the last trail pose used. Returns the stacking result.
int stackKnownPoint(VisualUpdateWorkspace &workspace, const EKF &filter);

// See VisualUpdate::updateWithVps.
std::int32_t fuseVpsSample(VisualUpdateWorkspace &workspace, EKF &filter, TrackStore &store,
    const std::vector<tracker::Frame *> &frames, const VpsSample &sample, FrameVisualization *visualization);

// See VisualUpdate::applySlamMapConstraints.
void applySlamFeedback(VisualUpdateWorkspace &workspace, EKF &filter, TrackStore &store,
    const std::vector<tracker::Frame *> &frames,
    const SlamResult &result, const std::vector<SlamTrailMatch> &trailMatches);

} // namespace odometry

#endif
