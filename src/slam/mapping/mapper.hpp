#ifndef MURVEX_SLAM_MAPPING_MAPPER_HPP
#define MURVEX_SLAM_MAPPING_MAPPER_HPP

#include <functional>
#include <memory>

namespace api {
class OutputProcessor;
}
namespace murvex {
namespace mapping {
class MapperOutput;
}
} // namespace murvex
namespace reconstruction {
class Mesh;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
struct KeyFrame;

// Turns the SLAM map into the public mapping output: one public key frame per key frame it is
// given (its pictures, camera poses and point cloud), kept in step with the map's optimised
// poses, and one MapperOutput per SLAM step. Every operation runs on the thread that runs SLAM.
// Every output has key-frame and frame-set records of its own and never changes once delivered:
// moved key frames get new frame records, and the pictures of a new key frame go only into the
// first output that lists it.
class Mapper {
public:
    // Called on the SLAM thread with every output before it is queued for the user.
    using InternalCallback = std::function<void(std::shared_ptr<const murvex::mapping::MapperOutput>)>;

    // `outputProcessor` (may be null: no user callback) must outlive the mapper. The cameras of
    // `firstFrameSet` fix the offsets of the secondary and depth cameras from the primary one.
    static std::unique_ptr<Mapper> create(
        api::OutputProcessor *outputProcessor, InternalCallback internalCallback, const tracker::FrameSet &firstFrameSet);

    virtual ~Mapper();

    // A key frame kept in the map, with the frame set it was made from (an earlier record of
    // the same id is replaced).
    virtual void addKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) = 0;
    // Takes over the map's current poses and forgets key frames the map no longer has. Key
    // frames of the map never given to addKeyFrame are not published.
    virtual void updateMap(const Map &map) = 0;
    // The latest reconstruction mesh; null keeps the previous one.
    virtual void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) = 0;
    // Emits one output: to the internal callback, then to the user's mapper callback when the
    // output processor has one.
    virtual void triggerCallback(bool finalMap) = 0;
    // Returns once the final output was handed to the user (at once without a user callback).
    // Waits for ever unless triggerCallback(true) was called.
    virtual void waitUntilIdle() = 0;
};

} // namespace slam

#endif
