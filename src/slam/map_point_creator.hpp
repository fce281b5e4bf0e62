#ifndef MURVEX_SLAM_MAP_POINT_CREATOR_HPP
#define MURVEX_SLAM_MAP_POINT_CREATOR_HPP

#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/map/records.hpp"
#include "tracker/feature.hpp"

namespace tracker {
class FrameSet;
}

namespace slam {

class Camera;
class Map;

// Adds the map points a new key frame contributes beyond those of odometry tracks (ORB key
// points triangulated in the key frame or against the previous one, then looked up in the local
// map). Called by the key-frame creator on the SLAM worker thread. Only the interface lives
// here so far; the implementation comes with map-point creation.
class MapPointCreator {
public:
    virtual ~MapPointCreator() = default;

    // Returns the number of map points created by triangulation. trackToMapPoint and
    // mapPointToTrack are the key-frame creator's associations (track id <-> map point id);
    // relativePose is the odometry motion since the previous key frame.
    virtual int createMapPoints(Map &map, KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
        const std::vector<tracker::Feature> &tracks, const Camera &camera0, float focalLength,
        int secondCameraId, absl::flat_hash_map<int, int> &trackToMapPoint,
        absl::flat_hash_map<int, int> &mapPointToTrack, bool searchLocalMap, const Pose &relativePose,
        bool merge) = 0;
    virtual bool debugMapPointFlag(int mapPointId) = 0;
};

} // namespace slam

#endif
