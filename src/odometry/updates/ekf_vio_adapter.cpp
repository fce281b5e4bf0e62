/*
 * Serves the EKFVioAdapter queries from the EKF and the track store, holding only pointers to
 * both. Poses come straight from the filter, and trail index i stands for store frame i + 1.
 * update caches ObservationCamera records per camera for the stored frames, and getTrackPoint
 * reads that cache, so it sees the cameras as of the last update. A track point comes from a
 * stored stereo observation or, failing that, from triangulating the track's newest and oldest
 * camera-0 observations.
 */
#include "odometry/updates/ekf_vio_adapter.hpp"

#include "cameras/frame_set.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/pose_matrices.hpp"
#include "odometry/updates/track_measurement.hpp"
#include "odometry/updates/two_view_triangulation.hpp"

namespace odometry {
namespace {

class EKFVioAdapterImpl : public EKFVioAdapter {
public:
    EKFVioAdapterImpl(const EKF &filter, const TrackStore &store, const Parameters &parameters)
        : parameters(&parameters), filter(&filter), store(&store) {}

    bool isTracking() const override { return true; }

    Eigen::Matrix4d getCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return cameraToWorldMatrix(filter->getPosition(), filter->getOrientation(), imuToCamera);
    }
    // Trail entry 0 is the pose of store frame 1.
    Eigen::Matrix4d getTrailCameraToWorld(const Eigen::Matrix4d &imuToCamera) const override {
        return cameraToWorldMatrix(filter->getTrailPosition(0), filter->getTrailOrientation(0), imuToCamera);
    }
    Eigen::Matrix4d getWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        return worldToCameraMatrix(filter->getPosition(), filter->getOrientation(), imuToCamera);
    }
    Eigen::Matrix4d getTrailWorldToCamera(const Eigen::Matrix4d &imuToCamera) const override {
        return worldToCameraMatrix(filter->getTrailPosition(0), filter->getTrailOrientation(0), imuToCamera);
    }

    bool getTrackPoint(std::int32_t trackId, bool allowTwoView, double minTwoViewDistance, double minDistance,
        double maxDistance, Eigen::Vector3d &point) const override;

    // Example: 5 stored frames give a trail size of 4; an empty store gives -1.
    std::int32_t getTrailSize() const override { return static_cast<std::int32_t>(store->frameCount()) - 1; }
    Eigen::Vector3d getTrailPosition(std::int32_t i) const override { return filter->getTrailPosition(i); }
    Eigen::Vector4d getTrailOrientation(std::int32_t i) const override { return filter->getTrailOrientation(i); }
    double getTrailTime(std::int32_t i) const override { return filter->getTrailTime(i); }
    std::int32_t getTrailFrameNumber(std::int32_t i) const override { return store->frameNumberAt(i + 1); }
    // A nearest store frame of 0 maps to -1.
    std::int32_t findTrailIndex(double time) const override { return store->nearestFrameIndex(time) - 1; }

    // Rebuilds observationCameras[j] for camera j from the keys listFrames yields for it, keys
    // being reused scratch. cachedCamera later indexes each list by store frame index.
    void update(const std::vector<tracker::Frame *> &frames) override {
        observationCameras.resize(frames.size());
        for (std::size_t j = 0; j < frames.size(); ++j) {
            store->listFrames(keys, static_cast<std::int64_t>(j));
            computeObservationCameras(*filter, frames, keys, observationCameras[j]);
        }
    }

private:
    // Cached camera of record `record` as seen by camera `camera`; null when not cached.
    const ObservationCamera *cachedCamera(std::int32_t camera, std::size_t record) const {
        // A negative or uncached camera, or a record past the list, gives null.
        if (camera < 0 || static_cast<std::size_t>(camera) >= observationCameras.size()) return nullptr;
        const auto &cameras = observationCameras[static_cast<std::size_t>(camera)];
        return record < cameras.size() ? &cameras[record] : nullptr;
    }

    const Parameters *parameters;
    const EKF *filter;
    const TrackStore *store;
    std::vector<ObservationKey> keys;
    std::vector<std::vector<ObservationCamera>> observationCameras;
};

// Prefers a stored stereo observation across all frames. Otherwise, when allowed, it triangulates
// from the newest and oldest frames with a camera-0 observation, each through its own cached
// camera record. Bounds of 0 or less are off; the kept P is mapped through the observing record's
// rotation and centre.
bool EKFVioAdapterImpl::getTrackPoint(std::int32_t trackId, bool allowTwoView, double minTwoViewDistance,
    double minDistance, double maxDistance, Eigen::Vector3d &point) const {
    std::size_t record = 0;
    std::int32_t camera = -1;
    Eigen::Vector3d P;
    if (!store->findObservation(trackId, record, camera, P)) {
        if (!allowTwoView) return false;
        std::size_t newest = 0, oldest = 0;
        Eigen::Vector2d newestNormalized, oldestNormalized;
        if (!store->findObservationPair(trackId, newest, oldest, camera, newestNormalized, oldestNormalized)) {
            return false;
        }
        // Each observation through the camera that made it (a rig's cameras sit apart).
        const TrackStore::Frame *oldestFrame = store->frameAt(static_cast<std::int32_t>(oldest));
        const auto observation = oldestFrame->observations.find(trackId);
        if (observation == oldestFrame->observations.end()) return false;
        const ObservationCamera *first = cachedCamera(camera, newest);
        const ObservationCamera *second = cachedCamera(observation->second.cameraIndex[0], oldest);
        if (!first || !second) return false;
        TwoViewInput input;
        input.firstCamera = first;
        input.secondCamera = second;
        input.firstCoordinates = &newestNormalized;
        input.secondCoordinates = &oldestNormalized;
        if (!triangulateTwoView(input, P, nullptr)) return false;
        // Squared lengths avoid a root: minTwoViewDistance 0.5 rejects squaredNorm below 0.25;
        // non-positive z is dropped as well.
        if (P.z() <= 0 || P.squaredNorm() < minTwoViewDistance * minTwoViewDistance) return false;
        // From here the triangulated point is treated as seen from the newest frame's record.
        record = newest;
    }
    if (minDistance > 0 && P.squaredNorm() < minDistance * minDistance) return false;
    if (maxDistance > 0 && P.squaredNorm() > maxDistance * maxDistance) return false;
    const ObservationCamera *observing = cachedCamera(camera, record);
    if (!observing) return false;
    point = observing->rotation * P + observing->centre;
    return true;
}

} // namespace

// The adapter keeps pointers, so filter, store and parameters must outlive it.
std::unique_ptr<EKFVioAdapter> EKFVioAdapter::build(const EKF &filter, const TrackStore &store,
    const Parameters &parameters) {
    return std::make_unique<EKFVioAdapterImpl>(filter, store, parameters);
}

} // namespace odometry
