#ifndef MURVEX_SLAM_REGISTRATION_RIGID_TRANSFORMATION_HPP
#define MURVEX_SLAM_REGISTRATION_RIGID_TRANSFORMATION_HPP

#include <Eigen/Core>

#include "slam/registration/point_set.hpp"

namespace registration {

// Finite, last row (0, 0, 0, 1) and a rotation block within kRigidTolerance of a rotation.
bool isRigidTransformation(const Eigen::Matrix4f &matrix);

// The nearest rotation to the block (SVD), translation and last row kept as a rigid matrix.
Eigen::Matrix4f orthogonalize(const Eigen::Matrix4f &matrix);

// Moves the set; throws TransformationError, the set unchanged, when the matrix is not rigid.
void applyRigidTransformation(PointSet &points, const Eigen::Matrix4f &matrix);

} // namespace registration

#endif
