#ifndef MURVEX_ODOMETRY_UPDATES_TRACK_OBSERVATIONS_HPP
#define MURVEX_ODOMETRY_UPDATES_TRACK_OBSERVATIONS_HPP

// The feature-track geometry shared by the track store, the residual stacking, the
// triangulation and the odometry views. Conventions:
// - normalised image coordinates (x, y) stand for the camera-frame ray (x, y, 1);
// - a camera is its centre c (world) and its camera-to-world rotation R: a world point X has
//   camera coordinates Rᵀ (X − c) and is in front when (X − c) · R e3 >= 0;
// - inverse-depth coordinates of a camera point p are (p_x / p_z, p_y / p_z, 1 / p_z);
// - derivatives by the trail come in blocks of 7 columns per trail pose (position, then the
//   orientation quaternion w, x, y, z); a time-shift column, when present, comes last.
// Used only on the filter back end's thread.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace odometry {

using RowMajorMatrix3d = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// One observation of a track.
struct ObservationKey {
    // Track-store frame: 0 is the frame in progress (current pose), f >= 1 trail slot f − 1.
    std::int32_t frameIndex = 0;
    // Index into the frame set's frames.
    std::int64_t cameraIndex = 0;
};

// The observing camera of one observation, made from the trail pose and the frame's
// IMU-to-camera transform.
struct ObservationCamera {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero(); // world
    RowMajorMatrix3d rotation = RowMajorMatrix3d::Identity(); // camera to world
    // d rotation / d q_k for the trail quaternion components w, x, y, z.
    std::array<RowMajorMatrix3d, 4> rotationDerivatives{};
    // Translation t of the IMU-to-camera transform: centre = trail position − rotation t.
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    bool hasStereoPoint = false;
    // Stereo point of this frame in inverse-depth coordinates of this camera, its derivative
    // by (first x, first y, second x, second y) and its covariance.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    Eigen::Matrix<double, 3, 4> stereoPointDerivative = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
};

// What the visual update asks the triangulation for one track. The three vectors run
// parallel to `observations`.
struct TriangulationRequest {
    std::vector<ObservationKey> observations;
    const std::vector<Eigen::Vector2d> *coordinates = nullptr; // normalised
    const std::vector<Eigen::Vector2d> *velocities = nullptr;  // normalised, per unit time shift
    const std::vector<ObservationCamera> *cameras = nullptr;
    // Frame-selection code of the track store; 1: every frame seen by both cameras, listed as
    // all first-camera observations then all second-camera ones in the same frame order.
    std::int32_t layout = 0;
    bool stereoPoints = false;
    bool withDerivatives = false;
    bool withTimeShift = false;
};

// Written by the triangulation; owned by the caller. A point that was not triangulated (a
// filter or map point) comes with empty block vectors.
struct TriangulationResult {
    Eigen::Vector3d point = Eigen::Vector3d::Zero(); // world
    // Per observation: d point / d trail position and d point / d trail quaternion.
    std::vector<Eigen::Matrix3d> positionBlocks;
    std::vector<Eigen::Matrix<double, 3, 4>> orientationBlocks;
    Eigen::Vector3d timeShiftColumn = Eigen::Vector3d::Zero();
};

// (p_x / p_z, p_y / p_z, 1 / p_z); the same map takes inverse-depth coordinates back to a
// camera point. Writes the Jacobian and, when `secondDerivatives` is given, the three
// matrices d J / d p_k (k = x, y, z; entry (i, j) = d² f_i / d p_j d p_k). p_z is not checked.
Eigen::Vector3d inverseDepth(const Eigen::Vector3d &p, Eigen::Matrix3d &jacobian,
    std::array<Eigen::Matrix3d, 3> *secondDerivatives = nullptr);

} // namespace odometry

#endif
