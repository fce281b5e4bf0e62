/*
 * Evaluates the four reprojection residual terms of ResidualBlock: the weighted error plus the
 * row-major Jacobians the solver asks for. Each evaluate first moves the map point into the
 * observing camera with toCameraFrame, then forms its own image-side error. It then builds a
 * matrix A (weight times the derivative of that error with respect to p_c) and passes it to
 * writePointJacobians, which chains it through the shared derivatives of p_c with respect to the
 * pose and point blocks. The terms with a depth use the camera pose copied into their record, so
 * they have no camera blocks.
 */
#include "slam/optimization/jacobian_map.hpp"
#include "slam/optimization/residual_blocks.hpp"
#include "slam/optimization/rotation_functions.hpp"

namespace slam::optimization {
namespace {

// Float depth clamp of the depth residual, widened exactly as stored.
constexpr double kMinRayDepth = static_cast<double>(0.001f);

// A map point in the frame of the observing camera: p_k = R(q_k)ᵀ (X - t_k), p_c = R(q_c) p_k + t_c.
struct CameraFramePoint {
    // Kept because the key-frame orientation derivative differentiates R(q_k)ᵀ applied to this
    // offset.
    Eigen::Vector3d toPoint;       // X - t_k
    // Kept because the camera orientation derivative applies dR(q_c)/dq to this vector.
    Eigen::Vector3d keyFramePoint; // p_k
    Eigen::Vector3d point;         // p_c
    Eigen::Matrix3d cameraRotation;
    Eigen::Vector4d keyFrameOrientation;
    Eigen::Vector4d cameraOrientation;
};

// Key-frame pose and point are raw blocks; the camera pose comes as vectors so the depth terms can
// pass their record copies.
CameraFramePoint toCameraFrame(const double *keyFramePosition, const double *keyFrameOrientation,
    const double *mapPoint, const Eigen::Vector3d &cameraPosition, const Eigen::Vector4d &cameraOrientation) {
    CameraFramePoint out;
    out.keyFrameOrientation = Eigen::Map<const Eigen::Vector4d>(keyFrameOrientation);
    out.cameraOrientation = cameraOrientation;
    out.toPoint = Eigen::Map<const Eigen::Vector3d>(mapPoint) - Eigen::Map<const Eigen::Vector3d>(keyFramePosition);
    out.keyFramePoint = unitRotationMatrix(out.keyFrameOrientation).transpose() * out.toPoint;
    out.cameraRotation = unitRotationMatrix(cameraOrientation);
    out.point = out.cameraRotation * out.keyFramePoint + cameraPosition;
    return out;
}

// Writes the requested blocks among key-frame position, key-frame orientation, point (blocks 0-2)
// and, with `cameraBlocks`, camera position and orientation (3, 4): each is A times the
// derivative of p_c with respect to the block.
template <int R>
void writePointJacobians(const Eigen::Matrix<double, R, 3> &a, const CameraFramePoint &p, double **jacobians,
    bool cameraBlocks) {
    // Uses the homogeneous form when the orientation Jacobian is requested, since it comes with
    // the derivative, and the unit form otherwise; both agree for a unit quaternion.
    Eigen::Matrix3d keyFrameRotation;
    if (jacobians[1]) {
        Matrix94 derivative;
        keyFrameRotation = rotationMatrixWithDerivative(p.keyFrameOrientation, &derivative);
        // p_c depends on q_k only through R(q_k)ᵀ(X - t_k), so A R_c times that derivative gives
        // the R x 4 block.
        JacobianMap<R, 4>{jacobians[1]} =
            a * p.cameraRotation * inverseRotatedVectorDerivative(derivative, p.toPoint);
    } else if (jacobians[0] || jacobians[2]) {
        keyFrameRotation = unitRotationMatrix(p.keyFrameOrientation);
    }
    if (jacobians[0] || jacobians[2]) {
        // p_c = R_c R_kᵀ (X - t_k) + t_c, so the point moves p_c by R_c R_kᵀ and the key-frame
        // position by its negative.
        const Eigen::Matrix<double, R, 3> pointBlock = a * p.cameraRotation * keyFrameRotation.transpose();
        if (jacobians[0]) JacobianMap<R, 3>{jacobians[0]} = -pointBlock;
        if (jacobians[2]) JacobianMap<R, 3>{jacobians[2]} = pointBlock;
    }
    if (!cameraBlocks) return;
    // p_c depends on t_c with the identity derivative, so this block is A itself.
    if (jacobians[3]) JacobianMap<R, 3>{jacobians[3]} = a;
    if (jacobians[4]) {
        Matrix94 derivative;
        rotationMatrixWithDerivative(p.cameraOrientation, &derivative);
        JacobianMap<R, 4>{jacobians[4]} = a * rotatedVectorDerivative(derivative, p.keyFramePoint);
    }
}

// d(x/z, y/z)/dp at p = point, given n = (x/z, y/z).
Eigen::Matrix<double, 2, 3> normalizedPointJacobian(const Eigen::Vector3d &point, const Eigen::Vector2d &n) {
    // Example: point (2, 1, 4) with n = (0.5, 0.25) gives rows (0.25, 0, -0.125) and (0, 0.25,
    // -0.0625); z is not checked.
    const double iz = 1 / point.z();
    Eigen::Matrix<double, 2, 3> out;
    out << iz, 0, -n.x() * iz, 0, iz, -n.y() * iz;
    return out;
}

// Reads the camera pose from blocks 3 and 4, the layout of the two terms with a free camera.
CameraFramePoint toCameraFrame(const double *const *parameters) {
    return toCameraFrame(parameters[0], parameters[1], parameters[2], Eigen::Map<const Eigen::Vector3d>(parameters[3]),
        Eigen::Map<const Eigen::Vector4d>(parameters[4]));
}

} // namespace

bool ResidualBlock::ReprojectionError::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    const CameraFramePoint p = toCameraFrame(parameters);
    const Eigen::Vector2d n = p.point.head<2>() / p.point.z();
    const Eigen::Matrix2d w = weight.cast<double>();
    // z is not checked here, and this term always returns true.
    Eigen::Map<Eigen::Vector2d>{residuals} = w * (n - observation.cast<double>());
    if (jacobians) writePointJacobians<2>(w * normalizedPointJacobian(p.point, n), p, jacobians, true);
    return true;
}

