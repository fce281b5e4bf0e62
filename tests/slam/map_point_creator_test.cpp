#include "slam/map_point_creator.hpp"

#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "map_point_scene.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/orb_descriptors.hpp"
#include "tracker/frame_set_images.hpp"
#include "tracker/image.hpp"
#include "stereo_key_frame_scene.hpp"

namespace {

using slam::Pose;
using stereo_scene::WallScene;
using test_support::StereoFrameSet;

// The first camera of a wall scene alone, as a monocular rig sees it.
struct MonoRig {
    std::shared_ptr<tracker::FrameSet> frameSet = std::make_shared<tracker::FrameSet>();
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();

    explicit MonoRig(const WallScene &scene) {
        frameSet->resize(1);
        tracker::Frame &frame = *frameSet->frames[0];
        frame.camera = scene.rig.frames[0]->camera;
        frame.setWidth(StereoFrameSet::kWidth);
        frame.setHeight(StereoFrameSet::kHeight);
        show(scene); // the frame roles need the image in place
        config->update(*frameSet, std::vector<Eigen::Matrix4d>(1, Eigen::Matrix4d::Identity()),
            std::vector<tracker::RollingShutter>(1), {});
        frameSet->config = config;
    }
    void show(const WallScene &scene) { frameSet->frames[0]->bitmap = scene.rig.frames[0]->bitmap; }
};

struct CreatorCall {
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
    std::vector<tracker::Feature> tracks;

    int run(slam::MapPointCreator &creator, slam::Map &map, slam::KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
        const Pose &relativePose, bool searchLocalMap = false) {
        return creator.createMapPoints(map, keyFrame, frameSet, tracks, map.camera(0), 400, 1, trackToMapPoint,
            mapPointToTrack, searchLocalMap, relativePose, false);
    }
};

// Share of the key frame's map points that lie on the wall (camera 0 of the key frame at
// `cameraX` on the x axis, looking along z).
double shareOnWall(const slam::Map &map, int keyFrameId, double depth, double tolerance) {
    const auto &ids = map.keyFrameMapPointIds(keyFrameId);
    int on = 0;
    for (int id : ids) on += std::abs(map.mapPoint(id, true).position.z() - depth) < tolerance;
    return ids.empty() ? 0 : double(on) / ids.size();
}

// ORB key points of the left image triangulated with the right one by optical flow; then a
// monocular key frame finds no previous key points to match.
TEST(MapPointCreatorStereo, WallPointsFromOneKeyFrame) {
    const odometry::Parameters parameters;
    WallScene scene;
    int nextId = 1;
    auto creator = slam::MapPointCreator::create(nextId, *scene.rig.frameSet, parameters, nullptr);
    slam::KeyFrame &keyFrame = scene.map->beginKeyFrame(1);
    CreatorCall call;
    const int created = call.run(*creator, *scene.map, keyFrame, *scene.rig.frameSet, Pose());
    const double share = shareOnWall(*scene.map, 1, scene.depth, 0.02);
    std::printf("stereo key frame: %d map points, %.3f of them within 2 cm of the wall\n", created, share);
    EXPECT_GT(created, 150);
    EXPECT_EQ(nextId, 1 + created);
    EXPECT_EQ(scene.map->keyFrameMapPointIds(1).size(), static_cast<std::size_t>(created));
    // Flow on blurred noise is sub-pixel; a few corners near the image border may drift.
    EXPECT_GE(share, 0.97);
    for (int id : scene.map->keyFrameMapPointIds(1)) {
        ASSERT_TRUE(scene.map->observation(1, id).stereo);
        ASSERT_TRUE(scene.map->hasDescriptors(id));
    }
    scene.map->commitPendingKeyFrame();

    MonoRig mono(scene);
    slam::KeyFrame &next = scene.map->beginKeyFrame(2);
    EXPECT_EQ(call.run(*creator, *scene.map, next, *mono.frameSet, Pose(Eigen::Vector3d(-0.1, 0, 0),
        Eigen::Quaterniond::Identity())), 0);
}

// A host that asks for some image channels and keeps what it is given.
struct ImageHost : slam::DebugPublisher {
    std::set<int> wanted;
    std::vector<std::pair<int, cv::Mat>> images;
    bool isEnabled(int channel) override { return wanted.count(channel) > 0; }
    void publishImage(int channel, const cv::Mat &image) override { images.emplace_back(channel, image); }
};

// Pyramid (0), key points (1) and triangulation (2) of a stereo key frame, then the local-map
// search (3), each only when the host asks for it.
TEST(MapPointCreatorDebugImages, PublishedOnlyOnTheChannelsTheHostAsksFor) {
    struct Case {
        std::set<int> wanted;
        std::vector<int> published;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, {1, 0, 2, 3}},
        {{2}, {2}},
        {{3, 4, 5}, {3}},
        {{}, {}},
    };
    const odometry::Parameters parameters;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.published.size());
        WallScene scene;
        ImageHost host;
        host.wanted = c.wanted;
        int nextId = 1;
        auto creator = slam::MapPointCreator::create(nextId, *scene.rig.frameSet, parameters, &host);
        CreatorCall call;
        EXPECT_GT(call.run(*creator, *scene.map, scene.map->beginKeyFrame(1), *scene.rig.frameSet, Pose(), true), 150);
        std::vector<int> channels;
        for (const auto &entry : host.images) {
            channels.push_back(entry.first);
            // Every view shows the key frame's first image (the pyramid as a mosaic of its size).
            EXPECT_EQ(entry.second.size(), cv::Size(StereoFrameSet::kWidth, StereoFrameSet::kHeight)) << entry.first;
        }
        EXPECT_EQ(channels, c.published);
    }
}

