/*
 * Implements Map as a private class that keeps key frames, map points, landmarks, cameras,
 * odometry links, loop closures, priors and descriptors. Side tables keyed by id link each key
 * frame to the map points and landmarks it observes, and each of those back to its observing key
 * frames. A key frame can be built as the single pending key frame: map points created meanwhile
 * wait in their own table, then move into the map on commit or vanish with every reference on
 * discard. Removals cascade through the side tables, so a map point or landmark that loses its
 * last observer goes too. Most side tables take their nodes from one pool, which clear() hands
 * back for reuse after emptying them.
 */
#include "slam/map/map.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "slam/optimization/camera_model.hpp"
#include "util/checked_lookup.hpp"
#include "util/logging.hpp"

namespace slam {
namespace {

using IdPair = std::pair<int, int>;

// (key frame, map point or landmark) pairs: hash of k XOR (i << 16).
struct IdPairHash {
    // Both ids are folded into 32 bits: (3, 5) gives 3 ^ (5 << 16) = 327683. Distinct pairs can
    // fold alike, e.g. (65536, 0) and (0, 1); equal_to still compares both ids, so such pairs only
    // share a bucket.
    std::size_t operator()(const IdPair &pair) const {
        const auto mixed = static_cast<std::uint32_t>(pair.first) ^ (static_cast<std::uint32_t>(pair.second) << 16);
        return std::hash<int>()(static_cast<int>(mixed));
    }
};

// Unordered tables whose nodes come from a PoolAllocator; the map builds each one with an
// allocator bound to its own NodePool.
template <class Key, class T, class Hash = std::hash<Key>>
using PooledHashTable = std::unordered_map<Key, T, Hash, std::equal_to<Key>, PoolAllocator<std::pair<const Key, T>>>;
using IdLists = PooledHashTable<int, std::vector<int>>;
using ObserverSets = PooledHashTable<int, IdSet>;
template <class T> using PairTable = PooledHashTable<IdPair, T, IdPairHash>;
template <std::size_t N> using DescriptorTable = PooledHashTable<int, DescriptorList<N>>;

// Removes every copy of id, not just the first, since a key frame's list can hold an id more than
// once.
void eraseAll(std::vector<int> &ids, int id) { ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end()); }

// Leaves each id once and in order, so later loops handle it once and binary_search works on the
// result.
void sortUnique(std::vector<int> &ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// True when any position coordinate or any quaternion coefficient is NaN.
bool hasNaN(const Pose &pose) { return pose.position.hasNaN() || pose.orientation.coeffs().hasNaN(); }

class MapImpl : public Map {
public:
    // Every pooled table gets an allocator on nodes; nodes is declared before all of them, so it
    // is constructed first whatever order this list shows.
    MapImpl()
        : mapPoints_(PoolAllocator<MapPointTable::value_type>(nodes)),
          pendingMapPoints(PoolAllocator<MapPointTable::value_type>(nodes)),
          mapPointObservers(0, PoolAllocator<ObserverSets::value_type>(nodes)),
          keyFrameMapPoints(0, PoolAllocator<IdLists::value_type>(nodes)),
          observations(0, PoolAllocator<PairTable<KeyPointObservation>::value_type>(nodes)),
          descriptors32(0, PoolAllocator<DescriptorTable<32>::value_type>(nodes)),
          descriptors64(0, PoolAllocator<DescriptorTable<64>::value_type>(nodes)),
          landmarkObservers(0, PoolAllocator<ObserverSets::value_type>(nodes)),
          keyFrameLandmarks(0, PoolAllocator<IdLists::value_type>(nodes)),
          landmarkObservations(0, PoolAllocator<PairTable<LandmarkObservation>::value_type>(nodes)) {}

    // The pooled tables are emptied before nodes.reuseAll(), so no node still in use is handed out
    // again. The old pending key frame's data stays in pending but is hidden once
    // hasPendingKeyFrame is false.
    void clear() override {
        keyFrames_.clear();
        mapPoints_.clear();
        cameras_.clear();
        descriptors32.clear();
        descriptors64.clear();
        loopClosures_.clear();
        odometryLinks_.clear();
        priors_.clear();
        landmarks_.clear();
        mapPointObservers.clear();
        keyFrameMapPoints.clear();
        pendingMapPoints.clear();
        observations.clear();
        landmarkObservers.clear();
        keyFrameLandmarks.clear();
        landmarkObservations.clear();
        hasPendingKeyFrame = false;
        nodes.reuseAll();
    }

    // Null unless beginKeyFrame was called and neither commit nor discard has followed.
    KeyFrame *pendingKeyFrame() override { return hasPendingKeyFrame ? &pending : nullptr; }
    const KeyFrame *pendingKeyFrame() const override { return hasPendingKeyFrame ? &pending : nullptr; }

    // Replaces the pending key frame's fields and empties the observation lists under its id.
    KeyFrame &beginKeyFrame(int id) override {
        hasPendingKeyFrame = true;
        reset(pending, id);
        return pending;
    }

    // The map-point relations go first because removeMapPointRelations looks up the key frame's
    // map-point list, which removeOtherRelations erases. Pending map points are then dropped
    // whether or not this key frame observed them.
    void discardPendingKeyFrame() override {
        if (!hasPendingKeyFrame) return;
        const int id = pending.id;
        removeMapPointRelations(id);
        if (pending.previous) removeOdometryLink(pending.previous->id, id);
        removeOtherRelations(id);
        dropPendingMapPoints();
        hasPendingKeyFrame = false;
    }

    // The pending key frame is copied into keyFrames_, replacing a committed one of the same id.
    // Pending map points in its observation list move to mapPoints_; the rest are removed with
    // their observations. Its id lists stay, so its observations remain valid after commit.
    KeyFrame &commitPendingKeyFrame() override {
        if (!hasPendingKeyFrame) throw std::logic_error("no pending key frame to commit");
        KeyFrame &committed = keyFrames_[pending.id];
        committed = pending;
        for (int id : util::checkedLookup(keyFrameMapPoints, pending.id)) {
            const auto found = pendingMapPoints.find(id);
            if (found == pendingMapPoints.end()) continue;
            mapPoints_[id] = found->second;
            pendingMapPoints.erase(found);
        }
        dropPendingMapPoints();
        hasPendingKeyFrame = false;
        return committed;
    }

    KeyFrame &keyFrame(int id, bool includePending) override {
        // The pending key frame shadows a committed one of the same id only when includePending is
        // set.
        if (isPending(id, includePending)) return pending;
        return util::checkedLookup(keyFrames_, id);
    }
    const KeyFrame &keyFrame(int id, bool includePending) const override {
        if (isPending(id, includePending)) return pending;
        return util::checkedLookup(keyFrames_, id);
    }

    KeyFrame *findKeyFrame(int id, bool includePending) override {
        if (isPending(id, includePending)) return &pending;
        const auto found = keyFrames_.find(id);
        return found == keyFrames_.end() ? nullptr : &found->second;
    }
    const KeyFrame *findKeyFrame(int id, bool includePending) const override {
        // Reuses the non-const lookup; nothing is modified.
        return const_cast<MapImpl *>(this)->findKeyFrame(id, includePending);
    }

    void removeKeyFrame(int id, bool includePending) override {
        if (isPending(id, includePending)) {
            discardPendingKeyFrame();
            return;
        }
        // removed stays in keyFrames_ until the last step, so the scan can still read
        // removed.previous and its id.
        KeyFrame &removed = util::checkedLookup(keyFrames_, id);
        // Every key frame that follows this one takes its previous. In a plain chain that is the
        // pending key frame or the next one by id; a scan keeps any other follower from dangling.
        bool removedOutgoingLink = false;
        // Skips the removed key frame itself, so a self-link is not counted as outgoing. Example:
        // with 1 ← 2 ← 3, removing 2 points 3 at 1 and erases links (2, 3) and (1, 2); no link (1,
        // 3) is made.
        const auto takeOver = [&](KeyFrame &follower) {
            if (follower.previous != &removed || &follower == &removed) return;
            follower.previous = removed.previous;
            if (odometryLinks_.erase({id, follower.id}) > 0) removedOutgoingLink = true;
        };
        if (hasPendingKeyFrame) takeOver(pending);
        for (auto &entry : keyFrames_) takeOver(entry.second);
        // A key frame without a previous has no incoming link to erase.
        if (removed.previous) {
            const auto incoming = odometryLinks_.find({removed.previous->id, id});
            if (incoming != odometryLinks_.end()) {
                // Requires that a key frame with an incoming odometry link lost no outgoing one in
                // the scan above.
                MURVEX_ASSERT(!removedOutgoingLink, "x:347");
                odometryLinks_.erase(incoming);
            }
        }
        // Map-point relations before the rest, for the same reason as in discardPendingKeyFrame;
        // the entry itself is erased last.
        removeMapPointRelations(id);
        removeOtherRelations(id);
        keyFrames_.erase(id);
    }

    std::size_t keyFrameCount() const override { return keyFrames_.size(); }

    // Re-adding an existing id resets it to a default KeyFrame and empties its observation lists.
    KeyFrame &addKeyFrame(int id) override {
        KeyFrame &keyFrame = keyFrames_[id];
        reset(keyFrame, id);
        return keyFrame;
    }

    // The previous key frame must be committed; the key frame itself may be the pending one. No
    // odometry link is created.
    KeyFrame &setPreviousKeyFrame(int id, int previousId) override {
        KeyFrame &previous = util::checkedLookup(keyFrames_, previousId);
        KeyFrame &keyFrame = this->keyFrame(id, true);
        keyFrame.previous = &previous;
        return keyFrame;
    }

    ValueRange<KeyFrameTable> keyFrames() override { return {ValueIterator(keyFrames_.begin()), ValueIterator(keyFrames_.end())}; }
    ConstValueRange<KeyFrameTable> keyFrames() const override {
        return {ValueIterator(keyFrames_.cbegin()), ValueIterator(keyFrames_.cend())};
    }
    ReversedValueRange<KeyFrameTable> keyFramesReversed() override {
        return {ValueIterator(keyFrames_.rbegin()), ValueIterator(keyFrames_.rend())};
    }
    ConstReversedValueRange<KeyFrameTable> keyFramesReversed() const override {
        return {ValueIterator(keyFrames_.crbegin()), ValueIterator(keyFrames_.crend())};
    }

    // An existing camera is returned unchanged; only a new one gets its id set.
    Camera &addCamera(int id) override {
        const auto [at, created] = cameras_.try_emplace(id);
        if (created) at->second.id = id;
        return at->second;
    }
    bool hasCamera(int id) const override { return cameras_.count(id) > 0; }
    Camera &camera(int id) override { return util::checkedLookup(cameras_, id); }
    const Camera &camera(int id) const override { return util::checkedLookup(cameras_, id); }
    std::size_t cameraCount() const override { return cameras_.size(); }
    ConstValueRange<CameraTable> cameras() const override {
        return {ValueIterator(cameras_.cbegin()), ValueIterator(cameras_.cend())};
    }
    void clearCameras() override { cameras_.clear(); }

    bool hasMapPoint(int id, bool includePending) const override {
        // Pending map points count only when asked for and while a pending key frame exists.
        return mapPoints_.count(id) > 0 || (includePending && hasPendingKeyFrame && pendingMapPoints.count(id) > 0);
    }

    // Committed map points are found first whatever includePending says; otherwise the lookup goes
    // to pendingMapPoints when allowed, or to mapPoints_ again so that checkedLookup reports the
    // missing id.
    MapPoint &mapPoint(int id, bool includePending) override {
        const auto found = mapPoints_.find(id);
        if (found != mapPoints_.end()) return found->second;
        return util::checkedLookup(includePending && hasPendingKeyFrame ? pendingMapPoints : mapPoints_, id);
    }
    const MapPoint &mapPoint(int id, bool includePending) const override {
        return const_cast<MapImpl *>(this)->mapPoint(id, includePending);
    }

    MapPoint &addPendingMapPoint(int id) override { return createMapPoint(pendingMapPoints, id); }
    MapPoint &addMapPoint(int id) override { return createMapPoint(mapPoints_, id); }

    // Both forms go through removeMapPointIds, which copies the ids before changing anything.
    void removeMapPoint(int id, bool includePending) override { removeMapPointIds(&id, 1, includePending); }
    void removeMapPoints(const std::vector<int> &ids, bool includePending) override {
        removeMapPointIds(ids.data(), ids.size(), includePending);
    }

    ValueRange<MapPointTable> mapPoints() override { return {ValueIterator(mapPoints_.begin()), ValueIterator(mapPoints_.end())}; }
    ConstValueRange<MapPointTable> mapPoints() const override {
        return {ValueIterator(mapPoints_.cbegin()), ValueIterator(mapPoints_.cend())};
    }
    std::size_t mapPointCount() const override { return mapPoints_.size(); }

    // Built on a pointer to the key frame's id list, which beginKeyFrame, addKeyFrame or
    // addObservation creates.
    KeyPointObservations keyFrameObservations(int keyFrameId) override {
        return {this, keyFrameId, &util::checkedLookup(keyFrameMapPoints, keyFrameId)};
    }
    ConstKeyPointObservations keyFrameObservations(int keyFrameId) const override {
        return {this, keyFrameId, &util::checkedLookup(keyFrameMapPoints, keyFrameId)};
    }

    // Example: key frame 5 observes points 8 and 9, and key frame 2 also sees 9. Point 8 loses its
    // last observer and is removed, pending or not; 9 keeps observer 2. The list is emptied before
    // the removal runs.
    void removeKeyFrameObservations(int keyFrameId) override {
        std::vector<int> &ids = util::checkedLookup(keyFrameMapPoints, keyFrameId);
        loneMapPoints.clear();
        for (int id : ids) {
            observations.erase({keyFrameId, id});
            const auto observers = mapPointObservers.find(id);
            if (observers == mapPointObservers.end()) continue;
            observers->second.erase(keyFrameId);
            if (observers->second.empty()) loneMapPoints.push_back(id);
        }
        ids.clear();
        sortUnique(loneMapPoints);
        removeMapPointIds(loneMapPoints.data(), loneMapPoints.size(), true);
    }

    std::size_t observationCount(int mapPointId) const override { return observingKeyFrameSet(mapPointId).size(); }
    const std::vector<int> &observingKeyFrames(int mapPointId) const override {
        return observingKeyFrameSet(mapPointId).sorted();
    }
    const IdSet &observingKeyFrameSet(int mapPointId) const override {
        return util::checkedLookup(mapPointObservers, mapPointId);
    }
    const std::vector<int> &keyFrameMapPointIds(int keyFrameId) const override {
        return util::checkedLookup(keyFrameMapPoints, keyFrameId);
    }

    bool hasObservation(int keyFrameId, int mapPointId) const override {
        return observations.count({keyFrameId, mapPointId}) > 0;
    }
    KeyPointObservation &observation(int keyFrameId, int mapPointId) override {
        return util::checkedLookup(observations, IdPair(keyFrameId, mapPointId));
    }
    const KeyPointObservation &observation(int keyFrameId, int mapPointId) const override {
        return util::checkedLookup(observations, IdPair(keyFrameId, mapPointId));
    }
    KeyPointObservation *findObservation(int keyFrameId, int mapPointId) override {
        const auto found = observations.find({keyFrameId, mapPointId});
        return found == observations.end() ? nullptr : &found->second;
    }

    // An existing pair keeps its record but its key points are cleared, and the map-point id is
    // appended to the key frame's list again while the observer set keeps one entry; eraseAll and
    // sortUnique cope with such repeats.
    KeyPointObservation &addObservation(int keyFrameId, int mapPointId) override {
        KeyPointObservation &record = observations[{keyFrameId, mapPointId}];
        record.mapPointId = mapPointId;
        record.keyPoints.clear();
        mapPointObservers[mapPointId].insert(keyFrameId);
        keyFrameMapPoints[keyFrameId].push_back(mapPointId);
        return record;
    }

    // A map point that loses its last observer is removed with its descriptors, even if it is
    // pending.
    void removeObservation(int keyFrameId, int mapPointId) override {
        IdSet &observers = util::checkedLookup(mapPointObservers, mapPointId);
        observers.erase(keyFrameId);
        const auto ids = keyFrameMapPoints.find(keyFrameId);
        if (ids != keyFrameMapPoints.end()) eraseAll(ids->second, mapPointId);
        observations.erase({keyFrameId, mapPointId});
        if (observers.empty()) removeMapPointIds(&mapPointId, 1, true);
    }

    // descriptorSize_ picks the table: 64 selects descriptors64; anything else, including 0 before
    // any descriptor was added, selects descriptors32.
    bool hasDescriptors(int mapPointId) const override {
        if (descriptorSize_ == 64) return !util::checkedLookup(descriptors64, mapPointId).empty();
        return !util::checkedLookup(descriptors32, mapPointId).empty();
    }
    Descriptors descriptors(int mapPointId) override {
        if (descriptorSize_ == 64) return Descriptors(&util::checkedLookup(descriptors64, mapPointId));
        return Descriptors(&util::checkedLookup(descriptors32, mapPointId));
    }
    ConstDescriptors descriptors(int mapPointId) const override {
        if (descriptorSize_ == 64) return ConstDescriptors(&util::checkedLookup(descriptors64, mapPointId));
        return ConstDescriptors(&util::checkedLookup(descriptors32, mapPointId));
    }

    // With descriptorSize_ 0 both tables get an empty entry, with 32 or 64 only that one, so later
    // lookups of this id succeed.
    void clearDescriptors(int mapPointId) override {
        if (descriptorSize_ != 64) descriptors32[mapPointId].clear();
        if (descriptorSize_ != 32) descriptors64[mapPointId].clear();
    }

    // The length of the last descriptor added becomes the map's descriptor size, and the
    // descriptor's own type must match that length.
    void addDescriptor(int mapPointId, const DescriptorObservation &descriptor, int length) override {
        if (length == 32) {
            descriptors32[mapPointId].push_back(implementation<32>(descriptor));
        } else if (length == 64) {
            descriptors64[mapPointId].push_back(implementation<64>(descriptor));
        } else {
            throw std::invalid_argument("descriptor length must be 32 or 64 bytes");
        }
        descriptorSize_ = length;
    }

    // other must be a MapImpl. The whole list is copied and the target takes this map's descriptor
    // size; any size but 32 copies from descriptors64.
    void copyDescriptorsTo(int mapPointId, Map &other) const override {
        auto &target = static_cast<MapImpl &>(other);
        target.descriptorSize_ = descriptorSize_;
        if (descriptorSize_ == 32) {
            target.descriptors32[mapPointId] = util::checkedLookup(descriptors32, mapPointId);
        } else {
            target.descriptors64[mapPointId] = util::checkedLookup(descriptors64, mapPointId);
        }
    }

    bool hasLandmark(int id) const override { return landmarks_.count(id) > 0; }
    Landmark &landmark(int id) override { return util::checkedLookup(landmarks_, id); }
    const Landmark &landmark(int id) const override { return util::checkedLookup(landmarks_, id); }

    // Re-adding an id keeps its other fields, sets its id and empties its observer set.
    Landmark &addLandmark(int id) override {
        Landmark &landmark = landmarks_[id];
        landmark.id = id;
        landmarkObservers[id].clear();
        return landmark;
    }

    // Each observing key frame loses the id from its list and its observation record before the
    // landmark's own entries go.
    void removeLandmark(int id) override {
        for (int keyFrameId : util::checkedLookup(landmarkObservers, id)) {
            const auto ids = keyFrameLandmarks.find(keyFrameId);
            if (ids != keyFrameLandmarks.end()) eraseAll(ids->second, id);
            landmarkObservations.erase({keyFrameId, id});
        }
        landmarkObservers.erase(id);
        landmarks_.erase(id);
    }

    ValueRange<LandmarkTable> landmarks() override { return {ValueIterator(landmarks_.begin()), ValueIterator(landmarks_.end())}; }
    ConstValueRange<LandmarkTable> landmarks() const override {
        return {ValueIterator(landmarks_.cbegin()), ValueIterator(landmarks_.cend())};
    }
    std::size_t landmarkCount() const override { return landmarks_.size(); }

    LandmarkObservations keyFrameLandmarkObservations(int keyFrameId) override {
        return {this, keyFrameId, &util::checkedLookup(keyFrameLandmarks, keyFrameId)};
    }
    ConstLandmarkObservations keyFrameLandmarkObservations(int keyFrameId) const override {
        return {this, keyFrameId, &util::checkedLookup(keyFrameLandmarks, keyFrameId)};
    }
    std::size_t landmarkObservationCount(int landmarkId) const override {
        return util::checkedLookup(landmarkObservers, landmarkId).size();
    }
    const std::vector<int> &keyFrameLandmarkIds(int keyFrameId) const override {
        return util::checkedLookup(keyFrameLandmarks, keyFrameId);
    }
    bool hasLandmarkObservation(int keyFrameId, int landmarkId) const override {
        return landmarkObservations.count({keyFrameId, landmarkId}) > 0;
    }
    LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) override {
        return util::checkedLookup(landmarkObservations, IdPair(keyFrameId, landmarkId));
    }
    const LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) const override {
        return util::checkedLookup(landmarkObservations, IdPair(keyFrameId, landmarkId));
    }

