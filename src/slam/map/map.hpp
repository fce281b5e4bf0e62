#ifndef MURVEX_SLAM_MAP_MAP_HPP
#define MURVEX_SLAM_MAP_MAP_HPP

#include <cstddef>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "slam/map/camera.hpp"
#include "slam/map/descriptor_observation.hpp"
#include "slam/map/id_set.hpp"
#include "slam/map/node_pool.hpp"
#include "slam/map/records.hpp"
#include "util/checked_index.hpp"

namespace slam {

// Iterator over the values of an ordered table.
template <class Iterator> class ValueIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using reference = decltype((std::declval<Iterator>()->second));
    using value_type = std::remove_cv_t<std::remove_reference_t<reference>>;
    using pointer = std::remove_reference_t<reference> *;
    using difference_type = std::ptrdiff_t;

    ValueIterator() = default;
    explicit ValueIterator(Iterator at) : at(at) {}
    reference operator*() const { return at->second; }
    pointer operator->() const { return &at->second; }
    ValueIterator &operator++() {
        ++at;
        return *this;
    }
    bool operator==(const ValueIterator &other) const { return at == other.at; }
    bool operator!=(const ValueIterator &other) const { return at != other.at; }

private:
    Iterator at;
};

// An iterator pair; valid while the listed table is unchanged.
template <class Iterator> class Range {
public:
    Range(Iterator first, Iterator last) : first(first), last(last) {}
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
    bool empty() const { return first == last; }

private:
    Iterator first, last;
};

template <class Table> using ValueRange = Range<ValueIterator<typename Table::iterator>>;
template <class Table> using ConstValueRange = Range<ValueIterator<typename Table::const_iterator>>;
template <class Table> using ReversedValueRange = Range<ValueIterator<typename Table::reverse_iterator>>;
template <class Table>
using ConstReversedValueRange = Range<ValueIterator<typename Table::const_reverse_iterator>>;

using KeyFrameTable = std::map<int, KeyFrame>;
using MapPointTable = std::map<int, MapPoint, std::less<int>, PoolAllocator<std::pair<const int, MapPoint>>>;
using CameraTable = std::map<int, Camera>;
using LandmarkTable = std::map<int, Landmark>;
using LoopClosureTable = std::map<int, LoopClosure>; // the closures of one key frame A, by B
using OdometryLinkTable = std::map<std::pair<int, int>, OdometryLink>; // by (earlier, later)
using PriorList = std::deque<Prior>; // appending keeps earlier priors in place

class Map;

// Element i is the observation record of the i-th id that one key frame lists (map points for
// KeyPointObservation, landmarks for LandmarkObservation), in the order they were added.
template <class Record, bool IsConst> class ObservationView {
public:
    using MapPointer = std::conditional_t<IsConst, const Map *, Map *>;
    using Element = std::conditional_t<IsConst, const Record, Record>;

    class Iterator {
    public:
        Iterator(const ObservationView *view, std::size_t index) : view(view), index(index) {}
        Element &operator*() const { return (*view)[index]; }
        Iterator &operator++() {
            ++index;
            return *this;
        }
        bool operator==(const Iterator &other) const { return index == other.index; }
        bool operator!=(const Iterator &other) const { return index != other.index; }

    private:
        const ObservationView *view;
        std::size_t index;
    };

    ObservationView(MapPointer map, int keyFrameId, const std::vector<int> *ids)
        : map(map), keyFrameId_(keyFrameId), ids(ids) {}

    int keyFrameId() const { return keyFrameId_; }
    std::size_t size() const { return ids->size(); }
    // Throws std::out_of_range "invalid vector subscript" outside the view.
    Element &operator[](std::size_t index) const;
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

private:
    MapPointer map;
    int keyFrameId_;
    const std::vector<int> *ids;
};

