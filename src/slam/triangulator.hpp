#ifndef MURVEX_SLAM_TRIANGULATOR_HPP
#define MURVEX_SLAM_TRIANGULATOR_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/records.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

class Camera;
class Map;
struct MultiLevelKeyPoint;

// The point seen along unit bearing a (frame A) and unit bearing b (frame B), in frame A, by the
// inverse-depth-weighted midpoint of the two rays; bToA maps frame-B points into frame A.
// False when the rays meet behind a camera (their closest points are nearer with a ray
// reversed) or unless minDistance^2 < |point|^2 <= maxDistance^2.
bool triangulateBearings(const Eigen::Vector3d &a, const Eigen::Vector3d &b, const Eigen::Matrix4d &bToA,
    double minDistance, double maxDistance, Eigen::Vector3d &point);

// Creates map points for a key frame from its ORB key points. Every accepted point becomes a map
// point (pending when the key frame is the map's pending one) with one descriptor per level
// descriptor of its key point and the key frame's observation. Ids come from the shared counter
// (SlamStopped once it has none left).
// Scratch lists are reused; one instance serves one call at a time (SLAM worker thread).
class Triangulator {
public:
    // `nextMapPointId` and `parameters` must outlive the triangulator. Without a first frame
    // set there is no stereo overlap rectangle.
    static std::unique_ptr<Triangulator> create(int &nextMapPointId, const odometry::Parameters &parameters);
    // The stereo overlap rectangle (of frame 1 in frame 0's pixels) comes from the first frame set.
    static std::unique_ptr<Triangulator> create(const tracker::FrameSet &firstFrameSet, int &nextMapPointId,
        const odometry::Parameters &parameters);
    virtual ~Triangulator() = default;

    // Two-view triangulation of descriptor matches between the previous and the current key
    // frame seen by `camera` (query index: current key point, train index: previous key point).
    // relativePose maps previous key-frame coordinates to current ones. A match is kept when its
    // point lies in front of both cameras and its larger normalized reprojection error is within
    // the two-view acceptance threshold; kept matches carry that error as their distance, then
    // the list is thinned to one match per key point on either side (smallest error first).
    // Returns the number of map points created (before thinning). An index out of range throws
    // std::out_of_range.
    virtual int triangulateMatches(Map &map, const Camera &camera, float focalLength, std::vector<cv::DMatch> &matches,
        const std::vector<MultiLevelKeyPoint> &previous, const std::vector<MultiLevelKeyPoint> &current,
        const Pose &relativePose, KeyFrame &keyFrame) = 0;

    // Triangulation inside one key frame: each key point of tracked frame 0 is followed into
    // tracked frame 1 by one pyramidal optical-flow call and triangulated with camera1 (kept when
    // both normalized bearing errors are within the two-view threshold), or, when frame 0 has a
    // depth map and the second camera slot is not used, placed at its depth. Distances must lie
    // in (minTriangulationDistance, maxTriangulationDistance]. With separateNonOverlapKeypoints,
    // stereo key points outside the overlap rectangle are copied to nonOverlap instead. On return
    // keyPoints holds, in order, only the key points that became map points and createdIds their
    // new map point ids. Returns the number created.
    virtual int triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &camera0,
        const Camera &camera1, float focalLength, std::vector<MultiLevelKeyPoint> &keyPoints,
        std::vector<MultiLevelKeyPoint> &nonOverlap, std::vector<int> &createdIds, KeyFrame &keyFrame) = 0;

    // Debug-view hook: returns the image unchanged.
    virtual cv::Mat drawDebugImage(const cv::Mat &image) = 0;
};

} // namespace slam

#endif