    // As with addObservation, a repeated pair appends the id to the key frame's list again.
    LandmarkObservation &addLandmarkObservation(int keyFrameId, int landmarkId) override {
        LandmarkObservation &record = landmarkObservations[{keyFrameId, landmarkId}];
        record.landmarkId = landmarkId;
        landmarkObservers[landmarkId].insert(keyFrameId);
        keyFrameLandmarks[keyFrameId].push_back(landmarkId);
        return record;
    }

    // A landmark that loses its last observer is removed.
    void removeLandmarkObservation(int keyFrameId, int landmarkId) override {
        IdSet &observers = util::checkedLookup(landmarkObservers, landmarkId);
        observers.erase(keyFrameId);
        const auto ids = keyFrameLandmarks.find(keyFrameId);
        if (ids != keyFrameLandmarks.end()) eraseAll(ids->second, landmarkId);
        landmarkObservations.erase({keyFrameId, landmarkId});
        if (observers.empty()) removeLandmark(landmarkId);
    }

    // Returns the existing link or a new default one; the pair is ordered, so (2, 3) and (3, 2)
    // are different links.
    OdometryLink &addOdometryLink(int earlierId, int laterId) override { return odometryLinks_[{earlierId, laterId}]; }
    OdometryLink &odometryLink(int earlierId, int laterId) override {
        return util::checkedLookup(odometryLinks_, IdPair(earlierId, laterId));
    }
    const OdometryLink &odometryLink(int earlierId, int laterId) const override {
        return util::checkedLookup(odometryLinks_, IdPair(earlierId, laterId));
    }
    OdometryLink *findOdometryLink(int earlierId, int laterId) override {
        const auto found = odometryLinks_.find({earlierId, laterId});
        return found == odometryLinks_.end() ? nullptr : &found->second;
    }
    bool hasOdometryLink(int earlierId, int laterId) const override {
        return odometryLinks_.count({earlierId, laterId}) > 0;
    }
    void removeOdometryLink(int earlierId, int laterId) override { odometryLinks_.erase({earlierId, laterId}); }
    const OdometryLinkTable &odometryLinks() const override { return odometryLinks_; }

