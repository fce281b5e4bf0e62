#ifndef MURVEX_SLAM_REGISTRATION_DEFAULTS_HPP
#define MURVEX_SLAM_REGISTRATION_DEFAULTS_HPP

// Settings of the registration layer that no configuration key sets, chosen once here.
namespace registration {

// Standard deviation (metres) of a point's position, scaling the minimisers' covariance.
constexpr double kSensorNoise = 0.01;
// The differential checker averages the changes of this many last iterations.
constexpr int kDifferentialSmoothing = 3;
// An octree node holding at most this many points is a leaf; a leaf keeps its first point.
constexpr int kOctreeMaxPointsPerNode = 1;
// A surface normal needs this many points (the point itself included) within the distance.
constexpr int kMinNormalNeighbours = 3;
// Largest |RᵀR - I| entry and |det R - 1| of a matrix taken as a rotation.
constexpr float kRigidTolerance = 1e-4f;

} // namespace registration

#endif
