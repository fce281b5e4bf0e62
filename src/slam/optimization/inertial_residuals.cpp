/*
 * Evaluates three residuals between two inertial states i and j. Each state is a position, a
 * quaternion and a 9-vector whose head is the velocity, followed by the gyroscope bias at 3–5 and
 * the accelerometer bias at 6–8. ImuFactor forms a weighted 15-residual from finite differences
 * over dt and the noise record. The two stored-matrix terms first assemble an error vector e from
 * the states, then map it as residual = A·e + offset. They therefore take their Jacobians from A's
 * column groups chained with the derivatives of e. StoredMatrixError holds the rotation quantities
 * that both of those terms need.
 */
#include "slam/optimization/jacobian_map.hpp"
#include "slam/optimization/residual_blocks.hpp"
#include "slam/optimization/rotation_functions.hpp"

namespace slam::optimization {
namespace {

using Matrix3 = Eigen::Matrix3d;

// The blocks of two inertial states i and j: p_i, q_i, s_i, p_j, q_j, s_j.
struct InertialStates {
    // The maps read the solver's arrays in place and copy nothing, so they are valid only during
    // one evaluation.
    explicit InertialStates(const double *const *parameters)
        : pi(parameters[0]), qi(parameters[1]), si(parameters[2]), pj(parameters[3]), qj(parameters[4]),
          sj(parameters[5]) {}

    Eigen::Map<const Eigen::Vector3d> pi;
    Eigen::Map<const Eigen::Vector4d> qi;
    Eigen::Map<const Eigen::Matrix<double, 9, 1>> si;
    Eigen::Map<const Eigen::Vector3d> pj;
    Eigen::Map<const Eigen::Vector4d> qj;
    Eigen::Map<const Eigen::Matrix<double, 9, 1>> sj;
};

// World down direction. Rotated into frame i by R_iᵀ and projected by the 2×3 gravityProjection,
// it gives the first two error entries.
const Eigen::Vector3d kDown(0, 0, -1);

// What the two stored-matrix terms share: R_i, the rotation error against h with its
// Jacobians with respect to q_i and q_j, and the derivatives of R_iᵀ y.
struct StoredMatrixError {
    // Forms q_i⁻¹·q_j and its log against h. By the chain rule, its derivative with respect to q_i
    // goes through conjugatedRightMatrix(q_j), and with respect to q_j through the left matrix of
    // q_i⁻¹. The Jacobian fields stay unset when withJacobians is false.
    StoredMatrixError(const InertialStates &x, const Eigen::Vector4d &h, bool withJacobians) {
        const Eigen::Vector4d qiInverse = quaternionConjugate(x.qi);
        const Eigen::Vector4d relative = quaternionProduct(qiInverse, x.qj);
        rotationI = rotationMatrixWithDerivative(x.qi, withJacobians ? &derivativeI : nullptr);
        if (!withJacobians) {
            rotationError = relativeRotationLog(relative, h);
            return;
        }
        Matrix34 relativeJacobian;
        rotationError = relativeRotationLog(relative, h, &relativeJacobian);
        rotationByQi = relativeJacobian * conjugatedRightMatrix(x.qj);
        rotationByQj = relativeJacobian * quaternionLeftMatrix(qiInverse);
    }

    // The derivative of R_iᵀ·y with respect to q_i, from the 9×4 derivative of R_i's entries.
    Matrix34 inverseRotatedDerivative(const Eigen::Vector3d &y) const {
        return inverseRotatedVectorDerivative(derivativeI, y);
    }