using KeyPointObservations = ObservationView<KeyPointObservation, false>;
using ConstKeyPointObservations = ObservationView<KeyPointObservation, true>;
using LandmarkObservations = ObservationView<LandmarkObservation, false>;
using ConstLandmarkObservations = ObservationView<LandmarkObservation, true>;

template <std::size_t N> using DescriptorList = std::vector<DescriptorObservationImpl<N>>;

// The descriptors stored for one map point, all of the map's descriptor length.
template <bool IsConst> class DescriptorView {
public:
    template <std::size_t N> using List = std::conditional_t<IsConst, const DescriptorList<N>, DescriptorList<N>>;
    using Element = std::conditional_t<IsConst, const DescriptorObservation, DescriptorObservation>;

    explicit DescriptorView(List<32> *list) : list32(list) {}
    explicit DescriptorView(List<64> *list) : list64(list) {}

    std::size_t size() const { return list32 ? list32->size() : list64->size(); }
    std::size_t descriptorSize() const { return list32 ? 32 : 64; }
    // Throws std::out_of_range "invalid vector subscript" outside the view.
    Element &operator[](std::size_t index) const {
        if (list32) return util::checkedAt(*list32, index);
        return util::checkedAt(*list64, index);
    }

private:
    List<32> *list32 = nullptr;
    List<64> *list64 = nullptr;
};

using Descriptors = DescriptorView<false>;
using ConstDescriptors = DescriptorView<true>;

// The SLAM map: key frames, map points, cameras, landmarks, the observations between them
// (stored both ways), odometry links, loop closures and priors, and one pending key frame that
// is built and then committed or discarded. Records live in node-based tables: references and
// pointers stay valid until the record is removed or the map cleared. Removals cascade to
// whatever would dangle, down to map points and landmarks left without an observer.
//
// Lookups of a missing id or pair throw std::out_of_range: "invalid map<K, T> key" for the
// ordered tables (key frames, map points, cameras, landmarks, odometry links) and "invalid
// unordered_map<K, T> key" for the relation tables (observations, observer sets, per-key-frame
// lists, descriptor lists). `includePending` lets key-frame and map-point operations also reach
// the pending key frame and its new map points.
//
// No lock: one thread uses a map at a time.
class Map {
public:
    static std::unique_ptr<Map> create();
    virtual ~Map() = default;

    // Empties every table and drops the pending key frame; descriptorSize stays.
    virtual void clear() = 0;

    // Key frames.
    virtual KeyFrame *pendingKeyFrame() = 0; // null when none
    virtual const KeyFrame *pendingKeyFrame() const = 0;
    // Starts (or restarts) the pending key frame: reset, with this id and empty lists.
    virtual KeyFrame &beginKeyFrame(int id) = 0;
    // Removes the pending key frame with its relations and its new map points; no effect when none.
    virtual void discardPendingKeyFrame() = 0;
    // Moves the pending key frame and the new map points it observes into the map; throws
    // std::logic_error when there is no pending key frame.
    virtual KeyFrame &commitPendingKeyFrame() = 0;
    virtual KeyFrame &keyFrame(int id, bool includePending = false) = 0;
    virtual const KeyFrame &keyFrame(int id, bool includePending = false) const = 0;
    virtual KeyFrame *findKeyFrame(int id, bool includePending = false) = 0;
    virtual const KeyFrame *findKeyFrame(int id, bool includePending = false) const = 0;
    // Removes a committed key frame (or, with includePending, the pending one) with its
    // relations. Key frames that pointed to it as previous take its previous. A key frame that
    // still has both its incoming and an outgoing odometry link is an internal error ("x:347"):
    // callers chain the two links first.
    virtual void removeKeyFrame(int id, bool includePending = false) = 0;
    virtual std::size_t keyFrameCount() const = 0;
    // Creates (or resets) a committed key frame with empty lists.
    virtual KeyFrame &addKeyFrame(int id) = 0;
    // Points `previous` of key frame `id` (pending included) at the committed key frame `previousId`.
    virtual KeyFrame &setPreviousKeyFrame(int id, int previousId) = 0;
    virtual ValueRange<KeyFrameTable> keyFrames() = 0; // ascending id
    virtual ConstValueRange<KeyFrameTable> keyFrames() const = 0;
    virtual ReversedValueRange<KeyFrameTable> keyFramesReversed() = 0;
    virtual ConstReversedValueRange<KeyFrameTable> keyFramesReversed() const = 0;