    // Stored under keyFrameA, then keyFrameB, so hasLoopClosure(a, b) does not find a closure
    // added as (b, a).
    LoopClosure &addLoopClosure(int keyFrameA, int keyFrameB) override {
        LoopClosure &closure = loopClosures_[keyFrameA][keyFrameB];
        closure.keyFrameA = keyFrameA;
        closure.keyFrameB = keyFrameB;
        return closure;
    }
    bool hasLoopClosure(int keyFrameA, int keyFrameB) const override {
        const auto inner = loopClosures_.find(keyFrameA);
        return inner != loopClosures_.end() && inner->second.count(keyFrameB) > 0;
    }
    // Unlike addLoopClosure, a missing pair is created with default fields and its ids left unset.
    LoopClosure &loopClosure(int keyFrameA, int keyFrameB) override { return loopClosures_[keyFrameA][keyFrameB]; }
    // A key frame without closures gets the shared empty noLoopClosures table, so the range is
    // empty rather than a failed lookup.
    ValueRange<LoopClosureTable> loopClosures(int keyFrameId) override {
        const auto inner = loopClosures_.find(keyFrameId);
        LoopClosureTable &table = inner == loopClosures_.end() ? noLoopClosures : inner->second;
        return {ValueIterator(table.begin()), ValueIterator(table.end())};
    }
    ConstValueRange<LoopClosureTable> loopClosures(int keyFrameId) const override {
        const auto inner = loopClosures_.find(keyFrameId);
        const LoopClosureTable &table = inner == loopClosures_.end() ? noLoopClosures : inner->second;
        return {ValueIterator(table.cbegin()), ValueIterator(table.cend())};
    }

