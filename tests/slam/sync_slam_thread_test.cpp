#include "slam/sync_slam.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <murvex/mapping.hpp>
#include <opencv2/core.hpp>

#include "api/output_processor.hpp"
#include "driver_scene.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_file.hpp"
#include "support/april_tag_images.hpp"
#include "slam/map/map_invariants.hpp"
#include "slam/registration/registration_fixtures.hpp"
#include "support/temporary_working_directory.hpp"
#include "tracker/image.hpp"
#include "util/point_cloud.hpp"

namespace {

using DriverScene = driver_scene::Scene;
using slam::Pose;

// Gives the scene's frame set a blank colour picture with this depth picture, as the RGB-D input
// makes them.
void giveDepthPicture(const odometry::Parameters &parameters, DriverScene &scene, const util::Bitmap &depth,
    double depthScale) {
    using test_support::StereoFrameSet;
    auto colour = util::Bitmap::createFilled(
        StereoFrameSet::kWidth, StereoFrameSet::kHeight, 1, util::Bitmap::DataType::UINT8);
    const tracker::Image::Poses poses = {Eigen::Matrix4d::Identity(), test_support::translation(-0.3)};
    auto factory = tracker::Image::RGBDFactory::build(parameters, poses);
    tracker::Image::ImagePair pair =
        factory->create(scene.rig.frameSet->frames[0]->camera, colour.get(), nullptr, &depth, depthScale, poses);
    scene.rig.frameSet->images[0] = std::move(pair.first);
    scene.rig.frameSet->images[1] = std::move(pair.second);
}

// Writes one short line per call, in call order.
class RecordingSlamPublisher : public slam::DebugPublisher {
public:
    void beginFrame() override { events.push_back("begin"); }
    void publishMap(const slam::Map &map) override {
        failIfArmed("map");
        lastMap = &map;
        events.push_back("map");
        const slam::KeyFrame *newest = map.pendingKeyFrame();
        for (const slam::KeyFrame &keyFrame : map.keyFramesReversed()) {
            if (!newest) newest = &keyFrame;
            break;
        }
        newestCloud = newest ? newest->pointCloud : nullptr;
    }
    void publishKeyFrame(int id, double, const Eigen::Matrix4d &, KeyFrameFlags flags) override {
        events.push_back("kf " + std::to_string(id) + " " + flags.to_string());
    }
    void publishLink(int a, int b, int kind) override {
        events.push_back("link " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(kind));
    }
    void publishMapPoint(int, const Eigen::Vector3d &, int) override { ++mapPoints; }
    // "ransac <matches> <inliers>", and " pose" when the estimator chose a pose.
    void publishRansacDebug(const slam::RansacDebug &ransac) override {
        const auto inliers = std::count_if(ransac.debugMatches.begin(), ransac.debugMatches.end(),
            [](const slam::RansacDebug::Match &m) { return m.inlier; });
        std::string e = "ransac " + std::to_string(ransac.debugMatches.size()) + " " + std::to_string(inliers);
        if (ransac.pnpRefined || ransac.alignedIn3d) e += " pose";
        events.push_back(e);
    }
    void setStage(int stage) override {
        failIfArmed("stage");
        events.push_back("stage " + std::to_string(stage));
    }
    void publishIcpRefinement(bool success, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        PointSetPtr, PointSetPtr) override {
        events.push_back(std::string("icp refinement ") + (success ? "1" : "0"));
    }
    void publishLoopClosureAlignment(bool success, const Eigen::Matrix4d &guess, const Eigen::Matrix4d &registered,
        const Eigen::Matrix4d &reference, PointSetPtr, PointSetPtr) override {
        alignment = Alignment{success, guess, registered, reference};
    }
    void endFrame() override { events.push_back("end"); }

    // The events of the last published frame, without covisibility links.
    std::vector<std::string> lastFrame() const {
        std::vector<std::string> out;
        for (const std::string &e : events) {
            if (e == "begin") out.clear();
            if (e.rfind("link", 0) == 0 && e.back() == '1') continue;
            out.push_back(e);
        }
        return out;
    }

    // The next call of this kind ("stage" or "map") throws, as a failing step would.
    void failIfArmed(const std::string &call) {
        if (failAt != call) return;
        failAt.clear();
        throw std::runtime_error("failed at " + call);
    }

    struct Alignment {
        bool success;
        Eigen::Matrix4d guess, registered, reference;
    };

    std::vector<std::string> events;
    std::string failAt;
    std::optional<Alignment> alignment; // the last loop-closure alignment shown
    const slam::Map *lastMap = nullptr; // the driver's map, as last published
    int mapPoints = 0;
    std::shared_ptr<const util::PointCloud> newestCloud; // of the newest key frame at the last map pass
};

class SlamSyncSlam : public test_support::TemporaryWorkingDirectory {
protected:
    // OpenCV's own worker pool is not instrumented for ThreadSanitizer.
    void SetUp() override {
        cv::setNumThreads(1);
        TemporaryWorkingDirectory::SetUp();
    }

    std::unique_ptr<slam::SyncSlam> makeDriver(const slam::Slam::Input &first) {
        return slam::SyncSlam::create(parameters, first, nullptr, &publisher);
    }

    // Runs key frames at the given camera positions (x, z in metres, yaw in degrees about y).
    void run(slam::SyncSlam &driver, const std::vector<Pose> &poses, std::vector<slam::Slam::Result> &results) {
        for (std::size_t k = 0; k < poses.size(); ++k) {
            std::vector<Pose> trail;
            for (std::size_t j = k + 1; j-- > 0 && trail.size() < 3;) trail.push_back(poses[j]);
            auto input = scene.input(8 * static_cast<int>(k + 1), trail);
            results.emplace_back();
            driver.process(*input, results.back());
        }
    }