    // Cameras.
    virtual Camera &addCamera(int id) = 0; // created without a model when missing
    virtual bool hasCamera(int id) const = 0;
    virtual Camera &camera(int id) = 0;
    virtual const Camera &camera(int id) const = 0;
    virtual std::size_t cameraCount() const = 0;
    virtual ConstValueRange<CameraTable> cameras() const = 0;
    virtual void clearCameras() = 0;

    // Map points. New map points of the pending key frame are kept apart until it is committed.
    virtual bool hasMapPoint(int id, bool includePending = false) const = 0;
    // The committed map point, else (with includePending) the pending one.
    virtual MapPoint &mapPoint(int id, bool includePending = false) = 0;
    virtual const MapPoint &mapPoint(int id, bool includePending = false) const = 0;
    virtual MapPoint &addPendingMapPoint(int id) = 0;
    virtual void removeMapPoint(int id, bool includePending = false) = 0;
    virtual ValueRange<MapPointTable> mapPoints() = 0; // committed, ascending id
    virtual ConstValueRange<MapPointTable> mapPoints() const = 0;
    virtual std::size_t mapPointCount() const = 0;
    // Removes the map points (duplicates allowed) with their observations and descriptors; all
    // ids are checked before anything is removed. With includePending false the pending key
    // frame keeps their ids in its list.
    virtual void removeMapPoints(const std::vector<int> &ids, bool includePending = false) = 0;
    virtual MapPoint &addMapPoint(int id) = 0;

    // Observations of map points by key frames.
    virtual KeyPointObservations keyFrameObservations(int keyFrameId) = 0;
    virtual ConstKeyPointObservations keyFrameObservations(int keyFrameId) const = 0;
    // Removes the key frame's observations and the map points left without an observer.
    virtual void removeKeyFrameObservations(int keyFrameId) = 0;
    virtual std::size_t observationCount(int mapPointId) const = 0;
    virtual const std::vector<int> &observingKeyFrames(int mapPointId) const = 0; // ascending
    virtual const IdSet &observingKeyFrameSet(int mapPointId) const = 0;
    // The key frame's map points in the order their observations were added.
    virtual const std::vector<int> &keyFrameMapPointIds(int keyFrameId) const = 0;
    virtual bool hasObservation(int keyFrameId, int mapPointId) const = 0;
    virtual KeyPointObservation &observation(int keyFrameId, int mapPointId) = 0;
    virtual const KeyPointObservation &observation(int keyFrameId, int mapPointId) const = 0;
    virtual KeyPointObservation *findObservation(int keyFrameId, int mapPointId) = 0;
    // The record with mapPointId set and no key points (depth and flag of an existing one stay).
    virtual KeyPointObservation &addObservation(int keyFrameId, int mapPointId) = 0;
    // Also removes the map point when this was its last observer.
    virtual void removeObservation(int keyFrameId, int mapPointId) = 0;

    // Descriptors of map points; one length (32 or 64 bytes) for the whole map.
    virtual bool hasDescriptors(int mapPointId) const = 0;
    virtual Descriptors descriptors(int mapPointId) = 0;
    virtual ConstDescriptors descriptors(int mapPointId) const = 0;
    virtual void clearDescriptors(int mapPointId) = 0;
    // `descriptor` must be a DescriptorObservationImpl<length>; throws std::invalid_argument
    // for another length or kind.
    virtual void addDescriptor(int mapPointId, const DescriptorObservation &descriptor, int length) = 0;
    // Makes `other`'s descriptor list of the map point a copy of this one's.
    virtual void copyDescriptorsTo(int mapPointId, Map &other) const = 0;