    // A key frame without priors gets the shared empty noPriors.
    const PriorList &priors(int keyFrameId) const override {
        const auto found = priors_.find(keyFrameId);
        return found == priors_.end() ? noPriors : found->second;
    }
    Prior &addPrior(int keyFrameId) override { return priors_[keyFrameId].emplace_back(); }
    void removePriors(int keyFrameId) override { priors_.erase(keyFrameId); }
    // Returns the first prior of the given kind, or null.
    const Prior *findPrior(int keyFrameId, int kind) const override {
        for (const Prior &prior : priors(keyFrameId)) {
            if (prior.kind() == kind) return &prior;
        }
        return nullptr;
    }

    // Checks map-point positions, pending ones included, and key-frame poses, the pending one only
    // while it exists; landmarks and links are not checked.
    bool containsNaN() const override {
        for (const auto *table : {&mapPoints_, &pendingMapPoints}) {
            for (const auto &entry : *table) {
                if (entry.second.position.hasNaN()) return true;
            }
        }
        for (const auto &entry : keyFrames_) {
            if (hasNaN(entry.second.pose)) return true;
        }
        return hasPendingKeyFrame && hasNaN(pending.pose);
    }

    int descriptorSize() const override { return descriptorSize_; }
    // This map never reports a fixed gauge.
    bool hasFixedGauge() const override { return false; }

private:
    // True only for the current pending key frame's id, and only when the caller asked for pending
    // data.
    bool isPending(int id, bool includePending) const {
        return includePending && hasPendingKeyFrame && pending.id == id;
    }

