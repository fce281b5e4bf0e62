#ifndef MURVEX_ODOMETRY_UPDATES_VIO_ADAPTER_HPP
#define MURVEX_ODOMETRY_UPDATES_VIO_ADAPTER_HPP

// Read-only view of the odometry for the modules around the filter (tracker control, point
// clouds, external poses, SLAM hand-over) that must not depend on which back end runs.
// Matrices are 4x4 column-major; C is the IMU-to-camera matrix of the camera asked for.
// Quaternions are w, x, y, z, world-to-IMU. Trail index -1 is the current pose.
// Used only on the processing thread.

#include <cstdint>

#include <Eigen/Core>

namespace util {
template <class PositionScalar, class OrientationScalar> struct SE3;
}

namespace odometry {

struct Parameters;

struct VioAdapter {
    virtual bool isTracking() const = 0;
    virtual Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &imuToCamera) const = 0;
    virtual Eigen::Matrix4d getTrailCameraToWorld(const Eigen::Matrix4d &imuToCamera) const = 0;
    virtual Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &imuToCamera) const = 0;
    virtual Eigen::Matrix4d getTrailWorldToCamera(const Eigen::Matrix4d &imuToCamera) const = 0;
    virtual bool getTrackPoint(std::int32_t trackId, bool allowTwoView, double minTwoViewDistance,
        double minDistance, double maxDistance, Eigen::Vector3d &point) const = 0;
    virtual std::int32_t getTrailSize() const = 0;
    virtual Eigen::Vector3d getTrailPosition(std::int32_t trailIndex) const = 0;
    virtual Eigen::Vector4d getTrailOrientation(std::int32_t trailIndex) const = 0;
    virtual double getTrailTime(std::int32_t trailIndex) const = 0;
    virtual std::int32_t getTrailFrameNumber(std::int32_t trailIndex) const = 0;
    virtual std::int32_t findTrailIndex(double time) const = 0;
    virtual ~VioAdapter() = default;

    // getTrackPoint with the triangulation limits of the configuration; two-view points only
    // for monocular set-ups and when noTwoView is false.
    bool findTrackPointWithParameters(std::int32_t trackId, const Parameters &parameters,
        bool noTwoView, Eigen::Vector3d &point) const;

    // The trail pose at time t, interpolated between the two trail poses around it. The
    // reference pose is the current pose, or with followTrail the newer pose of that interval;
    // referenceTime receives its time and relativePose (when given) the pose at t expressed in
    // the reference pose's frame. False when t is after the reference pose or older than the
    // oldest trail pose (also for an empty trail).
    bool poseAtTime(bool followTrail, double t, double &referenceTime,
        util::SE3<double, double> *relativePose) const;
};

} // namespace odometry

#endif
