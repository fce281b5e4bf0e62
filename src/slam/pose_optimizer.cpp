/*
 * Optimizes a key frame's pose on a scratch copy of part of the map. When the key frame has a
 * prior, a slice built from the map's key frames is optimized and written back into the map.
 * Otherwise only this key frame moves, with the previous key frame fixed and optionally its map
 * points seen at least twice. Its pose is copied back only after outlying observations are removed
 * and enough inliers remain. The outlier set of the last check serves isOutlier.
 */
#include "slam/pose_optimizer.hpp"

#include <vector>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"

namespace slam {
namespace {

// Key frames that moved less than this keep the map points they observe where they are.
constexpr float kWriteBackMinTranslation = 0.01f;
constexpr float kWriteBackMinRotationDegrees = 1.0f;

class PoseOptimizerImpl : public PoseOptimizer {
public:
    explicit PoseOptimizerImpl(const odometry::Parameters &parameters)
        : settings(parameters.slam), optimizer(MapOptimizer::create(parameters, 0)), scratch(Map::create()),
          builder(MapSlice::Builder::create()) {
        // The write-back reads the scratch map, whose contents each optimization replaces through
        // slice.extract.
        writeBackState.source = scratch.get();
        writeBackState.minTranslation = kWriteBackMinTranslation;
        writeBackState.minRotationDegrees = kWriteBackMinRotationDegrees;
    }

    bool optimizePose(Map &map, KeyFrame &keyFrame, bool noMapPoints) override {
        // The prior check decides the whole path, so a key frame with a prior never uses the
        // map-point thresholds.
        if (map.findPrior(keyFrame.id, 1)) return optimizeAgainstPriors(map);
        return optimizeAgainstMap(map, keyFrame, noMapPoints);
    }

    const cv::Mat &drawDebugImage(const Map &, const cv::Mat &image, const KeyFrame &) override { return image; }

    bool debugObservationFlag(int, int, int) const override { return false; }

    bool isOutlier(int mapPointId) const override { return outliers.contains(mapPointId); }

private:
    bool optimizeAgainstPriors(Map &map) {
        builder->reset(map).addFixedCameras().addKeyFrames(true).build(slice);
        slice.extract(map, *scratch);
        // On failure nothing is written back and the map is left as it was.
        if (optimizer->optimize(*scratch, &slice) == MapOptimizer::kFailed) return false;
        writeBackState.target = &map;
        writeBackState.touchedMapPoints.clear();
        slice.writeBack(writeBackState);
        return true;
    }

    bool optimizeAgainstMap(Map &map, KeyFrame &keyFrame, bool noMapPoints) {
        // Map points join only when poses follow odometry tracks and the caller did not exclude
        // them.
        const bool withMapPoints = settings.keypointsFromOdometryTracks && !noMapPoints;
        builder->reset(map).addFixedCameras().addKeyFrame(keyFrame.id);
        if (keyFrame.previous) builder->addFixedKeyFrame(keyFrame.previous->id);
        if (withMapPoints) {
            MapSlice::MapPointFilter filter;
            filter.fixed = true;
            filter.minObservations = 2;
            filter.descriptorMode = 1;
            builder->addFilteredMapPointsOfKeyFrame(keyFrame.id, filter);
        }
        builder->build(slice);
        slice.extract(map, *scratch);
        KeyFrame &scratchKeyFrame = scratch->keyFrame(keyFrame.id, true);
        // The scratch key frame's VIO prior is switched off whenever map points are excluded.
        scratchKeyFrame.vioPriorEnabled = keyFrame.vioPriorEnabled && !noMapPoints;

        // Too few map points in the slice fails before any optimization is run.
        if (withMapPoints && scratch->mapPointCount() < static_cast<std::size_t>(settings.poseOptimizerMinMapPoints)) {
            return false;
        }
        if (optimizer->optimize(*scratch, &slice) == MapOptimizer::kFailed) return false;
        // Outlying observations are removed from map before the inlier count, so they stay removed
        // even when this then returns false and the pose is not copied.
        if (!noMapPoints && !removeOutliersAndCheckSuccess(map, keyFrame.id)) return false;
        keyFrame.pose = scratchKeyFrame.pose;
        return true;
    }

    // Refills outliers on each call, so isOutlier reflects only the latest check.
    bool removeOutliersAndCheckSuccess(Map &map, int keyFrameId) {
        outliers.clear();
        inlierMapPoints.clear();
        optimizer->checkReprojectionErrors(map, [&](int frameId, int mapPointId, int, bool outlier) {
            if (outlier) {
                outliers.insert(mapPointId);
                map.removeObservation(frameId, mapPointId);
            } else {
                inlierMapPoints.push_back(mapPointId);
            }
        });
        // Without odometry-track key points any result counts as a success.
        if (!settings.keypointsFromOdometryTracks) return true;
        // An observation can fit in one camera and be removed for another; only the kept ones count.
        int count = 0;
        for (int mapPointId : inlierMapPoints) {
            if (map.hasObservation(keyFrameId, mapPointId)) ++count;
        }
        // For example, with a minimum of 10, nine surviving observations fail even if many more
        // inliers were reported for other frames.
        return count >= settings.poseOptimizerMinInliers;
    }

    const odometry::Parameters::SlamGroup &settings;
    std::unique_ptr<MapOptimizer> optimizer;
    absl::flat_hash_set<int> outliers;
    std::vector<int> inlierMapPoints;
    std::unique_ptr<Map> scratch;
    MapSlice slice;
    MapSlice::WriteBackState writeBackState;
    std::unique_ptr<MapSlice::Builder> builder;
};

} // namespace

std::unique_ptr<PoseOptimizer> PoseOptimizer::create(const odometry::Parameters &parameters) {
    return std::make_unique<PoseOptimizerImpl>(parameters);
}

} // namespace slam