    // Creates the key frame's id lists if missing, so lookups such as keyFrameObservations succeed
    // before any observation exists.
    void reset(KeyFrame &keyFrame, int id) {
        keyFrame = KeyFrame();
        keyFrame.id = id;
        keyFrameMapPoints[id].clear();
        keyFrameLandmarks[id].clear();
    }

    // Gives the id an empty observer set and empty descriptor lists, which removeMapPointIds and
    // the descriptor accessors must be able to find.
    MapPoint &createMapPoint(MapPointTable &table, int id) {
        mapPointObservers[id].clear();
        clearDescriptors(id);
        // Ids mostly come in ascending order (new map points, map files): the end is then the
        // right place without a search.
        MapPoint &mapPoint = table.try_emplace(table.end(), id)->second;
        // try_emplace leaves an existing entry's fields as they were; only its id is set again.
        mapPoint.id = id;
        return mapPoint;
    }

    template <std::size_t N> static const DescriptorObservationImpl<N> &implementation(
        const DescriptorObservation &descriptor) {
        // The dynamic type must match the requested length: a 32-byte descriptor passed with
        // length 64 throws.
        const auto *stored = dynamic_cast<const DescriptorObservationImpl<N> *>(&descriptor);
        if (!stored) throw std::invalid_argument("descriptor does not have the given length");
        return *stored;
    }

