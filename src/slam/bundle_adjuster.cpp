/*
 * Picks a slice of the map (cameras, free or fixed key frames, map points) through a reused
 * MapSlice builder, hands it to the MapOptimizer, and cleans up afterwards. Local, VIO, global and
 * loop-closure-post adjustments differ only in how they fill the builder; all then share tooSmall,
 * build and solve. solve optionally writes the solution back, then drops outlier observations and
 * weak or misplaced map points, and refreshes monocular depths. The builder, slice and statistics
 * are members reused between calls, so the query methods answer for the most recent call.
 */
#include "slam/bundle_adjuster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace slam {
namespace {

// Stored in the statistics so that lastStatistics tells which adjustment produced them.
constexpr char kLocalName[] = "local BA";
constexpr char kVioName[] = "VIO BA";
constexpr char kGlobalName[] = "global BA";
constexpr char kLoopClosurePostName[] = "loop closure BA post";
// The VIO adjustment keeps a free map point only when two of its key frames see it, whatever
// the setting says: one view cannot place a point.
constexpr int kVioMinObservations = 2;

// Ids collected in a reused list; sorted and made unique before lookups.
void sortUnique(std::vector<int> &ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The list must already be ascending, as sortUnique leaves it, or the binary search misses ids.
bool containsSorted(const std::vector<int> &ids, int id) { return std::binary_search(ids.begin(), ids.end(), id); }

class BundleAdjusterImpl : public BundleAdjuster {
public:
    // The distance limit is squared once here so later checks compare squared norms without a
    // square root; a limit of 50 gives 2500.
    explicit BundleAdjusterImpl(const odometry::Parameters &parameters)
        : settings(parameters.slam),
          maxSquaredDistance(settings.bundleAdjustmentMaxMapPointDistance * settings.bundleAdjustmentMaxMapPointDistance),
          mapOptimizer(MapOptimizer::create(parameters, 0)), mapSearch(MapSearch::create()),
          builder(MapSlice::Builder::create()) {}

    // Goes global when that is forced, or when the map fits in the window: a window of 10 with 8
    // key frames adjusts the whole map.
    int localBundleAdjustment(Map &map, int firstFreeKeyFrameId, const Score &score) override {
        begin(kLocalName);
        if (!settings.localBundleAdjustment) return finish(kNotImproved);
        if (settings.alwaysGlobalBundleAdjustment || map.keyFrameCount() <= settings.localBundleAdjustmentWindow) {
            return runGlobal(map, false);
        }
        builder->reset(map);
        addCameras(map);
        selectLocalWindow(map, firstFreeKeyFrameId);
        // The score is optional; when given, at most bundleAdjustmentMaxMapPoints points survive,
        // ranked by it.
        if (score) builder->keepBestMapPoints(settings.bundleAdjustmentMaxMapPoints, score);
        // Checked here to skip sorting, and again after sortItems through tooSmall.
        if (builder->mapPointCount() < settings.bundleAdjustmentMinMapPoints) return finish(kNotImproved);
        builder->sortItems(settings.bundleAdjustmentMinObservations);
        if (tooSmall()) return finish(kNotImproved);
        builder->build(slice);
        return finish(solve(map, true));
    }

    int vioBundleAdjustment(Map &map, const std::vector<int> &fixedKeyFrameIds, const Score &score) override {
        begin(kVioName);
        // Without fixed key frames or a fixed gauge nothing would hold the solution, so the whole
        // map is adjusted instead.
        if (fixedKeyFrameIds.empty() && !map.hasFixedGauge()) return runGlobal(map, false);
        builder->reset(map);
        builder->addFixedCameras();
        vioKeyFrameIds.clear();
        for (int id : fixedKeyFrameIds) {
            builder->addFixedKeyFrame(id);
            vioKeyFrameIds.insert(id);
        }
        for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
            // The ids already added as fixed are in the set, so a failed insert keeps a fixed key
            // frame from also being added as free.
            if (!vioKeyFrameIds.insert(keyFrame.id)) continue;
            builder->addKeyFrame(keyFrame.id);
            builder->addMapPointsOfKeyFrame(keyFrame.id);
        }
        if (score) builder->keepBestMapPoints(settings.bundleAdjustmentMaxMapPoints, score);
        builder->sortItems(kVioMinObservations);
        if (tooSmall()) return finish(kNotImproved);
        builder->build(slice);
        // The solution is already in the map's records; the key frames carry their points along
        // only through the write-back, which this adjustment does not want.
        return finish(solve(map, false));
    }

    int globalBundleAdjustment(Map &map) override { return runGlobal(map, false); }

    // Walks newest first; each key frame is free with its points until keyFrameId, which is fixed
    // and ends the walk. An id not in the map leaves every key frame free.
    int loopClosurePostAdjustment(Map &map, int keyFrameId) override {
        begin(kLoopClosurePostName);
        builder->reset(map);
        builder->addFixedCameras();
        for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
            // Points are added before the check, so the fixed key frame's own points join the
            // slice too.
            builder->addMapPointsOfKeyFrame(keyFrame.id);
            if (keyFrame.id == keyFrameId) {
                builder->addFixedKeyFrame(keyFrame.id);
                break;
            }
            builder->addKeyFrame(keyFrame.id);
        }
        builder->sortItems(settings.bundleAdjustmentMinObservations);
        if (tooSmall()) return finish(kNotImproved);
        builder->build(slice);
        return finish(solve(map, true));
    }

