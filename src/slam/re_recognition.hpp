#ifndef MURVEX_SLAM_RE_RECOGNITION_HPP
#define MURVEX_SLAM_RE_RECOGNITION_HPP

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "slam/debug_publisher.hpp"
#include "slam/loop_closure_ransac.hpp"
#include "slam/map/records.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Camera;
class Map;

// Finds, for a new key frame, the map points of revisited places (older key frames that share
// few points with it) or, for localisation, of the whole map: a reprojection search from the
// current pose, else descriptor matches, a RANSAC pose and a second search from that pose.
// Keeps scratch state: one call at a time, SLAM worker thread only.
class ReRecognition {
public:
    struct Result {
        KeyFrame *recognizedKeyFrame = nullptr; // of the map; null when nothing was recognised
        // query = map point of the new key frame, train = recognised older map point
        std::vector<cv::DMatch> matches;
        LoopClosureRansac::Result ransac;        // accepted
        LoopClosureRansac::Result workingRansac; // of the last check
        bool foundWithCurrentPose = false;
        Pose pose; // the new key frame's map pose estimate
        DebugPublisher::CurrentLoopClosureStats stats;
    };

    // `parameters` must outlive the instance; the publisher may be null.
    static std::unique_ptr<ReRecognition> create(const odometry::Parameters &parameters, DebugPublisher *publisher);
    virtual ~ReRecognition() = default;

    // Candidates: map points of key frames at least the minimum age older than `keyFrame` that
    // are not covisible with it. Success is r.recognizedKeyFrame being set.
    virtual void matchMapPointsOutsideLocalMap(Map &map, const KeyFrame &keyFrame, const Camera &camera,
        bool tryCurrentPose, bool tryRansac, Result &r) = 0;
    // Candidates: every committed map point with descriptors; RANSAC route only.
    virtual void matchAllMapPoints(Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &r) = 0;
    // Debug-view hooks: no map point is flagged, the image is returned unchanged.
    virtual bool debugMapPointFlag(int mapPointId) = 0;
    virtual cv::Mat drawDebugImage(const cv::Mat &image) = 0;
};

} // namespace slam

#endif
