#ifndef MURVEX_ODOMETRY_SLAM_FEEDBACK_HPP
#define MURVEX_ODOMETRY_SLAM_FEEDBACK_HPP

// What the odometry reads of a SLAM result when it feeds the map back into the filter: map
// points, the key frames they were seen in and which trail frames those key frames are.
// The SLAM hand-over fills these records; the visual update only reads them.

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace odometry {

struct SlamMapPoint {
    std::int32_t id = 0;
    std::int32_t trackId = -1; // -1: no odometry track
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // world
    // (key-frame record index, key-point index) pairs.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> observations;
};

struct SlamKeyPoint {
    std::uint64_t index = 0;
    float x = 0; // normalised image coordinates
    float y = 0;
};

struct SlamKeyFrameRecord {
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
    std::vector<SlamKeyPoint> keyPoints;
};

struct SlamResult {
    bool localized = false;
    std::vector<SlamMapPoint> mapPoints;
    std::vector<SlamKeyFrameRecord> keyFrames;
    bool icpRefined = false; // SLAM refined the step's odometry link by ICP
};

// A trail frame that is a key frame of the result.
struct SlamTrailMatch {
    std::int32_t frameIndex = 0; // track-store frame; its trail slot is frameIndex - 1
    std::uint64_t keyFrameIndex = 0; // into SlamResult::keyFrames
};

} // namespace odometry

#endif