    // Landmarks and their observations.
    virtual bool hasLandmark(int id) const = 0;
    virtual Landmark &landmark(int id) = 0;
    virtual const Landmark &landmark(int id) const = 0;
    virtual Landmark &addLandmark(int id) = 0;
    // Removes the landmark with all its observations.
    virtual void removeLandmark(int id) = 0;
    virtual ValueRange<LandmarkTable> landmarks() = 0;
    virtual ConstValueRange<LandmarkTable> landmarks() const = 0;
    virtual std::size_t landmarkCount() const = 0;
    virtual LandmarkObservations keyFrameLandmarkObservations(int keyFrameId) = 0;
    virtual ConstLandmarkObservations keyFrameLandmarkObservations(int keyFrameId) const = 0;
    virtual std::size_t landmarkObservationCount(int landmarkId) const = 0;
    virtual const std::vector<int> &keyFrameLandmarkIds(int keyFrameId) const = 0;
    virtual bool hasLandmarkObservation(int keyFrameId, int landmarkId) const = 0;
    virtual LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) = 0;
    virtual const LandmarkObservation &landmarkObservation(int keyFrameId, int landmarkId) const = 0;
    virtual LandmarkObservation &addLandmarkObservation(int keyFrameId, int landmarkId) = 0;
    // Also removes the landmark when this was its last observer.
    virtual void removeLandmarkObservation(int keyFrameId, int landmarkId) = 0;

    // Odometry links between key frames, keyed (earlier id, later id).
    virtual OdometryLink &addOdometryLink(int earlierId, int laterId) = 0;
    virtual OdometryLink &odometryLink(int earlierId, int laterId) = 0;
    virtual const OdometryLink &odometryLink(int earlierId, int laterId) const = 0;
    virtual OdometryLink *findOdometryLink(int earlierId, int laterId) = 0;
    virtual bool hasOdometryLink(int earlierId, int laterId) const = 0;
    virtual void removeOdometryLink(int earlierId, int laterId) = 0; // no effect when absent
    virtual const OdometryLinkTable &odometryLinks() const = 0;

    // Loop closures, stored under key frame A.
    virtual LoopClosure &addLoopClosure(int keyFrameA, int keyFrameB) = 0;
    virtual bool hasLoopClosure(int keyFrameA, int keyFrameB) const = 0;
    // The record, created (with both ids 0) when missing.
    virtual LoopClosure &loopClosure(int keyFrameA, int keyFrameB) = 0;
    virtual ValueRange<LoopClosureTable> loopClosures(int keyFrameId) = 0; // by B; empty when none
    virtual ConstValueRange<LoopClosureTable> loopClosures(int keyFrameId) const = 0;

    // Priors of key frames.
    virtual const PriorList &priors(int keyFrameId) const = 0; // empty when none
    virtual Prior &addPrior(int keyFrameId) = 0;
    virtual void removePriors(int keyFrameId) = 0;
    virtual const Prior *findPrior(int keyFrameId, int kind) const = 0; // null when none

    // True when a map point (pending included) or a key frame's pose (pending included) has a
    // NaN coordinate; vioPose, cameras and landmarks are not checked.
    virtual bool containsNaN() const = 0;
    virtual int descriptorSize() const = 0; // 0 until a descriptor is stored, then 32 or 64
    virtual bool hasFixedGauge() const = 0;
};

template <class Record, bool IsConst>
auto ObservationView<Record, IsConst>::operator[](std::size_t index) const -> Element & {
    const int id = util::checkedAt(*ids, index);
    if constexpr (std::is_same_v<Record, KeyPointObservation>) {
        return map->observation(keyFrameId_, id);
    } else {
        return map->landmarkObservation(keyFrameId_, id);
    }
}

} // namespace slam

#endif