    odometry::Parameters parameters;
    DriverScene scene;
    RecordingSlamPublisher publisher;
};

TEST_F(SlamSyncSlam, FirstStepCommitsWithoutTrackingThenSharedPointsLocalise) {
    const std::vector<Pose> poses = {DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0})};
    auto first = scene.input(8, {poses[0]});
    auto driver = makeDriver(*first);
    EXPECT_TRUE(publisher.events.empty()); // construction publishes nothing

    std::vector<slam::Slam::Result> results;
    run(*driver, poses, results);

    // First step: every map point seen once, so tracking cannot succeed yet; the key frame stays.
    const slam::Slam::Result &r0 = results[0];
    EXPECT_FALSE(r0.localized);
    ASSERT_EQ(r0.keyFrames.size(), 1u);
    EXPECT_EQ(r0.keyFrames[0].frameNumber, 8);
    EXPECT_TRUE(r0.keyFrames[0].pose.isApprox(Pose::toMatrix(Pose::inverse(poses[0])), 1e-9));
    EXPECT_TRUE(r0.mapPoints.empty());

    // Second step: over 50 described points shared with key frame 1.
    const slam::Slam::Result &r1 = results[1];
    EXPECT_TRUE(r1.localized);
    ASSERT_EQ(r1.keyFrames.size(), 2u);
    EXPECT_EQ(r1.keyFrames[0].frameNumber, 16);
    EXPECT_EQ(r1.keyFrames[1].frameNumber, 8);
    EXPECT_TRUE(r1.keyFrames[0].pose.isApprox(Pose::toMatrix(Pose::inverse(poses[1])), 1e-3));
    ASSERT_GE(r1.mapPoints.size(), 50u);
    for (const auto &point : r1.mapPoints) {
        EXPECT_EQ(point.trackId, point.id); // one track per point, numbered alike from 1
        ASSERT_EQ(point.observations.size(), 2u);
        const auto &[record, index] = point.observations[0];
        const auto &keyPoint = r1.keyFrames[record].observations[index];
        const Eigen::Vector3d inCamera = Pose::inverse(poses[1]).transformPoint(scene.points[point.id - 1]);
        EXPECT_NEAR(keyPoint.x, inCamera.x() / inCamera.z(), 1e-4);
        EXPECT_NEAR(keyPoint.y, inCamera.y() / inCamera.z(), 1e-4);
    }

    // The map pass: odometry pose, the two key frames with their link, the points, the end.
    EXPECT_EQ(publisher.lastFrame(), (std::vector<std::string>{"begin", "map", "kf -2 00000010000", "ransac 0 0",
                                         "kf 1 00000000000", "kf 2 00000000000", "link 2 1 0", "end"}));
    EXPECT_GT(publisher.mapPoints, 0);
}

TEST_F(SlamSyncSlam, ReconstructionWithoutKeyFrameDepthIsToldAtBuild) {
    struct Case {
        const char *name;
        bool stereoDepth;
        bool rectified;
        bool odometryCloud;
        bool depthPictures;
        bool warned;
    };
    for (const Case &c : {Case{"stereo pair alone", false, false, false, false, true},
             Case{"stereo depth without rectification", true, false, false, false, true},
             Case{"stereo depth", true, true, false, false, false},
             Case{"odometry clouds", false, false, true, false, false},
             Case{"depth pictures", false, false, false, true, false}}) {
        SCOPED_TRACE(c.name);
        parameters = odometry::Parameters();
        parameters.slam.reconstructionEnabled = true;
        parameters.slam.keyframeDepthFrames = c.stereoDepth;
        parameters.odometry.stereoDepthEnabled = c.stereoDepth;
        parameters.tracker.useRectification = c.rectified;
        parameters.slam.keyframeOdometryPointCloud = c.odometryCloud;
        DriverScene sceneOfCase;
        if (c.depthPictures) {
            using test_support::StereoFrameSet;
            auto depth = util::Bitmap::createFilled(StereoFrameSet::kWidth, StereoFrameSet::kHeight, 1, util::Bitmap::DataType::UINT16);
            depth->getMat().setTo(1500);
            giveDepthPicture(parameters, sceneOfCase, *depth, 0.001);
        }
        auto input = sceneOfCase.input(8, {DriverScene::pose({0, 0, 0})});
        testing::internal::CaptureStderr();
        makeDriver(*input).reset();
        const std::string said = testing::internal::GetCapturedStderr();
        const bool warned = said.find("Murvex WARN: reconstruction gets no depth for its key frames, so it makes no mesh: "
                                      "give the input depth pictures, or for a stereo camera set -useRectification=true "
                                      "-keyframeDepthFrames=true -stereoDepthEnabled=true\n") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << said;
    }
}

// A colour picture with a depth picture (as the RGB-D input makes them): the key frame's cloud is
// read from the recorded depth, each point at the depth recorded at the pixel it projects to.
TEST_F(SlamSyncSlam, KeyFrameCloudLiesAtTheRecordedDepths) {
    using test_support::StereoFrameSet;
    constexpr int w = StereoFrameSet::kWidth, h = StereoFrameSet::kHeight;
    constexpr double depthScale = 0.001;
    // A plane slanting away to the right: 1.0 m at the left edge, 2 mm more per column; a hole.
    auto depthAt = [](int x, int y) -> std::uint16_t {
        return (x >= 100 && x < 140 && y >= 100 && y < 140) ? 0 : static_cast<std::uint16_t>(1000 + 2 * x);
    };
    auto depth = util::Bitmap::createFilled(w, h, 1, util::Bitmap::DataType::UINT16);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) depth->getMat().at<std::uint16_t>(y, x) = depthAt(x, y);
    }
    giveDepthPicture(parameters, scene, *depth, depthScale);

    auto input = scene.input(8, {DriverScene::pose({0, 0, 0})});
    auto driver = makeDriver(*input);
    slam::Slam::Result result;
    driver->process(*input, result);

    ASSERT_TRUE(publisher.newestCloud);
    const util::PointCloud &cloud = *publisher.newestCloud;
    ASSERT_GT(cloud.points.size(), 1000u);
    float nearest = 1e9f, farthest = 0;
    for (const auto &p : cloud.points) {
        const double x = StereoFrameSet::kFocal * p[0] / p[2] + StereoFrameSet::kCx;
        const double y = StereoFrameSet::kFocal * p[1] / p[2] + StereoFrameSet::kCy;
        ASSERT_TRUE(x > -0.5 && x < w - 0.5 && y > -0.5 && y < h - 0.5) << x << " " << y;
        const std::uint16_t recorded = depthAt(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
        ASSERT_GT(recorded, 0) << "a point in the hole at " << x << " " << y;
        EXPECT_NEAR(p[2], recorded * depthScale, 0.0025) << "at " << x << " " << y;
        nearest = std::min(nearest, p[2]);
        farthest = std::max(farthest, p[2]);
    }
    // The whole picture is sampled, not a corner of it.
    EXPECT_LT(nearest, 1.05f);
    EXPECT_GT(farthest, 2.2f);
}

