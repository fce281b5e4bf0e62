/*
 * Builds a synthetic scene for reconstruction tests by analytic ray casting. castRay intersects a
 * ray with the floor square and the axis-aligned box. renderKeyFrame casts one ray per pixel and
 * stores the hits as a TestPointCloud in camera coordinates, together with the camera pose, in a
 * KeyFrame. circleKeyFrames places cameras around the box, and asJob and mapperOutput wrap the key
 * frames as reconstruction inputs. surfaceDistance and surfaceColor give reference values against
 * which reconstructed points can be checked.
 */
#ifndef MURVEX_TESTS_RECONSTRUCTION_BOX_SCENE_HPP
#define MURVEX_TESTS_RECONSTRUCTION_BOX_SCENE_HPP

// A box standing on a square floor, seen by depth cameras on a circle around it: each key frame
// carries the ray-cast points of its camera with normals (towards the camera) and colours.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <murvex/mapping.hpp>

#include "reconstruction/sync_reconstruction.hpp"

namespace box_scene {

// Stores points as flat arrays with three values per point, so size is positions.size() / 3. The
// per-point getters use at(), so a bad index throws std::out_of_range, and each data pointer is
// null when its array is empty.
class TestPointCloud final : public murvex::mapping::PointCloud {
public:
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<std::uint8_t> colors;

    std::size_t size() const override { return positions.size() / 3; }
    bool empty() const override { return positions.empty(); }
    bool hasNormals() const override { return !normals.empty(); }
    bool hasColors() const override { return !colors.empty(); }
    murvex::Vector3f getPosition(std::size_t i) const override {
        return {positions.at(3 * i), positions.at(3 * i + 1), positions.at(3 * i + 2)};
    }
    murvex::Vector3f getNormal(std::size_t i) const override {
        return {normals.at(3 * i), normals.at(3 * i + 1), normals.at(3 * i + 2)};
    }
    std::array<std::uint8_t, 3> getRGB24(std::size_t i) const override {
        return {colors.at(3 * i), colors.at(3 * i + 1), colors.at(3 * i + 2)};
    }
    const float *getPositionData() const override { return positions.empty() ? nullptr : positions.data(); }
    const float *getNormalData() const override { return normals.empty() ? nullptr : normals.data(); }
    const std::uint8_t *getRGB24Data() const override { return colors.empty() ? nullptr : colors.data(); }

