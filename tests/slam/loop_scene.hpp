#ifndef MURVEX_TESTS_SLAM_LOOP_SCENE_HPP
#define MURVEX_TESTS_SLAM_LOOP_SCENE_HPP

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/map_point_scene.hpp"

// A seeded loop: key frames 1 .. n+1 on a circle of radius 2 m, one per `timeStep` seconds, the
// camera looking out at landmarks on a cylindrical wall of radius 5 m; key frame n+1 is back at
// key frame 1's place. The map and VIO poses carry a drift that grows along the loop (yaw and
// position), map points are placed through their first observer's drifted pose, and odometry
// links follow the drifted poses. The last `revisit` key frames observe new map points of the
// same landmarks, with descriptors a few bits away from the first ones: a place seen again.
namespace loop_scene {

struct LoopOptions {
    int keyFrames = 24; // n: key frames per lap (the scene has n + 1)
    int revisit = 4;    // last key frames that make new map points
    double timeStep = 1;
    double yawDriftDegrees = 0.5; // per key frame
    double positionDrift = 0.02;  // metres per key frame, along x
    int landmarks = 1200;
    double pixelNoise = 0.3;
    float linkSigma = 0.05; // of each odometry-link position (m) and orientation (rad) component
    unsigned seed = 11;
};

constexpr double kWallRadius = 5;
constexpr double kPathRadius = 2;

struct LoopScene {
    explicit LoopScene(const LoopOptions &options) : options(options), map(slam::Map::create()) {
        std::mt19937 rng(options.seed);
        std::uniform_real_distribution<double> uniform(0, 1);
        std::normal_distribution<double> unit(0, 1);
        test_support::addPinholeCamera(*map);
        for (int i = 0; i < options.landmarks; ++i) {
            const double angle = 2 * M_PI * uniform(rng);
            world.push_back({kWallRadius * std::cos(angle), kWallRadius * std::sin(angle), -1.5 + 3 * uniform(rng)});
            baseDescriptors.push_back(test_support::randomDescriptor(rng));
        }
        const int n = options.keyFrames;
        for (int i = 0; i <= n; ++i) {
            const int id = i + 1;
            truth.push_back(truePose(2 * M_PI * i / n));
            drifted.push_back(driftedPose(truth.back(), i));
            slam::KeyFrame &keyFrame = map->addKeyFrame(id);
            keyFrame.time = i * options.timeStep;
            keyFrame.pose = drifted.back();
            keyFrame.vioPose = drifted.back();
            if (i > 0) {
                map->setPreviousKeyFrame(id, id - 1);
                map->addOdometryLink(id - 1, id) = link(drifted[i - 1], drifted[i]);
            }
        }
        // Map point ids: landmark l of visit v is l + 1 + v * landmarks.
        for (int i = 0; i <= n; ++i) {
            const int visit = i > n - options.revisit ? 1 : 0;
            for (int l = 0; l < options.landmarks; ++l) {
                const Eigen::Vector3d c = truth[i].orientation.inverse() * (world[l] - truth[i].position);
                if (c.z() < 0.5 || std::abs(c.x() / c.z()) > 0.75 || std::abs(c.y() / c.z()) > 0.55) continue;
                const int id = mapPointId(l, visit);
                if (!map->hasMapPoint(id)) addMapPoint(id, l, i, rng);
                slam::KeyPointObservation &observation = map->addObservation(i + 1, id);
                const Eigen::Vector2f pixel = test_support::pinholePixel(c);
                observation.keyPoints.push_back({0, pixel.x() + static_cast<float>(options.pixelNoise * unit(rng)),
                    pixel.y() + static_cast<float>(options.pixelNoise * unit(rng))});
            }
        }
    }

    int mapPointId(int landmark, int visit) const { return landmark + 1 + visit * options.landmarks; }
    int lastId() const { return options.keyFrames + 1; }
    slam::KeyFrame &last() { return map->keyFrame(lastId()); }
    double endError() const { return (map->keyFrame(lastId()).pose.position - truth.back().position).norm(); }

    LoopOptions options;
    std::unique_ptr<slam::Map> map;
    std::vector<Eigen::Vector3d> world;
    std::vector<test_support::Descriptor32> baseDescriptors;
    std::vector<slam::Pose> truth, drifted; // by key-frame index (id - 1)

private:
    static slam::Pose truePose(double angle) {
        // Camera z along the outward radius, y down.
        const Eigen::Vector3d out(std::cos(angle), std::sin(angle), 0);
        const Eigen::Vector3d down(0, 0, -1);
        Eigen::Matrix3d rotation;
        rotation.col(2) = out;
        rotation.col(1) = down;
        rotation.col(0) = down.cross(out);
        return slam::Pose(kPathRadius * out, Eigen::Quaterniond(rotation));
    }

    slam::Pose driftedPose(const slam::Pose &pose, int i) const {
        const Eigen::Quaterniond yaw(Eigen::AngleAxisd(options.yawDriftDegrees * i * M_PI / 180, Eigen::Vector3d::UnitZ()));
        return slam::Pose(yaw * pose.position + Eigen::Vector3d(options.positionDrift * i, 0, 0), yaw * pose.orientation);
    }

    slam::OdometryLink link(const slam::Pose &earlier, const slam::Pose &later) const {
        slam::Uncertainty u{};
        const float variance = options.linkSigma * options.linkSigma;
        for (int k : {0, 4, 8}) u[k] = u[9 + k] = variance;
        return slam::OdometryLink(slam::Pose::compose(slam::Pose::inverse(later), earlier), u);
    }

    void addMapPoint(int id, int landmark, int keyFrameIndex, std::mt19937 &rng) {
        const slam::Pose &t = truth[keyFrameIndex];
        const slam::Pose &d = drifted[keyFrameIndex];
        const Eigen::Vector3d position = d.transformPoint(t.orientation.inverse() * (world[landmark] - t.position));
        map->addMapPoint(id).position = position;
        const Eigen::Vector3d direction = (position - d.position).normalized();
        const int flips = static_cast<int>(rng() % 8);
        map->addDescriptor(id,
            test_support::descriptorObservation(test_support::flipBits(baseDescriptors[landmark], flips), -1,
                {static_cast<float>(direction.x()), static_cast<float>(direction.y()),
                    static_cast<float>(direction.z())}),
            32);
    }
};

} // namespace loop_scene

#endif