// Plain stereo pictures carry a depth frame without depth: their key frames get no cloud (not an
// empty one), so ICP, although on, is not tried on them.
TEST_F(SlamSyncSlam, PicturesWithoutDepthGiveTheKeyFrameNoCloud) {
    parameters.slam.icpEnabled = true;
    parameters.slam.icpPointToPlane = false;
    const tracker::Frame &left = *scene.rig.frameSet->frames[0], &right = *scene.rig.frameSet->frames[1];
    auto images = tracker::Image::Factory::build(parameters);
    tracker::Image::ImagePair pair = images->createStereo(*left.bitmap, *right.bitmap, left.camera, right.camera,
        {Eigen::Matrix4d::Identity(), test_support::translation(-scene.rig.baseline)});
    ASSERT_TRUE(pair.first->getDepthFrame());
    ASSERT_FALSE(pair.first->hasDepth());
    scene.rig.frameSet->images[0] = std::move(pair.first);
    scene.rig.frameSet->images[1] = std::move(pair.second);

    const std::vector<Pose> poses = {DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0})};
    auto driver = makeDriver(*scene.input(8, {poses[0]}));
    std::vector<slam::Slam::Result> results;
    run(*driver, poses, results);
    ASSERT_NE(publisher.lastMap, nullptr);
    for (const slam::KeyFrame &keyFrame : publisher.lastMap->keyFrames()) EXPECT_FALSE(keyFrame.pointCloud);
    for (const std::string &e : publisher.events) EXPECT_EQ(e.rfind("icp refinement", 0), std::string::npos) << e;
}

TEST_F(SlamSyncSlam, TrackingNeedsFiftyDescribedSharedPoints) {
    // The second key frame sees only the first n points of the first; n = 50 passes, 49 does not.
    for (const int shared : {50, 49}) {
        SCOPED_TRACE(shared);
        parameters = odometry::Parameters();
        auto first = scene.input(8, {DriverScene::pose({0, 0, 0})});
        auto driver = makeDriver(*first);
        slam::Slam::Result result;
        driver->process(*first, result);
        // Points past n get new track ids, so they are new map points seen once.
        auto second = scene.input(16, {DriverScene::pose({0.05, 0, 0}), DriverScene::pose({0, 0, 0})});
        auto &tracks = second->trackerOutput.tracks;
        int counted = 0;
        for (auto &track : tracks) {
            if (++counted > shared) track.id += 10000;
        }
        driver->process(*second, result);
        EXPECT_EQ(result.localized, shared == 50);
    }
}

TEST_F(SlamSyncSlam, RedundantPreviousKeyFrameIsRemovedAndLinksChained) {
    // Key frame 2 lies near key frame 1 (distance, viewing angle): the third step removes it,
    // unless it is just outside one of the two limits.
    struct Case {
        const char *name;
        Pose second;
        bool removed;
    };
    const Case cases[] = {
        {"0.14 m, 0 degrees", DriverScene::pose({0.14, 0, 0}), true},
        {"0.16 m", DriverScene::pose({0.16, 0, 0}), false},
        {"29 degrees", DriverScene::pose({0.05, 0, 0}, 29), true},
        {"31 degrees", DriverScene::pose({0.05, 0, 0}, 31), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Pose> poses = {DriverScene::pose({0, 0, 0}), c.second, DriverScene::pose({0.6, 0, 0})};
        auto first = scene.input(8, {poses[0]});
        auto driver = makeDriver(*first);
        std::vector<slam::Slam::Result> results;
        publisher.events.clear();
        run(*driver, poses, results);
        const std::vector<std::string> last = publisher.lastFrame();
        const bool secondPublished = std::find(last.begin(), last.end(), "kf 2 00000000000") != last.end();
        EXPECT_EQ(!secondPublished, c.removed);
        const bool chained = std::find(last.begin(), last.end(), "link 3 1 0") != last.end();
        EXPECT_EQ(chained, c.removed);
    }
}

// With landmarks the landmark localiser says whether the session is localised, and a previous key
// frame that holds a landmark observation stays while it has not localised. Every key frame sees
// the same upright tag from the same place (a level camera: y down, looking along world y), so the
// second is redundant next to the first.
TEST_F(SlamSyncSlam, WithLandmarksTheLandmarkLocaliserDecidesLocalisedAndKeyFrameRemoval) {
    struct Case {
        unsigned observationsToLocalise;
        bool localized;  // after the third step
        bool secondKept; // it holds a tag observation
    };
    const Case cases[] = {
        {3, true, false},   // the third observation localises
        {100, false, true}, // never localised
    };
    test_support::TagPainter painter("tagStandard41h12");
    painter.frame(640, 480, {5}).copyTo(scene.rig.frameSet->frames[0]->bitmap->getMat());
    Eigen::Matrix3d cameraToWorld;
    cameraToWorld << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    const Eigen::Quaterniond level(cameraToWorld);
    for (Eigen::Vector3d &point : scene.points) point = level * point;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.observationsToLocalise);
        parameters = odometry::Parameters();
        parameters.slam.useLandmarks = true;
        parameters.slam.aprilTagDetection = true;
        parameters.slam.aprilTagSize = 0.2f;
        parameters.tracker.useStereo = false;
        parameters.slam.landmarkLocalizerMinObservations = c.observationsToLocalise;
        const std::vector<Pose> poses(3, Pose(Eigen::Vector3d::Zero(), level));
        auto driver = makeDriver(*scene.input(8, {poses[0]}));
        std::vector<slam::Slam::Result> results;
        publisher.events.clear();
        run(*driver, poses, results);
        EXPECT_FALSE(results[0].localized);
        EXPECT_FALSE(results[1].localized);
        EXPECT_EQ(results[2].localized, c.localized);
        const std::vector<std::string> last = publisher.lastFrame();
        EXPECT_EQ(std::find(last.begin(), last.end(), "link 2 1 0") != last.end(), c.secondKept);
        EXPECT_EQ(std::find(last.begin(), last.end(), "link 3 1 0") != last.end(), !c.secondKept);
    }
}

