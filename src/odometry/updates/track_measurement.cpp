/*
 * Builds the linearized pinhole measurement of one track for the filter. computeObservationCameras
 * turns each observation's trail pose and camera extrinsics into a camera-to-world rotation, a
 * centre, and the rotation's derivatives in the four quaternion components. stackTrackMeasurement
 * then projects the point into each camera, filling two rows of H and of the prediction per
 * observation in key order. The cameras must be computed for the same keys before stacking, and
 * trackMeasurementSize gives the matrix size, trimmed to the needed columns when compactColumns is
 * set.
 */
#include "odometry/updates/track_measurement.hpp"

#include <algorithm>
#include <stdexcept>

#include "cameras/frame_set.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/quaternion_math.hpp"

namespace odometry {
namespace {

// Frames: the frame set's own list or the back end's list of frame pointers.
template <class Frames>
const Eigen::Matrix4d imuToCamera(const Frames &frames, std::int64_t cameraIndex) {
    // A bad camera index throws instead of reading past the frame list.
    if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= frames.size()) {
        throw std::out_of_range("observation camera index outside the frame set");
    }
    return frames[static_cast<std::size_t>(cameraIndex)]->getCameraPose();
}

// W = A R(q) maps world to camera and is stored transposed; the centre subtracts the rotated
// extrinsic translation from the IMU position.
template <class Frames>
void computeCameras(const EKF &filter, const Frames &frames, const std::vector<ObservationKey> &keys,
    std::vector<ObservationCamera> &cameras) {
    cameras.clear();
    for (const ObservationKey &key : keys) {
        const Eigen::Matrix4d pose = imuToCamera(frames, key.cameraIndex);
        const Eigen::Matrix3d A = pose.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = pose.block<3, 1>(0, 3);
        const Eigen::Vector4d q = filter.getTrailOrientation(key.frameIndex - 1);
        const Eigen::Matrix3d W = A * quaternion::rotation(q);
        Eigen::Matrix3d dR[4];
        quaternion::rotationDerivatives(q, dR);

        ObservationCamera &camera = cameras.emplace_back();
        camera.rotation = W.transpose();
        camera.centre = filter.getTrailPosition(key.frameIndex - 1) - W.transpose() * t;
        // Transposed like the rotation, so stackTrackMeasurement transposes each back to dW/dq_j.
        for (std::size_t j = 0; j < 4; ++j) camera.rotationDerivatives[j] = (A * dR[j]).transpose();
        camera.offset = t;
        camera.hasStereoPoint = false;
    }
}

// Same pose as in computeCameras but without derivatives, and the rotation is returned
// world-to-camera.
template <class Frames>
void cameraPose(const EKF &filter, const Frames &frames, const ObservationKey &key, Eigen::Vector3d &centre,
    Eigen::Matrix3d &worldToCamera) {
    const Eigen::Matrix4d pose = imuToCamera(frames, key.cameraIndex);
    worldToCamera = pose.topLeftCorner<3, 3>() * quaternion::rotation(filter.getTrailOrientation(key.frameIndex - 1));
    centre = filter.getTrailPosition(key.frameIndex - 1) - worldToCamera.transpose() * pose.block<3, 1>(0, 3);
}

} // namespace

void computeObservationCameras(const EKF &filter, const tracker::FrameSet &frames,
    const std::vector<ObservationKey> &keys, std::vector<ObservationCamera> &cameras) {
    computeCameras(filter, frames.frames, keys, cameras);
}

void computeObservationCameras(const EKF &filter, const std::vector<tracker::Frame *> &frames,
    const std::vector<ObservationKey> &keys, std::vector<ObservationCamera> &cameras) {
    computeCameras(filter, frames, keys, cameras);
}

void observationCameraPose(const EKF &filter, const tracker::FrameSet &frames, const ObservationKey &key,
    Eigen::Vector3d &centre, Eigen::Matrix3d &worldToCamera) {
    cameraPose(filter, frames.frames, key, centre, worldToCamera);
}

void observationCameraPose(const EKF &filter, const std::vector<tracker::Frame *> &frames,
    const ObservationKey &key, Eigen::Vector3d &centre, Eigen::Matrix3d &worldToCamera) {
    cameraPose(filter, frames, key, centre, worldToCamera);
}

void trackMeasurementSize(const TrackMeasurementRequest &request, const EkfStateLayout &layout,
    Eigen::Index &rows, Eigen::Index &columns) {
    const std::vector<ObservationKey> &keys = *request.observations;
    const std::int32_t s = request.statePointIndex;
    columns = request.stateSize;
    if (request.compactColumns) {
        // A state point's three columns start at s and are the last used, so s + 3 columns
        // suffice; otherwise the furthest pose column of any observed slot decides.
        if (s >= 1) {
            columns = s + 3;
        } else {
            columns = 0;
            for (const ObservationKey &key : keys) {
                columns = std::max<Eigen::Index>({columns, layout.positionIndex(key.frameIndex - 1) + 3,
                    layout.orientationIndex(key.frameIndex - 1) + 4});
            }
        }
    }
    rows = 2 * static_cast<Eigen::Index>(keys.size());
}

