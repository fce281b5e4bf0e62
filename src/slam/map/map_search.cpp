/*
 * Answers neighbourhood questions about a Map by reading its key-frame and map-point tables, and
 * checks the map's cross-links. Covisibility comes from collecting, for each of a key frame's map
 * points, the other key frames observing it, then sorting those ids and counting runs. The
 * second-neighbour search and the consistency check both build on that walk. The observers vector
 * and visited set are reused members, so a callback must not call back into the same instance
 * while it runs.
 */
#include "slam/map/map_search.hpp"

#include <algorithm>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {

namespace {

// Mean of the key frame's float cloud, taken into the map frame by its pose; callers must have
// checked pointCloud first.
Eigen::Vector3d cloudReferencePoint(const KeyFrame &keyFrame) {
    return keyFrame.pose.transformPoint(keyFrame.pointCloud->meanPoint.cast<double>());
}

class MapSearchImpl : public MapSearch {
public:
    void forEachCovisibleKeyFrame(const Map &map, int keyFrameId, const std::function<void(int)> &callback,
        int minShared) override {
        // Sorted, each run is one key frame (ascending) with its count of shared points; the buffer
        // keeps its storage from call to call.
        observers.clear();
        for (int mapPointId : map.keyFrameMapPointIds(keyFrameId)) {
            for (int other : map.observingKeyFrames(mapPointId)) {
                if (other != keyFrameId) observers.push_back(other);
            }
        }
        std::sort(observers.begin(), observers.end());
        // Example: observers [3,3,5,7,7,7] with minShared 2 gives runs 3:2, 5:1 and 7:3, so 3 then
        // 7 are reported; a minShared of 1 or less reports every observer.
        for (std::size_t a = 0; a < observers.size();) {
            std::size_t b = a + 1;
            while (b < observers.size() && observers[b] == observers[a]) ++b;
            if (static_cast<int>(b - a) >= minShared) callback(observers[a]);
            a = b;
        }
    }

    void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame, const std::function<void(int)> &callback,
        bool includeOwn, int minShared) override {
        visited.clear();
        // Seeding visited with the key frame's own points keeps them from ever being reported.
        if (!includeOwn) {
            for (int mapPointId : map.keyFrameMapPointIds(keyFrame.id)) visited.insert(mapPointId);
        }
        forEachCovisibleKeyFrame(
            map, keyFrame.id,
            [&](int other) {
                // Covisible ids that findKeyFrame does not return, such as the pending key frame,
                // contribute nothing.
                if (!map.findKeyFrame(other)) return;
                for (int mapPointId : map.keyFrameMapPointIds(other)) {
                    // insert reports true only on first sight, so a point shared by several
                    // neighbours is called back once.
                    if (visited.insert(mapPointId).second) callback(mapPointId);
                }
            },
            minShared);
        // Own points that no neighbour sees are the likeliest to be seen again next.
        if (includeOwn) {
            for (int mapPointId : map.keyFrameMapPointIds(keyFrame.id)) {
                if (visited.insert(mapPointId).second) callback(mapPointId);
            }
        }
    }

