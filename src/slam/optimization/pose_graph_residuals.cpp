/*
 * Evaluates the pose-graph residual terms: relative pose with and without a switch variable, pose
 * prior, absolute position of a body-fixed point, gravity direction and gauge fix. Each pose
 * enters as a 3-vector position block followed by a 4-vector quaternion block. Jacobians are
 * filled only for the blocks asked for. Rotation errors are twice the vector part of an error
 * quaternion, so an error angle of 0.1 rad gives a residual of 2 sin(0.05) ≈ 0.09996.
 */
#include "slam/optimization/jacobian_map.hpp"
#include "slam/optimization/residual_blocks.hpp"
#include "slam/optimization/rotation_functions.hpp"

namespace slam::optimization {
namespace {

using Vector6 = Eigen::Matrix<double, 6, 1>;

// The relative-pose error of A in the frame of B against the measurement (dp, dq), weighted by W.
bool evaluateRelativePose(const Eigen::Vector3d &dp, const Eigen::Vector4d &dq, const Eigen::Matrix<float, 6, 6> &weight,
    const double *const *parameters, double *residuals, double *const *jacobians) {
    const Eigen::Map<const Eigen::Vector3d> pA(parameters[0]), pB(parameters[2]);
    const Eigen::Map<const Eigen::Vector4d> qA(parameters[1]), qB(parameters[3]);
    const Eigen::Matrix<double, 6, 6> w = weight.cast<double>();
    const Eigen::Matrix3d measuredRotationT = unitRotationMatrix(dq).transpose();
    const Eigen::Vector3d fromB = pA - pB;
    const Eigen::Vector4d dqInverse = quaternionConjugate(dq);
    const Eigen::Vector4d predictedInverse = quaternionProduct(dqInverse, quaternionConjugate(qB));
    Vector6 e;
    // The position error is A's position in B's frame minus the measured dp, rotated into the
    // measurement's frame.
    e.head<3>() = measuredRotationT * (unitRotationMatrix(qB).transpose() * fromB - dp);
    // The rotation error is the vector part of dq⁻¹ ⊗ qB⁻¹ ⊗ qA, which is zero when qA equals qB ⊗
    // dq.
    e.tail<3>() = 2 * quaternionProduct(predictedInverse, qA).head<3>();
    // The full 6×6 weight mixes position and rotation errors, so each jacobian block below is the
    // unweighted derivative premultiplied by w.
    Eigen::Map<Vector6>{residuals} = w * e;
    if (!jacobians) return true;
    if (jacobians[0] || jacobians[2]) {
        Eigen::Matrix<double, 6, 3> positionBlock = Eigen::Matrix<double, 6, 3>::Zero();
        // The position rows depend only on pA − pB, so A's block is this rotation product and B's
        // block is its negative; the rotation rows ignore positions and stay zero.
        positionBlock.topRows<3>() = measuredRotationT * unitRotationMatrix(qB).transpose();
        if (jacobians[0]) JacobianMap<6, 3>{jacobians[0]} = w * positionBlock;
        if (jacobians[2]) JacobianMap<6, 3>{jacobians[2]} = -(w * positionBlock);
    }
    if (jacobians[1]) {
        Eigen::Matrix<double, 6, 4> orientationBlock = Eigen::Matrix<double, 6, 4>::Zero();
        // The rotation error predictedInverse ⊗ qA is linear in qA, so the left-multiplication
        // matrix is its derivative.
        orientationBlock.bottomRows<3>() = 2 * quaternionLeftMatrix(predictedInverse).topRows<3>();
        JacobianMap<6, 4>{jacobians[1]} = w * orientationBlock;
    }
    if (jacobians[3]) {
        Matrix94 derivative;
        rotationMatrixWithDerivative(qB, &derivative);
        Eigen::Matrix<double, 6, 4> orientationBlock;
        // qB enters both halves: through the inverse rotation of fromB, and through its conjugate
        // in the quaternion product.
        orientationBlock.topRows<3>() = measuredRotationT * inverseRotatedVectorDerivative(derivative, fromB);
        orientationBlock.bottomRows<3>() =
            2 * (quaternionLeftMatrix(dqInverse) * conjugatedRightMatrix(qA)).topRows<3>();
        JacobianMap<6, 4>{jacobians[3]} = w * orientationBlock;
    }
    return true;
}

} // namespace

bool ResidualBlock::PosePrior::evaluate(const double *const *parameters, double *residuals, double **jacobians) const {
    const Eigen::Map<const Eigen::Vector3d> p(parameters[0]);
    const Eigen::Map<const Eigen::Vector4d> q(parameters[1]);
    const Eigen::Matrix<double, 6, 6> w = weight.cast<double>();
    const Eigen::Matrix3d priorRotationT = unitRotationMatrix(orientation).transpose();
    const Eigen::Vector4d priorInverse = quaternionConjugate(orientation);
    Vector6 e;
    e.head<3>() = priorRotationT * (p - position);
    e.tail<3>() = 2 * quaternionProduct(priorInverse, q).head<3>();
    Eigen::Map<Vector6>{residuals} = w * e;
    // Each half of the error depends on one parameter block only, so each jacobian uses just the
    // matching three columns of w.
    if (wanted(jacobians, 0)) JacobianMap<6, 3>{jacobians[0]} = w.leftCols<3>() * priorRotationT;
    if (wanted(jacobians, 1)) {
        JacobianMap<6, 4>{jacobians[1]} = w.rightCols<3>() * (2 * quaternionLeftMatrix(priorInverse).topRows<3>());
    }
    return true;
}

bool ResidualBlock::PoseGraphConstraint::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    return evaluateRelativePose(position, orientation, weight, parameters, residuals, jacobians);
}

