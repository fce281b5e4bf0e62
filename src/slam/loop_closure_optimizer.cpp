/*
 * Runs landmark and loop-closure optimisations on a scratch map. A MapSlice builder chooses fixed
 * and free key frames, the slice is extracted from the real map into scratch, and the optimiser
 * runs there. optimizeAndCheck accepts the result only after tilt, odometry-link and optional
 * landmark checks, and copies it back when apply is set and deferral is off. For loop closures,
 * collectPath first walks previous pointers from the current key frame, and buildProblem fixes the
 * ends and the path's other closure partners. The scratch map, slice, builder and path are reused
 * between calls.
 */
#include "slam/loop_closure_optimizer.hpp"

#include <algorithm>
#include <cmath>

#include "parameters/parameters.hpp"
#include "slam/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

class LoopClosureOptimizerImpl : public LoopClosureOptimizer {
public:
    LoopClosureOptimizerImpl(const odometry::Parameters &parameters, Deduplicator &deduplicator,
        DebugPublisher *publisher)
        : slamParameters(parameters.slam), optimizer(MapOptimizer::create(parameters, 1)), deduplicator(deduplicator),
          publisher(publisher), scratch(Map::create()), builder(MapSlice::Builder::create()) {}

    bool optimizeLandmarkClosure(Map &map, Stats &stats) override {
        builder->reset(map).addFixedCameras().addKeyFrames(true);
        builder->build(slice);
        slice.extract(map, *scratch);
        // apply is true here, so an accepted landmark closure is written back unless
        // loopClosureDeferWriteBack is set.
        return optimizeAndCheck(map, true, stats);
    }

    bool optimizeLoopClosure(Map &map, KeyFrame &current, int loopTargetId, const std::optional<Pose> &closurePose,
        const std::vector<cv::DMatch> &merges, bool apply, int maxIdGap, Stats &stats) override {
        const char *label = closurePose ? "ICP:    " : "Sparse: ";
        // Debug statistics are filled only when a publisher exists.
        if (publisher) stats.attempted = true;
        if (!collectPath(map, current, loopTargetId, maxIdGap)) {
            // The walk lost the chain of previous key frames before the target: a map fault that
            // must not take the process down; the closure is refused.
            util::warn("%sdetached loop closure", label);
            return false;
        }
        const std::size_t n = path.size();
        if (publisher) stats.pathLength = static_cast<int>(n);
        // n is 1 when the current key frame has no odometry link to its previous one.
        if (n < 2) return false;
        const KeyFrame &end = *path.back();
        // end is the last collected key frame: the target, the frame past an id gap, or the frame
        // whose link backwards is missing. It is fixed in buildProblem and removed here so it is
        // not added as free.
        path.pop_back();
        // Short paths are refused only when applying, so a trial run still optimises; with a
        // minimum of 5 and n of 4, applying returns false.
        if (n < slamParameters.loopClosureMinPathLength && apply) return false;

        buildProblem(map, current, loopTargetId, end.id, closurePose, merges);
        if (!optimizeAndCheck(map, apply, stats)) return false;
        // The current key frame takes the registration pose only after every check passed.
        if (closurePose && apply) current.pose = *closurePose;
        // Merges happen on acceptance whether or not apply is set.
        if (!merges.empty()) deduplicator.merge(map, merges);
        return true;
    }

private:
    // False when a key frame on the way has no previous one.
    bool collectPath(Map &map, KeyFrame &current, int targetId, int maxIdGap) {
        path.clear();
        KeyFrame *later = &current;
        // A frame is left out when the link to it is not an odometry link. The walk stops with
        // that frame included at the target or at an id jump: with maxIdGap 10, later id 50 and
        // earlier id 38 (38+10<50), 38 is the last entry.
        for (;;) {
            path.push_back(later);
            KeyFrame *earlier = later->previous;
            if (!earlier) return false;
            if (!map.hasOdometryLink(earlier->id, later->id)) return true;
            if (earlier->id == targetId || (maxIdGap > 0 && earlier->id + maxIdGap < later->id)) {
                path.push_back(earlier);
                return true;
            }
            later = earlier;
        }
    }

    void buildProblem(const Map &map, const KeyFrame &current, int targetId, int endId,
        const std::optional<Pose> &closurePose, const std::vector<cv::DMatch> &merges) {
        builder->reset(map).addFixedCameras();
        // With a registration pose the current key frame is fixed too, so only the frames between
        // it and the ends move.
        if (closurePose) builder->addFixedKeyFrame(current.id);
        builder->addFixedKeyFrame(targetId);
        // end differs from the target when the walk stopped at an id gap or at a missing odometry
        // link.
        if (endId != targetId) builder->addFixedKeyFrame(endId);
        for (const KeyFrame *keyFrame : path) builder->addKeyFrameIfMissing(keyFrame->id);
        // Loop-closure partners of path frames that are not yet in the slice join as fixed key
        // frames, keeping those closures in the problem.
        for (const KeyFrame *keyFrame : path) {
            for (const LoopClosure &closure : map.loopClosures(keyFrame->id)) {
                if (!builder->hasKeyFrame(closure.keyFrameB)) builder->addFixedKeyFrame(closure.keyFrameB);
            }
        }
        builder->build(slice);
        slice.extract(map, *scratch);
        if (closurePose) {
            // Q is fixed at the closure pose: the odometry links pull the path towards it.
            scratch->keyFrame(current.id).pose = *closurePose;
            return;
        }
        // Without a registration pose, each duplicate pair adds observations of the older point to
        // the free path frames.
        for (const cv::DMatch &merge : merges) addMergeObservations(map, current, merge.queryIdx, merge.trainIdx);
    }

