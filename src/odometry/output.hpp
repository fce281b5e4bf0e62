#ifndef MURVEX_ODOMETRY_OUTPUT_HPP
#define MURVEX_ODOMETRY_OUTPUT_HPP

// The core output record: the estimate at one instant as a back end or the IMU-rate predictor
// reports it. A plain value type, copied by value; the large parts (trail, point features,
// mesh, GNSS-frame output) are shared and must not change once a record has been published.
// A record belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "murvex/types.hpp"

namespace reconstruction {
class Mesh;
}

namespace odometry {

class EKF;
class TrackStore;

// The output expressed in the GNSS east-north-up frame, once GNSS is aligned.
struct EnuVioOutput {
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // IMU position in ENU, m
    // Body-to-ENU: R(orientation) maps IMU-frame vectors into ENU. w, x, y, z.
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero(); // ENU, m/s
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
};

// One 3-D point shown with an output.
struct PointFeature {
    enum Kind : std::int32_t {
        TRIANGULATED = 1,
        STATE_POINT = 2,
        SLAM_MAP_POINT = 3,
        REJECTED = 4, // rejected by the visual gate
    };
    std::int32_t id = 0; // track id, or minus the map-point id for a map point without a track
    std::int32_t kind = TRIANGULATED;
    float pixelX = 0;
    float pixelY = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // world
};

struct Output {
    // One pose of the trail, also the layout of the current pose.
    struct PoseTrailPose {
        double time = 0;
        std::int32_t frameNumber = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero(); // odometry world frame, m
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero(); // w, x, y, z as the filter stores it
    };
    using PoseTrail = std::vector<PoseTrailPose>;

    double time = 0;
    // Frame outputs: the frame set's index; triggers: the trigger's tag; predictions: the
    // request's tag. Every producer sets it.
    std::int32_t tag = 0;
    float focalLength = -1; // pixels, of frame 0 of the step's frame set; -1 without one
    bool stationaryVisual = false;
    bool stationaryImu = false;
    // 0 initialising, 1 tracking but waiting (reported as INIT), 2 tracking, 3 lost.
    std::int32_t status = 0;
    std::shared_ptr<EnuVioOutput> gnss;
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero(); // rad/s
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();    // m/s^2
    std::shared_ptr<std::vector<PointFeature>> pointFeatures;
    std::shared_ptr<const reconstruction::Mesh> mesh;
    std::shared_ptr<PoseTrail> poseTrail; // newest first
    // The orientation stays all zeros (not the identity) until a producer sets it.
    PoseTrailPose pose{-1, -1, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero()};
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
    // Of the quaternion (w, x, y, z); in the filter's units, as the other covariances.
    Eigen::Matrix4d orientationCovariance = Eigen::Matrix4d::Zero();
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransform = Eigen::Vector3d::Zero(); // scale estimate
    Eigen::Vector3d gyroscopeBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransformVariance = Eigen::Vector3d::Zero();

    Eigen::Vector3d getPosition() const { return pose.position; }
    void setPosition(const Eigen::Vector3d &position) { pose.position = position; }
    Eigen::Vector4d getOrientation() const { return pose.orientation; }
    void setOrientation(const Eigen::Vector4d &orientation) { pose.orientation = orientation; }
    Eigen::Vector3d getVelocity() const { return velocity; }
    void setVelocity(const Eigen::Vector3d &v) { velocity = v; }
    Eigen::Matrix3d getPositionCovariance() const { return positionCovariance; }
    Eigen::Matrix3d getVelocityCovariance() const { return velocityCovariance; }
    Eigen::Matrix4d getOrientationCovariance() const { return orientationCovariance; }
    Eigen::Vector3d getGyroscopeBias() const { return gyroscopeBias; }
    Eigen::Vector3d getAccelerometerBias() const { return accelerometerBias; }
    Eigen::Vector3d getAccelerometerTransformBias() const { return accelerometerTransform; }
    Eigen::Vector3d getGyroscopeBiasVariance() const { return gyroscopeBiasVariance; }
    Eigen::Vector3d getAccelerometerBiasVariance() const { return accelerometerBiasVariance; }
    Eigen::Vector3d getAccelerometerTransformBiasVariance() const {
        return accelerometerTransformVariance;
    }
    std::int32_t getFrameNumber() const { return pose.frameNumber; }
    PoseTrailPose getCurrentPoseTrailPose() const { return pose; }

    // Trail accessors: a missing trail counts as empty; an index outside the trail throws
    // std::out_of_range.
    std::size_t getPoseTrailSize() const;
    double getPoseTrailTime(std::size_t i) const;
    Eigen::Vector3d getPoseTrailPosition(std::size_t i) const;
    Eigen::Vector4d getPoseTrailOrientation(std::size_t i) const;
    std::int32_t getPoseTrailFrameNumber(std::size_t i) const;
    void setPoseTrail(std::shared_ptr<PoseTrail> trail) { poseTrail = std::move(trail); }
    // Grows the trail with zeroed poses to i + 1 entries when shorter, then sets entry i (its
    // frame number keeps its value). Without a trail nothing happens.
    void setPoseTrailPose(std::size_t i, double time, const Eigen::Vector3d &position,
        const Eigen::Vector4d &orientation);

    // Pose, velocity, covariances and biases from the filter; the angular velocity from the
    // filter's newest trail orientation and the frame times. When `trail` is given it is
    // refilled with filter trail poses 1, 2, ... that have a frame record (pose 0 is not
    // copied) and shared into the record; a null `trail` leaves the record without one.
    // The acceleration is not touched.
    void setFromFilter(const EKF &filter, const TrackStore &frames, std::shared_ptr<PoseTrail> trail);
};

// Internal status to the public one: 0 and 1 INIT, 2 TRACKING, 3 LOST_TRACKING. Any other
// value is a broken invariant: prints "Murvex ERROR: invalid label" and aborts.
murvex::TrackingStatus toTrackingStatus(std::int32_t status);

// Angular velocity (rad/s) taking orientation `earlier` to `later` (w, x, y, z) in dt
// seconds; zero when dt <= 0. q and -q count as the same rotation.
Eigen::Vector3d orientationRate(const Eigen::Vector4d &earlier, const Eigen::Vector4d &later, double dt);

} // namespace odometry

#endif