TEST_F(SlamSyncSlam, SavedMapLoadsWithIdsContinuingAfterItsMaxima) {
    parameters.slam.mapSavePath = "map.bin";
    parameters.slam.trajectoryPath = "trajectory.jsonl";
    // The trajectory is written in the output frame, as the odometry's outputs are.
    const Pose imuToOutput(
        Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX())));
    parameters.imuToOutput = Pose::toMatrix(imuToOutput);
    const std::vector<Pose> poses = {DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0}), DriverScene::pose({0.6, 0, 0})};
    {
        auto driver = makeDriver(*scene.input(8, {poses[0]}));
        std::vector<slam::Slam::Result> results;
        run(*driver, poses, results);
    }
    auto saved = slam::Map::create();
    slam::loadMap(*saved, "map.bin");
    ASSERT_EQ(saved->keyFrameCount(), 3u);
    std::ifstream trajectory("trajectory.jsonl");
    int lines = 0;
    for (std::string line; std::getline(trajectory, line); ++lines) {
        int id = 0;
        Pose written;
        Eigen::Quaterniond &q = written.orientation;
        Eigen::Vector3d &p = written.position;
        ASSERT_EQ(std::sscanf(line.c_str(),
                      "{\"id\":%d,\"orientation\":{\"w\":%lf,\"x\":%lf,\"y\":%lf,\"z\":%lf},"
                      "\"position\":{\"x\":%lf,\"y\":%lf,\"z\":%lf}",
                      &id, &q.w(), &q.x(), &q.y(), &q.z(), &p.x(), &p.y(), &p.z()),
            8)
            << line;
        ASSERT_EQ(id, lines + 1);
        // The scene's camera sits at the IMU, so a key frame's camera pose is its IMU pose.
        const Pose expected = Pose::compose(poses[static_cast<std::size_t>(lines)], Pose::inverse(imuToOutput));
        EXPECT_LT((written.position - expected.position).norm(), 1e-2) << line;
        EXPECT_LT(written.orientation.angularDistance(expected.orientation), 1e-2) << line;
    }
    EXPECT_EQ(lines, 3);

    // Loading needs a fixed map; a map of key frames without points is refused.
    parameters = odometry::Parameters();
    parameters.slam.mapLoadPath = "map.bin";
    EXPECT_THROW(makeDriver(*scene.input(8, {poses[0]})), std::invalid_argument);
    parameters.slam.fixedMap = true;
    {
        auto driver = makeDriver(*scene.input(8, {poses[0]}));
        // The loaded map starts lost and the single-shot localiser places the key frame in it,
        // although its time is no later than the loaded key frames' (the same recording again).
        slam::Slam::Result result;
        auto input = scene.input(40, {poses[1]});
        driver->process(*input, result);
        EXPECT_TRUE(result.localized);
        ASSERT_FALSE(result.keyFrames.empty());
        EXPECT_EQ(result.keyFrames[0].frameNumber, 40);
        // Its key frame (id 4) was numbered after the loaded ones.
        const std::vector<std::string> last = publisher.lastFrame();
        EXPECT_NE(std::find_if(last.begin(), last.end(), [](const std::string &e) { return e.rfind("kf 4 ", 0) == 0; }),
            last.end());
        // The localiser's RANSAC check is shown after the odometry pose, before the placement.
        ASSERT_GE(last.size(), 4u);
        EXPECT_EQ(last[2], "kf -2 00000010000");
        int matches = 0, inliers = 0;
        char pose[8] = "";
        ASSERT_GE(std::sscanf(last[3].c_str(), "ransac %d %d %7s", &matches, &inliers, pose), 2) << last[3];
        EXPECT_GE(inliers, 15);
        EXPECT_GE(matches, inliers);
        EXPECT_STREQ(pose, "pose");
        EXPECT_NE(std::find(last.begin() + 4, last.end(), "kf -2 11111111111"), last.end());

        // A tracked step runs no check: the record shown is the cleared one, not the last.
        auto next = scene.input(48, {poses[2], poses[1]});
        driver->process(*next, result);
        const std::vector<std::string> after = publisher.lastFrame();
        ASSERT_GE(after.size(), 4u);
        EXPECT_EQ(after[3], "ransac 0 0");
    }
    auto noPoints = slam::Map::create();
    noPoints->addKeyFrame(1);
    slam::saveMap(*noPoints, "keyframes-only.bin");
    parameters.slam.mapLoadPath = "keyframes-only.bin";
    EXPECT_THROW(makeDriver(*scene.input(8, {poses[0]})), std::runtime_error);
}

// A setting that only the registration refuses stops only the sessions that register point clouds.
TEST_F(SlamSyncSlam, RegistrationSettingsAreCheckedOnlyWhereRegistrationRuns) {
    struct Case {
        const char *name;
        bool icp, multiwayAfterLoopClosure, finalMultiway;
        bool refused;
    };
    const Case cases[] = {
        {"no registration", false, false, false, false},
        {"ICP", true, false, false, true},
        {"multiway after loop closures", false, true, false, true},
        {"multiway at the end", false, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        parameters = odometry::Parameters();
        parameters.slam.icpSpectralDecomposition = true;
        parameters.slam.icpEnabled = c.icp;
        parameters.slam.multiwayAfterLoopClosure = c.multiwayAfterLoopClosure;
        parameters.slam.finalMultiwayRegistration = c.finalMultiway;
        auto input = scene.input(8, {DriverScene::pose({0, 0, 0})});
        if (c.refused) {
            EXPECT_THROW(makeDriver(*input), std::invalid_argument);
            continue;
        }
        auto driver = makeDriver(*input);
        slam::Slam::Result result;
        driver->process(*input, result);
        EXPECT_EQ(result.keyFrames.size(), 1u);
    }
}

// The level budgets are signed: "-1", read as 4294967295, must not reach them.
TEST(SlamSyncSlamSettings, OrbFeatureCountFitsTheLevelBudgets) {
    odometry::Parameters parameters;
    parameters.slam.orbFeatureCount = 4294967295u;
    try {
        slam::SyncSlam::checkSettings(parameters);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find("orbFeatureCount"), std::string::npos) << e.what();
    }
    parameters.slam.orbFeatureCount = 2147483647u;
    EXPECT_NO_THROW(slam::SyncSlam::checkSettings(parameters));
}

