#ifndef MURVEX_SLAM_LOOP_CLOSURE_RANSAC_HPP
#define MURVEX_SLAM_LOOP_CLOSURE_RANSAC_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "slam/ransac_debug.hpp"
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
    using DebugMatch = RansacDebug::Match;

    // The debug fields come from RansacDebug.
    struct Result : RansacDebug {
        // World to the camera's frame; written only on acceptance.
        util::SE3<double, double> pose;
        // The estimator found a pose; acceptance also needs enough inliers (see check).
        bool success = false;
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