// The frame set as the image input makes it: image objects hold the pixels, the frames only
// the layout. Key points come from the image objects, as many as from bitmaps on the frames.
TEST(MapPointCreatorStereo, PixelsOfImageObjects) {
    const odometry::Parameters parameters;
    WallScene scene;
    auto imageFactory = tracker::Image::PreTrackedFactory::build(parameters);
    const std::vector<Eigen::Matrix4d> poses{Eigen::Matrix4d::Identity(), test_support::translation(-WallScene::kBaseline)};
    tracker::Image::ImagePair pair = imageFactory->createStereo(StereoFrameSet::kWidth, StereoFrameSet::kHeight, {},
        scene.rig.frames[0]->camera, scene.rig.frames[1]->camera, scene.rig.frames[0]->bitmap.get(),
        scene.rig.frames[1]->bitmap.get(), poses);
    tracker::FrameSet legacy;
    legacy.resize(2);
    legacy.images = {std::move(pair.first), std::move(pair.second)};
    for (int i = 0; i < 2; ++i) {
        tracker::Frame &frame = *legacy.frames[i];
        frame.camera = legacy.images[i]->getCamera();
        frame.setWidth(StereoFrameSet::kWidth);
        frame.setHeight(StereoFrameSet::kHeight);
    }
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    config->update(legacy, poses, {{}, {}}, {});
    legacy.config = config;
    std::vector<tracker::Frame *> trackedFrames;
    legacy.getTrackedFrames(trackedFrames);
    ASSERT_EQ(trackedFrames.size(), 2u);
    ASSERT_FALSE(trackedFrames[0]->bitmap);
    EXPECT_EQ(tracker::frameSetBitmap(legacy, trackedFrames, 1), legacy.images[1]->getBitmap());
    EXPECT_THROW(tracker::frameSetBitmap(legacy, trackedFrames, 2), std::out_of_range);

    int nextId = 1, legacyNextId = 1;
    auto creator = slam::MapPointCreator::create(nextId, *scene.rig.frameSet, parameters, nullptr);
    auto legacyCreator = slam::MapPointCreator::create(legacyNextId, legacy, parameters, nullptr);
    CreatorCall call, legacyCall;
    const int fromBitmaps = call.run(*creator, *scene.map, scene.map->beginKeyFrame(1), *scene.rig.frameSet, Pose());
    WallScene legacyScene; // a map of its own: both creators number their points from 1
    const int fromImages =
        legacyCall.run(*legacyCreator, *legacyScene.map, legacyScene.map->beginKeyFrame(1), legacy, Pose());
    EXPECT_GT(fromBitmaps, 150);
    EXPECT_EQ(fromImages, fromBitmaps);
}

