#ifndef MURVEX_ODOMETRY_UPDATES_TRACK_MEASUREMENT_HPP
#define MURVEX_ODOMETRY_UPDATES_TRACK_MEASUREMENT_HPP

// A feature track as rows of a filter measurement: the observing cameras of its
// observations, the predicted normalised coordinates of its point and their Jacobian with
// respect to the filter state. Conventions of track_observations.hpp. Used only on the filter
// back end's thread.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "odometry/updates/track_observations.hpp"

namespace tracker {
class Frame;
class FrameSet;
}

namespace odometry {

class EKF;
struct EkfStateLayout;

struct TrackMeasurementRequest {
    // The track's point; its block vectors are empty for a point that was not triangulated
    // (a state or map point), else one block per observation.
    const TriangulationResult *triangulation = nullptr;
    const std::vector<Eigen::Vector2d> *velocities = nullptr; // normalised, per second
    const std::vector<ObservationCamera> *cameras = nullptr;
    const std::vector<ObservationKey> *observations = nullptr;
    std::int32_t stateSize = 0;
    std::int32_t layout = 0; // carried for the caller, not read here
    // H only as wide as the highest trail slot the track touches (or the state point).
    bool compactColumns = false;
    // First column of the point kept in the filter state; <= 0 when it is not a state point.
    std::int32_t statePointIndex = 0;
    bool withTimeShift = true;
};

// Clears `cameras` and appends the camera of each key: W = A R(q) for the trail pose (p, q)
// of slot frameIndex − 1 and the frame's IMU-to-camera transform [A, t]; centre = p − Wᵀ t.
// A camera index outside the frame set throws std::out_of_range.
void computeObservationCameras(const EKF &filter, const tracker::FrameSet &frames,
    const std::vector<ObservationKey> &keys, std::vector<ObservationCamera> &cameras);

// The same from the frame list the back end hands the update modules.
void computeObservationCameras(const EKF &filter, const std::vector<tracker::Frame *> &frames,
    const std::vector<ObservationKey> &keys, std::vector<ObservationCamera> &cameras);

// The same pose for one key, without derivatives: the centre and W (world to camera).
void observationCameraPose(const EKF &filter, const tracker::FrameSet &frames, const ObservationKey &key,
    Eigen::Vector3d &centre, Eigen::Matrix3d &worldToCamera);
void observationCameraPose(const EKF &filter, const std::vector<tracker::Frame *> &frames,
    const ObservationKey &key, Eigen::Vector3d &centre, Eigen::Matrix3d &worldToCamera);

// Predictions (x, y per observation) and H, both resized and zero-filled first. Returns 0,
// or 1 / 2 when an observation sees the point at depth exactly 0 / behind it; the rows of
// earlier observations are then written and the caller discards the track.
int stackTrackMeasurement(const TrackMeasurementRequest &request, Eigen::MatrixXd &H,
    Eigen::VectorXd &prediction, const EkfStateLayout &layout);

// Rows and columns of the track's H.
void trackMeasurementSize(const TrackMeasurementRequest &request, const EkfStateLayout &layout,
    Eigen::Index &rows, Eigen::Index &columns);

// The same into blocks of larger buffers, already of the size trackMeasurementSize gives.
int stackTrackMeasurement(const TrackMeasurementRequest &request, Eigen::Ref<Eigen::MatrixXd> H,
    Eigen::Ref<Eigen::VectorXd> prediction, const EkfStateLayout &layout);

// True when some camera sees the point at negative depth (depth 0 counts as in front).
bool pointBehindCameras(const Eigen::Vector3d &point, const std::vector<ObservationCamera> &cameras);

// c + R (alpha / rho, beta / rho, 1 / rho).
Eigen::Vector3d worldPointFromInverseDepth(const Eigen::Vector3d &inverseDepthPoint, const ObservationCamera &camera);

} // namespace odometry

#endif
