/*
 * Selects which cameras, key frames and map points of a map take part in one optimisation, copies
 * that part into a separate map and writes the optimised values back. A builder bound to a map by
 * reset collects items into a slice. It keeps id sets alongside for presence checks and counts;
 * keepBestMapPoints and sortItems can then trim the slice, and build hands it out. extract copies
 * records and links according to the slice's items and fixed set. writeBack copies results back,
 * moving outside map points that moved key frames observe, and uses a caller-owned WriteBackState
 * to remember handled points across calls.
 */
#include "slam/optimization/map_slice.hpp"

#include <algorithm>
#include <cmath>

#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"

namespace slam {
namespace {

using SliceItem = MapSlice::Item;

// The observation count is checked first, and a minObservations of 0 or below skips that check.
// For example, minObservations 3 rejects a point seen by 2 key frames before descriptors are
// looked at. descriptorMode 1 then requires descriptors, and any other non-zero value requires
// their absence.
bool passesMapPointFilter(const Map &map, int mapPointId, const MapSlice::MapPointFilter &filter) {
    if (filter.minObservations > 0 && map.observationCount(mapPointId) < std::size_t(filter.minObservations)) {
        return false;
    }
    if (filter.descriptorMode == 0) return true;
    return map.hasDescriptors(mapPointId) == (filter.descriptorMode == 1);
}

// Rotation angle of a pose in degrees. The cosine is clamped: a quaternion a few ulps off unit
// length can put it just outside [-1, 1], where acos gives NaN and every comparison fails.
double rotationAngleDegrees(const Pose &pose) {
    // A rotation matrix has trace 1 + 2cosθ, so a 90° turn gives trace 1, cosine 0 and an angle of
    // 90.
    const double cosine = (Pose::rotationMatrix(pose).trace() - 1) / 2;
    return std::acos(std::clamp(cosine, -1.0, 1.0)) / M_PI * 180;
}

// Decides whether a key frame's move in writeBack carries its observed map points along. With both
// thresholds at or below zero every change counts, even for a fixed key frame; otherwise a fixed
// key frame never counts. The change is taken relative to the old pose. For example,
// minTranslation 0.05 and a shift of (0.03, 0.04, 0) give 0.0025 ≥ 0.0025, so the move propagates
// without the rotation test.
bool isKeyFrameChangePropagated(const Pose &oldPose, const Pose &newPose, bool fixed, float minTranslation,
    float minRotationDegrees) {
    if (minTranslation <= 0 && minRotationDegrees <= 0) return true;
    if (fixed) return false;
    const Pose change = Pose::compose(Pose::inverse(oldPose), newPose);
    if (change.position.squaredNorm() >= double(minTranslation * minTranslation)) return true;
    return rotationAngleDegrees(change) >= minRotationDegrees;
}

// keyFrameIds and mapPointIds mirror the ids added to the slice, so presence checks and counts do
// not scan items. Operations that read the map dereference the bound pointer: reset must come
// first, and the map must outlive the calls up to build.
class MapSliceBuilderImpl : public MapSlice::Builder {
public:
    Builder &reset(const Map &map) override {
        this->map = &map;
        slice.clear();
        keyFrameIds.clear();
        mapPointIds.clear();
        return *this;
    }

    Builder &addCameras() override {
        for (const Camera &camera : map->cameras()) slice.items.push_back({MapSlice::kCamera, camera.id});
        return *this;
    }

    Builder &addFixedCameras() override {
        for (const Camera &camera : map->cameras()) {
            slice.items.push_back({MapSlice::kCamera, camera.id});
            slice.fixed.insert({MapSlice::kCamera, camera.id});
        }
        return *this;
    }

    Builder &addKeyFrames(bool includePending) override {
        for (const KeyFrame &keyFrame : map->keyFrames()) addKeyFrame(keyFrame.id);
        // The pending key frame goes through addKeyFrame, so it enters keyFrameIds like committed
        // ones and counts in sortItems.
        if (includePending && map->pendingKeyFrame()) addKeyFrame(map->pendingKeyFrame()->id);
        return *this;
    }

