#ifndef MURVEX_SLAM_MAP_RECORDS_HPP
#define MURVEX_SLAM_MAP_RECORDS_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "util/point_cloud.hpp"
#include "util/se3.hpp"

// The records that slam::Map stores. Ids are int32 chosen by the caller; key-frame ids are never
// 0 (map files use 0 for "no previous key frame"). Poses map points of the record's own frame
// into the map frame unless said otherwise.

namespace slam {

using Pose = util::SE3<double, double>;

class Map;
struct KeyPointObservation;

struct KeyFrame {
    int id = 0;
    int frameNumber = 0; // of the odometry frame it was made from
    double time = 0; // seconds
    Pose vioPose;    // the odometry's pose when the key frame was made
    Pose pose;       // the pose in the map, changed by optimisation
    bool vioPriorEnabled = false;
    KeyFrame *previous = nullptr; // always points into the map's key-frame table
    std::shared_ptr<util::PointCloud> pointCloud; // in the key frame's frame; null when none
};

struct MapPoint {
    int id = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // map frame
};

// One image measurement, in the model coordinates of the camera that made it.
struct KeyPoint {
    int cameraId = 0;
    float x = 0;
    float y = 0;

    // The observed point in the map frame: the first key point's bearing (through `map`'s camera
    // of that id) scaled by the depth, moved into the key frame and then by `keyFramePose`. False,
    // with `out` unchanged, for a negative depth or a key point that cannot be unprojected. An
    // observation without key points is an internal error ("x:17"). Defined with the camera
    // models (slam/optimization).
    static bool worldPosition(const KeyPointObservation &observation, const Pose &keyFramePose, const Map &map,
        Eigen::Vector3d &out);
};

// One key frame observing one map point.
struct KeyPointObservation {
    int mapPointId = 0;
    float depth = -1; // metric depth along the first key point's ray; -1 unknown
    bool stereo = false;
    std::vector<KeyPoint> keyPoints;
};

// A fiducial marker placed in the world.
struct Landmark {
    int id = 0;
    Pose pose; // marker to world
    std::vector<Eigen::Vector3d> corners; // world coordinates
};

// One key frame observing one landmark.
struct LandmarkObservation {
    int landmarkId = -1;
    int cameraId = 0;
    Pose pose; // marker pose measured by this detection
    std::vector<Eigen::Vector2f> corners; // pixels
    bool hasCornerValues = false;
    std::vector<float> cornerValues; // one per corner when hasCornerValues
};

// Orientation block (9 values) then position block (9 values).
using Uncertainty = std::array<float, 18>;

// Relative motion between two key frames.
class OdometryLink {
public:
    OdometryLink() = default;
    OdometryLink(const Pose &relativePose, const Uncertainty &uncertainty);

    // The a-c link from the a-b and b-c links: poses composed, uncertainties added.
    static OdometryLink chain(const OdometryLink &aToB, const OdometryLink &bToC);

    Pose relativePose() const { return relativePose_; }
    Uncertainty uncertainty() const { return uncertainty_; }

    int kind = 0; // 1 for every link built from a pose and an uncertainty

private:
    // The earlier key frame's pose in the later key frame's coordinates.
    Pose relativePose_;
    Uncertainty uncertainty_{};
};

// A loop closure stored under key frame A.
struct LoopClosure {
    int keyFrameA = 0;
    int keyFrameB = 0;
    Pose relativePose; // A's frame to B's frame, as in OdometryLink
    Uncertainty uncertainty{};
    double weight = 1; // switch variable of the robust constraint, in [0, 1]; not saved
};

// A prior attached to a key frame: kind 1 pose prior, 2 skipped by the optimiser.
class Prior {
public:
    struct Payload {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
        bool flag = false;
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero(); // quaternion x, y, z, w
        Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
        Eigen::Matrix4f matrix = Eigen::Matrix4f::Zero();
    };

    Prior() = default;
    explicit Prior(const Payload &payload) : kind_(1), payload_(payload) {}

    int kind() const { return kind_; }
    Payload &payload() { return payload_; }
    const Payload &payload() const { return payload_; }

private:
    int kind_ = 0;
    Payload payload_;
};

} // namespace slam

#endif
