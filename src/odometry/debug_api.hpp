#ifndef MURVEX_ODOMETRY_DEBUG_API_HPP
#define MURVEX_ODOMETRY_DEBUG_API_HPP

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tracker/feature.hpp"

namespace util {
class ColorArray;
struct PointCloud;
} // namespace util

namespace odometry {

// Optional debug and visualisation hooks a session may connect to its modules. The engine
// itself has no implementation; callers are on the module's own thread, and a module holds
// the pointer without owning it.
class DebugAPI {
public:
    virtual ~DebugAPI() = default;

    // Track lists of one tracker step (the trackers call it only with trackerDebugOutput).
    virtual void publishTrackerFeatures(const std::vector<tracker::Feature> &features) { (void)features; }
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
    // The controller: the public tracking status of each processed step, and each trigger or
    // front-end output (time, position, world-to-IMU orientation w x y z) with its rates.
    virtual void onTrackingStatus(std::int32_t status) { (void)status; }
    virtual void onTriggerPose(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
        (void)time;
        (void)position;
        (void)orientation;
    }
    virtual void onOutputRates(const std::array<float, 3> &angularVelocity, const std::array<float, 3> &acceleration) {
        (void)angularVelocity;
        (void)acceleration;
    }
};

} // namespace odometry

#endif
