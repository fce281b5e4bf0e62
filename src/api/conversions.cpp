/*
 * Converts between the engine's Eigen types and the public murvex value types entry by entry, and
 * turns rotation matrices, quaternions and 4x4 poses into each other. Matrix conversions go
 * through two templates that copy entry (r, c) to entry (r, c), so the different storage orders
 * never transpose anything. The quaternion helpers only reorder components, while
 * quaternionToRotation and rotationToQuaternion do the maths; poseToMatrix, makeCameraPose and
 * makePublicPose chain these pieces together.
 */
#include "api/conversions.hpp"

#include <cmath>

namespace api {
namespace {

// Fills any row container indexable as rows[r][c]; N must match the size of both types, and
// nothing checks that it does.
template <int N, class Rows> Rows toRows(const Eigen::Matrix<double, N, N> &matrix) {
    Rows rows;
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) rows[r][c] = matrix(r, c);
    }
    return rows;
}

template <int N, class Rows> Eigen::Matrix<double, N, N> fromRows(const Rows &rows) {
    Eigen::Matrix<double, N, N> matrix;
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) matrix(r, c) = rows[r][c];
    }
    return matrix;
}

} // namespace

murvex::Matrix4d toArray4x4(const Eigen::Matrix4d &matrix) {
    return toRows<4, murvex::Matrix4d>(matrix);
}

Eigen::Matrix4d fromArray4x4(const murvex::Matrix4d &rows) { return fromRows<4>(rows); }

murvex::Matrix3d toArray3x3(const Eigen::Matrix3d &matrix) {
    return toRows<3, murvex::Matrix3d>(matrix);
}

Eigen::Matrix3d fromArray3x3(const murvex::Matrix3d &rows) { return fromRows<3>(rows); }

murvex::Vector3d copyVector3d(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }
Eigen::Vector3d copyVector3d(const murvex::Vector3d &v) { return {v.x, v.y, v.z}; }
murvex::Vector3f copyVector3f(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }
Eigen::Vector3f copyVector3f(const murvex::Vector3f &v) { return {v.x, v.y, v.z}; }
murvex::PixelCoordinates copyPixel(const std::pair<float, float> &pixel) {
    return {pixel.first, pixel.second};
}
std::pair<float, float> copyPixel(const murvex::PixelCoordinates &pixel) {
    return {pixel.x, pixel.y};
}

// Example: internal (1, 0, 0, 0) becomes public x = 0, y = 0, z = 0, w = 1.
murvex::Quaternion toPublicQuaternion(const Eigen::Vector4d &wxyz) {
    return {wxyz[1], wxyz[2], wxyz[3], wxyz[0]};
}

Eigen::Vector4d fromPublicQuaternion(const murvex::Quaternion &q) { return {q.w, q.x, q.y, q.z}; }

Eigen::Matrix3d quaternionToRotation(const Eigen::Vector4d &q) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    Eigen::Matrix3d r;
    // The standard rotation of a unit quaternion; for a non-unit q every entry scales by its
    // squared norm, so (2, 0, 0, 0) gives four times the identity.
    r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),
        2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
        2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
    return r;
}

Eigen::Vector4d rotationToQuaternion(const Eigen::Matrix3d &m) {
    const double trace = m.trace();
    // Example: the identity has trace 3, so s = 2·sqrt(4) = 4 and the result is (1, 0, 0, 0).
    if (trace > 0) {
        const double s = 2 * std::sqrt(trace + 1);
        return {s / 4, (m(2, 1) - m(1, 2)) / s, (m(0, 2) - m(2, 0)) / s, (m(1, 0) - m(0, 1)) / s};
    }
    // Pivot on the largest diagonal element to keep the square root away from zero.
    int i = 0;
    if (m(1, 1) > m(0, 0)) i = 1;
    if (m(2, 2) > m(i, i)) i = 2;
    // j and k are the other two axes in cyclic order. Example: a half turn about x, diag(1, -1,
    // -1), has trace -1, so i = 0, j = 1, k = 2 and s = 4, giving (0, 1, 0, 0).
    const int j = (i + 1) % 3, k = (j + 1) % 3;
    const double s = 2 * std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1);
    Eigen::Vector4d q;
    q[0] = (m(k, j) - m(j, k)) / s;
    q[1 + i] = s / 4;
    q[1 + j] = (m(j, i) + m(i, j)) / s;
    q[1 + k] = (m(k, i) + m(i, k)) / s;
    return q;
}

Eigen::Matrix4d poseToMatrix(const murvex::Pose &pose) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = quaternionToRotation(fromPublicQuaternion(pose.orientation));
    m.topRightCorner<3, 1>() = copyVector3d(pose.position);
    return m;
}

murvex::CameraPose makeCameraPose(const murvex::Pose &pose,
    std::shared_ptr<const murvex::Camera> camera, const murvex::Matrix4d &cameraToLocal) {
    // Right-multiplying applies cameraToLocal first, so the product takes camera coordinates
    // through the local frame into the world.
    const Eigen::Matrix4d cameraToWorld = poseToMatrix(pose) * fromArray4x4(cameraToLocal);
    return {murvex::Pose::fromMatrix(pose.time, toArray4x4(cameraToWorld)), std::move(camera)};
}

murvex::Pose makePublicPose(
    double time, const Eigen::Vector3d &position, const Eigen::Vector4d &worldToLocalWxyz) {
    const Eigen::Vector4d &q = worldToLocalWxyz;
    // Negating the vector part conjugates the quaternion, which is the inverse for a unit
    // quaternion; w moves to last place for public order.
    return {time, copyVector3d(position), {-q[1], -q[2], -q[3], q[0]}};
}

} // namespace api