    // Once set, runGlobal never holds the first key frame fixed again.
    void releaseFirstKeyFrame() override { firstKeyFrameReleased = true; }

    bool hadMapPoint(int id) const override { return builder->hasMapPoint(id); }
    // Read from the built slice; after an early return the slice is empty, so this is false for
    // every id.
    bool isMapPointFixed(int id) const override { return slice.fixed.contains(MapSlice::Item{MapSlice::kMapPoint, id}); }
    bool hadKeyFrame(int id) const override { return builder->hasKeyFrame(id); }
    bool isKeyFrameFixed(int id) const override { return slice.fixed.contains(MapSlice::Item{MapSlice::kKeyFrame, id}); }
    // runGlobal sets the anchor to -1, so after a global adjustment no key frame is the gauge
    // here.
    bool isGaugeKeyFrame(int id) const override { return slice.anchorKeyFrame == id; }

    MapOptimizer &optimizer() override { return *mapOptimizer; }

    // Selects without solving; the returned slice is overwritten by the next call.
    const MapSlice &globalSlice(Map &map) override {
        runGlobal(map, true);
        return slice;
    }

    const Statistics &lastStatistics() const override { return statistics; }

private:
    void begin(const char *name) {
        statistics.status = kNotImproved;
        statistics.removedCount = 0;
        statistics.name = name;
        // A selection that stops before building must not leave the previous slice behind.
        slice.clear();
    }

    int finish(int status) {
        statistics.status = status;
        return status;
    }

    // Both limits must hold: with a minimum of 2 key frames, a slice of one is skipped even with
    // many points.
    bool tooSmall() const {
        return builder->keyFrameCount() < settings.bundleAdjustmentMinKeyframes ||
               builder->mapPointCount() < settings.bundleAdjustmentMinMapPoints;
    }

    // Extrinsics stay fixed until the map reaches the configured key frame count; with a setting
    // of 5 and 3 key frames, every camera is fixed.
    void addCameras(const Map &map) {
        if (map.keyFrameCount() < settings.bundleAdjustmentFixedExtrinsicsKeyframes) {
            builder->addFixedCameras();
        } else {
            builder->addCameras();
        }
    }