    // Removes map points with their observations, observer sets and descriptors. The ids are
    // copied first: callers may pass one of the map's own lists, which this changes.
    void removeMapPointIds(const int *ids, std::size_t count, bool includePending) {
        removedMapPoints.assign(ids, ids + count);
        sortUnique(removedMapPoints);
        // Every id must have an observer set; all are checked before the first erase.
        for (int id : removedMapPoints) util::checkedLookup(mapPointObservers, id);
        touchedKeyFrames.clear();
        for (int id : removedMapPoints) {
            for (int keyFrameId : mapPointObservers.find(id)->second) {
                observations.erase({keyFrameId, id});
                // Without includePending the pending key frame's list keeps the removed ids;
                // removeMapPointRelations later skips them because their observer sets are gone.
                if (includePending || !hasPendingKeyFrame || keyFrameId != pending.id) {
                    touchedKeyFrames.push_back(keyFrameId);
                }
            }
        }
        // Each touched key frame's list is filtered once, with a binary search in the sorted
        // removed ids.
        sortUnique(touchedKeyFrames);
        const auto removed = [this](int id) {
            return std::binary_search(removedMapPoints.begin(), removedMapPoints.end(), id);
        };
        for (int keyFrameId : touchedKeyFrames) {
            const auto list = keyFrameMapPoints.find(keyFrameId);
            if (list == keyFrameMapPoints.end()) continue;
            list->second.erase(std::remove_if(list->second.begin(), list->second.end(), removed), list->second.end());
        }
        // pendingMapPoints is only touched with includePending. Descriptor entries are erased from
        // the table in use, or from both while no size is set.
        for (int id : removedMapPoints) {
            mapPoints_.erase(id);
            if (includePending) pendingMapPoints.erase(id);
            mapPointObservers.erase(id);
            if (descriptorSize_ != 64) descriptors32.erase(id);
            if (descriptorSize_ != 32) descriptors64.erase(id);
        }
    }

