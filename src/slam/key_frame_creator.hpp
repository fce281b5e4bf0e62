#ifndef MURVEX_SLAM_KEY_FRAME_CREATOR_HPP
#define MURVEX_SLAM_KEY_FRAME_CREATOR_HPP

#include <memory>

#include "slam/map/records.hpp"
#include "slam/map_point_creator.hpp"
#include "slam/slam.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;

// Turns one SLAM input into the pending key frame of the map: odometry pose, optional pose
// prior, odometry link to the previous key frame (from the pose trail), map cameras on first
// use, and key points, map points and descriptors from the odometry's tracks; then lets the
// map-point creator add its own points. Keeps the correction from VIO poses into the map frame
// and the association of track ids with map point ids. SLAM worker thread only.
class KeyFrameCreator {
public:
    virtual ~KeyFrameCreator() = default;

    // lost: tracking against the map is lost, so the key frame gets no previous key frame and
    // no odometry link. The input's pose trail must hold at least its own entry. Throws
    // SlamStopped when no key-frame or map-point id is left.
    virtual void createKeyFrame(Map &map, const Slam::Input &input, bool lost) = 0;
    // Restarts the odometry accumulated since the last completed step.
    virtual void resetOdometryAccumulator() = 0;
    // The accumulated odometry starts `motion` earlier: motion moves points of an older key frame
    // into the one it started from.
    virtual void extendOdometryBack(const Pose &motion) = 0;
    // For ids taken by a loaded map: id > 0 and not below the next id (internal errors "x:109",
    // "x:110" otherwise).
    virtual void setNextKeyFrameId(int id) = 0;
    // Moves the VIO-to-map correction towards the one that puts the newest key frame at
    // `mapPose` (rotation about z only): by correctionBlendFactor, or all the way with jump.
    virtual void updateMapCorrection(const Pose &mapPose, bool jump) = 0;
    virtual bool debugMapPointFlag(int mapPointId) = 0;
    // The odometry track of a map point made from one, else -1.
    virtual int trackIdOfMapPoint(int mapPointId) const = 0;

    // nextMapPointId is shared with the driver and outlives the creator, as do the parameters.
    // mapPointCreator may be null: then no points beyond the tracks' are made.
    static std::unique_ptr<KeyFrameCreator> create(int *nextMapPointId, const odometry::Parameters &parameters,
        std::unique_ptr<MapPointCreator> mapPointCreator);
};

} // namespace slam

#endif