    Builder &addKeyFrame(int id) override {
        slice.items.push_back({MapSlice::kKeyFrame, id});
        keyFrameIds.insert(id);
        return *this;
    }

    Builder &addKeyFrameIfMissing(int id) override {
        if (!keyFrameIds.contains(id)) addKeyFrame(id);
        return *this;
    }

    Builder &addFixedKeyFrame(int id) override {
        addKeyFrame(id);
        slice.fixed.insert({MapSlice::kKeyFrame, id});
        return *this;
    }

    Builder &setKeyFrameFixed(int id, bool fixed) override {
        if (fixed) {
            slice.fixed.insert({MapSlice::kKeyFrame, id});
        } else {
            slice.fixed.erase(SliceItem{MapSlice::kKeyFrame, id});
        }
        return *this;
    }

    Builder &addMapPoint(int id) override {
        mapPointIds.insert(id);
        slice.items.push_back({MapSlice::kMapPoint, id});
        return *this;
    }

    Builder &addMapPoints(const MapSlice::MapPointFilter &filter) override {
        for (const MapPoint &mapPoint : map->mapPoints()) {
            if (passesMapPointFilter(*map, mapPoint.id, filter)) addFilteredMapPoint(mapPoint.id, filter);
        }
        return *this;
    }

    Builder &addMapPointsOfKeyFrame(int keyFrameId) override {
        for (int id : map->keyFrameMapPointIds(keyFrameId)) {
            if (!mapPointIds.contains(id)) addMapPoint(id);
        }
        return *this;
    }

    Builder &addFilteredMapPointsOfKeyFrame(int keyFrameId, const MapSlice::MapPointFilter &filter) override {
        for (const KeyPointObservation &observation : map->keyFrameObservations(keyFrameId)) {
            const int id = observation.mapPointId;
            // Presence is tested before the filter, so a point already in the slice keeps its
            // earlier fixed status even when this filter would fix it.
            if (!mapPointIds.contains(id) && passesMapPointFilter(*map, id, filter)) addFilteredMapPoint(id, filter);
        }
        return *this;
    }

    Builder &keepBestMapPoints(std::size_t count, const Score &score) override {
        if (count == 0 || count >= mapPointIds.size()) return *this;
        scored.clear();
        // The score function receives the builder itself, so it can call hasKeyFrame or
        // hasMapPoint. It runs while every current map point is still in mapPointIds.
        for (int id : mapPointIds) scored.emplace_back(id, score(id, *this));
        const auto better = [](const std::pair<int, float> &a, const std::pair<int, float> &b) {
            return a.second > b.second || (a.second == b.second && a.first > b.first);
        };
        // nth_element only moves the best count entries under `better` to the front, in no
        // particular order. For example, count 1 with ids 5 and 7 both scoring 0.9 keeps 7.
        std::nth_element(scored.begin(), scored.begin() + std::ptrdiff_t(count), scored.end(), better);
        mapPointIds.clear();
        for (std::size_t i = 0; i < count; ++i) mapPointIds.insert(scored[i].first);
        const auto dropped = [this](const SliceItem &item) {
            return item.kind == MapSlice::kMapPoint && !mapPointIds.contains(item.id);
        };
        // Erase-remove keeps the surviving items in their order; fixed entries of dropped points
        // stay in the fixed set.
        slice.items.erase(std::remove_if(slice.items.begin(), slice.items.end(), dropped), slice.items.end());
        return *this;
    }

    Builder &sortItems(int minKeyFrames) override {
        std::vector<SliceItem> &items = slice.items;
        std::size_t i = 0;
        // Each key frame or camera is swapped down to position i, which keeps their order but not
        // that of the map points. For example, [P1, K1, P2, C1] becomes [K1, P1, P2, C1] and then
        // [K1, C1, P2, P1].
        for (std::size_t j = 0; j < items.size(); ++j) {
            if (items[j].kind != MapSlice::kKeyFrame && items[j].kind != MapSlice::kCamera) continue;
            if (j != i) std::swap(items[i], items[j]);
            ++i;
        }
        if (minKeyFrames == 0) return *this;
        // Everything from i on is now a map point. Survivors are compacted in place, since i never
        // passes j, and dropped points also leave mapPointIds so counts stay in step. Both copies
        // of a point listed twice get the same verdict.
        for (std::size_t j = i; j < items.size(); ++j) {
            const SliceItem item = items[j];
            if (slice.fixed.contains(item) || seenBySliceKeyFrames(item.id) >= minKeyFrames) {
                items[i++] = item;
            } else {
                mapPointIds.erase(item.id);
            }
        }
        items.resize(i);
        return *this;
    }

