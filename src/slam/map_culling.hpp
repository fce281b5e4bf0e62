#ifndef MURVEX_SLAM_MAP_CULLING_HPP
#define MURVEX_SLAM_MAP_CULLING_HPP

#include <memory>

#include "parameters/parameters.hpp"

namespace slam {

class Map;

// Removes map points that too few key frames support and keeps the key-frame count under the
// configured limit. Edits the map directly; scratch state: SLAM worker thread only.
class MapCulling {
public:
    virtual ~MapCulling() = default;

    // Removes the key frame's map points that one key frame at most observes and that have no
    // descriptors (re-recognition cannot match them again).
    virtual void cullKeyFrameMapPoints(Map &map, int keyFrameId) = 0;
    // Removes the weak described map points of the key frame that has cullingLag newer ones,
    // then the oldest key frame when the map holds more than maxKeyframes (0: no limit). True
    // when a key frame was removed.
    virtual bool cullAfterKeyFrame(Map &map) = 0;

    // The settings must outlive the culling; they are read on every call.
    static std::unique_ptr<MapCulling> create(const odometry::Parameters::SlamGroup &parameters);
};

} // namespace slam

#endif