int stackTrackMeasurement(const TrackMeasurementRequest &request, Eigen::MatrixXd &H,
    Eigen::VectorXd &prediction, const EkfStateLayout &layout) {
    Eigen::Index rows = 0, columns = 0;
    trackMeasurementSize(request, layout, rows, columns);
    // Resized to the exact size, then filled through the Ref overload.
    H.resize(rows, columns);
    prediction.resize(rows);
    return stackTrackMeasurement(request, Eigen::Ref<Eigen::MatrixXd>(H), Eigen::Ref<Eigen::VectorXd>(prediction), layout);
}

int stackTrackMeasurement(const TrackMeasurementRequest &request, Eigen::Ref<Eigen::MatrixXd> H,
    Eigen::Ref<Eigen::VectorXd> prediction, const EkfStateLayout &layout) {
    const TriangulationResult &track = *request.triangulation;
    const std::vector<ObservationCamera> &cameras = *request.cameras;
    const std::vector<ObservationKey> &keys = *request.observations;
    const std::int32_t s = request.statePointIndex;
    const bool triangulated = !track.positionBlocks.empty();
    // Too few cameras or derivative blocks throw before anything is written.
    if (cameras.size() < keys.size()) throw std::out_of_range("fewer observation cameras than keys");
    if (triangulated && (track.positionBlocks.size() < keys.size() || track.orientationBlocks.size() < keys.size())) {
        throw std::out_of_range("fewer point derivative blocks than observations");
    }
    const Eigen::Index columns = H.cols();
    // H and the prediction are zeroed first, so an early return below leaves rows filled up to the
    // failing observation.
    H.setZero();
    prediction.setZero();
    const int timeShiftColumn = layout.index(EkfVariable::SFT);

    for (std::size_t t = 0; t < keys.size(); ++t) {
        const ObservationCamera &camera = cameras[t];
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(t);
        const Eigen::Matrix3d W = camera.rotation.transpose();
        const Eigen::Vector3d d = track.point - camera.centre;
        const Eigen::Vector3d p = W * d;
        // Returns 1 for a point in the camera plane and 2 for one behind the camera.
        if (p.z() == 0) return 1;
        if (p.z() < 0) return 2;
        prediction.segment<2>(row) = p.head<2>() / p.z();

        Eigen::Matrix<double, 2, 3> J;
        // Jacobian of (x/z, y/z) with respect to the camera-frame point.
        J << 1 / p.z(), 0, -p.x() / (p.z() * p.z()), //
            0, 1 / p.z(), -p.y() / (p.z() * p.z());
        const Eigen::Matrix<double, 2, 3> JW = J * W;
        const int slot = keys[t].frameIndex - 1;
        // The plain assignments come before the += below, which may add into the columns of the
        // same slot.
        H.block<2, 3>(row, layout.positionIndex(slot)) = -JW;
        for (int j = 0; j < 4; ++j) {
            // D_j = dW / dq_j; the centre moves too: dc = −D_jᵀ t_off.
            const Eigen::Matrix3d Dj = camera.rotationDerivatives[static_cast<std::size_t>(j)].transpose();
            H.block<2, 1>(row, layout.orientationIndex(slot) + j) = J * (Dj * d + W * Dj.transpose() * camera.offset);
        }
        if (triangulated) {
            // The triangulated point depends on every observing pose, so each row gets JW times
            // that pose's block for all observing slots.
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const int slotI = keys[i].frameIndex - 1;
                H.block<2, 3>(row, layout.positionIndex(slotI)) += JW * track.positionBlocks[i];
                H.block<2, 4>(row, layout.orientationIndex(slotI)) += JW * track.orientationBlocks[i];
            }
            // When requested and the column lies inside H, velocities must hold an entry for each
            // observation, or at(t) throws.
            if (request.withTimeShift && timeShiftColumn >= 0 && timeShiftColumn < columns) {
                H.block<2, 1>(row, timeShiftColumn) = JW * track.timeShiftColumn - (*request.velocities).at(t);
            }
        }
        // A state point index of 0 or below means there are no point columns.
        if (s >= 1) H.block<2, 3>(row, s) += JW;
    }
    return 0;
}

bool pointBehindCameras(const Eigen::Vector3d &point, const std::vector<ObservationCamera> &cameras) {
    for (const ObservationCamera &camera : cameras) {
        // Column 2 of the camera-to-world rotation is the optical axis in world coordinates; a
        // point exactly in the camera plane does not count as behind.
        if ((point - camera.centre).dot(camera.rotation.col(2)) < 0) return true;
    }
    return false;
}

Eigen::Vector3d worldPointFromInverseDepth(const Eigen::Vector3d &inverseDepthPoint, const ObservationCamera &camera) {
    const double rho = inverseDepthPoint.z();
    // Camera coordinates (x/ρ, y/ρ, 1/ρ): ρ = 0.5, x = 0.2, y = 0.1 gives (0.4, 0.2, 2), which is
    // then moved to world coordinates.
    return camera.centre + camera.rotation * Eigen::Vector3d(inverseDepthPoint.x() / rho, inverseDepthPoint.y() / rho, 1 / rho);
}

} // namespace odometry
