/*
 * Helpers that build small synthetic SLAM map scenes for tests: a pinhole camera added to a map,
 * poses from axis-angle, pixel projection through that same camera, and random 32-byte descriptors
 * that can be perturbed and wrapped as map descriptor observations. pinholePixel hard-codes the
 * intrinsics that addPinholeCamera registers, so the two stay consistent only if changed together.
 */
#ifndef MURVEX_TESTS_SLAM_MAP_POINT_SCENE_HPP
#define MURVEX_TESTS_SLAM_MAP_POINT_SCENE_HPP

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"

namespace test_support {

// A 640x480 pinhole camera (focal length 400 px) as map camera 0 with an identity mounting.
inline slam::Camera &addPinholeCamera(slam::Map &map) {
    // pinholePixel repeats these numbers (400 focal, 320 and 240 centre).
    const double values[] = {400, 400, 320, 240};
    slam::Camera &camera = map.addCamera(0);
    camera.model = slam::Camera::Model::create(1, values, 4);
    return camera;
}

inline slam::Pose poseFrom(const Eigen::Vector3d &position, double angleDegrees, const Eigen::Vector3d &axis) {
    // Degrees become radians, and the axis is normalised, so any non-zero length works: 90 about
    // (0, 0, 2) is a quarter turn about z.
    return slam::Pose(position, Eigen::Quaterniond(Eigen::AngleAxisd(angleDegrees * M_PI / 180, axis.normalized())));
}

// Pixel of a camera-frame point through the pinhole above.
inline Eigen::Vector2f pinholePixel(const Eigen::Vector3d &point) {
    // Example: (0.2, 0.1, 4) gives (400 * 0.05 + 320, 400 * 0.025 + 240) = (340, 250); z must be
    // non-zero.
    return {static_cast<float>(400 * point.x() / point.z() + 320), static_cast<float>(400 * point.y() / point.z() + 240)};
}

using Descriptor32 = std::array<std::uint8_t, 32>;

inline Descriptor32 randomDescriptor(std::mt19937 &random) {
    Descriptor32 out;
    // Each byte keeps the low 8 bits of one engine draw, so equal seeds give equal descriptors.
    for (auto &byte : out) byte = static_cast<std::uint8_t>(random() & 0xff);
    return out;
}

// The descriptor with its first `count` bits inverted.
inline Descriptor32 flipBits(Descriptor32 descriptor, int count) {
    // Bit b is bit b % 8 of byte b / 8: count 10 flips all of byte 0 and the two lowest bits of
    // byte 1; count must not exceed 256.
    for (int bit = 0; bit < count; ++bit) descriptor[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return descriptor;
}

inline slam::DescriptorObservationImpl<32> descriptorObservation(const Descriptor32 &bytes, float logScale = -1,
    const std::array<float, 3> &direction = {0, 0, 0}) {
    slam::DescriptorObservationImpl<32> observation;
    observation.descriptor = bytes;
    observation.logScaledDistance = logScale;
    observation.viewDirection = direction;
    return observation;
}

} // namespace test_support

#endif
