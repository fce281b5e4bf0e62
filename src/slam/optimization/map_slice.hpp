#ifndef MURVEX_SLAM_OPTIMIZATION_MAP_SLICE_HPP
#define MURVEX_SLAM_OPTIMIZATION_MAP_SLICE_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

namespace slam {

class Map;

// The part of a map that one optimisation works on: the cameras, key frames and map points that
// take part (in the order the optimiser creates their blocks), which of them stay constant and
// the key frame that anchors the gauge. A slice holds ids only and fits any map with those ids;
// a missing id shows as the map's std::out_of_range when the slice is used.
struct MapSlice {
    static constexpr int kMapPoint = 0;
    static constexpr int kKeyFrame = 1;
    static constexpr int kCamera = 2;

    struct Item {
        int kind = kMapPoint;
        int id = 0;

        bool operator==(const Item &other) const { return kind == other.kind && id == other.id; }
        bool operator!=(const Item &other) const { return !(*this == other); }
        template <class H> friend H AbslHashValue(H hash, const Item &item) {
            return H::combine(std::move(hash), item.kind, item.id);
        }
    };

    // Which map points an add operation admits.
    struct MapPointFilter {
        bool fixed = false;      // admitted map points also go into `fixed`
        int minObservations = 0; // observing key frames needed; 0 = no limit
        int descriptorMode = 0;  // 0 any; 1 must have descriptors; other values must have none
    };

    // What writeBack needs and reports; owned by the caller and kept across calls.
    struct WriteBackState {
        Map *source = nullptr; // holds the optimised values
        Map *target = nullptr; // receives them; may be the source itself
        float minTranslation = 0;     // metres
        float minRotationDegrees = 0;
        // How map points outside the slice follow a moved key frame: moved rigidly with it, or
        // recomputed from their observed depth.
        bool transformMapPoints = false;
        // Map points already written or moved; only ever added to here (the owner clears it).
        absl::btree_set<int> touchedMapPoints;
        int movedMapPointCount = 0;
        int updatedKeyFrameCount = 0;
    };

    class Builder;

    std::vector<Item> items; // may hold an id twice when added twice without a presence check
    absl::flat_hash_set<Item> fixed; // may name items that are not in `items`
    int anchorKeyFrame = -1;         // -1: none
    // The key frames' VIO priors take part (when the optimiser's setting asks for them). A key
    // frame's prior is its odometry pose in the map frame of the time it was made: among recent
    // key frames they agree, across a whole map that loop closures have moved they do not.
    bool vioPriors = true;

    void clear(); // also turns vioPriors back on

    // `given` when it has items; otherwise every camera, then every committed key frame, then
    // every committed map point (ascending ids), with `given`'s fixed set and vioPriors when there
    // is one.
    void wholeMap(const Map &map, const MapSlice *given);

    // Makes `target` a self-contained copy of the sliced part of `source`: the records of the
    // items, and the links, observations, landmarks, loop closures and priors among them.
    // Observations between fixed key frames and fixed map points are left out, and fixed key
    // frames bring neither landmarks nor loop closures to fixed key frames. The pending key
    // frame and pending map points are copied like committed ones (committed in the target).
    void extract(const Map &source, Map &target) const;

    // Copies the optimised map points and key-frame poses from state.source to state.target.
    // Map points outside the slice that a moved key frame observes follow it (once each, see
    // touchedMapPoints); loop-closure weights are copied clamped to [0, 1]. Cameras stay. The
    // target's pending key frame and map points are written like committed ones.
    void writeBack(WriteBackState &state) const;
};

// Collects the items of a slice from one map. Reused: reset (map), add operations, optional
// keepBestMapPoints / sortItems, build. The operations that read the map need a bound map.
class MapSlice::Builder {
public:
    using Score = std::function<float(int mapPointId, const Builder &builder)>;

    static std::unique_ptr<Builder> create();
    virtual ~Builder() = default;

    // Binds the map and empties the slice and the id sets.
    virtual Builder &reset(const Map &map) = 0;
    virtual Builder &addCameras() = 0; // ascending ids
    virtual Builder &addFixedCameras() = 0;
    // Committed key frames in ascending order, then the pending one when asked for and present.
    virtual Builder &addKeyFrames(bool includePending) = 0;
    virtual Builder &addKeyFrame(int id) = 0; // no presence check
    virtual Builder &addKeyFrameIfMissing(int id) = 0;
    virtual Builder &addFixedKeyFrame(int id) = 0;
    virtual Builder &setKeyFrameFixed(int id, bool fixed) = 0;
    virtual Builder &addMapPoint(int id) = 0; // no presence check
    // Committed map points that pass the filter, ascending ids (no presence check).
    virtual Builder &addMapPoints(const MapPointFilter &filter) = 0;
    // The key frame's map points not yet added, in observation order.
    virtual Builder &addMapPointsOfKeyFrame(int keyFrameId) = 0;
    virtual Builder &addFilteredMapPointsOfKeyFrame(int keyFrameId, const MapPointFilter &filter) = 0;
    // Keeps the `count` map points of highest score (ties: larger id first) and drops the other
    // map-point items; nothing happens when count is 0 or not below the number of map points.
    // An empty score function throws std::bad_function_call.
    virtual Builder &keepBestMapPoints(std::size_t count, const Score &score) = 0;
    // Moves key frames and cameras to the front (in their order); then, when minKeyFrames > 0,
    // drops the map points that are not fixed and are seen by fewer slice key frames.
    virtual Builder &sortItems(int minKeyFrames) = 0;
    virtual std::size_t keyFrameCount() const = 0;
    virtual std::size_t mapPointCount() const = 0;
    virtual bool hasKeyFrame(int id) const = 0;
    virtual bool hasMapPoint(int id) const = 0;
    // Copies the slice out and unbinds the map.
    virtual void build(MapSlice &slice) = 0;
};

} // namespace slam

#endif
