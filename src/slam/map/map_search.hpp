#ifndef MURVEX_SLAM_MAP_MAP_SEARCH_HPP
#define MURVEX_SLAM_MAP_MAP_SEARCH_HPP

#include <functional>
#include <memory>
#include <vector>

namespace slam {

class Map;
struct KeyFrame;

// Neighbourhood questions about a map; reads the map only. Scratch state makes one instance
// serve one call at a time.
class MapSearch {
public:
    static std::unique_ptr<MapSearch> create();
    virtual ~MapSearch() = default;

    // Calls back, in increasing id order, every key frame other than keyFrameId (the pending one
    // included) that observes at least minShared of keyFrameId's map points.
    virtual void forEachCovisibleKeyFrame(const Map &map, int keyFrameId, const std::function<void(int)> &callback,
        int minShared) = 0;

    // Calls back each map point of the committed covisible key frames (see above) once, by
    // key-frame id, then in the key frame's order; with includeOwn, then keyFrame's own map points
    // that no covisible key frame reported, in its order.
    virtual void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame,
        const std::function<void(int)> &callback, bool includeOwn, int minShared) = 0;

    // Debugging check of the map's internal links; a broken one is a fatal "x:<n>" assertion.
    virtual void fullConsistencyCheck(const Map &map) = 0;

    // Up to maxCount committed key frames with ids above `keyFrameId`, ascending.
    virtual std::vector<const KeyFrame *> keyFramesAfter(const Map &map, int keyFrameId, int maxCount) = 0;

    // The candidate (committed, with a point cloud, not `keyFrame` itself) whose cloud reference
    // point lies nearest to `keyFrame`'s, both in the map frame, and strictly closer than
    // maxDistance; ties keep the earlier candidate. Null when none, when maxDistance is negative
    // or when `keyFrame` has no point cloud. A candidate id missing from the map throws
    // std::out_of_range.
    virtual const KeyFrame *nearestKeyFrame(const Map &map, const std::vector<int> &candidates,
        const KeyFrame &keyFrame, float maxDistance) = 0;
};

} // namespace slam

#endif