    // Appends to all three arrays together, which keeps normals and colours aligned with
    // positions.
    void add(const Eigen::Vector3f &p, const Eigen::Vector3f &n, const std::array<std::uint8_t, 3> &c) {
        positions.insert(positions.end(), {p[0], p[1], p[2]});
        normals.insert(normals.end(), {n[0], n[1], n[2]});
        colors.insert(colors.end(), c.begin(), c.end());
    }
};

// The rendered frames have no depth image or distortion: asking for depth throws, and undistortion
// returns the frame unchanged.
class TestFrameSet final : public murvex::mapping::FrameSet {
public:
    std::shared_ptr<const murvex::mapping::Frame> getAlignedDepthFrame(
        std::shared_ptr<const murvex::mapping::Frame>) const override {
        throw std::invalid_argument("no depth frame");
    }
    std::shared_ptr<const murvex::mapping::Frame> getUndistortedFrame(
        std::shared_ptr<const murvex::mapping::Frame> frame) const override {
        return frame;
    }
};

// A 0.5 m cube whose centre is at height 0.25, so its base lies on the floor at z = 0 and its top
// is at z = 0.5. The floor is a 2.4 m square.
constexpr float kBoxHalf = 0.25f;
const Eigen::Vector3f kBoxCenter(0.0f, 0.0f, kBoxHalf);
constexpr float kFloorHalf = 1.2f;
constexpr std::array<std::uint8_t, 3> kFloorColor = {90, 140, 200};
constexpr std::array<std::uint8_t, 3> kBoxTopColor = {220, 60, 40};
constexpr std::array<std::uint8_t, 3> kBoxSideColor = {60, 200, 80};

// Signed distance to the box: negative inside, zero on the surface. For example, p = (0, 0, 0.75)
// gives q = (-0.25, -0.25, 0.25), a positive part of norm 0.25 and min(0.25, 0) = 0, so the
// distance is 0.25.
inline float boxSignedDistance(const Eigen::Vector3f &p) {
    const Eigen::Vector3f q = (p - kBoxCenter).cwiseAbs() - Eigen::Vector3f::Constant(kBoxHalf);
    return q.cwiseMax(0.0f).norm() + std::min(q.maxCoeff(), 0.0f);
}

// Distance to the visible surfaces: the floor square and the box.
inline float surfaceDistance(const Eigen::Vector3f &p) {
    // The floor is a zero-thickness square at z = 0, and outside is how far p lies beyond its
    // edges. For p = (1.5, 0, 0.4), outside is (0.3, 0), so the distance is sqrt(0.16 + 0.09) =
    // 0.5.
    const Eigen::Vector2f outside = (p.head<2>().cwiseAbs() - Eigen::Vector2f::Constant(kFloorHalf)).cwiseMax(0.0f);
    const float floor = std::sqrt(p[2] * p[2] + outside.squaredNorm());
    return std::min(floor, std::abs(boxSignedDistance(p)));
}

// Chooses the floor when it is nearer than the box; otherwise it chooses the top colour within
// 1e-3 of height 0.5 and the side colour elsewhere.
inline std::array<std::uint8_t, 3> surfaceColor(const Eigen::Vector3f &p) {
    const float box = std::abs(boxSignedDistance(p));
    if (std::abs(p[2]) < box) return kFloorColor;
    return std::abs(p[2] - 2 * kBoxHalf) < 1e-3f + box ? kBoxTopColor : kBoxSideColor;
}

// An infinite t means the ray hit nothing; renderKeyFrame drops such pixels.
struct Hit {
    float t = std::numeric_limits<float>::infinity();
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    std::array<std::uint8_t, 3> color{};
};

// The floor is hit only by rays going down. The box uses the slab method: entry is the largest
// near distance over the three axes and exit the smallest far distance. Its normal points against
// the ray along the entry axis. The box replaces the floor hit only when the origin is outside
// (entry > 0) and the box is nearer. t is measured in units of the direction's length.
inline Hit castRay(const Eigen::Vector3f &origin, const Eigen::Vector3f &direction) {
    Hit hit;
    if (direction[2] < 0.0f) {
        const float t = -origin[2] / direction[2];
        const Eigen::Vector3f p = origin + t * direction;
        if (std::abs(p[0]) <= kFloorHalf && std::abs(p[1]) <= kFloorHalf) hit = {t, Eigen::Vector3f::UnitZ(), kFloorColor};
    }
    float entry = -std::numeric_limits<float>::infinity();
    float exit = std::numeric_limits<float>::infinity();
    int entryAxis = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const float low = kBoxCenter[axis] - kBoxHalf;
        const float high = kBoxCenter[axis] + kBoxHalf;
        if (direction[axis] == 0.0f) {
            // A ray parallel to a slab misses the box when its origin lies outside that slab.
            if (origin[axis] < low || origin[axis] > high) return hit;
            continue;
        }
        float t0 = (low - origin[axis]) / direction[axis];
        float t1 = (high - origin[axis]) / direction[axis];
        if (t0 > t1) std::swap(t0, t1);
        if (t0 > entry) {
            entry = t0;
            entryAxis = axis;
        }
        exit = std::min(exit, t1);
    }
    if (entry <= exit && entry > 0.0f && entry < hit.t) {
        Eigen::Vector3f normal = Eigen::Vector3f::Zero();
        normal[entryAxis] = direction[entryAxis] > 0.0f ? -1.0f : 1.0f;
        hit = {entry, normal, entryAxis == 2 ? kBoxTopColor : kBoxSideColor};
    }
    return hit;
}