    int runGlobal(Map &map, bool buildOnly) {
        begin(kGlobalName);
        // The first key frame is held only if it was never released, the map has no fixed gauge
        // and, below, no landmarks exist.
        const bool holdFirst = !(firstKeyFrameReleased || map.hasFixedGauge());
        builder->reset(map);
        addCameras(map);
        bool first = true;
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            if (first && holdFirst && map.landmarkCount() == 0) {
                builder->addFixedKeyFrame(keyFrame.id);
            } else {
                builder->addKeyFrame(keyFrame.id);
            }
            first = false;
        }
        MapSlice::MapPointFilter filter;
        filter.minObservations = settings.bundleAdjustmentMinObservations;
        builder->addMapPoints(filter);
        if (tooSmall()) return finish(kNotImproved);
        builder->build(slice);
        slice.anchorKeyFrame = -1;
        // The first key frame holds the gauge; the VIO priors of the whole map would pull it back
        // towards where the odometry had drifted before its loop closures. A map whose first key
        // frame is free keeps them: they are then what holds it.
        slice.vioPriors = !(holdFirst && map.landmarkCount() == 0);
        // Build-only callers get kImproved without any optimization or cleanup.
        if (buildOnly) return finish(kImproved);
        return finish(solve(map, true));
    }

    // The newest key frames free, each with its map points, then fixed covisible key frames.
    void selectLocalWindow(const Map &map, int firstFreeKeyFrameId) {
        // The map must hold at least one key frame; the newest one picks the covisible candidates.
        const KeyFrame &newest = *map.keyFramesReversed().begin();
        candidates.clear();
        mapSearch->forEachCovisibleKeyFrame(
            map, newest.id, [this](int id) { candidates.insert(id); }, 1);
        window.clear();

        const unsigned freeCount = settings.localBundleAdjustmentWindow;
        unsigned fixedCount = 0;
        unsigned j = 0;
        for (const KeyFrame &keyFrame : map.keyFramesReversed()) {
            // Each key frame entering the window leaves the candidate set, so it cannot be picked
            // again as a fixed one.
            candidates.erase(keyFrame.id);
            window.push_back(&keyFrame);
            // With a window of 3 and ids 10, 9, 8, 7, the ids 10, 9 and 8 are free and 7 is fixed
            // and ends the walk. An id below firstFreeKeyFrameId also ends it, except for the
            // newest (j == 0).
            if (j >= freeCount || (keyFrame.id < firstFreeKeyFrameId && j > 0)) {
                builder->addFixedKeyFrame(keyFrame.id);
                fixedCount = 1;
                break;
            }
            builder->addKeyFrame(keyFrame.id);
            builder->addMapPointsOfKeyFrame(keyFrame.id);
            ++j;
        }

        const unsigned maxFixed = settings.localBundleAdjustmentFixedKeyframes;
        // When the remaining candidates fit, they are taken lowest id first. Otherwise picks
        // alternate: with one fixed already, the nearest to the newest key frame comes next, then
        // the one farthest from the window.
        while (fixedCount < maxFixed && !candidates.empty()) {
            int chosen;
            if (fixedCount + candidates.size() <= maxFixed) {
                chosen = *candidates.begin();
            } else if (fixedCount % 2 == 1) {
                chosen = nearestCandidate(map, newest.pose.position);
            } else {
                chosen = mostDistantCandidate(map);
            }
            builder->addFixedKeyFrame(chosen);
            candidates.erase(chosen);
            window.push_back(&map.keyFrame(chosen, true));
            ++fixedCount;
        }
    }

    // Squared distances order the same way as distances; the strict comparison keeps the earliest
    // id on ties.
    int nearestCandidate(const Map &map, const Eigen::Vector3d &position) const {
        int best = *candidates.begin();
        double bestDistance = std::numeric_limits<double>::infinity();
        for (int id : candidates) {
            const double d = (map.keyFrame(id, true).pose.position - position).squaredNorm();
            if (d < bestDistance) {
                bestDistance = d;
                best = id;
            }
        }
        return best;
    }

    // The candidate farthest from everything already in the window: spreads the fixed key frames.
    int mostDistantCandidate(const Map &map) const {
        // Starting below zero lets the first candidate win even at distance zero.
        int best = *candidates.begin();
        double bestDistance = -1;
        for (int id : candidates) {
            const Eigen::Vector3d &position = map.keyFrame(id, true).pose.position;
            double nearest = std::numeric_limits<double>::infinity();
            for (const KeyFrame *keyFrame : window) {
                nearest = std::min(nearest, (keyFrame->pose.position - position).squaredNorm());
            }
            if (nearest > bestDistance) {
                bestDistance = nearest;
                best = id;
            }
        }
        return best;
    }

    int solve(Map &map, bool writeBack) {
        // A failed optimization leaves the map untouched: no write-back and no cleanup.
        const int status = mapOptimizer->optimize(map, &slice);
        if (status == kFailed) return status;
        if (writeBack) {
            // Source and target are the same map, so the solution is written back in place.
            writeBackState.source = &map;
            writeBackState.target = &map;
            writeBackState.touchedMapPoints.clear();
            slice.writeBack(writeBackState);
        }
        removeOutliersAndUpdateDepths(map);
        return status;
    }

    void removeOutliersAndUpdateDepths(Map &map) {
        // touched gathers points that lost an observation or failed a distance check; behindOrFar
        // gathers only the latter.
        touched.clear();
        behindOrFar.clear();
        int removed = 0;
        // Outlier observations are removed at once; whether their map points go is decided below.
        mapOptimizer->checkReprojectionErrors(map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
            if (!outlier) return;
            map.removeObservation(keyFrameId, mapPointId);
            touched.push_back(mapPointId);
            ++removed;
        });

        for (const MapSlice::Item &item : slice.items) {
            if (item.kind != MapSlice::kMapPoint || !map.hasMapPoint(item.id, true)) continue;
            checkDistancesAndUpdateDepths(map, item.id);
        }
        // Sorting makes the binary search in containsSorted valid and collapses the repeats of a
        // point seen by several key points.
        sortUnique(touched);
        sortUnique(behindOrFar);

        for (int id : touched) {
            if (!map.hasMapPoint(id, true)) {
                // A point already gone from the map still counts toward removedCount, which adds
                // removed observations and removed points.
                ++removed;
                continue;
            }
            // Weakly observed points go, well observed ones stay, unless they sit behind or too
            // far from a camera that sees them.
            const bool weak = static_cast<int>(map.observationCount(id)) < settings.mapPointMinObservations;
            if (weak || containsSorted(behindOrFar, id)) {
                map.removeMapPoint(id, true);
                ++removed;
            }
        }
        statistics.removedCount = removed;
    }

    // The point is moved into the key frame's frame, then into each observing camera's frame. Any
    // camera with it behind (z < 0) or beyond the limit flags it.
    void checkDistancesAndUpdateDepths(Map &map, int mapPointId) {
        const Eigen::Vector3d &position = map.mapPoint(mapPointId, true).position;
        for (int keyFrameId : map.observingKeyFrames(mapPointId)) {
            const KeyFrame &keyFrame = map.keyFrame(keyFrameId, true);
            KeyPointObservation &observation = map.observation(keyFrameId, mapPointId);
            const Eigen::Vector3d inKeyFrame = Pose::inverse(keyFrame.pose).transformPoint(position);
            for (std::size_t i = 0; i < observation.keyPoints.size(); ++i) {
                const Camera &camera = map.camera(observation.keyPoints[i].cameraId);
                const Eigen::Vector3d inCamera = camera.pose.transformPoint(inKeyFrame);
                const double squaredDistance = inCamera.squaredNorm();
                if (inCamera.z() < 0 || squaredDistance > maxSquaredDistance) {
                    touched.push_back(mapPointId);
                    behindOrFar.push_back(mapPointId);
                } else if (i == 0 && !observation.stereo) {
                    // Only the first key point of a non-stereo observation gets a depth, set to
                    // its distance from that camera.
                    observation.depth = static_cast<float>(std::sqrt(squaredDistance));
                }
            }
        }
    }

    const odometry::Parameters::SlamGroup &settings;
    const double maxSquaredDistance;
    std::unique_ptr<MapOptimizer> mapOptimizer;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<MapSlice::Builder> builder;
    // Set by releaseFirstKeyFrame; runGlobal reads it.
    bool firstKeyFrameReleased = false;
    MapSlice slice;
    MapSlice::WriteBackState writeBackState;
    Statistics statistics;

    // Scratch, reused between calls.
    IdSet candidates; // ascending ids
    // Points into the map's key frames; only valid while selectLocalWindow runs.
    std::vector<const KeyFrame *> window;
    IdSet vioKeyFrameIds;
    std::vector<int> touched;
    std::vector<int> behindOrFar;
};

} // namespace

std::unique_ptr<BundleAdjuster> BundleAdjuster::create(const odometry::Parameters &parameters) {
    return std::make_unique<BundleAdjusterImpl>(parameters);
}

} // namespace slam
