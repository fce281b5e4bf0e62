#ifndef MURVEX_TESTS_SLAM_RECOGNITION_SCENE_HPP
#define MURVEX_TESTS_SLAM_RECOGNITION_SCENE_HPP

#include <memory>
#include <random>

#include "slam/map/map.hpp"
#include "slam/map_point_scene.hpp"

namespace recognition_scene {

// Key frame 100 at the origin observes `ownPoints` new map points, each a duplicate (same place,
// descriptor a few bits off) of an old map point; old key frames 1..oldKeyFrames (time 0, at the
// origin) observe the old points round robin. `sharedWithOld` of the key frame's own points are
// also observed by old key frame 1 (covisibility).
struct RecognitionScene {
    static constexpr int kKeyFrameId = 100;
    static constexpr int kOwnBase = 1000;
    static constexpr int kOldBase = 1;
    static constexpr int kOldOnlyBase = 5000;

    struct Options {
        int ownPoints = 80;
        int oldKeyFrames = 1;
        double keyFrameTime = 10;
        int sharedWithOld = 0;
        int oldOnlyPoints = 0; // extra old points of key frame 1 that the key frame does not see
        bool descriptors = true;
        slam::Pose mount; // key frame to camera
    };

    explicit RecognitionScene(const Options &options) : map(slam::Map::create()) {
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> uniform(-1, 1);
        test_support::addPinholeCamera(*map).pose = options.mount;
        mount = options.mount;
        for (int f = 1; f <= options.oldKeyFrames; ++f) map->addKeyFrame(f);
        slam::KeyFrame &keyFrame = map->addKeyFrame(kKeyFrameId);
        keyFrame.time = options.keyFrameTime;
        const int total = options.ownPoints + options.oldOnlyPoints;
        for (int j = 0; j < total; ++j) {
            const Eigen::Vector3d position(2.5 * uniform(rng), 1.8 * uniform(rng), 4 + uniform(rng));
            const test_support::Descriptor32 base = test_support::randomDescriptor(rng);
            const bool own = j < options.ownPoints;
            const int oldId = own ? kOldBase + j : kOldOnlyBase + j;
            addPoint(oldId, position, base, options.descriptors);
            observe(own ? 1 + j % options.oldKeyFrames : 1, oldId, position);
            if (!own) continue;
            addPoint(kOwnBase + j, position, test_support::flipBits(base, 3), options.descriptors);
            observe(kKeyFrameId, kOwnBase + j, position);
            if (j < options.sharedWithOld) observe(1, kOwnBase + j, position);
        }
    }

    void addPoint(int id, const Eigen::Vector3d &position, const test_support::Descriptor32 &bytes, bool descriptors) {
        map->addMapPoint(id).position = position;
        if (!descriptors) return;
        const Eigen::Vector3f d = position.normalized().cast<float>();
        map->addDescriptor(id, test_support::descriptorObservation(bytes, -1, {d.x(), d.y(), d.z()}), 32);
    }

    void observe(int keyFrameId, int mapPointId, const Eigen::Vector3d &position) {
        const Eigen::Vector2f pixel = test_support::pinholePixel(mount.transformPoint(position));
        map->addObservation(keyFrameId, mapPointId).keyPoints.push_back({0, pixel.x(), pixel.y()});
    }

    slam::KeyFrame &keyFrame() { return map->keyFrame(kKeyFrameId); }
    const slam::Camera &camera() const { return map->camera(0); }

    std::unique_ptr<slam::Map> map;
    slam::Pose mount;
};

} // namespace recognition_scene

#endif
