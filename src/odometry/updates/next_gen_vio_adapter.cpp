/*
 * Adapts the map-based back end's output to the VioAdapter interface that the odometry updates
 * read. setFromSlamResult copies a whole Output and indexes its point features by track id. update
 * then moves the current pose into a one-entry trail and stores the new pose as current. Every
 * pose and trail query reads that stored copy, and camera matrices stay identity until the stored
 * status equals the tracking code.
 */
#include "odometry/updates/next_gen_vio_adapter.hpp"

#include <cmath>
#include <map>

#include <Eigen/LU>

#include "odometry/output.hpp"
#include "odometry/updates/pose_matrices.hpp"

namespace odometry {
namespace {

// Status value that counts as tracking; any other value gives an empty trail and identity camera
// matrices.
constexpr std::int32_t kTracking = 2;

class NextGenVioAdapterImpl : public NextGenVioAdapter {
public:
    NextGenVioAdapterImpl() : trail(std::make_shared<Output::PoseTrail>()) {}

    bool isTracking() const override { return output.status == kTracking; }

    Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        if (!isTracking()) return Eigen::Matrix4d::Identity();
        return worldToCameraMatrix(output.getPosition(), output.getOrientation(), imuToCamera);
    }
    Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return getWorldToCamera(imuToCamera).inverse();
    }
    Eigen::Matrix4d getTrailWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        // An empty trail falls back to the current pose; after update has run, trail entry 0 is
        // the pose held before the latest update.
        if (!isTracking() || output.getPoseTrailSize() == 0) return getWorldToCamera(imuToCamera);
        return worldToCameraMatrix(output.getPoseTrailPosition(0), output.getPoseTrailOrientation(0), imuToCamera);
    }
    Eigen::Matrix4d getTrailCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return getTrailWorldToCamera(imuToCamera).inverse();
    }

    // The two-view flag and the three distances are ignored: any stored feature with this id is
    // returned as it is.
    bool getTrackPoint(std::int32_t trackId, bool, double, double, double, Eigen::Vector3d &point) const override {
        const auto it = trackPoints.find(trackId);
        if (it == trackPoints.end()) return false;
        point = it->second.position;
        return true;
    }

    std::int32_t getTrailSize() const override {
        return isTracking() ? static_cast<std::int32_t>(output.getPoseTrailSize()) : 0;
    }
    Eigen::Vector3d getTrailPosition(std::int32_t i) const override {
        // Index -1 means the current pose rather than a trail entry; other indices go straight to
        // the output's trail accessors.
        return i == -1 ? output.getPosition() : output.getPoseTrailPosition(static_cast<std::size_t>(i));
    }
    Eigen::Vector4d getTrailOrientation(std::int32_t i) const override {
        return i == -1 ? output.getOrientation() : output.getPoseTrailOrientation(static_cast<std::size_t>(i));
    }
    double getTrailTime(std::int32_t i) const override {
        return i == -1 ? output.time : output.getPoseTrailTime(static_cast<std::size_t>(i));
    }
    std::int32_t getTrailFrameNumber(std::int32_t i) const override {
        return i == -1 ? output.getFrameNumber() : output.getPoseTrailFrameNumber(static_cast<std::size_t>(i));
    }
    // Linear search for the trail entry whose time is closest to t. Ties keep the earlier index
    // because the comparison is strict, and an empty trail gives 0. Example: trail times 5, 3, 1
    // and t = 2 give distances 3, 1, 1, so the result is index 1.
    std::int32_t findTrailIndex(double t) const override {
        std::int32_t best = 0;
        double bestDistance = INFINITY;
        for (std::size_t i = 0; i < output.getPoseTrailSize(); ++i) {
            const double distance = std::abs(output.getPoseTrailTime(i) - t);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = static_cast<std::int32_t>(i);
            }
        }
        return best;
    }

    void update(double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        // The shared trail object is rebuilt in place and takes the current pose before position
        // and orientation are overwritten, so the old pose survives; setPoseTrail then hands the
        // output this same object.
        trail->clear();
        trail->push_back(output.getCurrentPoseTrailPose());
        output.setPosition(position);
        output.setOrientation(orientation);
        output.time = t;
        output.pose.time = t;
        output.setPoseTrail(trail);
    }

    void setFromSlamResult(const Output &o) override {
        output = o;
        trackPoints.clear();
        if (!o.pointFeatures) return;
        for (const PointFeature &feature : *o.pointFeatures) {
            // Features with a negative id are skipped, and a repeated id keeps the last feature.
            if (feature.id >= 0) trackPoints[feature.id] = feature;
        }
    }

private:
    Output output;
    std::shared_ptr<Output::PoseTrail> trail;
    // Keyed by track id for getTrackPoint and rebuilt on every setFromSlamResult.
    std::map<std::int32_t, PointFeature> trackPoints;
};

} // namespace

std::unique_ptr<NextGenVioAdapter> NextGenVioAdapter::build(const Parameters &) {
    return std::make_unique<NextGenVioAdapterImpl>();
}

} // namespace odometry