// An output that cannot be written (a full disk) costs none of the others: the map, the final
// mapping output, the trajectory and the mesh are still written and handed on. Then finish fails
// once, where the caller sees it, naming every file that failed; the driver does not try again
// when it goes.
TEST_F(SlamSyncSlam, FinishWritesTheOtherOutputsWhenOneCannotBeWritten) {
    struct Case {
        const char *map, *trajectory, *mesh;
        std::vector<std::string> named; // in the error
    };
    const Case cases[] = {
        {"/dev/full", "trajectory.jsonl", "mesh.obj", {"mapSavePath /dev/full"}},
        {"map.bin", "/dev/full", "mesh.obj", {"trajectory to /dev/full"}},
        {"/dev/full", "trajectory.jsonl", "/dev/full",
            {"mapSavePath /dev/full", "reconstructionMeshOutputPath /dev/full"}},
    };
    auto depth = util::Bitmap::createFilled(
        test_support::StereoFrameSet::kWidth, test_support::StereoFrameSet::kHeight, 1, util::Bitmap::DataType::UINT16);
    depth->getMat().setTo(3000);
    giveDepthPicture(parameters, scene, *depth, 0.001);
    const std::vector<Pose> poses = {DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0})};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.map) + " " + c.trajectory + " " + c.mesh);
        for (const char *file : {"map.bin", "trajectory.jsonl", "mesh.obj"}) std::remove(file);
        parameters = odometry::Parameters();
        parameters.slam.mapSavePath = c.map;
        parameters.slam.trajectoryPath = c.trajectory;
        parameters.slam.reconstructionEnabled = true;
        parameters.slam.reconstructionMeshOutputPath = c.mesh;
        std::unique_ptr<api::OutputProcessor> processor = api::OutputProcessor::create({});
        std::atomic<bool> finalDelivered{false};
        processor->setMapperOutputCallback([&](std::shared_ptr<const murvex::mapping::MapperOutput> output) {
            if (output->finalMap) finalDelivered = true;
        });
        auto driver = slam::SyncSlam::create(parameters, *scene.input(8, {poses[0]}), processor.get(), &publisher);
        std::vector<slam::Slam::Result> results;
        run(*driver, poses, results);
        try {
            driver->finish();
            ADD_FAILURE() << "finish succeeded";
        } catch (const std::runtime_error &e) {
            const std::string error = e.what();
            for (const std::string &named : c.named) EXPECT_NE(error.find(named), std::string::npos) << error;
        }
        EXPECT_TRUE(finalDelivered);
        if (std::string(c.map) != "/dev/full") {
            auto saved = slam::Map::create();
            ASSERT_NO_THROW(slam::loadMap(*saved, c.map));
            EXPECT_EQ(saved->keyFrameCount(), 2u);
        }
        if (std::string(c.trajectory) != "/dev/full") {
            std::ifstream trajectory(c.trajectory);
            int lines = 0;
            for (std::string line; std::getline(trajectory, line);) ++lines;
            EXPECT_EQ(lines, 2);
        }
        if (std::string(c.mesh) != "/dev/full") {
            std::ifstream mesh(c.mesh);
            std::string first;
            EXPECT_TRUE(std::getline(mesh, first) && first.rfind("v ", 0) == 0) << first;
        }
        testing::internal::CaptureStderr();
        driver.reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// A final registration that fails (point-to-plane ICP on clouds without normals) costs neither
// the map file nor the trajectory: both are written, then finish fails once with the reason.
TEST_F(SlamSyncSlam, FinalWorkSavesTheMapWhenTheFinalRegistrationFails) {
    parameters.slam.finalMultiwayRegistration = true;
    parameters.slam.multiwaySegmentKeyframes = 1; // three segments: the first and the last are paired
    parameters.slam.keyframeOdometryPointCloud = true;
    parameters.slam.mapSavePath = "map.bin";
    parameters.slam.trajectoryPath = "trajectory.jsonl";
    const registration_fixtures::Cloud room = registration_fixtures::roomCloud(0.25f);
    const std::vector<Pose> poses = {
        DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0}), DriverScene::pose({0.6, 0, 0})};
    auto driver = makeDriver(*scene.input(8, {poses[0]}));
    for (std::size_t k = 0; k < poses.size(); ++k) {
        std::vector<Pose> trail;
        for (std::size_t j = k + 1; j-- > 0;) trail.push_back(poses[j]);
        auto input = scene.input(8 * static_cast<int>(k + 1), trail);
        input->pointCloud.points = room.points;
        slam::Slam::Result result;
        driver->process(*input, result);
    }
    try {
        driver->finish();
        ADD_FAILURE() << "finish succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("requires normals"), std::string::npos) << e.what();
    }
    auto saved = slam::Map::create();
    ASSERT_NO_THROW(slam::loadMap(*saved, "map.bin"));
    EXPECT_EQ(saved->keyFrameCount(), 3u);
    EXPECT_TRUE(std::ifstream("trajectory.jsonl").good());
    testing::internal::CaptureStderr();
    driver.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Ids end below INT_MAX, as a map file's do. A loaded map whose ids leave none stops SLAM
// at the key frame that would need one, with the map as loaded; the last id is still used.
TEST_F(SlamSyncSlam, UsedUpIdsStopSlamAndKeepTheMap) {
    constexpr int kLast = std::numeric_limits<int>::max() - 1;
    struct Case {
        const char *name;
        int keyFrameId, mapPointId;
        std::size_t stoppingStep; // of two
        const char *kind;
    };
    const Case cases[] = {
        {"no key-frame id left", kLast, 7, 0, "key-frame"},
        {"no map-point id left", 7, kLast, 0, "map-point"},
        {"one key-frame id left", kLast - 1, 7, 1, "key-frame"},
        {"one map-point id left", 7, kLast - 1, 0, "map-point"},
    };
    const std::vector<Pose> poses = {DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0})};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto map = slam::Map::create();
            map->addKeyFrame(c.keyFrameId);
            map->addMapPoint(c.mapPointId).position = Eigen::Vector3d(0, 0, 2);
            slam::saveMap(*map, "top.bin");
        }
        parameters = odometry::Parameters();
        parameters.slam.fixedMap = true;
        parameters.slam.mapLoadPath = "top.bin";
        parameters.slam.mapSavePath = "saved.bin";
        testing::internal::CaptureStderr(); // the loaded key frame is in no pose trail
        {
            auto driver = makeDriver(*scene.input(8, {poses[0]}));
            for (std::size_t k = 0; k < poses.size(); ++k) {
                auto input = scene.input(8 * static_cast<int>(k + 1), {poses[k]});
                slam::Slam::Result result;
                if (k < c.stoppingStep) {
                    ASSERT_NO_THROW(driver->process(*input, result));
                    continue;
                }
                // Once stopped, every later step stops the same way.
                try {
                    driver->process(*input, result);
                    ADD_FAILURE() << "step " << k << " ran";
                } catch (const slam::SlamStopped &e) {
                    EXPECT_NE(std::string(e.what()).find(std::string("no ") + c.kind + " id left"), std::string::npos)
                        << e.what();
                }
            }
        }
        testing::internal::GetCapturedStderr();
        auto saved = slam::Map::create();
        ASSERT_NO_THROW(slam::loadMap(*saved, "saved.bin"));
        std::vector<int> keyFrames, mapPoints;
        for (const slam::KeyFrame &keyFrame : saved->keyFrames()) keyFrames.push_back(keyFrame.id);
        for (const slam::MapPoint &point : saved->mapPoints()) mapPoints.push_back(point.id);
        EXPECT_EQ(keyFrames, std::vector<int>{c.keyFrameId});
        EXPECT_EQ(mapPoints, std::vector<int>{c.mapPointId});
    }
}

