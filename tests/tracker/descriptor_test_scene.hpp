#ifndef MURVEX_TESTS_TRACKER_DESCRIPTOR_TEST_SCENE_HPP
#define MURVEX_TESTS_TRACKER_DESCRIPTOR_TEST_SCENE_HPP

// A static scene of points with binary descriptors seen by a moving pinhole rig: per frame set
// and camera, descriptor features at the exact projections, each descriptor its point's own
// with a few bits flipped. Lookups from a feature position back to its scene point give the
// ground truth of every track.

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "cameras/frame_set.hpp"
#include "support/synthetic_tracks.hpp"
#include "tracker/tracker_output.hpp"

namespace descriptor_scene {

constexpr int kWidth = 640;
constexpr int kHeight = 400;
constexpr double kFocal = 400;

// Camera 0 at the IMU, camera 1 10 cm to its right, both looking along IMU z.
inline std::vector<Eigen::Matrix4d> stereoRig() {
    Eigen::Matrix4d right = Eigen::Matrix4d::Identity();
    right(0, 3) = -0.1;
    return {Eigen::Matrix4d::Identity(), right};
}

// Identity prediction: motion per frame set stays well inside the search cells.
inline tracker::PredictPoints identityPrediction() {
    return [](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &, const tracker::Frame *,
               const tracker::Frame *, int, int, std::vector<tracker::Feature::Point> &out) { out = points; };
}

struct Scene {
    bool freak = false;
    int flips = 2; // bits flipped per observation
    std::vector<Eigen::Vector3d> points;
    std::vector<std::array<std::uint8_t, 64>> descriptors;
    std::vector<float> sizes;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::unique_ptr<synthetic::RigFrames> rig;
    std::mt19937 random{7};
    // Per camera of the last frame set: position -> (scene point, descriptor).
    std::vector<std::map<std::pair<float, float>, std::pair<int, std::array<std::uint8_t, 64>>>> seen;

    Scene(bool freak, int count, std::vector<Eigen::Matrix4d> rig = stereoRig()) : freak(freak), imuToCamera(rig) {
        std::uniform_real_distribution<double> x(-3, 3), y(-2, 2), z(4, 10);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < count; ++i) {
            points.emplace_back(x(random), y(random), z(random));
            std::array<std::uint8_t, 64> d;
            for (auto &b : d) b = static_cast<std::uint8_t>(byte(random));
            descriptors.push_back(d);
            sizes.push_back(5.0f + static_cast<float>(i % 4));
        }
        this->rig = synthetic::makeRigFrames(imuToCamera, kWidth, kHeight, kFocal);
    }

    std::size_t descriptorBytes() const { return freak ? 64 : 32; }

    // IMU pose of frame set k: forward 1 cm per frame set with a slow turn.
    static Eigen::Matrix4d worldToImu(int k) {
        Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
        imuToWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.002 * k, Eigen::Vector3d::UnitY()).toRotationMatrix();
        imuToWorld.block<3, 1>(0, 3) = Eigen::Vector3d(0.004 * k, 0.002 * k, 0.01 * k);
        return imuToWorld.inverse();
    }

    // Fills the frames' feature lists for frame set k and returns the tracked frames.
    const std::vector<tracker::Frame *> &frameSet(int k) {
        seen.assign(imuToCamera.size(), {});
        const Eigen::Matrix4d toImu = worldToImu(k);
        for (std::size_t c = 0; c < imuToCamera.size(); ++c) {
            tracker::Frame &frame = *rig->frames[c];
            frame.orbFeatures.clear();
            frame.descriptorFeatures.clear();
            const Eigen::Matrix4d toCamera = imuToCamera[c] * toImu;
            for (std::size_t i = 0; i < points.size(); ++i) {
                const Eigen::Vector3d p = (toCamera * points[i].homogeneous()).head<3>();
                if (p.z() < 0.5) continue;
                const float u = static_cast<float>(kFocal * p.x() / p.z() + (kWidth - 1) / 2.0);
                const float v = static_cast<float>(kFocal * p.y() / p.z() + (kHeight - 1) / 2.0);
                if (!(u >= 0 && u < kWidth && v >= 0 && v < kHeight)) continue;
                add(c, static_cast<int>(i), u, v, flipped(i));
            }
        }
        return rig->frames;
    }

    std::array<std::uint8_t, 64> flipped(std::size_t i) {
        std::array<std::uint8_t, 64> d = descriptors[i];
        std::uniform_int_distribution<int> bit(0, static_cast<int>(descriptorBytes()) * 8 - 1);
        for (int f = 0; f < flips; ++f) {
            const int b = bit(random);
            d[b / 8] ^= static_cast<std::uint8_t>(1u << (b % 8));
        }
        return d;
    }

    // Appends one feature to camera c; scene id -1 for features without a scene point.
    void add(std::size_t c, int scene, float u, float v, const std::array<std::uint8_t, 64> &d) {
        tracker::Frame &frame = *rig->frames[c];
        if (freak) {
            odometry::FreakDescriptorFeature f{};
            std::copy(d.begin(), d.end(), f.descriptor);
            f.x = u;
            f.y = v;
            f.size = scene >= 0 ? sizes[scene] : 1.0f;
            f.fifth = -1;
            frame.descriptorFeatures.push_back(f);
        } else {
            tracker::OrbDescriptorFeature f{};
            std::copy(d.begin(), d.begin() + 32, f.descriptor);
            f.x = u;
            f.y = v;
            frame.orbFeatures.push_back(f);
        }
        if (std::isfinite(u) && std::isfinite(v)) seen[c][{u, v}] = {scene, d};
    }

    // Scene point (and its descriptor as given) at a feature position of camera c.
    const std::pair<int, std::array<std::uint8_t, 64>> *at(int c, const tracker::Feature::Point &p) const {
        if (c < 0 || c >= static_cast<int>(seen.size())) return nullptr;
        const auto it = seen[c].find({p.x, p.y});
        return it == seen[c].end() ? nullptr : &it->second;
    }
};

} // namespace descriptor_scene

#endif
