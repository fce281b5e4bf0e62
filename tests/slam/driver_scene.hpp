#ifndef MURVEX_TESTS_SLAM_DRIVER_SCENE_HPP
#define MURVEX_TESTS_SLAM_DRIVER_SCENE_HPP

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/slam.hpp"
#include "support/stereo_frame_set.hpp"
#include "util/bitmap.hpp"

// Key-frame inputs of a stereo rig looking at a seeded cloud of points 2-4 m ahead: each point is
// one odometry track (its id) with a distance and a 32-byte descriptor of its own, seen in both
// cameras whenever it projects into the image. Camera poses are camera-to-world.
namespace driver_scene {

struct Scene {
    explicit Scene(int pointCount = 150, unsigned seed = 3) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> lateral(-1.5, 1.5), depth(2.0, 4.0);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < pointCount; ++i) {
            points.emplace_back(lateral(rng), lateral(rng) * 0.7, depth(rng));
            std::vector<std::uint8_t> d(32);
            for (auto &b : d) b = static_cast<std::uint8_t>(byte(rng));
            descriptors.push_back(d);
        }
        // Images make the frames the tracked ones.
        rig.frameSet = test_support::StereoFrameSet::withBlankImages(rig.baseline);
    }

    static slam::Pose pose(const Eigen::Vector3d &position, double yawDegrees = 0) {
        return slam::Pose(
            position, Eigen::Quaterniond(Eigen::AngleAxisd(yawDegrees * M_PI / 180, Eigen::Vector3d::UnitY())));
    }

    // An input at camera pose `cameraToWorld` (newest trail entry) with the earlier key frames'
    // poses after it; `visible` limits the tracks to the first n points.
    std::shared_ptr<slam::Slam::Input> input(int frameNumber, const std::vector<slam::Pose> &trail,
        int visible = -1) const {
        auto out = std::make_shared<slam::Slam::Input>();
        out->frameSet = rig.frameSet;
        out->frameNumber = frameNumber;
        for (std::size_t k = 0; k < trail.size(); ++k) {
            slam::Slam::Input::TrailPose p;
            p.pose = slam::Pose::toMatrix(slam::Pose::inverse(trail[k]));
            if (k + 1 < trail.size()) p.uncertainty.setConstant(1e-4);
            p.frameNumber = frameNumber - 8 * static_cast<int>(k);
            p.time = 0.1 * p.frameNumber;
            out->poseTrail.push_back(p);
        }
        const slam::Pose worldToCamera = slam::Pose::inverse(trail.front());
        tracker::TrackerOutput &tracks = out->trackerOutput;
        tracks.descriptorSize = 32;
        const int n = visible < 0 ? static_cast<int>(points.size()) : visible;
        for (int i = 0; i < n; ++i) {
            const Eigen::Vector3d inCamera = worldToCamera.transformPoint(points[static_cast<std::size_t>(i)]);
            if (inCamera.z() < 0.5) continue;
            tracker::Feature f = rig.stereoFeature(i + 1, inCamera);
            if (f.point[0].x < 0 || f.point[0].x >= 640 || f.point[0].y < 0 || f.point[0].y >= 480) continue;
            f.distance = static_cast<float>(inCamera.norm());
            tracks.keyPoints.emplace_back();
            tracks.keyPoints.back().header = {f.point[0].x, f.point[0].y, 0, 1.0f, 0};
            const auto &d = descriptors[static_cast<std::size_t>(i)];
            tracks.descriptors.insert(tracks.descriptors.end(), d.begin(), d.end());
            tracks.trackDescriptors.emplace_back();
            tracks.trackDescriptors.back().slot[0] = {true, static_cast<int>(tracks.keyPoints.size() - 1)};
            tracks.tracks.push_back(f);
        }
        return out;
    }

    test_support::StereoFrameSet rig;
    std::vector<Eigen::Vector3d> points;
    std::vector<std::vector<std::uint8_t>> descriptors;
};

} // namespace driver_scene

#endif