// Files the settings name are checked when the engine is built; each error names its file.
TEST_F(SlamSyncSlam, SettingFilesAreCheckedWithErrorsNamingThem) {
    {
        auto map = slam::Map::create();
        slam::saveMap(*map, "empty.bin");
        std::ofstream("corrupt.bin") << "not a map";
        auto noPoints = slam::Map::create();
        noPoints->addKeyFrame(1);
        slam::saveMap(*noPoints, "keyframes-only.bin");
        std::ofstream("tags.json") << R"([{"id":1,"family":"tag36h11","size":0.2,)"
                                      R"("tagToWorld":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}])";
        std::ofstream("malformed.json") << "[{";
    }
    struct Case {
        const char *name;
        void (*set)(odometry::Parameters &);
        const char *named; // null: accepted
    };
    const Case cases[] = {
        {"none", [](odometry::Parameters &) {}, nullptr},
        {"map", [](odometry::Parameters &p) { p.slam.mapLoadPath = "empty.bin"; }, nullptr},
        {"missing map", [](odometry::Parameters &p) { p.slam.mapLoadPath = "missing.bin"; }, "missing.bin"},
        {"corrupt map", [](odometry::Parameters &p) { p.slam.mapLoadPath = "corrupt.bin"; }, "corrupt.bin"},
        {"map without points", [](odometry::Parameters &p) { p.slam.mapLoadPath = "keyframes-only.bin"; },
            "keyframes-only.bin"},
        {"tags", [](odometry::Parameters &p) { p.slam.aprilTagPath = "tags.json"; }, nullptr},
        {"missing tags", [](odometry::Parameters &p) { p.slam.aprilTagPath = "missing.json"; }, "missing.json"},
        {"malformed tags", [](odometry::Parameters &p) { p.slam.aprilTagPath = "malformed.json"; }, "malformed.json"},
        {"save here", [](odometry::Parameters &p) { p.slam.mapSavePath = "out.bin"; }, nullptr},
        {"save in a missing folder", [](odometry::Parameters &p) { p.slam.mapSavePath = "no-such-folder/out.bin"; },
            "no-such-folder/out.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        c.set(p);
        try {
            slam::SyncSlam::checkFiles(p);
            EXPECT_EQ(c.named, nullptr);
        } catch (const std::exception &e) {
            ASSERT_NE(c.named, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

// A step that throws before its key frame is committed (at the loop-closure search) or after
// (at the map pass) leaves no trace of it: the following steps run on the map as it was, link
// their key frame to the last one kept with the whole odometry motion, and the map stays whole.
TEST_F(SlamSyncSlam, AFailedStepLeavesTheMapAsItWas) {
    for (const char *failAt : {"stage", "map"}) {
        SCOPED_TRACE(failAt);
        const std::vector<Pose> poses = {DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0}),
            DriverScene::pose({0.6, 0, 0}), DriverScene::pose({0.9, 0, 0})};
        auto driver = makeDriver(*scene.input(8, {poses[0]}));
        std::vector<slam::Slam::Result> results(poses.size());
        const auto process = [&](std::size_t k) {
            std::vector<Pose> trail;
            for (std::size_t j = k + 1; j-- > 0 && trail.size() < 3;) trail.push_back(poses[j]);
            driver->process(*scene.input(8 * static_cast<int>(k + 1), trail), results[k]);
        };
        process(0);
        ASSERT_NE(publisher.lastMap, nullptr);
        const slam::Map &map = *publisher.lastMap;
        std::vector<int> pointsBefore;
        for (const slam::MapPoint &point : map.mapPoints()) pointsBefore.push_back(point.id);

        publisher.failAt = failAt;
        EXPECT_THROW(process(1), std::runtime_error);
        ASSERT_TRUE(publisher.failAt.empty());
        EXPECT_EQ(map.pendingKeyFrame(), nullptr);
        EXPECT_EQ(map.keyFrameCount(), 1u);
        EXPECT_EQ(map.findKeyFrame(2, true), nullptr);
        std::vector<int> pointsAfter;
        for (const slam::MapPoint &point : map.mapPoints()) pointsAfter.push_back(point.id);
        EXPECT_EQ(pointsAfter, pointsBefore);
        EXPECT_TRUE(map.odometryLinks().empty());

        process(2);
        process(3);
        EXPECT_TRUE(results[2].localized);
        EXPECT_TRUE(results[3].localized);
        std::vector<int> keyFrames;
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) keyFrames.push_back(keyFrame.id);
        EXPECT_EQ(keyFrames, (std::vector<int>{1, 3, 4}));
        ASSERT_TRUE(map.hasOdometryLink(1, 3));
        const Pose motion = map.odometryLink(1, 3).relativePose();
        const Pose expected = Pose::compose(Pose::inverse(poses[2]), poses[0]);
        EXPECT_LT((motion.position - expected.position).norm(), 1e-6);
        test_support::MapIds ids;
        ids.keyFrames = {1, 2, 3, 4};
        for (int m = 1; m <= 1000; ++m) ids.mapPoints.push_back(m);
        EXPECT_TRUE(test_support::mapIsConsistent(map, ids));
    }
}

// A step that fails after removing its previous key frame (a redundant one, or in a fixed map
// every one) cannot bring that key frame back: the next key frame's link carries the whole
// motion from the newest key frame left, which the map places where the odometry went. That
// holds also when the failing step levelled the map to gravity before it failed.
TEST_F(SlamSyncSlam, AfterAFailedStepTheNextLinkStartsAtTheNewestKeyFrameLeft) {
    const std::vector<Pose> mapPoses = {DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0}),
        DriverScene::pose({0.6, 0, 0})};
    parameters.slam.mapSavePath = "map.bin";
    {
        auto driver = makeDriver(*scene.input(8, {mapPoses[0]}));
        std::vector<slam::Slam::Result> results;
        run(*driver, mapPoses, results);
    }
    struct Case {
        const char *name;
        bool fixedMap;
        std::vector<Pose> poses; // the third step fails
        int previousId;          // of the last key frame after the fourth step
        Pose previousPose;
        // Of the odometry's world from the third step on (its gravity moved), which the third step
        // then levels the map to.
        Pose tilt = Pose();
    };
    const Case cases[] = {
        {"redundant previous key frame", false,
            {DriverScene::pose({0, 0, 0}), DriverScene::pose({0.1, 0, 0}), DriverScene::pose({0.4, 0, 0}),
                DriverScene::pose({0.7, 0, 0})},
            1, DriverScene::pose({0, 0, 0})},
        {"redundant previous key frame, the map levelled", false,
            {DriverScene::pose({0.2, 0, 0}), DriverScene::pose({0.3, 0, 0}), DriverScene::pose({0.6, 0, 0}),
                DriverScene::pose({0.9, 0, 0})},
            1, DriverScene::pose({0.2, 0, 0}),
            Pose(Eigen::Vector3d::Zero(), Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX())))},
        {"fixed map", true,
            {mapPoses[1], DriverScene::pose({0.2, 0, 0}), DriverScene::pose({0.1, 0, 0}),
                DriverScene::pose({0, 0, 0})},
            // Linked to loaded key frame 3, which a fixed map then removes as the previous key
            // frame with its links chained.
            2, mapPoses[1]},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        parameters = odometry::Parameters();
        parameters.slam.fixedMap = c.fixedMap;
        if (c.fixedMap) parameters.slam.mapLoadPath = "map.bin";
        auto driver = makeDriver(*scene.input(40, {c.poses[0]}));
        slam::Slam::Result result;
        const auto process = [&](std::size_t k) {
            std::vector<Pose> trail;
            for (std::size_t j = k + 1; j-- > 0 && trail.size() < 3;) trail.push_back(c.poses[j]);
            auto input = scene.input(40 + 8 * static_cast<int>(k), trail);
            for (std::size_t j = 0; k >= 2 && j < trail.size(); ++j) {
                input->poseTrail[j].pose = Pose::toMatrix(Pose::inverse(Pose::compose(c.tilt, trail[j])));
            }
            driver->process(*input, result);
        };
        process(0);
        process(1);
        publisher.failAt = "map";
        EXPECT_THROW(process(2), std::runtime_error);
        process(3);

        ASSERT_NE(publisher.lastMap, nullptr);
        const slam::Map &map = *publisher.lastMap;
        const slam::KeyFrame &newest = *map.keyFramesReversed().begin();
        ASSERT_NE(newest.previous, nullptr);
        EXPECT_EQ(newest.previous->id, c.previousId);
        ASSERT_TRUE(map.hasOdometryLink(c.previousId, newest.id));
        const Pose motion = map.odometryLink(c.previousId, newest.id).relativePose();
        const Pose expected = Pose::compose(Pose::inverse(c.poses[3]), c.previousPose);
        EXPECT_LT((motion.position - expected.position).norm(), 0.02);
        EXPECT_LT(motion.orientation.angularDistance(expected.orientation), 0.02);
    }
}

