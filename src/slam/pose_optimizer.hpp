#ifndef MURVEX_SLAM_POSE_OPTIMIZER_HPP
#define MURVEX_SLAM_POSE_OPTIMIZER_HPP

#include <memory>

#include "slam/map/records.hpp"

namespace cv {
class Mat;
}

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;

// Refines the map pose of a new key frame against the map points it observes (held fixed), on a
// scratch copy of a small slice of the map, and drops the observations that no longer fit. A key
// frame with a pose prior instead has every key frame's pose optimised against the priors.
// Keeps scratch state: one call at a time, SLAM worker thread only.
class PoseOptimizer {
public:
    virtual ~PoseOptimizer() = default;

    // True on success: then the key frame's pose (with a pose prior: every key frame's pose) is
    // updated in the map. Outlier observations are removed from the map even when the answer is
    // false. noMapPoints: optimise against the odometry link only (no map points, no VIO prior,
    // no outlier removal, no minimum counts). The key frame may be the map's pending one.
    virtual bool optimizePose(Map &map, KeyFrame &keyFrame, bool noMapPoints) = 0;
    // Nothing is drawn: the image comes back as it is.
    virtual const cv::Mat &drawDebugImage(const Map &map, const cv::Mat &image, const KeyFrame &keyFrame) = 0;
    virtual bool debugObservationFlag(int keyFrameId, int mapPointId, int cameraId) const = 0;
    // Whether the last outlier removal dropped an observation of this map point.
    virtual bool isOutlier(int mapPointId) const = 0;

    // The parameters must outlive the optimiser; they are read on every call.
    static std::unique_ptr<PoseOptimizer> create(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
