#ifndef MURVEX_SLAM_MAP_MAP_SEARCH_HPP
#define MURVEX_SLAM_MAP_MAP_SEARCH_HPP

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
