#ifndef MURVEX_SLAM_BUNDLE_ADJUSTER_HPP
#define MURVEX_SLAM_BUNDLE_ADJUSTER_HPP

#include <memory>
#include <string>
#include <vector>

#include "slam/optimization/map_slice.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class MapOptimizer;

// Refines key-frame poses, camera extrinsics and map-point positions of the map by bundle
// adjustment: picks the slice (what takes part, what stays fixed), solves it in place, then
// drops outlier observations and map points that ended up behind or too far from a camera.
// Keeps the last slice and scratch state: one call at a time, SLAM worker thread only.
class BundleAdjuster {
public:
    // The optimiser's answers: 0 cost decreased; 1 not decreased or nothing optimised (disabled,
    // too few key frames or map points); 2 solve failed, nothing written back.
    static constexpr int kImproved = 0;
    static constexpr int kNotImproved = 1;
    static constexpr int kFailed = 2;

    // Optional ranking of map points for the map-point limit; empty keeps every point.
    using Score = MapSlice::Builder::Score;

    // What the last adjustment did; name is "local BA", "VIO BA", "global BA" or
    // "loop closure BA post".
    struct Statistics {
        int status = kNotImproved;
        int removedCount = 0; // outlier observations and map points removed
        std::string name;
    };

    virtual ~BundleAdjuster() = default;

    // The newest key frames free (window), then fixed covisible key frames; the whole map when
    // it is small or the always-global setting is on. Key frames with ids below
    // firstFreeKeyFrameId (-1: none) end the free window early.
    virtual int localBundleAdjustment(Map &map, int firstFreeKeyFrameId, const Score &score) = 0;
    // Every key frame free except the listed ones; no list means the global adjustment.
    virtual int vioBundleAdjustment(Map &map, const std::vector<int> &fixedKeyFrameIds, const Score &score) = 0;
    // Every key frame and every map point with enough observations; the first key frame is
    // held fixed until releaseFirstKeyFrame, unless the map has landmarks.
    virtual int globalBundleAdjustment(Map &map) = 0;
    // After a loop closure: the key frames from the newest down to keyFrameId (held fixed).
    virtual int loopClosurePostAdjustment(Map &map, int keyFrameId) = 0;
    // One-way: global adjustments no longer hold the first key frame fixed.
    virtual void releaseFirstKeyFrame() = 0;

    // About the last slice.
    virtual bool hadMapPoint(int id) const = 0;
    virtual bool isMapPointFixed(int id) const = 0;
    virtual bool hadKeyFrame(int id) const = 0;
    virtual bool isKeyFrameFixed(int id) const = 0;
    virtual bool isGaugeKeyFrame(int id) const = 0;

    virtual MapOptimizer &optimizer() = 0;
    // The global adjustment's slice, built without solving.
    virtual const MapSlice &globalSlice(Map &map) = 0;
    virtual const Statistics &lastStatistics() const = 0;

    // The parameters must outlive the adjuster; they are read on every call.
    static std::unique_ptr<BundleAdjuster> create(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