// The previous key frame dropped out of the pose trail: the new key frame has no odometry link
// to refine, so the refinement fails, the map pass shows that failure, and the step goes on.
TEST_F(SlamSyncSlam, LinkRefinementWithoutTheLinkToThePreviousKeyFrameFails) {
    parameters.slam.icpEnabled = true;
    parameters.slam.keyframeOdometryPointCloud = true;
    const registration_fixtures::Cloud room = registration_fixtures::roomCloud(0.25f);
    for (const bool previousInTrail : {true, false}) {
        SCOPED_TRACE(previousInTrail);
        const Pose first = DriverScene::pose({0, 0, 0}), second = DriverScene::pose({0.3, 0, 0});
        auto input1 = scene.input(8, {first});
        // Frames 20 and 12 leave out frame 8, the previous key frame's.
        auto input2 = previousInTrail ? scene.input(16, {second, first}) : scene.input(20, {second, first});
        for (auto *input : {input1.get(), input2.get()}) {
            input->pointCloud.points = room.points;
            input->pointCloud.normals = room.normals;
        }
        auto driver = makeDriver(*input1);
        slam::Slam::Result result;
        driver->process(*input1, result);
        testing::internal::CaptureStderr();
        ASSERT_NO_THROW(driver->process(*input2, result));
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(warnings.find("missing key frame in pose trail") == std::string::npos, previousInTrail) << warnings;
        const std::vector<std::string> last = publisher.lastFrame();
        const auto shown = std::find_if(
            last.begin(), last.end(), [](const std::string &e) { return e.rfind("icp refinement", 0) == 0; });
        ASSERT_NE(shown, last.end());
        if (!previousInTrail) {
            EXPECT_EQ(*shown, "icp refinement 0");
        }
        ASSERT_NE(publisher.lastMap, nullptr);
        EXPECT_EQ(publisher.lastMap->hasOdometryLink(1, 2), previousInTrail);
    }
}

