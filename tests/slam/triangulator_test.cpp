#include "slam/triangulator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "map_point_scene.hpp"
#include "parameters/parameters.hpp"
#include "slam/orb_descriptors.hpp"
#include "slam/slam.hpp"
#include "stereo_key_frame_scene.hpp"
#include "tracker/image.hpp"

namespace {

using slam::MultiLevelKeyPoint;
using slam::Pose;
using test_support::StereoFrameSet;

TEST(TriangulateBearingsRange, DistanceBoundsAndDegenerateRays) {
    const Eigen::Vector3d a(0, 0, 1);
    const Eigen::Vector3d origin(0.2, 0, 0); // camera B's centre in frame A
    Eigen::Matrix4d bToA = Eigen::Matrix4d::Identity();
    bToA.block<3, 1>(0, 3) = origin;
    struct Case {
        double depth, minDistance, maxDistance;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {0.2499, 0.25, 1e6, false}, {0.2501, 0.25, 1e6, true},   {5, 0.25, 1e6, true},
        {0.9999e6, 0.25, 1e6, true}, {1.0001e6, 0.25, 1e6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        const Eigen::Vector3d truth(0, 0, c.depth);
        Eigen::Vector3d point(-1, -1, -1);
        const bool accepted =
            slam::triangulateBearings(a, (truth - origin).normalized(), bToA, c.minDistance, c.maxDistance, point);
        EXPECT_EQ(accepted, c.accepted);
        if (accepted) {
            EXPECT_NEAR((point - truth).norm() / c.depth, 0, 1e-6);
        }
    }
    Eigen::Vector3d point;
    EXPECT_FALSE(slam::triangulateBearings(a, a, bToA, 0, 1e100, point));                          // parallel
    EXPECT_FALSE(slam::triangulateBearings(a, Eigen::Vector3d(0.6, 0, 0.8), bToA, 0, 1e100, point)); // diverging
}

// Two key frames of one camera mounted off the key-frame origin, looking at seeded random
// points 3-6 m away; each point has a current and a previous key point with ORB descriptors.
struct TwoViewScene {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::Camera &camera = test_support::addPinholeCamera(*map);
    Pose previousPose = test_support::poseFrom({0, 0, 0}, 3, {0, 1, 0});
    Pose currentPose = test_support::poseFrom({0.6, 0.1, 0.1}, -4, {0.2, 1, 0});
    std::vector<Eigen::Vector3d> points;
    std::vector<MultiLevelKeyPoint> previous, current;
    std::vector<cv::DMatch> matches;

    TwoViewScene() { camera.pose = test_support::poseFrom({0.05, 0, 0.02}, 2, {1, 0, 0}); }

    Pose relativePose() const { return Pose::compose(Pose::inverse(currentPose), previousPose); }

    Eigen::Vector2f pixelIn(const Pose &keyFramePose, const Eigen::Vector3d &world) const {
        return test_support::pinholePixel(
            Pose::compose(camera.pose, Pose::inverse(keyFramePose)).transformPoint(world));
    }

    void addPoint(const Eigen::Vector3d &world, const Eigen::Vector2f &previousNoise, const Eigen::Vector2f &currentNoise,
        std::mt19937 &random) {
        MultiLevelKeyPoint p, q;
        const Eigen::Vector2f pp = pixelIn(previousPose, world) + previousNoise;
        const Eigen::Vector2f qq = pixelIn(currentPose, world) + currentNoise;
        p.x = pp.x(), p.y = pp.y(), q.x = qq.x(), q.y = qq.y();
        q.descriptors.push_back({test_support::randomDescriptor(random), 0, 0});
        q.descriptors.push_back({test_support::randomDescriptor(random), 2, 0});
        points.push_back(world);
        // Previous key points are stored in reverse so that query and train indices differ.
        previous.insert(previous.begin(), p);
        current.push_back(q);
    }

    void matchAll() {
        matches.clear();
        for (int i = 0; i < static_cast<int>(current.size()); ++i) {
            matches.emplace_back(i, static_cast<int>(current.size()) - 1 - i, 0.0f);
        }
    }

    // Places the previous key frame (when asked) and the current one, pending or committed.
    slam::KeyFrame &addKeyFrames(bool withPrevious, bool commitCurrent) {
        if (withPrevious) map->addKeyFrame(1).pose = previousPose;
        slam::KeyFrame &keyFrame = commitCurrent ? map->addKeyFrame(2) : map->beginKeyFrame(2);
        keyFrame.pose = currentPose;
        return keyFrame;
    }

    int triangulate(slam::Triangulator &triangulator, slam::KeyFrame &keyFrame) {
        return triangulator.triangulateMatches(*map, camera, 400, matches, previous, current, relativePose(), keyFrame);
    }
};

double sceneRmsError(double pixelSigma, unsigned seed, double *maxError) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::normal_distribution<float> noise(0, static_cast<float>(pixelSigma));
    TwoViewScene scene;
    for (int i = 0; i < 200; ++i) {
        const Eigen::Vector3d world(1.5 * unit(random), 1.0 * unit(random), 4.5 + 1.5 * unit(random));
        scene.addPoint(world, {noise(random), noise(random)}, {noise(random), noise(random)}, random);
    }
    scene.matchAll();
    slam::KeyFrame &keyFrame = scene.addKeyFrames(true, false);
    int nextId = 100;
    const odometry::Parameters parameters;
    auto triangulator = slam::Triangulator::create(nextId, parameters);
    const int created = scene.triangulate(*triangulator, keyFrame);
    EXPECT_EQ(created, 200);
    EXPECT_EQ(nextId, 300);
    EXPECT_EQ(scene.matches.size(), 200u);
    double sum = 0;
    *maxError = 0;
    for (const cv::DMatch &match : scene.matches) {
        const int id = 100 + match.queryIdx; // matches were accepted in query order
        EXPECT_FALSE(scene.map->hasMapPoint(id));
        const Eigen::Vector3d error = scene.map->mapPoint(id, true).position - scene.points[match.queryIdx];
        sum += error.squaredNorm();
        *maxError = std::max(*maxError, error.norm());
        EXPECT_LE(match.distance, 1e-4f);
    }
    return std::sqrt(sum / 200);
}

TEST(TriangulatorScene, RecoversPointsWithinTheNoise) {
    double maxError = 0;
    // Pixels are floats: about 3e-5 px of rounding.
    EXPECT_LT(sceneRmsError(0, 46, &maxError), 1e-5);
    EXPECT_LT(maxError, 1e-4);
    // 0.5 px per view at 400 px with a 0.6 m baseline: depth noise about z^2 / (f b) * 0.7 px,
    // 0.06 m at 4.5 m and 0.1 m at 6 m; the largest of 200 errors within 4 of the worst sigma.
    const double rms = sceneRmsError(0.5, 47, &maxError);
    std::printf("two-view triangulation with 0.5 px noise: rms %.4f m, max %.4f m\n", rms, maxError);
    EXPECT_LT(rms, 0.1);
    EXPECT_LT(maxError, 0.4);
}

TEST(TriangulatorScene, MapPointRecords) {
    std::mt19937 random(1);
    TwoViewScene scene;
    scene.addPoint({0.3, -0.2, 4}, {0, 0}, {0, 0}, random);
    scene.matchAll();
    slam::KeyFrame &keyFrame = scene.addKeyFrames(true, true); // committed: a committed map point
    int nextId = 7;
    const odometry::Parameters parameters;
    auto triangulator = slam::Triangulator::create(nextId, parameters);
    ASSERT_EQ(scene.triangulate(*triangulator, keyFrame), 1);
    ASSERT_TRUE(scene.map->hasMapPoint(7));
    const slam::KeyPointObservation &observation = scene.map->observation(2, 7);
    const Eigen::Vector3d inCamera =
        Pose::compose(scene.camera.pose, Pose::inverse(scene.currentPose)).transformPoint(scene.points[0]);
    EXPECT_FALSE(observation.stereo);
    EXPECT_NEAR(observation.depth, inCamera.norm(), 1e-4);
    ASSERT_EQ(observation.keyPoints.size(), 1u);
    EXPECT_FLOAT_EQ(observation.keyPoints[0].x, scene.current[0].x); // pinhole model coordinates are pixels
    EXPECT_FLOAT_EQ(observation.keyPoints[0].y, scene.current[0].y);

    const auto descriptors = scene.map->descriptors(7);
    ASSERT_EQ(descriptors.size(), 2u);
    const Eigen::Vector3d cameraCentre = Pose::compose(scene.currentPose, Pose::inverse(scene.camera.pose)).position;
    const Eigen::Vector3f direction = (scene.points[0] - cameraCentre).normalized().cast<float>();
    for (int i = 0; i < 2; ++i) {
        const auto &stored = static_cast<const slam::DescriptorObservationImpl<32> &>(descriptors[i]);
        EXPECT_EQ(stored.descriptor, scene.current[0].descriptors[i].descriptor);
        const float level = static_cast<float>(scene.current[0].descriptors[i].level);
        EXPECT_NEAR(stored.logScaledDistance, std::log(std::pow(1.2f, level) * inCamera.norm() / 400), 1e-5);
        EXPECT_NEAR((Eigen::Vector3f(stored.viewDirection.data()) - direction).norm(), 0, 1e-5);
    }
}

// The shared counter hands out its last id, then stops SLAM rather than pass INT_MAX.
TEST(TriangulatorScene, UsedUpIdsStopSlam) {
    std::mt19937 random(2);
    TwoViewScene scene;
    scene.addPoint({0.3, -0.2, 4}, {0, 0}, {0, 0}, random);
    scene.addPoint({-0.3, 0.2, 5}, {0, 0}, {0, 0}, random);
    scene.matchAll();
    slam::KeyFrame &keyFrame = scene.addKeyFrames(true, false);
    constexpr int kLast = std::numeric_limits<int>::max() - 1;
    int nextId = kLast;
    const odometry::Parameters parameters;
    auto triangulator = slam::Triangulator::create(nextId, parameters);
    EXPECT_THROW(scene.triangulate(*triangulator, keyFrame), slam::SlamStopped);
    EXPECT_EQ(nextId, kLast + 1);
    EXPECT_TRUE(scene.map->hasMapPoint(kLast, true));
}

// A point 1 m ahead between cameras 1 m apart (normalized x +-0.5), key points moved by +-d in
// normalized y: the midpoint lies on the symmetry line, so each view's error is d (plus a
// 4 d^2 relative share in x).
TEST(TriangulatorGate, AcceptanceThresholdAtItsBoundary) {
    for (const double d : {0.0099, 0.0101}) {
        SCOPED_TRACE(d);
        std::mt19937 random(4);
        TwoViewScene scene;
        scene.camera.pose = Pose();
        scene.previousPose = Pose();
        scene.currentPose = Pose(Eigen::Vector3d(1, 0, 0), Eigen::Quaterniond::Identity());
        const float shift = static_cast<float>(400 * d);
        scene.addPoint({0.5, 0, 1}, {0, shift}, {0, -shift}, random);
        scene.matchAll();
        slam::KeyFrame &keyFrame = scene.addKeyFrames(false, false);
        int nextId = 1;
        const odometry::Parameters parameters;
        auto triangulator = slam::Triangulator::create(nextId, parameters);
        const int created = scene.triangulate(*triangulator, keyFrame);
        EXPECT_EQ(created, d < 0.01 ? 1 : 0);
        EXPECT_EQ(nextId, 1 + created);
    }
}

TEST(TriangulatorMatches, RejectionsUniquenessAndBadIndices) {
    std::mt19937 random(8);
    TwoViewScene scene;
    scene.addPoint({0.2, 0.1, 4}, {0, 0}, {0, 0}, random);
    scene.addPoint({-0.4, 0.3, 5}, {0, 0}, {0, 0}, random);
    // A third current key point seen 1 px off the same ray as the first one.
    MultiLevelKeyPoint near = scene.current[0];
    near.y += 1;
    scene.current.push_back(near);
    // Previous key points: [1] belongs to current 0, [0] to current 1.
    scene.matches = {{0, 1, 0.f}, {2, 1, 0.f}, {1, 0, 0.f}};
    // A pair whose rays diverge: the current key point far to the side of its previous one.
    MultiLevelKeyPoint behind = scene.current[1];
    behind.x = 639;
    scene.current.push_back(behind);
    scene.matches.emplace_back(3, 0, 0.f);

    slam::KeyFrame &keyFrame = scene.addKeyFrames(true, false);
    int nextId = 1;
    const odometry::Parameters parameters;
    auto triangulator = slam::Triangulator::create(nextId, parameters);
    const int created = scene.triangulate(*triangulator, keyFrame);
    EXPECT_EQ(created, 3);
    EXPECT_EQ(nextId, 4);
    EXPECT_EQ(scene.map->keyFrameMapPointIds(2).size(), 3u);
    ASSERT_EQ(scene.matches.size(), 2u); // the 1 px match loses previous key point 1 to the exact one
    EXPECT_EQ(scene.matches[0].queryIdx + scene.matches[1].queryIdx, 1);
    EXPECT_LE(scene.matches[0].distance, scene.matches[1].distance);

    std::vector<cv::DMatch> bad = {{0, 5, 0.f}};
    EXPECT_THROW(triangulator->triangulateMatches(*scene.map, scene.camera, 400, bad, scene.previous, scene.current,
        scene.relativePose(), keyFrame), std::out_of_range);
}

// Key points on a grid over camera 0's image plus one 5 px from the left edge, which leaves
// camera 1's image (disparity 20 px).
std::vector<MultiLevelKeyPoint> gridKeyPoints(std::mt19937 &random) {
    std::vector<MultiLevelKeyPoint> keyPoints;
    MultiLevelKeyPoint edge;
    edge.x = 5, edge.y = 200;
    edge.descriptors.push_back({test_support::randomDescriptor(random), 0, 0});
    keyPoints.push_back(edge);
    for (float y = 40.5f; y < 440; y += 50) {
        for (float x = 60.25f; x < 600; x += 60) {
            MultiLevelKeyPoint keyPoint;
            keyPoint.x = x, keyPoint.y = y;
            keyPoint.descriptors.push_back({test_support::randomDescriptor(random), 0, 0});
            keyPoint.descriptors.push_back({test_support::randomDescriptor(random), 1, 0});
            keyPoints.push_back(keyPoint);
        }
    }
    return keyPoints;
}

TEST(TriangulatorStereo, RecoversWallPointsByOpticalFlow) {
    struct Case {
        const char *name;
        bool flowGuess;
        bool secondSlot;
    };
    const Case cases[] = {{"flow from the key points", false, false}, {"flow guess from 2 m", true, false},
        {"second camera slot", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.slam.stereoFlowGuessFromDepth = c.flowGuess;
        parameters.slam.stereoFlowGuessDepth = 2.0;
        parameters.slam.secondCameraObservations = c.secondSlot;
        stereo_scene::WallScene scene;
        std::mt19937 random(11);
        std::vector<MultiLevelKeyPoint> keyPoints = gridKeyPoints(random);
        const std::vector<MultiLevelKeyPoint> original = keyPoints;
        slam::KeyFrame &keyFrame = scene.map->beginKeyFrame(3);
        keyFrame.pose = test_support::poseFrom({1, 2, 0.5}, 20, {0, 0, 1});
        int nextId = 50;
        auto triangulator = slam::Triangulator::create(*scene.rig.frameSet, nextId, parameters);
        std::vector<MultiLevelKeyPoint> nonOverlap(3);
        std::vector<int> createdIds = {99};
        const int created = triangulator->triangulateStereo(*scene.map, *scene.rig.frameSet, scene.map->camera(0),
            scene.map->camera(1), 400, keyPoints, nonOverlap, createdIds, keyFrame);

        EXPECT_TRUE(nonOverlap.empty());
        // The edge key point goes; the flow may lose one or two others.
        EXPECT_LT(created, static_cast<int>(original.size()));
        EXPECT_GE(created, static_cast<int>(original.size()) - 3);
        ASSERT_EQ(keyPoints.size(), static_cast<std::size_t>(created));
        ASSERT_EQ(createdIds.size(), keyPoints.size());
        EXPECT_EQ(nextId, 50 + created);
        double worst = 0;
        std::size_t next = 1; // kept key points stay in their order
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            while (next < original.size() && (original[next].x != keyPoints[i].x || original[next].y != keyPoints[i].y)) {
                ++next;
            }
            ASSERT_LT(next++, original.size()) << "key point " << i << " out of order or unknown";
            const int id = createdIds[i];
            const Eigen::Vector3d truth = keyFrame.pose.transformPoint(scene.wallPoint(keyPoints[i].x, keyPoints[i].y));
            worst = std::max(worst, (scene.map->mapPoint(id, true).position - truth).norm());
            const slam::KeyPointObservation &observation = scene.map->observation(3, id);
            EXPECT_NEAR(observation.depth, scene.wallPoint(keyPoints[i].x, keyPoints[i].y).norm(), 0.02);
            EXPECT_EQ(observation.stereo, !c.secondSlot);
            ASSERT_EQ(observation.keyPoints.size(), c.secondSlot ? 2u : 1u);
            EXPECT_EQ(observation.keyPoints[0].cameraId, 0);
            EXPECT_FLOAT_EQ(observation.keyPoints[0].x, keyPoints[i].x);
            if (c.secondSlot) {
                EXPECT_EQ(observation.keyPoints[1].cameraId, 1);
                EXPECT_NEAR(observation.keyPoints[1].x, keyPoints[i].x - scene.disparity, 0.1);
                EXPECT_NEAR(observation.keyPoints[1].y, keyPoints[i].y, 0.1);
            }
            EXPECT_EQ(scene.map->descriptors(id).size(), keyPoints[i].descriptors.size());
        }
        // Sub-pixel flow: 0.05 px of disparity is 5 mm at 2 m with this 40 px m baseline.
        std::printf("%s: %d of %zu key points, worst position error %.4f m\n", c.name, created, original.size(), worst);
        EXPECT_LT(worst, 0.01);
    }
}

// Depth range (minTriangulationDistance, maxTriangulationDistance] of the depth-map path, at
// the image centre where the distance is the depth itself; with the second camera slot in use
// the depth map is ignored and the flow decides (the wall is at 2 m).
TEST(TriangulatorStereo, DepthMapRangeAndSecondSlotOverride) {
    struct Case {
        int raw;
        double scale;
        bool secondSlot;
        double expectedDepth; // 0: dropped
    };
    const Case cases[] = {
        {256, 1.0 / 1024, false, 0},             // exactly 0.25
        {257, 1.0 / 1024, false, 257.0 / 1024}, // just above
        {2500, 0.002, false, 5},
        {50000, 20, false, 1e6},                 // exactly the maximum
        {50001, 20, false, 0},
        {2500, 0.002, true, 2},                  // stereo after all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.raw << " x " << c.scale << (c.secondSlot ? " second slot" : ""));
        odometry::Parameters parameters;
        parameters.slam.secondCameraObservations = c.secondSlot;
        stereo_scene::WallScene scene;
        scene.setUniformDepth(parameters, c.raw, c.scale);
        std::mt19937 random(12);
        MultiLevelKeyPoint centre;
        centre.x = 320, centre.y = 240;
        centre.descriptors.push_back({test_support::randomDescriptor(random), 0, 0});
        std::vector<MultiLevelKeyPoint> keyPoints = {centre};
        std::vector<MultiLevelKeyPoint> nonOverlap;
        std::vector<int> createdIds;
        slam::KeyFrame &keyFrame = scene.map->addKeyFrame(1);
        int nextId = 1;
        auto triangulator = slam::Triangulator::create(*scene.rig.frameSet, nextId, parameters);
        const int created = triangulator->triangulateStereo(*scene.map, *scene.rig.frameSet, scene.map->camera(0),
            scene.map->camera(1), 400, keyPoints, nonOverlap, createdIds, keyFrame);
        ASSERT_EQ(created, c.expectedDepth > 0 ? 1 : 0);
        if (!created) continue;
        ASSERT_TRUE(scene.map->hasMapPoint(createdIds[0])); // committed key frame: committed point
        EXPECT_NEAR(scene.map->mapPoint(createdIds[0]).position.z(), c.expectedDepth, 1e-6 * c.expectedDepth + 0.01 * c.secondSlot);
        const slam::KeyPointObservation &observation = scene.map->observation(1, createdIds[0]);
        EXPECT_EQ(observation.stereo, !c.secondSlot);
        EXPECT_EQ(observation.keyPoints.size(), c.secondSlot ? 2u : 1u);
    }
}

// Colour and depth as the RGB-D input hands them over: image objects, the depth with the first one
// and no pixels behind the second. Each key point becomes a map point at the depth recorded at its
// pixel (a plane slanting away to the right); a pixel without depth is dropped.
TEST(TriangulatorStereo, DepthOfRgbdImageObjects) {
    const odometry::Parameters parameters;
    stereo_scene::WallScene scene;
    constexpr double depthScale = 0.001;
    auto depthAt = [](int x) { return x < 100 ? 0 : 1000 + 4 * x; }; // millimetres; none left of 100
    cv::Mat depth(StereoFrameSet::kHeight, StereoFrameSet::kWidth, CV_16UC1);
    for (int x = 0; x < StereoFrameSet::kWidth; ++x) depth.col(x).setTo(depthAt(x));
    const std::vector<Eigen::Matrix4d> poses{Eigen::Matrix4d::Identity(), test_support::translation(-0.05)};
    auto factory = tracker::Image::RGBDFactory::build(parameters, poses);
    auto depthBitmap = util::Bitmap::createReference(depth);
    tracker::Image::ImagePair pair = factory->create(
        scene.rig.frames[0]->camera, scene.rig.frames[0]->bitmap.get(), nullptr, depthBitmap.get(), depthScale, poses);
    tracker::FrameSet frameSet;
    frameSet.resize(2);
    frameSet.images = {std::move(pair.first), std::move(pair.second)};
    for (auto &frame : frameSet.frames) {
        frame->camera = scene.rig.frames[0]->camera;
        frame->setWidth(StereoFrameSet::kWidth);
        frame->setHeight(StereoFrameSet::kHeight);
    }
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    config->update(frameSet, poses, {{}, {}}, {});
    frameSet.config = config;

    std::mt19937 random(14);
    const std::vector<std::pair<float, float>> pixels = {{50, 240}, {120, 100}, {320, 240}, {600, 400}};
    std::vector<MultiLevelKeyPoint> keyPoints;
    for (const auto &[x, y] : pixels) {
        MultiLevelKeyPoint keyPoint;
        keyPoint.x = x, keyPoint.y = y;
        keyPoint.descriptors.push_back({test_support::randomDescriptor(random), 0, 0});
        keyPoints.push_back(keyPoint);
    }
    std::vector<MultiLevelKeyPoint> nonOverlap;
    std::vector<int> createdIds;
    slam::KeyFrame &keyFrame = scene.map->addKeyFrame(1);
    int nextId = 1;
    auto triangulator = slam::Triangulator::create(frameSet, nextId, parameters);
    ASSERT_EQ(triangulator->triangulateStereo(*scene.map, frameSet, scene.map->camera(0), scene.map->camera(1), 400,
                  keyPoints, nonOverlap, createdIds, keyFrame),
        3);
    ASSERT_EQ(createdIds.size(), 3u);
    for (std::size_t i = 0; i < createdIds.size(); ++i) {
        SCOPED_TRACE(keyPoints[i].x);
        const Eigen::Vector3d expected = scene.wallPoint(keyPoints[i].x, keyPoints[i].y) *
                                         (depthAt(static_cast<int>(keyPoints[i].x)) * depthScale / scene.depth);
        EXPECT_LT((scene.map->mapPoint(createdIds[i]).position - expected).norm(), 1e-4);
        EXPECT_TRUE(scene.map->observation(1, createdIds[i]).stereo);
    }
}

// With separate non-overlap handling, key points outside the part of camera 0's image that
// camera 1 also sees (here the right three quarters, x0 = 160) are copied aside instead of being
// followed; x0 itself is inside.
TEST(TriangulatorStereo, NonOverlapKeyPointsSetAside) {
    stereo_scene::WallScene scene;
    tracker::FrameSetConfig::Options options;
    options.cameraOverlapFraction = 0.75f;
    scene.configure(options);
    odometry::Parameters parameters;
    parameters.slam.separateNonOverlapKeypoints = true;
    std::mt19937 random(13);
    std::vector<MultiLevelKeyPoint> keyPoints(3);
    keyPoints[0].x = 159.99f, keyPoints[0].y = 200;
    keyPoints[1].x = 160, keyPoints[1].y = 200;
    keyPoints[2].x = 100, keyPoints[2].y = 300;
    for (auto &keyPoint : keyPoints) keyPoint.descriptors.push_back({test_support::randomDescriptor(random), 0, 0});
    const std::vector<MultiLevelKeyPoint> original = keyPoints;
    std::vector<MultiLevelKeyPoint> nonOverlap;
    std::vector<int> createdIds;
    slam::KeyFrame &keyFrame = scene.map->beginKeyFrame(1);
    int nextId = 1;
    auto triangulator = slam::Triangulator::create(*scene.rig.frameSet, nextId, parameters);
    EXPECT_EQ(triangulator->triangulateStereo(*scene.map, *scene.rig.frameSet, scene.map->camera(0),
        scene.map->camera(1), 400, keyPoints, nonOverlap, createdIds, keyFrame), 1);
    ASSERT_EQ(nonOverlap.size(), 2u);
    EXPECT_EQ(nonOverlap[0].x, 159.99f);
    EXPECT_EQ(nonOverlap[1].x, 100);
    ASSERT_EQ(keyPoints.size(), 1u);
    EXPECT_EQ(keyPoints[0].x, 160);

    // Without a first frame set there is no rectangle: nothing is set aside.
    auto plain = slam::Triangulator::create(nextId, parameters);
    keyPoints = original;
    EXPECT_EQ(plain->triangulateStereo(*scene.map, *scene.rig.frameSet, scene.map->camera(0), scene.map->camera(1),
        400, keyPoints, nonOverlap, createdIds, keyFrame), 3);
    EXPECT_TRUE(nonOverlap.empty());
}

} // namespace