    void fullConsistencyCheck(const Map &map) override {
        // The previous links are checked against the frame visited just before, so keyFrames()
        // must iterate in chain order with the first frame having no previous.
        const KeyFrame *first = map.keyFrames().empty() ? nullptr : &*map.keyFrames().begin();
        const KeyFrame *last = nullptr;
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            MURVEX_ASSERT(map.findKeyFrame(keyFrame.id) == &keyFrame, "x:76");
            for (int mapPointId : map.keyFrameMapPointIds(keyFrame.id)) {
                MURVEX_ASSERT(map.hasMapPoint(mapPointId, true), "x:78");
                MURVEX_ASSERT(map.hasObservation(keyFrame.id, mapPointId), "x:79");
            }
            // includeOwn with minShared 1 makes every point reachable from this key frame go
            // through the assertion.
            findSecondNeighborMapPoints(
                map, keyFrame, [&](int mapPointId) { MURVEX_ASSERT(map.hasMapPoint(mapPointId, true), "x:83"); },
                true, 1);
            if (const KeyFrame *previous = keyFrame.previous) {
                MURVEX_ASSERT(previous->id < keyFrame.id, "x:87");
                MURVEX_ASSERT(keyFrame.time >= previous->time, "x:88");
                MURVEX_ASSERT(map.findKeyFrame(previous->id) == previous, "x:90");
                MURVEX_ASSERT(&keyFrame != first, "x:92");
                MURVEX_ASSERT(last && last->id == previous->id, "x:95");
            } else {
                MURVEX_ASSERT(&keyFrame == first, "x:97");
            }
            last = &keyFrame;
        }
        // The pending key frame is not in keyFrames(), so it is checked separately: it must follow
        // the last committed frame, or have no previous only when the map holds none.
        if (const KeyFrame *pending = map.pendingKeyFrame()) {
            for (int mapPointId : map.keyFrameMapPointIds(pending->id)) {
                MURVEX_ASSERT(map.hasMapPoint(mapPointId, true), "x:103");
                MURVEX_ASSERT(map.hasObservation(pending->id, mapPointId), "x:104");
            }
            if (const KeyFrame *previous = pending->previous) {
                MURVEX_ASSERT(map.findKeyFrame(previous->id) == previous, "x:108");
                MURVEX_ASSERT(previous == last, "x:109");
            } else {
                MURVEX_ASSERT(map.keyFrameCount() == 0, "x:111");
            }
        }
        for (const MapPoint &mapPoint : map.mapPoints()) {
            MURVEX_ASSERT(map.hasMapPoint(mapPoint.id) && &map.mapPoint(mapPoint.id) == &mapPoint, "x:116");
            for (int keyFrameId : map.observingKeyFrames(mapPoint.id)) {
                MURVEX_ASSERT(map.findKeyFrame(keyFrameId, true), "x:120");
                const std::vector<int> &ids = map.keyFrameMapPointIds(keyFrameId);
                // Each observer must list the point exactly once, so observation links agree in
                // both directions.
                const auto occurrences = std::count(ids.begin(), ids.end(), mapPoint.id);
                MURVEX_ASSERT(occurrences <= 1, "x:125");
                MURVEX_ASSERT(&map.mapPoint(mapPoint.id, true) == &mapPoint, "x:127");
                MURVEX_ASSERT(occurrences == 1, "x:130");
            }
        }
    }

    // Example: committed ids 2, 5, 9, 12 with keyFrameId 5 and maxCount 2 give 9 and 12.
    std::vector<const KeyFrame *> keyFramesAfter(const Map &map, int keyFrameId, int maxCount) override {
        std::vector<const KeyFrame *> out;
        if (maxCount <= 0) return out;
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            if (keyFrame.id <= keyFrameId) continue;
            out.push_back(&keyFrame);
            if (static_cast<int>(out.size()) >= maxCount) break;
        }
        return out;
    }

    const KeyFrame *nearestKeyFrame(const Map &map, const std::vector<int> &candidates, const KeyFrame &keyFrame,
        float maxDistance) override {
        if (maxDistance < 0 || candidates.empty() || !keyFrame.pointCloud) return nullptr;
        const Eigen::Vector3d reference = cloudReferencePoint(keyFrame);
        const KeyFrame *best = nullptr;
        // Squared distances avoid a square root. The bound shrinks to each better candidate's, so
        // with maxDistance 2 (bound 4) and squared distances 3, 3, 1, the first then the third
        // win. The strict comparison keeps the earlier candidate on ties and rejects one exactly
        // at maxDistance.
        float bound = maxDistance * maxDistance;
        for (int id : candidates) {
            if (id == keyFrame.id) continue;
            const KeyFrame &candidate = map.keyFrame(id);
            if (!candidate.pointCloud) continue;
            const auto distance = static_cast<float>((cloudReferencePoint(candidate) - reference).squaredNorm());
            if (bound > distance) {
                best = &candidate;
                bound = distance;
            }
        }
        return best;
    }

private:
    std::vector<int> observers;
    absl::flat_hash_set<int> visited;
};

} // namespace

std::unique_ptr<MapSearch> MapSearch::create() { return std::make_unique<MapSearchImpl>(); }

} // namespace slam
