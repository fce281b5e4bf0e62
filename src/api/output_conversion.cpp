/*
 * Converts the core's IMU state into values for the output frame: pose, finiteness, lever-arm
 * velocity and acceleration, and travelled distance. Only TravelState keeps state between calls.
 */
#include "api/output_conversion.hpp"

#include <cmath>

#include <Eigen/Dense>

#include "api/conversions.hpp"

namespace api {

murvex::Pose toOutputPose(
    const Eigen::Matrix4d &imuToOutput, double time, const Eigen::Vector3d &position, const Eigen::Vector4d &worldToImu) {
    if (imuToOutput == Eigen::Matrix4d::Identity()) return makePublicPose(time, position, worldToImu);
    const Eigen::Matrix3d worldToImuRotation = quaternionToRotation(worldToImu);
    Eigen::Matrix4d worldToImuMatrix = Eigen::Matrix4d::Identity();
    worldToImuMatrix.topLeftCorner<3, 3>() = worldToImuRotation;
    // The translation −R·p makes this matrix map world points into IMU coordinates.
    worldToImuMatrix.topRightCorner<3, 1>() = -worldToImuRotation * position;
    // The product maps world to output, so the translation column of its inverse is the output
    // origin in the world.
    const Eigen::Matrix4d outputToWorld = (imuToOutput * worldToImuMatrix).inverse();
    const Eigen::Vector3d outputPosition = outputToWorld.topRightCorner<3, 1>();
    const Eigen::Vector4d worldToOutput =
        rotationToQuaternion(outputToWorld.topLeftCorner<3, 3>().transpose());
    return makePublicPose(time, outputPosition, worldToOutput);
}

bool isFinite(const murvex::Pose &pose) {
    const murvex::Vector3d &p = pose.position;
    const murvex::Quaternion &q = pose.orientation;
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(q.x) &&
        std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

void applyLeverArm(const Eigen::Matrix4d &imuToOutput, const Eigen::Vector4d &worldToImu,
    const Eigen::Vector3d &velocity, const Eigen::Vector3d &angularVelocity, const Eigen::Vector3d &acceleration,
    Eigen::Vector3d &outputVelocity, Eigen::Vector3d &outputAcceleration) {
    const Eigen::Vector3d translation = imuToOutput.topRightCorner<3, 1>();
    // A squared norm below 1e-12 is a lever arm shorter than 1e-6 m.
    if (translation.squaredNorm() < 1e-12) {
        outputVelocity = velocity;
        outputAcceleration = acceleration;
        return;
    }
    // The output origin in IMU coordinates, then in the world.
    const Eigen::Vector3d leverArmImu = -imuToOutput.topLeftCorner<3, 3>().transpose() * translation;
    const Eigen::Vector3d leverArm = quaternionToRotation(worldToImu).transpose() * leverArmImu;
    // For example, ω = (0, 0, 1) rad/s and r = (1, 0, 0) m give a tangential velocity of (0, 1, 0)
    // m/s. They also give a centripetal term of (−1, 0, 0) m/s², which points back to the axis.
    const Eigen::Vector3d tangential = angularVelocity.cross(leverArm);
    outputVelocity = velocity + tangential;
    // Centripetal term ω × (ω × r): points to the rotation axis also when r is not
    // perpendicular to ω.
    outputAcceleration = acceleration + angularVelocity.cross(tangential);
}

void TravelState::update(double time, const Eigen::Vector3d &position) {
    // The negated comparison also skips a NaN time. After a stored time of 1.0 s, an update at 1.3
    // s is skipped and one at 1.6 s is counted.
    if (!(time - lastTime > 0.5)) return;
    const Eigen::Vector3d step = position - lastPosition;
    total += step.norm();
    // head<2> takes x and y, so vertical motion adds only to total.
    horizontalTotal += step.head<2>().norm();
    lastPosition = position;
    lastTime = time;
}

} // namespace api
