#ifndef MURVEX_API_OUTPUT_CONVERSION_HPP
#define MURVEX_API_OUTPUT_CONVERSION_HPP

#include <Eigen/Core>

#include <murvex/types.hpp>

namespace api {

// The output frame's pose in the world, given the core's IMU position and world-to-IMU
// quaternion (w, x, y, z): P · imuToOutput⁻¹ with P the IMU-to-world pose. No matrix products
// when imuToOutput is exactly the identity. A non-finite core pose gives a non-finite one.
murvex::Pose toOutputPose(
    const Eigen::Matrix4d &imuToOutput, double time, const Eigen::Vector3d &position, const Eigen::Vector4d &worldToImu);

// True when every position and orientation value is a finite number.
bool isFinite(const murvex::Pose &pose);

// Velocity and acceleration of the output frame's origin, rigidly attached to the IMU: with r
// the lever arm in world coordinates, v + ω × r and a + ω × (ω × r). Unchanged for a lever arm
// below 1e-6 m.
void applyLeverArm(const Eigen::Matrix4d &imuToOutput, const Eigen::Vector4d &worldToImu,
    const Eigen::Vector3d &velocity, const Eigen::Vector3d &angularVelocity, const Eigen::Vector3d &acceleration,
    Eigen::Vector3d &outputVelocity, Eigen::Vector3d &outputAcceleration);

// Distance travelled, sampled at most every 0.5 s so that jitter does not add up.
struct TravelState {
    double total = 0;
    double horizontalTotal = 0;
    double lastTime = 0;
    Eigen::Vector3d lastPosition = Eigen::Vector3d::Zero();

    // Adds the 3-D and x-y distances from the last stored position when `time` is more than
    // 0.5 s after the last stored time, and stores this one; otherwise changes nothing.
    void update(double time, const Eigen::Vector3d &position);
};

} // namespace api

#endif