template <int K>
bool ResidualBlock::ReprojectionErrorWithVariableCamera::evaluate(const double *const *parameters, double *residuals,
    double **jacobians, const ProjectionFunction &projectionFunction) const {
    const CameraFramePoint p = toCameraFrame(parameters);
    const Eigen::Vector2d n = p.point.head<2>() / p.point.z();
    Eigen::Vector2d m;
    Eigen::Matrix2d pointJacobian;
    Eigen::Matrix<double, 2, K> intrinsicsJacobian;
    // The model's point Jacobian is requested whenever any Jacobian is, because every block chains
    // through it.
    if (!projectionFunction(n, parameters[5], m, jacobians ? &pointJacobian : nullptr,
            wanted(jacobians, 5) ? intrinsicsJacobian.data() : nullptr)) {
        return false;
    }
    const Eigen::Matrix2d w = weight.cast<double>();
    Eigen::Map<Eigen::Vector2d>{residuals} = w * (m - observation.cast<double>());
    if (!jacobians) return true;
    // Chain: weight, then d m/d n from the model, then d n/d p_c.
    writePointJacobians<2>(w * pointJacobian * normalizedPointJacobian(p.point, n), p, jacobians, true);
    if (jacobians[5]) JacobianMap<2, K>{jacobians[5]} = w * intrinsicsJacobian;
    return true;
}

bool ResidualBlock::ReprojectionErrorWithDepth::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    const CameraFramePoint p = toCameraFrame(parameters[0], parameters[1], parameters[2], cameraPosition, cameraOrientation);
    const Eigen::Matrix3d basis = bearingBasis.cast<double>();
    const Eigen::Vector3d t = basis * p.point;
    // `!(>)` also clamps a NaN depth.
    const double u = t.z() > kMinRayDepth ? t.z() : kMinRayDepth;
    const Eigen::Vector3d e(t.x() / u, t.y() / u, 1 / u - double(inverseDepth));
    const Eigen::Matrix3d s = weight.cast<double>();
    Eigen::Map<Eigen::Vector3d>{residuals} = s * e;
    if (!jacobians) return true;
    Eigen::Matrix3d division;
    // Since t = basis p_c, the basis is chained after the division Jacobian.
    perspectiveDivision(t, &division);
    // The camera pose is a constant copy in the record, so no camera blocks are written.
    writePointJacobians<3>(s * division * basis, p, jacobians, false);
    return true;
}

template <int K>
bool ResidualBlock::ErrDepthAndVariableIntrinsics::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    const CameraFramePoint p = toCameraFrame(parameters[0], parameters[1], parameters[2], cameraPosition, cameraOrientation);
    Eigen::Matrix3d division;
    // The division Jacobian is filled only when Jacobians are wanted, the only case that reads it.
    const Eigen::Vector3d nz = perspectiveDivision(p.point, jacobians ? &division : nullptr);
    Eigen::Vector2d m;
    Eigen::Matrix2d pointJacobian;
    Eigen::Matrix<double, 2, K> intrinsicsJacobian;
    if (!(*projection)(nz.head<2>(), parameters[3], m, jacobians ? &pointJacobian : nullptr,
            wanted(jacobians, 3) ? intrinsicsJacobian.data() : nullptr)) {
        return false;
    }
    Eigen::Vector3d e;
    // Error: model-coordinate offset, then 1/z minus the stored inverse depth.
    e << m - observation.cast<double>(), nz.z() - double(inverseDepth);
    const Eigen::Matrix3d s = weight.cast<double>();
    Eigen::Map<Eigen::Vector3d>{residuals} = s * e;
    if (!jacobians) return true;
    // Block-diagonal: the projection Jacobian acts on (x/z, y/z), and the third row passes 1/z
    // through unchanged.
    Eigen::Matrix3d modelJacobian = Eigen::Matrix3d::Zero();
    modelJacobian.topLeftCorner<2, 2>() = pointJacobian;
    modelJacobian(2, 2) = 1;
    writePointJacobians<3>(s * modelJacobian * division, p, jacobians, false);
    // The intrinsics affect only the first two error components, so only the first two weight
    // columns apply.
    if (jacobians[3]) JacobianMap<3, K>{jacobians[3]} = s.leftCols<2>() * intrinsicsJacobian;
    return true;
}

// Only intrinsic counts 3 and 4 are instantiated; any other K has no definition to link against.
template bool ResidualBlock::ReprojectionErrorWithVariableCamera::evaluate<3>(
    const double *const *, double *, double **, const ProjectionFunction &) const;
template bool ResidualBlock::ReprojectionErrorWithVariableCamera::evaluate<4>(
    const double *const *, double *, double **, const ProjectionFunction &) const;
template bool ResidualBlock::ErrDepthAndVariableIntrinsics::evaluate<3>(const double *const *, double *, double **) const;
template bool ResidualBlock::ErrDepthAndVariableIntrinsics::evaluate<4>(const double *const *, double *, double **) const;

} // namespace slam::optimization
