#ifndef MURVEX_SLAM_MAP_POINT_CREATOR_HPP
#define MURVEX_SLAM_MAP_POINT_CREATOR_HPP

#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/map/records.hpp"
#include "tracker/feature.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace slam {

class Camera;
class DebugPublisher;
class Map;

// Adds the map points a new key frame contributes beyond those of odometry tracks: ORB key
// points triangulated inside the key frame (second image or depth map) or against the previous
// key frame's, then looked up in the local map so that points seen before are re-used. Called
// by the key-frame creator on the SLAM worker thread; one instance serves one call at a time.
class MapPointCreator {
public:
    // nextMapPointId is the driver's shared id counter; it, the parameters and the debug
    // publisher (may be null) must outlive the creator. The first frame set decides whether ORB
    // key points are made at all (not with device descriptors or a zero ORB feature budget) and
    // gives the image size and the stereo overlap.
    static std::unique_ptr<MapPointCreator> create(int &nextMapPointId, const tracker::FrameSet &firstFrameSet,
        const odometry::Parameters &parameters, DebugPublisher *debugPublisher);

    virtual ~MapPointCreator() = default;

    // Returns the number of map points created by triangulation. trackToMapPoint and
    // mapPointToTrack are the key-frame creator's associations (track id <-> map point id);
    // relativePose is the odometry motion since the previous key frame (previous key-frame
    // camera coordinates to current ones; all zeros when unknown).
    virtual int createMapPoints(Map &map, KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
        const std::vector<tracker::Feature> &tracks, const Camera &camera0, float focalLength,
        int secondCameraId, absl::flat_hash_map<int, int> &trackToMapPoint,
        absl::flat_hash_map<int, int> &mapPointToTrack, bool searchLocalMap, const Pose &relativePose,
        bool merge) = 0;
    virtual bool debugMapPointFlag(int mapPointId) = 0;

    // Looks the key frame's single-view map points up among the map points near `reference`
    // (null: the key frame's previous key frame, or the key frame itself) and re-points their
    // observation to the older point found (with merge, the new point takes over the older
    // point's record and observations instead). Points from odometry tracks are left alone when
    // skipTrackPoints is set. Returns the number of points re-pointed or merged.
    virtual int searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame, const KeyFrame *reference,
        const tracker::FrameSet &frameSet, const absl::flat_hash_map<int, int> &mapPointToTrack,
        const Camera &camera, bool skipTrackPoints, bool merge) = 0;
};

} // namespace slam

#endif