    Matrix3 rotationI;
    Matrix94 derivativeI;
    Eigen::Vector3d rotationError;
    Matrix34 rotationByQi;
    Matrix34 rotationByQj;
};

} // namespace

bool ResidualBlock::ImuFactor::evaluate(
    const double *const *parameters, double *residuals, double **jacobians, const NoiseParameters &noise) const {
    const InertialStates x(parameters);
    const double h = dt;
    // With dt = 0, u is infinite and the residuals become infinite or NaN. The cost term wrapper
    // then reports a failed evaluation.
    const double u = 1 / h;
    const double wp = noise.imuPositionWeight, wv = noise.imuVelocityWeight, wr = noise.imuRotationWeight;
    const double accWeight = inverseSqrtWeight(noise.accBiasWalk, 1);
    const double gyroWeight = inverseSqrtWeight(noise.gyroBiasWalk, 1);
    const Eigen::Vector3d vi = x.si.head<3>(), vj = x.sj.head<3>();
    // Both measurements are corrected by state i's biases only, so state j's biases enter only the
    // bias residuals.
    const Eigen::Vector3d angularRate = gyroscope.cast<double>() - x.si.segment<3>(3);
    const Eigen::Vector3d force = accelerometer.cast<double>() - x.si.segment<3>(6);
    const Eigen::Vector4d qiInverse = quaternionConjugate(x.qi);
    const Eigen::Vector4d relative = quaternionProduct(qiInverse, x.qj);
    const bool withJacobians = jacobians != nullptr;
    Matrix94 derivativeJ;
    const Matrix3 rotationJ = rotationMatrixWithDerivative(x.qj, withJacobians ? &derivativeJ : nullptr);
    Matrix34 logJacobian;
    const Eigen::Vector3d log = quaternionLog(relative, withJacobians ? &logJacobian : nullptr);

    Eigen::Map<Eigen::Matrix<double, 15, 1>> r(residuals);
    // Example: with h = 0.01, p_j − p_i = (0.02, 0, 0) and v_i = (1, 0, 0), the bracket is (0.01,
    // 0, 0), and after multiplying by u the residual is wp·(1, 0, 0).
    r.segment<3>(0) = wp * (x.pj - x.pi - vi * h) * u;
    // The force is turned into the world with the later state's orientation.
    r.segment<3>(3) = wv * ((vj - vi) * u - (rotationJ * force - Eigen::Vector3d(0, 0, noise.gravity)));
    r.segment<3>(6) = wr * (log - angularRate * h) * u;
    // The bias entries are random-walk differences j − i, each scaled by the weight derived from
    // its walk noise.
    r.segment<3>(9) = (x.sj.segment<3>(6) - x.si.segment<3>(6)) * accWeight;
    r.segment<3>(12) = (x.sj.segment<3>(3) - x.si.segment<3>(3)) * gyroWeight;
    if (!withJacobians) return true;

    const Matrix3 identity = Matrix3::Identity();
    if (jacobians[0]) {
        JacobianMap<15, 3> j(jacobians[0]);
        // Each Jacobian is zeroed first because only its nonzero blocks are written.
        j.setZero();
        j.topRows<3>() = -wp * u * identity;
    }
    if (jacobians[1]) {
        JacobianMap<15, 4> j(jacobians[1]);
        j.setZero();
        j.middleRows<3>(6) = wr * u * logJacobian * conjugatedRightMatrix(x.qj);
    }
    if (jacobians[2]) {
        JacobianMap<15, 9> j(jacobians[2]);
        j.setZero();
        // The −v_i·h·u term gives −wp, since h·u = 1. In the same way, the gyroscope bias enters
        // the rotation residual with +wr.
        j.block<3, 3>(0, 0) = -wp * identity;
        j.block<3, 3>(3, 0) = -wv * u * identity;
        // The force is the accelerometer reading minus the bias, so −R_j·force has the derivative
        // +R_j with respect to the accelerometer bias.
        j.block<3, 3>(3, 6) = wv * rotationJ;
        j.block<3, 3>(6, 3) = wr * identity;
        j.block<3, 3>(9, 6) = -accWeight * identity;
        j.block<3, 3>(12, 3) = -gyroWeight * identity;
    }
    if (jacobians[3]) {
        JacobianMap<15, 3> j(jacobians[3]);
        j.setZero();
        j.topRows<3>() = wp * u * identity;
    }
    if (jacobians[4]) {
        JacobianMap<15, 4> j(jacobians[4]);
        j.setZero();
        // The velocity residual depends on q_j through −R_j·force, and the rotation residual
        // depends on it through the log of q_i⁻¹·q_j.
        j.middleRows<3>(3) = -wv * rotatedVectorDerivative(derivativeJ, force);
        j.middleRows<3>(6) = wr * u * logJacobian * quaternionLeftMatrix(qiInverse);
    }
    if (jacobians[5]) {
        JacobianMap<15, 9> j(jacobians[5]);
        j.setZero();
        j.block<3, 3>(3, 0) = wv * u * identity;
        j.block<3, 3>(9, 6) = accWeight * identity;
        j.block<3, 3>(12, 3) = gyroWeight * identity;
    }
    return true;
}

// Builds a 23-entry error: 2 gravity components, 3 rotation error, the travel p_j − p_i − v_i·h in
// frame i, the velocity change in frame i, and the 6 biases of each state. A 15×23 matrix then
// maps this error to the residual.
template <>
bool ImuBlock<nextGen::NonLinearRecoveredImuFactor>::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    const InertialStates x(parameters);
    const double h = this->dt;
    const auto &a = this->errorToResidual;
    const Eigen::Vector3d vi = x.si.head<3>(), vj = x.sj.head<3>();
    const StoredMatrixError common(x, this->referenceRotation, jacobians != nullptr);
    const Matrix3 rotationT = common.rotationI.transpose();
    const Eigen::Vector3d travel = x.pj - x.pi - vi * h;

    Eigen::Matrix<double, 23, 1> e;
    e.segment<2>(0) = this->gravityProjection * (rotationT * kDown);
    e.segment<3>(2) = common.rotationError;
    e.segment<3>(5) = rotationT * travel;
    e.segment<3>(8) = rotationT * (vj - vi);
    e.segment<6>(11) = x.si.tail<6>();
    e.segment<6>(17) = x.sj.tail<6>();
    Eigen::Map<Eigen::Matrix<double, 15, 1>>{residuals} = a * e + this->residualOffset;
    if (!jacobians) return true;