    // The older map point m, fixed, observed by the path's free key frames: by the current key
    // frame through its observation of its own duplicate q.
    void addMergeObservations(const Map &map, const KeyFrame &current, int q, int m) {
        const KeyPointObservation &own = map.observation(current.id, q);
        // The older point is copied into scratch once and marked fixed, so repeated merges with
        // the same train id reuse it.
        if (!scratch->hasMapPoint(m)) {
            scratch->addMapPoint(m).position = map.mapPoint(m, true).position;
            slice.items.push_back({MapSlice::kMapPoint, m});
            slice.fixed.insert({MapSlice::kMapPoint, m});
        }
        for (const KeyFrame *keyFrame : path) {
            // Fixed frames get no added observation; the current frame reuses its observation of q
            // relabelled as m, and the other frames use their own observation of m.
            if (slice.fixed.count({MapSlice::kKeyFrame, keyFrame->id})) continue;
            const bool isCurrent = keyFrame->id == current.id;
            if (!isCurrent && !map.hasObservation(keyFrame->id, m)) continue;
            KeyPointObservation copy = isCurrent ? own : map.observation(keyFrame->id, m);
            copy.mapPointId = m;
            scratch->addObservation(keyFrame->id, m) = std::move(copy);
        }
    }

    bool optimizeAndCheck(Map &map, bool apply, Stats &stats) {
        for (KeyFrame &keyFrame : scratch->keyFrames()) keyFrame.vioPriorEnabled = false;
        if (optimizer->optimize(*scratch, &slice) == MapOptimizer::kFailed) {
            if (publisher) stats.optimizationFailed = true;
            return false;
        }

        // Each free frame's down direction in body coordinates is compared after optimisation and
        // under VIO; the smallest cosine gives the largest tilt, so 0.9962 gives about 5 degrees.
        const Eigen::Vector3d down(0, 0, -1);
        double minCosine = 1;
        for (const KeyFrame &keyFrame : scratch->keyFrames()) {
            if (slice.fixed.count({MapSlice::kKeyFrame, keyFrame.id})) continue;
            const Eigen::Vector3d optimized = keyFrame.pose.orientation.inverse() * down;
            const Eigen::Vector3d vio = map.keyFrame(keyFrame.id, true).vioPose.orientation.inverse() * down;
            minCosine = std::min(minCosine, optimized.dot(vio));
        }
        // Clamped because rounding can push the dot product of unit vectors slightly past ±1,
        // where acos would give NaN.
        stats.tiltAngleDegrees = std::acos(std::clamp(minCosine, -1.0, 1.0)) * kDegreesPerRadian;
        if (stats.tiltAngleDegrees > slamParameters.loopClosureMaxTiltChange) return false;

        int invalidLinks = 0;
        // A single odometry link reported invalid rejects the result.
        optimizer->checkOdometryLinks(*scratch, [&](int, int, bool valid) { invalidLinks += !valid; });
        if (invalidLinks != 0) {
            if (publisher) stats.odometryLinksRejected = true;
            return false;
        }

        if (slamParameters.loopClosureLandmarkCheck) {
            unsigned passing = 0;
            // Counts landmark observations that are not outliers; fewer than
            // loopClosureLandmarkMinObservations rejects the result.
            optimizer->checkLandmarkErrors(*scratch, [&](int, int, bool outlier) { passing += !outlier; });
            if (passing < slamParameters.loopClosureLandmarkMinObservations) return false;
        }
        // With deferred write-back the accepted result stays in scratch and nothing is copied to
        // the map here.
        if (slamParameters.loopClosureDeferWriteBack) return true;
        if (apply) {
            writeBack.source = scratch.get();
            writeBack.target = &map;
            writeBack.transformMapPoints = true;
            writeBack.touchedMapPoints.clear();
            slice.writeBack(writeBack);
        }
        return true;
    }

    const odometry::Parameters::SlamGroup &slamParameters;
    std::unique_ptr<MapOptimizer> optimizer;
    Deduplicator &deduplicator;
    DebugPublisher *publisher;
    // The map the slice is extracted into and optimised in; it is reused across calls.
    std::unique_ptr<Map> scratch;
    MapSlice slice;
    std::unique_ptr<MapSlice::Builder> builder;
    // Key frames from the current one backwards, newest first; the end frame is removed after
    // collection.
    std::vector<KeyFrame *> path;
    MapSlice::WriteBackState writeBack;
};

} // namespace

std::unique_ptr<LoopClosureOptimizer> LoopClosureOptimizer::create(const odometry::Parameters &parameters,
    Deduplicator &deduplicator, DebugPublisher *publisher) {
    return std::make_unique<LoopClosureOptimizerImpl>(parameters, deduplicator, publisher);
}

} // namespace slam
