#ifndef MURVEX_ODOMETRY_DEBUG_API_HPP
#define MURVEX_ODOMETRY_DEBUG_API_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/updates/track_observations.hpp"
#include "odometry/vps_sample.hpp"
#include "tracker/feature.hpp"

struct FrameVisualization;

namespace reconstruction {
class Mesh;
}
namespace tracker {
class FrameSet;
}

namespace util {
class ColorArray;
struct PointCloud;
} // namespace util

namespace odometry {

struct VioAdapter;

// Where a host takes the debug records of one kind (see DebugAPI::getPublisher).
class DebugPublisher {
public:
    virtual ~DebugPublisher() = default;
    // The visualisation record of a processed frame set, valid during the call.
    virtual void publishFrame(const FrameVisualization &visualization) { (void)visualization; }
};

// Optional debug and visualisation hooks a session may connect to its modules. The engine
// itself has no implementation; callers are on the module's own thread, and a module holds
// the pointer without owning it.
class DebugAPI {
public:
    virtual ~DebugAPI() = default;

    // Track lists of one tracker step (the trackers call it only with trackerDebugOutput).
    virtual void publishTrackerFeatures(const std::vector<tracker::Feature> &features) { (void)features; }
    // A track's selected observations (normalised coordinates) before its point is resolved.
    virtual void addTrackObservations(const VioAdapter &odometry, const std::vector<ObservationKey> &keys,
        const std::vector<Eigen::Vector2d> &normalized) {
        (void)odometry, (void)keys, (void)normalized;
    }
    // World points of the track triangulation: intermediate ones, then the final one.
    virtual void addTriangulationCandidate(const std::array<float, 3> &point) { (void)point; }
    virtual void addTriangulatedPoint(const std::array<float, 3> &point) { (void)point; }
    // Stereo initialisation: the camera-to-world matrix of an applied pose (column-major) and
    // the reference points matched since the reference was taken.
    virtual void onStereoInitPose(const std::array<float, 16> &cameraToWorld) { (void)cameraToWorld; }
    virtual void onStereoInitPoints(const std::vector<std::array<float, 3>> &worldPoints) { (void)worldPoints; }
    // A point cloud of frame `frameId`; colors may be null. kind 0: processed cloud, 1: raw lidar.
    virtual void addPointCloud(int frameId, const util::PointCloud &cloud, const util::ColorArray *colors, int kind) {
        (void)frameId;
        (void)cloud;
        (void)colors;
        (void)kind;
    }
    // A track the visual update accepted (only when it applies tracks one by one).
    virtual void addAcceptedTrack(const VioAdapter &odometry, const std::vector<ObservationKey> &keys,
        const std::vector<Eigen::Vector2d> &normalized) {
        (void)odometry, (void)keys, (void)normalized;
    }
    // SLAM key-frame poses turned into trail-pose measurements; camera-to-world, column-major.
    virtual void beginSlamKeyFramePoses() {}
    virtual void addSlamKeyFramePose(const std::array<float, 16> &cameraToWorld) { (void)cameraToWorld; }
    // The mesh of an applied SLAM result (with reconstruction on); the host may keep it.
    virtual void addSlamMesh(const std::shared_ptr<const reconstruction::Mesh> &mesh) { (void)mesh; }
    // Back-end step hooks: every IMU sample (time, bias-corrected world-frame angular rate and
    // acceleration), the start and end of a frame, its VPS sample, the output rates (which a
    // host may overwrite for display) and the output pose (position, w x y z orientation).
    virtual void onImuSample(double time, const std::array<float, 3> &angularRate,
        const std::array<float, 3> &acceleration) {
        (void)time, (void)angularRate, (void)acceleration;
    }
    virtual void onFrame(double time, const VioAdapter &odometry, const tracker::FrameSet &frameSet) {
        (void)time, (void)odometry, (void)frameSet;
    }
    virtual void onVpsSample(const VpsSample &sample) { (void)sample; }
    virtual void onOutputRates(Eigen::Vector3f &angularVelocity, Eigen::Vector3f &acceleration) {
        (void)angularVelocity, (void)acceleration;
    }
    virtual void onOutputPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
        (void)time, (void)position, (void)orientation;
    }
    virtual void onFrameDone() {}
    // What auto exposure's debug connection receives; null leaves it unconnected.
    virtual void *autoExposureDebugHook() { return nullptr; }
    // The publisher of kind 0 (frame visualisations) or 1 (SLAM debug data); null: none.
    virtual DebugPublisher *getPublisher(int kind) {
        (void)kind;
        return nullptr;
    }
    // The controller: the public tracking status of each processed step, and the pose of each
    // trigger or front-end output (time, position, world-to-IMU orientation w x y z).
    virtual void onTrackingStatus(std::int32_t status) { (void)status; }
    virtual void onTriggerPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
        (void)time;
        (void)position;
        (void)orientation;
    }
};

} // namespace odometry

#endif