    // The map-point side of a disappearing key frame: map points seen by others lose this
    // observer; those seen only by it are removed.
    void removeMapPointRelations(int keyFrameId) {
        loneMapPoints.clear();
        sharedMapPoints.clear();
        for (int id : util::checkedLookup(keyFrameMapPoints, keyFrameId)) {
            // An id whose map point is already gone (removed without includePending while this
            // key frame was pending) has nothing left to remove.
            const auto observers = mapPointObservers.find(id);
            if (observers == mapPointObservers.end()) continue;
            (observers->second.size() > 1 ? sharedMapPoints : loneMapPoints).push_back(id);
        }
        // Example: removing key frame 7, a point seen by 4 and 7 only loses observer 7 and its
        // observation; a point seen by 7 alone is removed. The key frame's own list is left for
        // removeOtherRelations to erase.
        sortUnique(sharedMapPoints);
        for (int id : sharedMapPoints) {
            mapPointObservers.find(id)->second.erase(keyFrameId);
            observations.erase({keyFrameId, id});
        }
        sortUnique(loneMapPoints);
        removeMapPointIds(loneMapPoints.data(), loneMapPoints.size(), true);
    }

    // Landmarks, loop closures, priors and lists of a disappearing key frame.
    void removeOtherRelations(int keyFrameId) {
        ownLandmarks.clear();
        sharedLandmarks.clear();
        const auto landmarkIds = keyFrameLandmarks.find(keyFrameId);
        // A key frame may have no landmark list.
        if (landmarkIds != keyFrameLandmarks.end()) {
            for (int id : landmarkIds->second) {
                const IdSet &observers = util::checkedLookup(landmarkObservers, id);
                (observers.size() > 1 ? sharedLandmarks : ownLandmarks).push_back(id);
            }
        }
        sortUnique(ownLandmarks);
        sortUnique(sharedLandmarks);
        // Landmarks seen by this key frame alone are removed; shared ones only lose this observer
        // and its observation.
        for (int id : ownLandmarks) removeLandmark(id);
        for (int id : sharedLandmarks) {
            IdSet &observers = landmarkObservers.find(id)->second;
            observers.erase(keyFrameId);
            landmarkObservations.erase({keyFrameId, id});
            if (observers.empty()) removeLandmark(id);
        }
        // Loop closures go in both directions: those stored under this key frame as A, and those
        // under every other key frame with it as B.
        loopClosures_.erase(keyFrameId);
        for (auto &inner : loopClosures_) inner.second.erase(keyFrameId);
        priors_.erase(keyFrameId);
        // The id lists go last; removeMapPointRelations has already used the map-point list.
        keyFrameMapPoints.erase(keyFrameId);
        keyFrameLandmarks.erase(keyFrameId);
    }