    std::size_t keyFrameCount() const override { return keyFrameIds.size(); }
    std::size_t mapPointCount() const override { return mapPointIds.size(); }
    bool hasKeyFrame(int id) const override { return keyFrameIds.contains(id); }
    bool hasMapPoint(int id) const override { return mapPointIds.contains(id); }

    // The slice is copied out and stays in the builder until the next reset. With the map unbound,
    // any map-reading operation needs a new reset first.
    void build(MapSlice &out) override {
        out = slice;
        map = nullptr;
    }

private:
    void addFilteredMapPoint(int id, const MapSlice::MapPointFilter &filter) {
        addMapPoint(id);
        if (filter.fixed) slice.fixed.insert({MapSlice::kMapPoint, id});
    }

    int seenBySliceKeyFrames(int mapPointId) const {
        int count = 0;
        for (int keyFrameId : map->observingKeyFrameSet(mapPointId)) count += keyFrameIds.contains(keyFrameId);
        return count;
    }

    const Map *map = nullptr;
    MapSlice slice;
    absl::flat_hash_set<int> keyFrameIds;
    absl::flat_hash_set<int> mapPointIds;
    std::vector<std::pair<int, float>> scored; // kept between calls: reused storage
};

} // namespace

std::unique_ptr<MapSlice::Builder> MapSlice::Builder::create() { return std::make_unique<MapSliceBuilderImpl>(); }

void MapSlice::clear() {
    items.clear();
    fixed.clear();
    anchorKeyFrame = -1;
    vioPriors = true;
}

// clear runs first, so anchorKeyFrame returns to -1 unless a non-empty given slice is copied
// whole, anchor included. A given slice with no items contributes only fixed and vioPriors.
void MapSlice::wholeMap(const Map &map, const MapSlice *given) {
    clear();
    if (given && !given->items.empty()) {
        *this = *given;
        return;
    }
    for (const Camera &camera : map.cameras()) items.push_back({kCamera, camera.id});
    for (const KeyFrame &keyFrame : map.keyFrames()) items.push_back({kKeyFrame, keyFrame.id});
    for (const MapPoint &mapPoint : map.mapPoints()) items.push_back({kMapPoint, mapPoint.id});
    if (given) {
        fixed = given->fixed;
        vioPriors = given->vioPriors;
    }
}

void MapSlice::extract(const Map &source, Map &target) const {
    target.clear();
    for (const SliceItem &item : items) {
        if (item.kind == kKeyFrame) {
            KeyFrame &keyFrame = target.addKeyFrame(item.id);
            keyFrame = source.keyFrame(item.id, true);
            // The copied record still points at the source's previous key frame. It is cut here
            // and relinked in the second pass, once every sliced key frame exists in target.
            keyFrame.previous = nullptr;
        } else if (item.kind == kMapPoint) {
            target.addMapPoint(item.id).position = source.mapPoint(item.id, true).position;
            if (source.hasDescriptors(item.id)) source.copyDescriptorsTo(item.id, target);
        } else if (item.kind == kCamera) {
            source.camera(item.id).copyTo(target.addCamera(item.id));
        }
    }

    for (KeyFrame &keyFrame : target.keyFrames()) {
        const int id = keyFrame.id;
        const KeyFrame &sourceKeyFrame = source.keyFrame(id, true);
        const bool keyFrameFixed = fixed.contains(SliceItem{kKeyFrame, id});
        if (sourceKeyFrame.previous) {
            const int previousId = sourceKeyFrame.previous->id;
            keyFrame.previous = target.findKeyFrame(previousId);
            if (keyFrame.previous && source.hasOdometryLink(previousId, id)) {
                target.addOdometryLink(previousId, id) = source.odometryLink(previousId, id);
            }
        }
        for (int mapPointId : source.keyFrameMapPointIds(id)) {
            if (!target.hasMapPoint(mapPointId)) continue;
            // Such an observation would join two constant blocks, so it is left out.
            if (keyFrameFixed && fixed.contains(SliceItem{kMapPoint, mapPointId})) continue;
            target.addObservation(id, mapPointId) = source.observation(id, mapPointId);
        }
        if (!keyFrameFixed) {
            for (int landmarkId : source.keyFrameLandmarkIds(id)) {
                if (!target.hasLandmark(landmarkId)) target.addLandmark(landmarkId) = source.landmark(landmarkId);
            }
            for (const LandmarkObservation &observation : source.keyFrameLandmarkObservations(id)) {
                target.addLandmarkObservation(id, observation.landmarkId) = observation;
            }
        }
        for (const LoopClosure &closure : source.loopClosures(id)) {
            if (!target.findKeyFrame(closure.keyFrameB)) continue;
            if (keyFrameFixed && fixed.contains(SliceItem{kKeyFrame, closure.keyFrameB})) continue;
            target.addLoopClosure(closure.keyFrameA, closure.keyFrameB) = closure;
        }
        for (const Prior &prior : source.priors(id)) target.addPrior(id) = prior;
    }
}

void MapSlice::writeBack(WriteBackState &state) const {
    Map &source = *state.source;
    Map &target = *state.target;
    // Every slice map point is marked touched, fixed ones included, but only non-fixed ones get
    // the optimised position. Being touched, none of them is moved again below.
    for (const SliceItem &item : items) {
        if (item.kind != kMapPoint) continue;
        state.touchedMapPoints.insert(item.id);
        if (!fixed.contains(item)) target.mapPoint(item.id, true).position = source.mapPoint(item.id, true).position;
    }

    // These counters restart on each call, while touchedMapPoints keeps growing until its owner
    // clears it.
    state.movedMapPointCount = 0;
    state.updatedKeyFrameCount = 0;
    for (const SliceItem &item : items) {
        if (item.kind != kKeyFrame) continue;
        const KeyFrame &sourceKeyFrame = source.keyFrame(item.id, true);
        KeyFrame &keyFrame = target.keyFrame(item.id, true);
        const bool keyFrameFixed = fixed.contains(item);
        if (isKeyFrameChangePropagated(keyFrame.pose, sourceKeyFrame.pose, keyFrameFixed, state.minTranslation,
                state.minRotationDegrees)) {
            // correction is the world-frame transform that takes the old pose onto the new one
            // (correction ∘ old = new). It must be computed before keyFrame.pose is overwritten at
            // the end of the loop.
            const Pose correction = Pose::compose(sourceKeyFrame.pose, Pose::inverse(keyFrame.pose));
            if (!keyFrameFixed) ++state.updatedKeyFrameCount;
            for (const KeyPointObservation &observation : target.keyFrameObservations(item.id)) {
                // The insert runs before the fixed test, so a fixed key frame that propagates
                // marks its points touched without moving them, and no later key frame moves them
                // either. Each outside point follows only the first propagating key frame that
                // reaches it.
                if (!state.touchedMapPoints.insert(observation.mapPointId).second || keyFrameFixed) continue;
                Eigen::Vector3d &position = target.mapPoint(observation.mapPointId, true).position;
                if (state.transformMapPoints) {
                    position = correction.transformPoint(position);
                } else {
                    KeyPoint::worldPosition(observation, sourceKeyFrame.pose, source, position);
                }
                ++state.movedMapPointCount;
            }
        }
        for (const LoopClosure &closure : source.loopClosures(item.id)) {
            if (target.hasLoopClosure(closure.keyFrameA, closure.keyFrameB)) {
                target.loopClosure(closure.keyFrameA, closure.keyFrameB).weight = std::clamp(closure.weight, 0.0, 1.0);
            } else {
                target.addLoopClosure(closure.keyFrameA, closure.keyFrameB) = closure;
            }
        }
        // The pose is written even when the change did not propagate; in that case only the
        // observed map points stay where they were.
        keyFrame.pose = sourceKeyFrame.pose;
    }
}

} // namespace slam
