#ifndef MURVEX_ODOMETRY_COORDINATE_TRANSFORMER_HPP
#define MURVEX_ODOMETRY_COORDINATE_TRANSFORMER_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/output.hpp"
#include "util/allocator.hpp"

namespace odometry {

struct Parameters;

// Expresses back-end outputs in the frame the SLAM hand-over chose: outputs take their pose
// from a one-pose copy of the filter moved by `poseTransform`, and point positions are moved
// by `pointTransform`. Both stay identity until SLAM re-anchors the odometry.
struct CoordinateTransformer {
    // `parameters` must outlive the transformer.
    explicit CoordinateTransformer(const Parameters &parameters);
    ~CoordinateTransformer();

    // Refreshes `outputFilter` from the main filter and moves it by `poseTransform`.
    void update(const EKF &filter);
    // M × poseTransform for a world-to-camera matrix M.
    Eigen::Matrix4d transformCameraPose(const Eigen::Matrix4d &worldToCamera) const;

    const Parameters *parameters;
    Eigen::Matrix4d poseTransform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d pointTransform = Eigen::Matrix4d::Identity();
    // Camera pose of the first tracked frame of the latest frame set.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    std::unique_ptr<Parameters> outputFilterParameters; // camPoseCount 1
    std::unique_ptr<EKF> outputFilter;
    EKF::Vector inertialState;
    EKF::Matrix inertialCovariance;
    util::Allocator<Output::PoseTrail> poseTrailPool;
    bool imuToCameraSet = false;
};

} // namespace odometry

#endif
