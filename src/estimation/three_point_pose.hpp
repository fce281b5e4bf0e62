#ifndef MURVEX_ESTIMATION_THREE_POINT_POSE_HPP
#define MURVEX_ESTIMATION_THREE_POINT_POSE_HPP

#include <vector>

#include <Eigen/Core>

namespace theia {

// Direct P3P (Kneip, Scaramuzza, Siegwart, CVPR 2011): the poses (R, t), R·X + t being
// the camera-frame point of world point X, that project worldPoints[k] onto the
// normalised image points features[k]. Candidate k is written to entry k of both lists,
// which are resized to the number of quartic roots (up to four). Every root is used, so a
// candidate may come from the real part of a complex pair or hold NaN entries; scoring
// sets those apart. False, with both lists untouched, when the world points are (nearly)
// collinear: ‖(P2 − P1) × (P3 − P1)‖² < 1e-6. Working storage is per thread.
bool solveThreePointPose(const Eigen::Vector2d features[3], const Eigen::Vector3d worldPoints[3],
    std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations);

} // namespace theia

#endif
