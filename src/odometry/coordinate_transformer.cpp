/*
 * Keeps a one-pose copy of the main filter whose pose is moved by poseTransform, so outputs read
 * from it are in the transformed frame. update refreshes that copy from the main filter after its
 * step.
 */
#include "odometry/coordinate_transformer.hpp"

#include "odometry/updates/pose_matrices.hpp"
#include "parameters/parameters.hpp"

namespace odometry {
namespace {

// Builds the output filter for a single camera pose.
std::unique_ptr<Parameters> onePoseParameters(const Parameters &parameters) {
    auto copy = std::make_unique<Parameters>(parameters);
    copy->odometry.camPoseCount = 1;
    return copy;
}

} // namespace

CoordinateTransformer::CoordinateTransformer(const Parameters &parameters)
    : parameters(&parameters),
      outputFilterParameters(onePoseParameters(parameters)),
      outputFilter(EKF::build(*outputFilterParameters)),
      poseTrailPool("coordinate transformer pose trail") {}

CoordinateTransformer::~CoordinateTransformer() = default;

void CoordinateTransformer::update(const EKF &filter) {
    filter.getInertialState(inertialState, inertialCovariance);
    outputFilter->setInertialState(inertialState, inertialCovariance);
    // The IMU pose becomes a world-to-camera matrix, is right-multiplied by poseTransform, and is
    // turned back into an IMU pose for the output filter.
    const Eigen::Matrix4d moved = transformCameraPose(
        worldToCameraMatrix(outputFilter->getPosition(), outputFilter->getOrientation(), imuToCamera));
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    imuPoseOfWorldToCamera(moved, imuToCamera, p, q);
    outputFilter->transformToPose(p, q, -1);
}

Eigen::Matrix4d CoordinateTransformer::transformCameraPose(const Eigen::Matrix4d &worldToCamera) const {
    return worldToCamera * poseTransform;
}

} // namespace odometry
