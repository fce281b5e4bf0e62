#ifndef MURVEX_ESTIMATION_UPRIGHT_TWO_POINT_HPP
#define MURVEX_ESTIMATION_UPRIGHT_TWO_POINT_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace theia {

// Pose of a camera whose vertical direction `axis` is known (a rotation about it and a
// translation) from two 3-D points and their unit viewing rays: a point P maps to the camera
// point R·P + T. axis, ray1 and ray2 are unit vectors. Writes up to two poses to the
// front of `rotations` / `translations` and returns how many; 0 when both rays are
// perpendicular to the axis (within 1e-9) or no root puts both points at positive depth.
// A quadratic without real roots yields its real part, so two equal poses may come out.
int solveUprightTwoPoint(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1, const Eigen::Vector3d &point2,
    const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2, Eigen::Quaterniond rotations[2],
    Eigen::Vector3d translations[2]);

} // namespace theia

#endif