// Camera x right, y down, z forward; a depth image of width x height pixels with a 65 degree
// wide view.
inline murvex::mapping::KeyFrame renderKeyFrame(std::int64_t id, const Eigen::Vector3f &position,
    const Eigen::Vector3f &target, int width = 64, int height = 48) {
    // The columns of rotation are the camera axes in world coordinates, so it maps camera
    // coordinates to world coordinates. Position and target must not lie on one vertical line, or
    // the cross product with the z axis is zero.
    const Eigen::Vector3f forward = (target - position).normalized();
    const Eigen::Vector3f right = forward.cross(Eigen::Vector3f::UnitZ()).normalized();
    const Eigen::Vector3f down = forward.cross(right);
    Eigen::Matrix3f rotation;
    rotation << right, down, forward;

    auto cloud = std::make_shared<TestPointCloud>();
    // The focal length is in pixels: half the width over the focal length is 0.5 / 0.78 = 0.641,
    // whose arctangent is about 32.7 degrees on each side.
    const float focal = 0.78f * width;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Uses pixel centres (the +0.5), with the ray at depth 1 along the camera's z axis.
            const Eigen::Vector3f ray((x + 0.5f - width / 2.0f) / focal, (y + 0.5f - height / 2.0f) / focal, 1.0f);
            const Hit hit = castRay(position, (rotation * ray).normalized());
            if (!std::isfinite(hit.t)) continue;
            const Eigen::Vector3f world = position + hit.t * (rotation * ray).normalized();
            // Points and normals are stored in camera coordinates, so the frame pose is needed to
            // place them in the world.
            cloud->add(rotation.transpose() * (world - position), rotation.transpose() * hit.normal, hit.color);
        }
    }

    auto frame = std::make_shared<murvex::mapping::Frame>();
    // The pose is camera to world: the camera position, and the orientation stored in x, y, z, w
    // order.
    const Eigen::Quaterniond q(rotation.cast<double>());
    frame->cameraPose.pose.position = {position[0], position[1], position[2]};
    frame->cameraPose.pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    frame->depthScale = -1.0;
    auto frameSet = std::make_shared<TestFrameSet>();
    frameSet->primaryFrame = frame;
    murvex::mapping::KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.frameSet = frameSet;
    keyFrame.pointCloud = cloud;
    return keyFrame;
}

// `count` key frames (ids 1 ..) on a circle of radius 1.6 m, 1.1 m above the floor.
inline std::vector<murvex::mapping::KeyFrame> circleKeyFrames(int count, int width = 64, int height = 48) {
    std::vector<murvex::mapping::KeyFrame> keyFrames;
    for (int i = 0; i < count; ++i) {
        // Cameras are spaced 2π / count apart, and ids start at 1. The target is below the box
        // centre, so every camera looks down at the box.
        const float angle = 2.0f * static_cast<float>(M_PI) * i / count;
        const Eigen::Vector3f position(1.6f * std::cos(angle), 1.6f * std::sin(angle), 1.1f);
        keyFrames.push_back(renderKeyFrame(i + 1, position, Eigen::Vector3f(0.0f, 0.0f, 0.15f), width, height));
    }
    return keyFrames;
}

inline std::vector<reconstruction::JobKeyFrame> asJob(const std::vector<murvex::mapping::KeyFrame> &keyFrames) {
    std::vector<reconstruction::JobKeyFrame> job;
    for (const auto &keyFrame : keyFrames) job.push_back({keyFrame, nullptr});
    return job;
}

// Copies each key frame into the map under its id, so a repeated id keeps only the last copy.
inline std::shared_ptr<const murvex::mapping::MapperOutput> mapperOutput(
    const std::vector<murvex::mapping::KeyFrame> &keyFrames, bool finalMap) {
    auto map = std::make_shared<murvex::mapping::Map>();
    for (const auto &keyFrame : keyFrames) {
        map->keyFrames[keyFrame.id] = std::make_shared<murvex::mapping::KeyFrame>(keyFrame);
    }
    auto output = std::make_shared<murvex::mapping::MapperOutput>();
    output->map = map;
    output->finalMap = finalMap;
    return output;
}

} // namespace box_scene

#endif
