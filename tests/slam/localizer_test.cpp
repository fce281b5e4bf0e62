#include "slam/localizer.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "driver_scene.hpp"
#include "parameters/parameters.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"
#include "slam/re_recognition.hpp"
#include "slam/sync_slam.hpp"
#include "support/temporary_working_directory.hpp"

namespace {

using DriverScene = driver_scene::Scene;
using slam::Pose;

class SlamLocalizer : public test_support::TemporaryWorkingDirectory {
protected:
    void SetUp() override {
        cv::setNumThreads(1);
        TemporaryWorkingDirectory::SetUp();
    }

    // The map of three key frames along x, as the driver saves it, loaded into a map of its own.
    std::unique_ptr<slam::Map> savedMap() {
        odometry::Parameters parameters;
        parameters.slam.mapSavePath = "map.bin";
        const std::vector<Pose> poses = {
            DriverScene::pose({0, 0, 0}), DriverScene::pose({0.3, 0, 0}), DriverScene::pose({0.6, 0, 0})};
        {
            auto driver = slam::SyncSlam::create(parameters, *scene.input(8, {poses[0]}), nullptr, nullptr);
            for (std::size_t k = 0; k < poses.size(); ++k) {
                std::vector<Pose> trail;
                for (std::size_t j = k + 1; j-- > 0;) trail.push_back(poses[j]);
                slam::Slam::Result result;
                driver->process(*scene.input(8 * static_cast<int>(k + 1), trail), result);
            }
        }
        auto map = slam::Map::create();
        slam::loadMap(*map, "map.bin");
        return map;
    }

    // The pending key frame of `input` in the map, as the driver makes it while lost.
    slam::KeyFrame &beginKeyFrame(slam::Map &map, const slam::Slam::Input &input) {
        for (const slam::MapPoint &point : map.mapPoints()) nextMapPointId = std::max(nextMapPointId, point.id + 1);
        creator = slam::KeyFrameCreator::create(&nextMapPointId, parameters, nullptr);
        creator->setNextKeyFrameId(map.keyFramesReversed().begin()->id + 1);
        creator->createKeyFrame(map, input, true);
        slam::KeyFrame &keyFrame = *map.pendingKeyFrame();
        keyFrame.vioPriorEnabled = false;
        return keyFrame;
    }

    odometry::Parameters parameters;
    DriverScene scene;
    int nextMapPointId = 1;
    std::unique_ptr<slam::KeyFrameCreator> creator;
};

// A frame set seen from between the saved key frames, whose odometry pose is 0.2 m off: the
// key frame moves to where its points are seen from, and its new points follow from their depths.
// Committed points that it observes as well keep their positions, with one warning each.
TEST_F(SlamLocalizer, PlacesAFrameSetInASavedMap) {
    auto map = savedMap();
    ASSERT_EQ(map->keyFrameCount(), 3u);
    const Pose truth = DriverScene::pose({0.4, 0.05, 0}, 5);
    const Pose odometry = DriverScene::pose({0.6, 0.05, 0.1}, 5);
    auto input = scene.input(40, {truth});
    input->poseTrail[0].pose = Pose::toMatrix(Pose::inverse(odometry));
    slam::KeyFrame &keyFrame = beginKeyFrame(*map, *input);
    const std::vector<int> ownPoints = map->keyFrameMapPointIds(keyFrame.id);
    ASSERT_GE(ownPoints.size(), 50u);

    // Two saved points observed by the new key frame too, where they are seen from the truth.
    std::vector<int> committed;
    for (const slam::MapPoint &point : map->mapPoints()) {
        const Eigen::Vector3d inCamera = Pose::inverse(truth).transformPoint(point.position);
        if (inCamera.z() < 1 || std::abs(inCamera.x() / inCamera.z()) > 0.5) continue;
        slam::KeyPointObservation &observation = map->addObservation(keyFrame.id, point.id);
        observation.depth = static_cast<float>(inCamera.norm());
        observation.keyPoints.push_back(
            {0, static_cast<float>(inCamera.x() / inCamera.z()), static_cast<float>(inCamera.y() / inCamera.z())});
        committed.push_back(point.id);
        if (committed.size() == 2) break;
    }
    ASSERT_EQ(committed.size(), 2u);
    const Eigen::Vector3d committedBefore[2] = {
        map->mapPoint(committed[0]).position, map->mapPoint(committed[1]).position};

    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    auto localizer = slam::Localizer::create(*reRecognition);
    slam::ReRecognition::Result record;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(localizer->localize(*map, map->camera(0), record));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(record.matches.empty());

    EXPECT_LT((keyFrame.pose.position - truth.position).norm(), 0.02);
    EXPECT_LT(keyFrame.pose.orientation.angularDistance(truth.orientation) * 180 / M_PI, 0.5);
    EXPECT_EQ(keyFrame.vioPose.position, keyFrame.pose.position);
    EXPECT_EQ(keyFrame.vioPose.orientation.coeffs(), keyFrame.pose.orientation.coeffs());
    EXPECT_TRUE(keyFrame.vioPriorEnabled);
    for (const int id : ownPoints) {
        const int track = creator->trackIdOfMapPoint(id);
        ASSERT_GE(track, 1) << id;
        const Eigen::Vector3d &truePosition = scene.points[static_cast<std::size_t>(track - 1)];
        EXPECT_LT((map->mapPoint(id, true).position - truePosition).norm(), 0.03) << id;
    }
    EXPECT_EQ(map->mapPoint(committed[0]).position, committedBefore[0]);
    EXPECT_EQ(map->mapPoint(committed[1]).position, committedBefore[1]);
    const std::string warning = "Murvex WARN: unexpected existing map point in localization\n";
    EXPECT_EQ(printed, warning + warning);
}

// Nothing to match (the frame set shows no tracked point): the key frame keeps its poses.
TEST_F(SlamLocalizer, WithoutMatchesTheKeyFrameKeepsItsPoses) {
    auto map = savedMap();
    const Pose odometry = DriverScene::pose({0.6, 0.05, 0.1}, 5);
    auto input = scene.input(40, {odometry}, 0);
    slam::KeyFrame &keyFrame = beginKeyFrame(*map, *input);
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    auto localizer = slam::Localizer::create(*reRecognition);
    slam::ReRecognition::Result record;
    EXPECT_FALSE(localizer->localize(*map, map->camera(0), record));
    EXPECT_TRUE(keyFrame.pose.position.isApprox(odometry.position, 1e-12));
    EXPECT_TRUE(keyFrame.vioPose.position.isApprox(odometry.position, 1e-12));
    EXPECT_FALSE(keyFrame.vioPriorEnabled);
}

} // namespace