// Two monocular key frames 0.1 m apart: the first only keeps its key points, the second
// matches them and triangulates with the odometry's motion.
TEST(MapPointCreatorMono, TriangulatesAgainstThePreviousKeyFrame) {
    const odometry::Parameters parameters;
    WallScene scene;
    MonoRig mono(scene);
    int nextId = 1;
    auto creator = slam::MapPointCreator::create(nextId, *mono.frameSet, parameters, nullptr);
    CreatorCall call;
    const Pose moved(Eigen::Vector3d(-WallScene::kBaseline, 0, 0), Eigen::Quaterniond::Identity());
    scene.map->addKeyFrame(1);
    EXPECT_EQ(call.run(*creator, *scene.map, scene.map->keyFrame(1), *mono.frameSet, moved), 0);
    EXPECT_EQ(nextId, 1);

    // The camera moved right by the stereo baseline: it now sees what camera 1 saw.
    mono.frameSet->frames[0]->bitmap = scene.rig.frames[1]->bitmap;
    slam::KeyFrame &keyFrame = scene.map->beginKeyFrame(2);
    keyFrame.pose.position = Eigen::Vector3d(WallScene::kBaseline, 0, 0);
    scene.map->setPreviousKeyFrame(2, 1);
    const int created = call.run(*creator, *scene.map, keyFrame, *mono.frameSet, moved);
    const double share = shareOnWall(*scene.map, 2, scene.depth, 0.05);
    std::printf("monocular key frame: %d map points, %.3f of them within 5 cm of the wall\n", created, share);
    // Unthresholded descriptor matches; only the 4 px two-view gate removes wrong ones, and
    // with horizontal motion a wrong match within 4 rows passes it at another depth: about 0.7
    // of the points lie on the wall (0.70 with this seed).
    EXPECT_GT(created, 100);
    EXPECT_GE(share, 0.6);

    // An unknown motion (all zeros) triangulates nothing.
    slam::KeyFrame &third = scene.map->beginKeyFrame(3);
    const Pose unknown(Eigen::Vector3d::Zero(), Eigen::Quaterniond(0, 0, 0, 0));
    EXPECT_EQ(call.run(*creator, *scene.map, third, *mono.frameSet, unknown), 0);
}

// Key frames 0 and 1 observe the older map point 10 (a covisible pair, so 10 is in the local
// map around key frame 1); the new key frame 2 (previous: 1) observes its
// own new point 20 with the same descriptor where 10 projects.
struct LocalMapScene {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::Camera &camera = test_support::addPinholeCamera(*map);
    const Eigen::Vector3d olderPosition{0.2, 0.1, 4};
    std::mt19937 random{21};
    const test_support::Descriptor32 bytes = test_support::randomDescriptor(random);
    slam::KeyFrame *keyFrame = nullptr;

    LocalMapScene() {
        map->addKeyFrame(1);
        map->addMapPoint(10).position = olderPosition;
        map->addDescriptor(10, test_support::descriptorObservation(bytes), 32);
        map->addObservation(1, 10).keyPoints.push_back({0, 0, 0});
        map->addKeyFrame(0);
        map->addObservation(0, 10).keyPoints.push_back({0, 0, 0});
        keyFrame = &map->beginKeyFrame(2);
        keyFrame->pose.position = Eigen::Vector3d(0.05, 0, 0);
        map->setPreviousKeyFrame(2, 1);
        map->addPendingMapPoint(20).position = olderPosition + Eigen::Vector3d(0.01, 0, 0);
        map->addDescriptor(20, test_support::descriptorObservation(bytes), 32);
        const Eigen::Vector2f pixel = test_support::pinholePixel(olderPosition - keyFrame->pose.position);
        slam::KeyPointObservation &observation = map->addObservation(2, 20);
        observation.depth = 4;
        observation.keyPoints.push_back({0, pixel.x(), pixel.y()}); // pinhole model coordinates are pixels
    }
};

