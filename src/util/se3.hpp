#ifndef MURVEX_UTIL_SE3_HPP
#define MURVEX_UTIL_SE3_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

// Rigid pose T = (position p, orientation q): maps a point x of the pose's own frame to
// R(q)·x + p in the parent frame. Hamilton quaternions stored x, y, z, w; q and -q are both
// valid. Only normalized, toMatrix (on a copy) and fromMatrix renormalise; compose and
// inverse assume a unit quaternion. So `aToB` composed as compose(bToC, aToB) gives `aToC`.
//
// The operations are defined for SE3<double, double> only; SE3<float, float> (see
// makeFloatPose) is a plain record used as the second argument of composeFloat.
template <class PositionScalar, class OrientationScalar> struct SE3 {
    using Vector3 = Eigen::Matrix<PositionScalar, 3, 1>;
    using Quaternion = Eigen::Quaternion<OrientationScalar>;
    using Matrix3 = Eigen::Matrix<PositionScalar, 3, 3>;
    using Matrix4 = Eigen::Matrix<PositionScalar, 4, 4>;

    Vector3 position;
    Quaternion orientation;

    // The identity pose.
    SE3() : position(Vector3::Zero()), orientation(Quaternion::Identity()) {}
    // Both copied unchanged, no normalisation.
    SE3(const Vector3 &position, const Quaternion &orientation)
        : position(position), orientation(orientation) {}

    static SE3 identity();
    // a·b: b applied first, then a.
    static SE3 compose(const SE3 &a, const SE3 &b);
    // compose(a, b) with b converted field by field to double.
    static SE3 composeFloat(const SE3 &a, const SE3<float, float> &b);
    // Conjugate quaternion (no division by its norm), position -(q* rotating p).
    static SE3 inverse(const SE3 &pose);
    // Quaternion divided by its norm when that is positive; otherwise an exact copy.
    static SE3 normalized(const SE3 &pose);
    // R(q) of the stored quaternion, not normalised first (identity for a zero quaternion).
    static Matrix3 rotationMatrix(const SE3 &pose);
    // Homogeneous matrix of the normalised quaternion and the position.
    static Matrix4 toMatrix(const SE3 &pose);
    // Rotation block to a normalised quaternion, position from column 3; row 3 is ignored.
    static SE3 fromMatrix(const Matrix4 &matrix);

    // The point rotated by the quaternion, then moved by the position.
    Vector3 transformPoint(const Vector3 &point) const;
};

using FloatPose = SE3<float, float>;

FloatPose makeFloatPose(const Eigen::Vector3f &position, const Eigen::Quaternionf &orientation);

// The rotation about z closest to R (maximises trace(Rz(θ)ᵀ·R)); R is not checked.
Eigen::Matrix3d yawRotation(const Eigen::Matrix3d &rotation);

extern template struct SE3<double, double>;

} // namespace util

#endif
