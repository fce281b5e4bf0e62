#ifndef MURVEX_VIO_OUTPUT_HPP
#define MURVEX_VIO_OUTPUT_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <murvex/camera.hpp>
#include <murvex/types.hpp>

namespace murvex {

// The global (GNSS) part of an output. It keeps by value everything it needs (time, cameras,
// camera-to-output matrices), so it stays valid however long the caller holds it.
class GnssVioOutput {
public:
    WgsCoordinates coordinates;  // latitude, longitude in degrees, altitude in metres
    Quaternion orientation;      // the output's orientation in the east-north-up frame
    Vector3d velocity;           // east-north-up, metres per second
    Matrix3d enuPositionCovariance{};
    Matrix3d velocityCovariance{};

    // Pose of camera cameraIndex in the east-north-up frame around `origin` (flat
    // approximation of the GNSS converter). Throws std::out_of_range for an unknown camera.
    virtual CameraPose getEnuCameraPose(int cameraIndex, const WgsCoordinates &origin) const = 0;
    virtual ~GnssVioOutput();
};

// A 3-D point of the odometry with its track id.
struct PointFeature {
    std::int32_t id = 0;
    Vector3d position;
    std::int32_t status = 0;
};

// The output of one processed frame (or one IMU-rate prediction). Published as a shared
// pointer to const: immutable once the caller sees it.
class VioOutput {
public:
    TrackingStatus status = TrackingStatus::INIT;
    Pose pose;                       // output frame in the world
    Vector3d velocity;               // world frame, metres per second
    Vector3d angularVelocity;        // radians per second
    Vector3d acceleration;           // world frame, metres per second squared
    Matrix3d positionCovariance{};
    Matrix3d velocityCovariance{};
    std::vector<Pose> poseTrail;     // recent poses, newest first
    std::vector<PointFeature> points;
    std::int32_t tag = 0;            // trigger tag for trigger outputs, else 0
    std::shared_ptr<const GnssVioOutput> globalPose; // empty without GNSS fusion

    // Camera 0 is the primary camera, 1 the secondary. Throws std::out_of_range
    // ("invalid vector subscript") for an index outside the output's cameras, and for a camera
    // not set up yet (with rectification: before its first rectified frame).
    virtual CameraPose getCameraPose(int cameraIndex) const = 0;
    // One compact JSON line; this base gives an empty string.
    virtual std::string asJson() const;
    virtual ~VioOutput();
};

} // namespace murvex

#endif
