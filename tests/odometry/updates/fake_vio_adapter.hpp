/*
 * A VioAdapter for tests whose answers come from public fields: poses are set directly, track
 * points come from a map, and every getTrackPoint call stores its arguments so a test can check
 * what the caller asked for. Trail index -1 reads `current`, 0 and up read `trail`, and any other
 * index throws. The camera transforms all come from the IMU-to-world pose combined with the
 * inverse of the given IMU-to-camera matrix.
 */
#ifndef MURVEX_TESTS_ODOMETRY_UPDATES_FAKE_VIO_ADAPTER_HPP
#define MURVEX_TESTS_ODOMETRY_UPDATES_FAKE_VIO_ADAPTER_HPP

// An odometry view with set poses: the current IMU-to-world pose, a pose trail (index 0 the
// newest trail pose, -1 the current pose), and known 3-D points of some tracks. Records the
// arguments of the last getTrackPoint call.

#include <map>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "odometry/updates/vio_adapter.hpp"

namespace test_support {

struct TrailPose {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond imuToWorld = Eigen::Quaterniond::Identity();

    // Homogeneous IMU-to-world transform of this pose.
    Eigen::Matrix4d matrix() const {
        Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
        T.topLeftCorner<3, 3>() = imuToWorld.toRotationMatrix();
        T.block<3, 1>(0, 3) = position;
        return T;
    }
};

class FakeVioAdapter : public odometry::VioAdapter {
public:
    bool tracking = true;
    TrailPose current;
    // One default pose, so trail index 0 and getTrailCameraToWorld work without setup.
    std::vector<TrailPose> trail = std::vector<TrailPose>(1); // trail[0] is the newest
    std::map<int, Eigen::Vector3d> trackPoints;

    // Mutable so the const getTrackPoint override can record its calls.
    mutable int trackPointCalls = 0;
    mutable bool lastAllowTwoView = false;
    mutable double lastMinTwoViewDistance = 0, lastMinDistance = 0, lastMaxDistance = 0;

    const TrailPose &pose(std::int32_t i) const {
        if (i == -1) return current;
        // Indices below -1 or past the trail end throw out_of_range.
        if (i < 0 || i >= static_cast<std::int32_t>(trail.size())) throw std::out_of_range("trail index");
        return trail[static_cast<size_t>(i)];
    }

    bool isTracking() const override { return tracking; }
    Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        // imuToWorld * cameraToImu, where cameraToImu is the inverse of the given IMU-to-camera
        // matrix.
        return current.matrix() * imuToCamera.inverse();
    }
    Eigen::Matrix4d getTrailCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        // Always the newest trail pose, index 0.
        return pose(0).matrix() * imuToCamera.inverse();
    }
    Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        return getCameraToWorld(imuToCamera).inverse();
    }
    Eigen::Matrix4d getTrailWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        return getTrailCameraToWorld(imuToCamera).inverse();
    }
    bool getTrackPoint(std::int32_t trackId, bool allowTwoView, double minTwoViewDistance, double minDistance,
        double maxDistance, Eigen::Vector3d &point) const override {
        ++trackPointCalls;
        lastAllowTwoView = allowTwoView;
        lastMinTwoViewDistance = minTwoViewDistance;
        lastMinDistance = minDistance;
        lastMaxDistance = maxDistance;
        // An unknown id returns false and leaves `point` unchanged.
        const auto it = trackPoints.find(trackId);
        if (it == trackPoints.end()) return false;
        point = it->second;
        return true;
    }
    std::int32_t getTrailSize() const override { return static_cast<std::int32_t>(trail.size()); }
    Eigen::Vector3d getTrailPosition(std::int32_t i) const override { return pose(i).position; }
    // w, x, y, z of the world-to-IMU rotation.
    Eigen::Vector4d getTrailOrientation(std::int32_t i) const override {
        // The conjugate turns the stored IMU-to-world rotation into world-to-IMU, returned w
        // first.
        const Eigen::Quaterniond q = pose(i).imuToWorld.conjugate();
        return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    }
    double getTrailTime(std::int32_t i) const override { return pose(i).time; }
    // Frame numbers are simply the trail indices.
    std::int32_t getTrailFrameNumber(std::int32_t i) const override { return i; }
    // The newest trail pose at or before the time, else the oldest.
    std::int32_t findTrailIndex(double time) const override {
        // Scans from the newest entry, so a trail that is not ordered newest first returns the
        // first match by index.
        for (std::int32_t i = 0; i < getTrailSize(); ++i) {
            if (trail[static_cast<size_t>(i)].time <= time) return i;
        }
        return getTrailSize() - 1;
    }
};

} // namespace test_support

#endif