bool ResidualBlock::RobustPoseGraphConstraint::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    Vector6 r;
    Eigen::Matrix<double, 6, 4, Eigen::RowMajor> orientationA, orientationB;
    Eigen::Matrix<double, 6, 3, Eigen::RowMajor> positionARowMajor, positionBRowMajor;
    // Pose jacobians go to local 6-row buffers, requested only where wanted. They are then stacked
    // with a zero row, because the switch prior does not depend on the poses.
    double *poseJacobians[4] = {
        wanted(jacobians, 0) ? positionARowMajor.data() : nullptr,
        wanted(jacobians, 1) ? orientationA.data() : nullptr,
        wanted(jacobians, 2) ? positionBRowMajor.data() : nullptr,
        wanted(jacobians, 3) ? orientationB.data() : nullptr,
    };
    if (!evaluateRelativePose(position, orientation, weight, parameters, r.data(), jacobians ? poseJacobians : nullptr)) {
        return false;
    }
    // s scales the constraint, and the seventh residual (1 − s)λ penalises switching it off. For
    // example, s 0.5 and λ 2 halve the six residuals and give a prior residual of 1.
    const double s = *parameters[4];
    const double lambda = switchPriorWeight;
    Eigen::Map<Eigen::Matrix<double, 7, 1>> out(residuals);
    out.head<6>() = s * r;
    out(6) = (1 - s) * lambda;
    if (!jacobians) return true;
    if (jacobians[0]) JacobianMap<7, 3>{jacobians[0]} << s * positionARowMajor, Eigen::RowVector3d::Zero();
    if (jacobians[1]) JacobianMap<7, 4>{jacobians[1]} << s * orientationA, Eigen::RowVector4d::Zero();
    if (jacobians[2]) JacobianMap<7, 3>{jacobians[2]} << s * positionBRowMajor, Eigen::RowVector3d::Zero();
    if (jacobians[3]) JacobianMap<7, 4>{jacobians[3]} << s * orientationB, Eigen::RowVector4d::Zero();
    // d/ds of s·r is r, and d/ds of (1 − s)λ is −λ.
    if (jacobians[4]) JacobianMap<7, 1>{jacobians[4]} << r, -lambda;
    return true;
}

bool ResidualBlock::AbsolutePositionPrior::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    const Eigen::Map<const Eigen::Vector3d> p(parameters[0]);
    const Eigen::Map<const Eigen::Vector4d> q(parameters[1]);
    const Eigen::Matrix3d w = weight.cast<double>();
    const Eigen::Vector3d l = offset.cast<double>();
    // For example, p (1, 2, 3), identity q, l (0.1, 0, 0) and position (1.1, 2, 3) give a zero
    // residual.
    Eigen::Map<Eigen::Vector3d>{residuals} = w * (p + unitRotationMatrix(q) * l - position);
    if (wanted(jacobians, 0)) JacobianMap<3, 3>{jacobians[0]} = w;
    if (wanted(jacobians, 1)) {
        Matrix94 derivative;
        rotationMatrixWithDerivative(q, &derivative);
        JacobianMap<3, 4>{jacobians[1]} = w * rotatedVectorDerivative(derivative, l);
    }
    return true;
}

bool ResidualBlock::GravityPrior::evaluate(const double *const *parameters, double *residuals, double **jacobians) const {
    const Eigen::Map<const Eigen::Vector4d> q(parameters[0]);
    const Eigen::Matrix<double, 2, 3> projection = weight.cast<double>() * basis.cast<double>().transpose();
    const Eigen::Vector3d mapUp = up.cast<double>();
    // Map up is rotated into the body frame and projected onto the two basis columns, so only tilt
    // is constrained. With an invertible weight, the residual is zero exactly when body-frame up
    // is orthogonal to both columns.
    Eigen::Map<Eigen::Vector2d>{residuals} = projection * (unitRotationMatrix(q).transpose() * mapUp);
    if (wanted(jacobians, 0)) {
        Matrix94 derivative;
        rotationMatrixWithDerivative(q, &derivative);
        JacobianMap<2, 4>{jacobians[0]} = projection * inverseRotatedVectorDerivative(derivative, mapUp);
    }
    return true;
}

bool ResidualBlock::GaugeFixConstraint::evaluate(
    const double *const *parameters, double *residuals, double **jacobians, const NoiseParameters &noise) const {
    const Eigen::Map<const Eigen::Vector4d> q(parameters[0]);
    const double m = noise.gaugeWeight;
    // z component of q ⊗ P⁻¹ with P = (a, b, c, d).
    const Eigen::Vector4d d(-orientation.y(), orientation.x(), orientation.w(), -orientation.z());
    // The residual is linear in q, so its jacobian is the constant m·dᵀ. It is zero at q =
    // orientation, because d·orientation cancels term by term.
    residuals[0] = m * d.dot(q);
    if (wanted(jacobians, 0)) JacobianMap<1, 4>{jacobians[0]} = m * d.transpose();
    return true;
}

} // namespace slam::optimization