TEST(MapPointCreatorLocalMap, RepointsOrMergesNewPoints) {
    struct Case {
        const char *name;
        bool merge;
        bool seenTwice;
        bool trackPoint;
        int expected;
    };
    const Case cases[] = {
        {"re-point", false, false, false, 1},
        {"merge", true, false, false, 1},
        {"new point seen by two key frames", false, true, false, 0},
        {"track point", false, false, true, 0},
    };
    const odometry::Parameters parameters;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocalMapScene scene;
        WallScene wall;
        MonoRig mono(wall);
        int nextId = 100;
        auto creator = slam::MapPointCreator::create(nextId, *mono.frameSet, parameters, nullptr);
        if (c.seenTwice) scene.map->addObservation(1, 20).keyPoints.push_back({0, 0, 0});
        absl::flat_hash_map<int, int> mapPointToTrack;
        if (c.trackPoint) mapPointToTrack[20] = 7;
        const int count = creator->searchLocalMapByReprojection(*scene.map, *scene.keyFrame, nullptr, *mono.frameSet,
            mapPointToTrack, scene.camera, true, c.merge);
        EXPECT_EQ(count, c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(scene.map->hasObservation(2, 20));
            EXPECT_FALSE(scene.map->hasObservation(2, 10));
        } else if (!c.merge) {
            // The new point lost its only observation and went; the key frame sees the older one.
            EXPECT_FALSE(scene.map->hasMapPoint(20, true));
            ASSERT_TRUE(scene.map->hasObservation(2, 10));
            EXPECT_FLOAT_EQ(scene.map->observation(2, 10).depth, 4);
            EXPECT_EQ(scene.map->observation(2, 10).keyPoints.size(), 1u);
        } else {
            // The new point took the older one's place and observers; the older one went.
            EXPECT_FALSE(scene.map->hasMapPoint(10, true));
            EXPECT_EQ(scene.map->mapPoint(20, true).position, scene.olderPosition);
            EXPECT_EQ(scene.map->mapPoint(20, true).id, 20);
            EXPECT_TRUE(scene.map->hasObservation(0, 20));
            EXPECT_TRUE(scene.map->hasObservation(1, 20));
            EXPECT_TRUE(scene.map->hasObservation(2, 20));
        }
    }
}

// No ORB detector (device descriptors in the frame set, or a zero ORB budget): nothing is
// created and the local map is not searched, although it would re-point point 20.
TEST(MapPointCreatorSwitches, WithoutDetectorNothingHappens) {
    for (const bool deviceDescriptors : {true, false}) {
        SCOPED_TRACE(deviceDescriptors ? "device descriptors" : "ORB budget 0");
        odometry::Parameters parameters;
        LocalMapScene scene;
        WallScene wall;
        MonoRig mono(wall);
        if (deviceDescriptors) {
            mono.config->setDescriptorFrames({0}, 1);
        } else {
            parameters.slam.orbFeatureCount = 0;
        }
        int nextId = 100;
        auto creator = slam::MapPointCreator::create(nextId, *mono.frameSet, parameters, nullptr);
        CreatorCall call;
        EXPECT_EQ(call.run(*creator, *scene.map, *scene.keyFrame, *mono.frameSet,
            Pose(Eigen::Vector3d(-0.1, 0, 0), Eigen::Quaterniond::Identity()), true), 0);
        EXPECT_EQ(nextId, 100);
        EXPECT_TRUE(scene.map->hasObservation(2, 20));
        EXPECT_FALSE(scene.map->hasObservation(2, 10));
    }
}