    // New map points that did not become part of the map go with everything that refers to
    // them: another key frame may observe one the pending key frame does not.
    void dropPendingMapPoints() {
        removedPending.clear();
        // Ids are collected first because removeMapPointIds erases from pendingMapPoints, which
        // therefore cannot be iterated meanwhile.
        for (const auto &entry : pendingMapPoints) removedPending.push_back(entry.first);
        removeMapPointIds(removedPending.data(), removedPending.size(), true);
        pendingMapPoints.clear();
    }

    // First, so that it outlives the tables whose nodes it holds.
    NodePool nodes;
    // 0 until the first addDescriptor, then the length of the last descriptor added; it selects
    // the descriptor table.
    int descriptorSize_ = 0;
    bool hasPendingKeyFrame = false;
    // Meaningful only while hasPendingKeyFrame is true; its id lists live in keyFrameMapPoints and
    // keyFrameLandmarks like a committed key frame's.
    KeyFrame pending;
    // KeyFrame::previous points at entries here, so removeKeyFrame rewires followers before
    // erasing one.
    KeyFrameTable keyFrames_;
    MapPointTable mapPoints_;
    LandmarkTable landmarks_;
    CameraTable cameras_;
    std::map<int, LoopClosureTable> loopClosures_;
    OdometryLinkTable odometryLinks_;
    std::unordered_map<int, PriorList> priors_;
    // Shared empty results for key frames without loop closures or priors.
    LoopClosureTable noLoopClosures;
    const PriorList noPriors{};
    // Map points created while a key frame is pending; they join mapPoints_ only through
    // commitPendingKeyFrame.
    MapPointTable pendingMapPoints;
    // Observing key frames per map point; createMapPoint gives each map point an entry, possibly
    // empty.
    ObserverSets mapPointObservers;
    // Map-point ids per key frame in insertion order; an id can appear more than once.
    IdLists keyFrameMapPoints;
    // Keyed by (key frame id, map point id).
    PairTable<KeyPointObservation> observations;
    DescriptorTable<32> descriptors32;
    DescriptorTable<64> descriptors64;
    ObserverSets landmarkObservers;
    IdLists keyFrameLandmarks;
    PairTable<LandmarkObservation> landmarkObservations;
    // Scratch lists of the removals, reused so that removals allocate nothing once warm.
    std::vector<int> loneMapPoints, sharedMapPoints, removedMapPoints, touchedKeyFrames, ownLandmarks,
        sharedLandmarks, removedPending;
};

} // namespace

// The caller owns the returned map.
std::unique_ptr<Map> Map::create() { return std::make_unique<MapImpl>(); }

} // namespace slam