    // Only the travel entries depend on p_i; p_j below enters them with the opposite sign.
    if (jacobians[0]) JacobianMap<15, 3>{jacobians[0]} = -a.middleCols<3>(5) * rotationT;
    if (jacobians[1]) {
        // q_i enters four error groups: the gravity direction, the rotation error, the rotated
        // travel and the rotated velocity change.
        JacobianMap<15, 4>{jacobians[1]} = a.middleCols<2>(0) * this->gravityProjection * common.inverseRotatedDerivative(kDown) +
            a.middleCols<3>(2) * common.rotationByQi + a.middleCols<3>(5) * common.inverseRotatedDerivative(travel) +
            a.middleCols<3>(8) * common.inverseRotatedDerivative(vj - vi);
    }
    if (jacobians[2]) {
        JacobianMap<15, 9> j(jacobians[2]);
        // v_i enters the travel with a factor of −h and the velocity change with a factor of −1.
        j.leftCols<3>() = -(a.middleCols<3>(5) * (h * rotationT) + a.middleCols<3>(8) * rotationT);
        j.rightCols<6>() = a.middleCols<6>(11);
    }
    if (jacobians[3]) JacobianMap<15, 3>{jacobians[3]} = a.middleCols<3>(5) * rotationT;
    // q_j appears only in the rotation error.
    if (jacobians[4]) JacobianMap<15, 4>{jacobians[4]} = a.middleCols<3>(2) * common.rotationByQj;
    if (jacobians[5]) {
        JacobianMap<15, 9> j(jacobians[5]);
        j.leftCols<3>() = a.middleCols<3>(8) * rotationT;
        j.rightCols<6>() = a.middleCols<6>(17);
    }
    return true;
}

// Builds a 26-entry error without dt: 2 gravity components, and in frame i the position change,
// the velocity change and v_i itself, then the rotation error and both states' 6 biases. The
// square matrix A maps it to 26 residuals.
bool ResidualBlock::VioFactor::evaluate(const double *const *parameters, double *residuals, double **jacobians) const {
    const InertialStates x(parameters);
    const auto &a = errorToResidual;
    const Eigen::Vector3d vi = x.si.head<3>(), vj = x.sj.head<3>();
    const StoredMatrixError common(x, referenceRotation, jacobians != nullptr);
    const Matrix3 rotationT = common.rotationI.transpose();

    Eigen::Matrix<double, 26, 1> e;
    e.segment<2>(0) = gravityProjection * (rotationT * kDown);
    e.segment<3>(2) = rotationT * (x.pj - x.pi);
    e.segment<3>(5) = rotationT * (vj - vi);
    e.segment<3>(8) = rotationT * vi;
    e.segment<3>(11) = common.rotationError;
    e.segment<6>(14) = x.si.tail<6>();
    e.segment<6>(20) = x.sj.tail<6>();
    Eigen::Map<Eigen::Matrix<double, 26, 1>>{residuals} = a * e + residualOffset;
    if (!jacobians) return true;

    if (jacobians[0]) JacobianMap<26, 3>{jacobians[0]} = -a.middleCols<3>(2) * rotationT;
    if (jacobians[1]) {
        JacobianMap<26, 4>{jacobians[1]} = a.middleCols<2>(0) * gravityProjection * common.inverseRotatedDerivative(kDown) +
            a.middleCols<3>(2) * common.inverseRotatedDerivative(x.pj - x.pi) +
            a.middleCols<3>(5) * common.inverseRotatedDerivative(vj - vi) +
            a.middleCols<3>(8) * common.inverseRotatedDerivative(vi) + a.middleCols<3>(11) * common.rotationByQi;
    }
    if (jacobians[2]) {
        JacobianMap<26, 9> j(jacobians[2]);
        // v_i enters the error at entries 8–10 with a factor of +1 and at entries 5–7 with a
        // factor of −1, both rotated by R_iᵀ.
        j.leftCols<3>() = (a.middleCols<3>(8) - a.middleCols<3>(5)) * rotationT;
        j.rightCols<6>() = a.middleCols<6>(14);
    }
    if (jacobians[3]) JacobianMap<26, 3>{jacobians[3]} = a.middleCols<3>(2) * rotationT;
    // q_j appears only in the rotation error at entries 11–13.
    if (jacobians[4]) JacobianMap<26, 4>{jacobians[4]} = a.middleCols<3>(11) * common.rotationByQj;
    if (jacobians[5]) {
        JacobianMap<26, 9> j(jacobians[5]);
        j.leftCols<3>() = a.middleCols<3>(5) * rotationT;
        j.rightCols<6>() = a.middleCols<6>(20);
    }
    return true;
}

} // namespace slam::optimization
