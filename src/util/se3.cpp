/*
 * Implements the pose operations of SE3 and instantiates them for double positions and
 * orientations only. Points are rotated directly from the quaternion by a cross-product formula,
 * without building a matrix. Renormalisation happens only through normalizedIfNonZero, which
 * leaves a zero quaternion as it is.
 */
#include "util/se3.hpp"

#include <cmath>

namespace util {
namespace {

// v' = v + w·t + u × t with t = 2·(u × v): R(q)·v for a unit q, without building R.
template <class P, class O>
Eigen::Matrix<P, 3, 1> rotate(const Eigen::Quaternion<O> &q, const Eigen::Matrix<P, 3, 1> &v) {
    // Check: a 90° turn about z (w = u.z = √½) with v = (1,0,0) gives t = (0,√2,0), w·t = (0,1,0)
    // and u × t = (-1,0,0), so v' = (0,1,0).
    const Eigen::Matrix<P, 3, 1> u(q.x(), q.y(), q.z());
    const Eigen::Matrix<P, 3, 1> t = P(2) * u.cross(v);
    return v + P(q.w()) * t + u.cross(t);
}

template <class O> Eigen::Quaternion<O> normalizedIfNonZero(Eigen::Quaternion<O> q) {
    const O squaredNorm = q.squaredNorm();
    // A zero quaternion has no direction, so it is returned unchanged rather than divided into
    // NaN.
    if (squaredNorm > O(0)) q.coeffs() /= std::sqrt(squaredNorm);
    return q;
}

} // namespace

template <class P, class O> SE3<P, O> SE3<P, O>::identity() { return SE3(); }

template <class P, class O> SE3<P, O> SE3<P, O>::compose(const SE3 &a, const SE3 &b) {
    // Eigen's quaternion product is the Hamilton product and does not normalise.
    return SE3(a.position + rotate(a.orientation, b.position), a.orientation * b.orientation);
}

template <class P, class O>
SE3<P, O> SE3<P, O>::composeFloat(const SE3 &a, const SE3<float, float> &b) {
    // Both parts are widened before composing, so all arithmetic is in double.
    return compose(a, SE3(b.position.template cast<P>(), b.orientation.template cast<O>()));
}

template <class P, class O> SE3<P, O> SE3<P, O>::inverse(const SE3 &pose) {
    const Quaternion conjugate = pose.orientation.conjugate();
    // For a unit q the conjugate is the inverse, so solving y = R(q)x + p for x gives position
    // -R(q*)p.
    return SE3(-rotate(conjugate, pose.position), conjugate);
}

template <class P, class O> SE3<P, O> SE3<P, O>::normalized(const SE3 &pose) {
    return SE3(pose.position, normalizedIfNonZero(pose.orientation));
}

template <class P, class O>
typename SE3<P, O>::Matrix3 SE3<P, O>::rotationMatrix(const SE3 &pose) {
    // Eigen's toRotationMatrix uses exactly this unnormalised formula.
    return pose.orientation.toRotationMatrix().template cast<P>();
}

template <class P, class O> typename SE3<P, O>::Matrix4 SE3<P, O>::toMatrix(const SE3 &pose) {
    Matrix4 matrix = Matrix4::Identity();
    matrix.template topLeftCorner<3, 3>() =
        normalizedIfNonZero(pose.orientation).toRotationMatrix().template cast<P>();
    matrix.template topRightCorner<3, 1>() = pose.position;
    return matrix;
}

template <class P, class O> SE3<P, O> SE3<P, O>::fromMatrix(const Matrix4 &matrix) {
    const Eigen::Matrix<O, 3, 3> block = matrix.template topLeftCorner<3, 3>().template cast<O>();
    // Normalising absorbs small drift in a rotation block that is not quite orthonormal.
    return SE3(matrix.template topRightCorner<3, 1>(), normalizedIfNonZero(Quaternion(block)));
}

template <class P, class O>
typename SE3<P, O>::Vector3 SE3<P, O>::transformPoint(const Vector3 &point) const {
    return rotate(orientation, point) + position;
}

FloatPose makeFloatPose(const Eigen::Vector3f &position, const Eigen::Quaternionf &orientation) {
    return FloatPose(position, orientation);
}

Eigen::Matrix3d yawRotation(const Eigen::Matrix3d &rotation) {
    // trace(Rz(θ)ᵀR) = cosθ(R00+R11) + sinθ(R10-R01) + R22, which peaks at this θ; for R = Rz(α)
    // it returns α.
    const double theta = std::atan2(rotation(1, 0) - rotation(0, 1), rotation(0, 0) + rotation(1, 1));
    return Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

template struct SE3<double, double>;

} // namespace util
