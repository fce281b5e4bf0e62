#ifndef MURVEX_TESTS_SLAM_REGISTRATION_FIXTURES_HPP
#define MURVEX_TESTS_SLAM_REGISTRATION_FIXTURES_HPP

#include <algorithm>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace registration_fixtures {

struct Cloud {
    std::vector<Eigen::Vector3f> points;
    std::vector<Eigen::Vector3f> normals;
};

// Samples the axis-aligned rectangle of one box face, one point at a random place in each
// `spacing` cell (a regular grid would give point-to-point matching false minima).
inline void addFace(Cloud &cloud, const Eigen::Vector3f &low, const Eigen::Vector3f &high, int axis, float value,
    float normalSign, float spacing) {
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    std::mt19937 random(static_cast<unsigned>(cloud.points.size()) + 1);
    std::uniform_real_distribution<float> jitter(0, spacing);
    for (float a = low[u]; a < high[u]; a += spacing) {
        for (float b = low[v]; b < high[v]; b += spacing) {
            Eigen::Vector3f p;
            p[axis] = value;
            p[u] = std::min(a + jitter(random), high[u]);
            p[v] = std::min(b + jitter(random), high[v]);
            Eigen::Vector3f n = Eigen::Vector3f::Zero();
            n[axis] = normalSign;
            cloud.points.push_back(p);
            cloud.normals.push_back(n);
        }
    }
}

// The six faces of a box, normals pointing out (or in, for a room seen from inside).
inline void addBox(Cloud &cloud, const Eigen::Vector3f &low, const Eigen::Vector3f &high, float spacing, bool inward) {
    for (int axis = 0; axis < 3; ++axis) {
        addFace(cloud, low, high, axis, low[axis], inward ? 1.0f : -1.0f, spacing);
        addFace(cloud, low, high, axis, high[axis], inward ? -1.0f : 1.0f, spacing);
    }
}

// A box 1.2 x 0.8 x 0.5 m seen from outside, around (1, 0.5, 0.3).
inline Cloud boxCloud(float spacing = 0.03f) {
    Cloud cloud;
    addBox(cloud, Eigen::Vector3f(0.4f, 0.1f, 0.05f), Eigen::Vector3f(1.6f, 0.9f, 0.55f), spacing, false);
    return cloud;
}

// A 4 x 3 x 2.5 m room seen from inside, with a cupboard in one corner so no symmetry remains.
inline Cloud roomCloud(float spacing = 0.06f) {
    Cloud cloud;
    addBox(cloud, Eigen::Vector3f(-2.0f, -1.5f, 0.0f), Eigen::Vector3f(2.0f, 1.5f, 2.5f), spacing, true);
    addBox(cloud, Eigen::Vector3f(1.0f, 0.6f, 0.0f), Eigen::Vector3f(1.7f, 1.3f, 1.2f), spacing, false);
    return cloud;
}

inline Cloud transformed(const Cloud &cloud, const Eigen::Isometry3f &pose) {
    Cloud out;
    for (const auto &p : cloud.points) out.points.push_back(pose * p);
    for (const auto &n : cloud.normals) out.normals.push_back(pose.linear() * n);
    return out;
}

inline Eigen::Isometry3f makePose(const Eigen::Vector3f &rotationVector, const Eigen::Vector3f &translation) {
    Eigen::Isometry3f pose = Eigen::Isometry3f::Identity();
    if (rotationVector.norm() > 0) pose.linear() = Eigen::AngleAxisf(rotationVector.norm(), rotationVector.normalized()).toRotationMatrix();
    pose.translation() = translation;
    return pose;
}

} // namespace registration_fixtures

#endif
