#ifndef MURVEX_ESTIMATION_RELATIVE_POSE_HPP
#define MURVEX_ESTIMATION_RELATIVE_POSE_HPP

#include <vector>

#include <Eigen/Core>

namespace theia {

// One scene point seen in two views, as normalised image points. Value-initialised (zeros).
struct FeatureCorrespondence {
    Eigen::Vector2d feature1 = Eigen::Vector2d::Zero();
    Eigen::Vector2d feature2 = Eigen::Vector2d::Zero();
};

// Conventions: an essential matrix E relates x1 of the first image to x2 of the second by
// (x2, 1)·E·(x1, 1)ᵀ = 0. A relative pose (R, c) maps a point X in first-camera
// coordinates to R·(X − c) in the second camera; c is the second camera's centre.

// Five-point essential matrices (Stewénius, Engels, Nistér: Gröbner basis with a 10 × 10
// action matrix) from points1[i] ↔ points2[i], five or more pairs. Candidates (up to 10,
// unnormalised, in the eigen solver's order) are appended to `essentials`, which is never
// cleared. False when the list is empty afterwards; also false, appending nothing, when five
// pairs leave a null space whose dimension is not 4 (a repeated pair), for fewer than five
// pairs, for lists of different lengths and when the eigen decomposition fails. More than
// five pairs take the four smallest singular directions of QᵀQ; degeneracy is not detected
// there. Allocates nothing but the growth of `essentials`.
bool solveFivePointEssential(const std::vector<Eigen::Vector2d> &points1, const std::vector<Eigen::Vector2d> &points2,
    std::vector<Eigen::Matrix3d> *essentials);

// The two rotations and the unit translation direction of E = U·S·Vᵀ: R1 = U·D·Vᵀ,
// R2 = U·Dᵀ·Vᵀ, t = third column of U (U and V made proper rotations first).
void rotationsFromEssential(
    const Eigen::Matrix3d &essential, Eigen::Matrix3d *rotation1, Eigen::Matrix3d *rotation2, Eigen::Vector3d *t);

// Of (R1, −R1ᵀt), (R1, R1ᵀt), (R2, −R2ᵀt), (R2, R2ᵀt), the first with the most
// correspondences in front of both cameras; writes it (position of length 1) and returns
// that count. With no correspondence in front anywhere, the first candidate and 0.
int selectPoseByCheirality(const Eigen::Matrix3d &essential, const std::vector<FeatureCorrespondence> &correspondences,
    Eigen::Matrix3d *rotation, Eigen::Vector3d *position);

// True when the point closest to both viewing rays has positive depth along each; parallel
// rays fail.
inline bool pointInFrontOfBothCameras(
    const FeatureCorrespondence &correspondence, const Eigen::Matrix3d &rotation, const Eigen::Vector3d &position) {
    const Eigen::Vector3d d1(correspondence.feature1.x(), correspondence.feature1.y(), 1);
    const Eigen::Vector3d d2 =
        rotation.transpose() * Eigen::Vector3d(correspondence.feature2.x(), correspondence.feature2.y(), 1);
    // Numerators of the two depths; their common denominator |d1|²|d2|² − (d1·d2)² ≥ 0.
    const double d1d2 = d1.dot(d2);
    const double d1c = d1.dot(position);
    const double d2c = d2.dot(position);
    return d2.squaredNorm() * d1c - d1d2 * d2c > 0 && d1d2 * d1c - d1.squaredNorm() * d2c > 0;
}

// (h2·E·h1)² / ((E·h1)₀² + (E·h1)₁² + (Eᵀ·h2)₀² + (Eᵀ·h2)₁²) with h = (x, y, 1); invariant
// under scaling of E. The denominator is not tested.
inline double squaredSampsonError(
    const Eigen::Matrix3d &essential, const Eigen::Vector2d &x1, const Eigen::Vector2d &x2) {
    const Eigen::Vector3d h1(x1.x(), x1.y(), 1);
    const Eigen::Vector3d h2(x2.x(), x2.y(), 1);
    const Eigen::Vector3d r = essential * h1;
    const Eigen::Vector3d s = essential.transpose() * h2;
    const double numerator = h2.dot(r);
    return numerator * numerator / (r(0) * r(0) + r(1) * r(1) + s(0) * s(0) + s(1) * s(1));
}

} // namespace theia

#endif