// A place seen again is aligned by ICP before the loop closure, and the map pass shows that
// registration: ICP's own verdict, and the key frame placed by ICP's starting guess and by its
// result, both taken relative to the candidate's map pose. The loop here is too short to close,
// so only ICP's verdict says the alignment worked.
TEST_F(SlamSyncSlam, LoopClosureAlignmentShowsTheRegistration) {
    parameters.slam.icpEnabled = true;
    parameters.slam.keyframeOdometryPointCloud = true;
    parameters.slam.icpRefineOdometryLinks = false; // the odometry's error reaches the alignment
    parameters.slam.icpLoopClosureNeighborhood = 1; // one cloud on each side
    parameters.slam.loopClosureMinPathLength = 4;
    const registration_fixtures::Cloud room = registration_fixtures::roomCloud(0.25f);
    const Pose first = DriverScene::pose({0, 0, 0}), second = DriverScene::pose({0.3, 0, 0});
    const Pose back = DriverScene::pose({0.05, 0, 0}); // where the camera truly is on its return
    const Pose drifted = DriverScene::pose({0.13, 0, 0}); // where the odometry puts it
    const auto withCloud = [&](std::shared_ptr<slam::Slam::Input> input, const Pose &truth) {
        Eigen::Isometry3f worldToBody(Pose::toMatrix(Pose::inverse(truth)).cast<float>());
        const registration_fixtures::Cloud cloud = registration_fixtures::transformed(room, worldToBody);
        input->pointCloud.points = cloud.points;
        input->pointCloud.normals = cloud.normals;
        return input;
    };
    auto input1 = withCloud(scene.input(8, {first}), first);
    auto input2 = withCloud(scene.input(16, {second, first}), second);
    // Seven seconds later the same points come back as new tracks, so as new map points.
    auto input3 = withCloud(scene.input(80, {back, second}), back);
    input3->poseTrail[0].pose = Pose::toMatrix(Pose::inverse(drifted));
    input3->poseTrail[1].frameNumber = 16;
    input3->poseTrail[1].time = 1.6;
    for (auto &track : input3->trackerOutput.tracks) track.id += 10000;

    auto driver = makeDriver(*input1);
    slam::Slam::Result result;
    for (auto *input : {input1.get(), input2.get(), input3.get()}) driver->process(*input, result);

    ASSERT_TRUE(publisher.alignment);
    const RecordingSlamPublisher::Alignment &shown = *publisher.alignment;
    const std::vector<std::string> last = publisher.lastFrame();
    const auto candidateLink = std::find_if(last.begin(), last.end(),
        [](const std::string &e) { return e.rfind("link 3 ", 0) == 0 && e.back() == '2'; });
    ASSERT_NE(candidateLink, last.end());
    const int candidateId = std::stoi(candidateLink->substr(7));
    ASSERT_NE(publisher.lastMap, nullptr);
    const slam::Map &map = *publisher.lastMap;
    EXPECT_TRUE(map.loopClosures(3).empty()); // the sparse closure was refused
    EXPECT_TRUE(shown.success);
    EXPECT_EQ(shown.reference, Pose::toMatrix(map.keyFrame(candidateId).pose));
    const auto near = [](const Eigen::Matrix4d &shownPose, const Pose &expected, double metres) {
        const Eigen::Matrix4d e = Pose::toMatrix(expected);
        return (shownPose.topRightCorner<3, 1>() - e.topRightCorner<3, 1>()).norm() < metres &&
            (shownPose.topLeftCorner<3, 3>() - e.topLeftCorner<3, 3>()).norm() < 0.01;
    };
    EXPECT_TRUE(near(shown.guess, drifted, 1e-3)) << shown.guess;
    EXPECT_TRUE(near(shown.registered, back, 0.01)) << shown.registered;
}

// Keeping only the newest key frame's VIO-prior flag clears the previous one's flag; its pose
// prior stays.
TEST_F(SlamSyncSlam, KeepingOneVioPriorFlagClearsThePreviousFlagOnly) {
    for (const bool keepOne : {true, false}) {
        SCOPED_TRACE(keepOne);
        parameters.slam.keepOnlyNewestKeyframePrior = keepOne;
        parameters.slam.keyframeInputPosePrior = true;
        const std::vector<Pose> poses = {DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0})};
        auto input1 = scene.input(8, {poses[0]});
        auto input2 = scene.input(16, {poses[1], poses[0]});
        for (auto *input : {input1.get(), input2.get()}) {
            slam::PosePrior prior;
            prior.position = Eigen::Vector3d(1, 2, static_cast<double>(input->frameNumber));
            input->posePrior = prior;
        }
        auto driver = makeDriver(*input1);
        slam::Slam::Result result;
        driver->process(*input1, result);
        driver->process(*input2, result);
        ASSERT_NE(publisher.lastMap, nullptr);
        const slam::Map &map = *publisher.lastMap;
        ASSERT_EQ(map.keyFrameCount(), 2u);
        EXPECT_EQ(map.keyFrame(1).vioPriorEnabled, !keepOne);
        EXPECT_TRUE(map.keyFrame(2).vioPriorEnabled);
        for (const int id : {1, 2}) {
            const slam::Prior *prior = map.findPrior(id, 1);
            ASSERT_NE(prior, nullptr) << id;
            EXPECT_EQ(prior->payload().position.z(), 8.0 * id);
        }
    }
}

// The result reports the key frame as the map holds it after the step's adjustment, not the copy
// the step began with: the outputs are re-anchored on it.
TEST_F(SlamSyncSlam, ResultCarriesTheAdjustedKeyFramePose) {
        const std::vector<Pose> poses = {DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0}),
        DriverScene::pose({0.6, 0, 0}), DriverScene::pose({0.9, 0, 0})};
    parameters.slam.localBundleAdjustment = true;
    parameters.slam.gravityAlignmentMinAngle = 90; // no levelling after the result is made
    auto driver = makeDriver(*scene.input(8, {poses[0]}));
    std::vector<slam::Slam::Result> results;
    run(*driver, poses, results);
    ASSERT_NE(publisher.lastMap, nullptr);
    const slam::KeyFrame &newest = *publisher.lastMap->keyFramesReversed().begin();
    ASSERT_FALSE(results.back().keyFrames.empty());
    const Eigen::Matrix4d reported = results.back().keyFrames.front().pose;
    // Exactly the map's record: any adjustment, however small, shows.
    EXPECT_EQ(reported, Pose::toMatrix(Pose::inverse(newest.pose)));
}

TEST_F(SlamSyncSlam, RunsBehindTheWorkerThread) {
    parameters.slam.slamAsync = true;
    auto worker = slam::Slam::create(parameters, nullptr, &slam::SyncSlam::create);
    std::vector<std::shared_ptr<slam::Slam::AsyncResult>> pending;
    for (int k = 0; k < 4; ++k) {
        pending.push_back(worker->addInput(scene.input(8 * (k + 1), {DriverScene::pose({0.2 * k, 0, 0})})));
    }
    for (auto &p : pending) {
        std::shared_ptr<slam::Slam::Result> result = p->future.get();
        ASSERT_NE(result, nullptr);
        EXPECT_FALSE(result->keyFrames.empty());
    }
    worker.reset(); // joins, then the driver's final work runs here
}

} // namespace
