#ifndef MURVEX_SLAM_LOOP_CLOSURE_OPTIMIZER_HPP
#define MURVEX_SLAM_LOOP_CLOSURE_OPTIMIZER_HPP

#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "slam/debug_publisher.hpp"
#include "slam/map/records.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Deduplicator;
class Map;

// Applies a loop closure: the key frames between the current one and the loop target move
// under their odometry links while both ends stay fixed; the result is kept only when the links
// stay consistent and no key frame tilts too far from its odometry orientation. Rejections
// leave the map unchanged. Keeps scratch maps: one call at a time, SLAM worker thread only.
class LoopClosureOptimizer {
public:
    using Stats = DebugPublisher::CurrentLoopClosureStats;

    // `parameters` and `deduplicator` must outlive the instance; the publisher may be null.
    static std::unique_ptr<LoopClosureOptimizer> create(const odometry::Parameters &parameters,
        Deduplicator &deduplicator, DebugPublisher *publisher);
    virtual ~LoopClosureOptimizer() = default;

    // Optimises every key frame (the pending one included) against the landmark observations.
    virtual bool optimizeLandmarkClosure(Map &map, Stats &stats) = 0;

    // `closurePose`: the current key frame's map pose from point-cloud registration, or none for
    // a closure found by descriptor matches. `merges`: query = current key frame's map point,
    // train = the older map point it re-observes; merged on acceptance. maxIdGap > 0 ends the
    // path at the first id jump larger than it. A path that loses its previous key frame before
    // reaching the target is refused with a warning.
    virtual bool optimizeLoopClosure(Map &map, KeyFrame &current, int loopTargetId,
        const std::optional<Pose> &closurePose, const std::vector<cv::DMatch> &merges, bool apply, int maxIdGap,
        Stats &stats) = 0;
};

} // namespace slam

#endif
