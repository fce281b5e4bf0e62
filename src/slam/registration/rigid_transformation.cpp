/*
 * Checks whether a 4×4 matrix is rigid within a tolerance, projects a matrix onto the nearest
 * rigid one, and applies a matrix to a point set only after it passes the check.
 */
#include "slam/registration/rigid_transformation.hpp"

#include <cmath>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "slam/registration/defaults.hpp"
#include "slam/registration/error_minimizer.hpp"

namespace registration {

bool isRigidTransformation(const Eigen::Matrix4f &matrix) {
    if (!matrix.allFinite()) return false;
    if ((matrix.row(3) - Eigen::RowVector4f(0, 0, 0, 1)).cwiseAbs().maxCoeff() > kRigidTolerance) return false;
    const Eigen::Matrix3f rotation = matrix.topLeftCorner<3, 3>();
    // Requires the transpose times the block to be near the identity and the determinant near 1,
    // so a reflection (determinant −1) fails.
    const float orthogonality = (rotation.transpose() * rotation - Eigen::Matrix3f::Identity()).cwiseAbs().maxCoeff();
    return orthogonality <= kRigidTolerance && std::abs(rotation.determinant() - 1) <= kRigidTolerance;
}

Eigen::Matrix4f orthogonalize(const Eigen::Matrix4f &matrix) {
    const Eigen::Matrix3d block = matrix.topLeftCorner<3, 3>().cast<double>();
    // Done in double. When U·Vᵀ is a reflection, flipping the last axis gives a proper rotation
    // instead.
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(block, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d fix = Eigen::Matrix3d::Identity();
    fix(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    Eigen::Matrix4f out = Eigen::Matrix4f::Identity();
    out.topLeftCorner<3, 3>() = (svd.matrixU() * fix * svd.matrixV().transpose()).cast<float>();
    // The translation is copied, and the last row comes from the identity as (0, 0, 0, 1).
    out.topRightCorner<3, 1>() = matrix.topRightCorner<3, 1>();
    return out;
}

void applyRigidTransformation(PointSet &points, const Eigen::Matrix4f &matrix) {
    // The check comes before any change, so the set is left unchanged when this throws.
    if (!isRigidTransformation(matrix)) throw TransformationError("RigidTransformation: the matrix is not rigid.");
    transformPointSet(points, matrix);
}

} // namespace registration
