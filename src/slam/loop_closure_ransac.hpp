#ifndef MURVEX_SLAM_LOOP_CLOSURE_RANSAC_HPP
#define MURVEX_SLAM_LOOP_CLOSURE_RANSAC_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Camera;
class DebugPublisher;
class Map;
struct KeyFrame;

// Keeps the geometrically consistent part of descriptor matches between a key frame's map points
// (query index) and older map points (train index): a RANSAC camera pose from the key frame's
// key points and the older points' positions, then the inliers that use each map point once.
// Scratch lists are reused: one call at a time (SLAM worker thread).
class LoopClosureRansac {
public:
    struct DebugMatch {
        Eigen::Vector3f candidatePosition = Eigen::Vector3f::Zero();
        Eigen::Vector3f ownPosition = Eigen::Vector3f::Zero();
        Eigen::Vector3f mappedCandidate = Eigen::Vector3f::Zero(); // through the estimated pose
        bool inlier = false;
    };

    struct Result {
        // World to the camera's frame; written only on acceptance.
        util::SE3<double, double> pose;
        // The estimator found a pose; acceptance also needs enough inliers (see check).
        bool success = false;
        // Filled only when a debug publisher exists.
        bool pnpRefined = false;
        bool alignedIn3d = false;
        Eigen::Matrix4f consensusCameraToWorld = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f alignedCameraToWorld = Eigen::Matrix4f::Identity();
        std::vector<DebugMatch> debugMatches;

        void clearDebug();
    };

    // `parameters` must outlive the instance (read on every call); the seed does not change
    // `check`; the publisher may be null.
    static std::unique_ptr<LoopClosureRansac> create(const odometry::Parameters &parameters, int seed,
        DebugPublisher *publisher);
    virtual ~LoopClosureRansac() = default;

    // Sorts `matches` by distance and reduces them to the unique inliers; empty when the pose is
    // not accepted (too few inliers). Only key points of `camera` take part. The key frame may
    // be the pending one.
    virtual void check(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
        std::vector<cv::DMatch> &matches, Result &result) = 0;
};

} // namespace slam

#endif