// Track map points take the descriptors of the nearest level-0 ORB key point within the radius
// (default -1: never). In stereo mode that key point's own new map point is a duplicate and goes.
TEST(MapPointCreatorTrackDescriptors, NearestLevelZeroKeyPointWithinRadius) {
    struct Case {
        const char *name;
        float radius;
        bool stereo;
    };
    const Case cases[] = {{"default radius", -1, false}, {"mono", 3, false}, {"stereo", 3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.slam.trackDescriptorPixelRadius = c.radius;
        WallScene scene;
        MonoRig mono(scene);
        const tracker::FrameSet &frameSet = c.stereo ? *scene.rig.frameSet : *mono.frameSet;

        // The detector is deterministic: find the key points the creator will see.
        auto orb = slam::OrbDescriptors::create(parameters.slam);
        std::vector<slam::MultiLevelKeyPoint> keyPoints;
        orb->createDetector(640, 480, parameters.tracker)->detect(scene.rig.frames[0]->bitmap->getMat(), keyPoints);
        const auto levelZero = [&](float x, float y, float radius) {
            int count = 0;
            for (const auto &k : keyPoints) {
                const float dx = k.x - x, dy = k.y - y;
                count += k.descriptors[0].level == 0 && dx * dx + dy * dy < radius * radius;
            }
            return count;
        };
        const slam::MultiLevelKeyPoint *target = nullptr;
        const slam::MultiLevelKeyPoint *coarse = nullptr;
        for (const auto &k : keyPoints) {
            const bool inside = k.x > 100 && k.x < 540 && k.y > 100 && k.y < 380;
            if (!target && inside && k.descriptors[0].level == 0 && levelZero(k.x + 1, k.y, 6) == 1) target = &k;
            if (!coarse && inside && k.descriptors[0].level >= 1 && levelZero(k.x, k.y, 6) == 0) coarse = &k;
        }
        ASSERT_NE(target, nullptr);
        ASSERT_NE(coarse, nullptr);

        int nextId = 100;
        auto creator = slam::MapPointCreator::create(nextId, frameSet, parameters, nullptr);
        slam::KeyFrame &keyFrame = scene.map->beginKeyFrame(1);
        CreatorCall call;
        const std::pair<const slam::MultiLevelKeyPoint *, int> trackPoints[] = {{target, 30}, {coarse, 31}};
        for (const auto &[keyPoint, mapPointId] : trackPoints) {
            scene.map->addMapPoint(mapPointId).position = scene.wallPoint(keyPoint->x, keyPoint->y);
            scene.map->addObservation(1, mapPointId);
            tracker::Feature track = StereoFrameSet::monoFeature(mapPointId + 1000, keyPoint->x + 1, keyPoint->y);
            track.distance = 2;
            call.tracks.push_back(track);
            call.trackToMapPoint[track.id] = mapPointId;
        }
        const int created = call.run(*creator, *scene.map, keyFrame, frameSet, Pose());
        EXPECT_FALSE(scene.map->hasDescriptors(31)) << "a level-1 key point is never attached";
        if (c.radius < 0) {
            EXPECT_FALSE(scene.map->hasDescriptors(30));
            continue;
        }
        ASSERT_TRUE(scene.map->hasDescriptors(30));
        const auto stored = scene.map->descriptors(30);
        ASSERT_EQ(stored.size(), target->descriptors.size());
        for (std::size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(static_cast<const slam::DescriptorObservationImpl<32> &>(stored[i]).descriptor,
                target->descriptors[i].descriptor);
        }
        if (c.stereo) {
            // Every created point but the duplicate remains.
            EXPECT_EQ(scene.map->keyFrameMapPointIds(1).size(), static_cast<std::size_t>(created - 1 + 2));
        } else {
            const float distance = static_cast<float>(scene.wallPoint(target->x, target->y).norm());
            EXPECT_FLOAT_EQ(scene.map->observation(1, 30).depth, distance);
            const auto &first = static_cast<const slam::DescriptorObservationImpl<32> &>(stored[0]);
            EXPECT_NEAR(first.logScaledDistance, std::log(distance / 400), 1e-5);
            const Eigen::Vector3f direction = scene.wallPoint(target->x, target->y).normalized().cast<float>();
            EXPECT_NEAR((Eigen::Vector3f(first.viewDirection.data()) - direction).norm(), 0, 1e-5);
        }
    }
}

} // namespace
