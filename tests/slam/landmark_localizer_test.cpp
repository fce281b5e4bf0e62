/*
 * Tests the landmark localiser on a small fixture map: two committed key frames, a pending key
 * frame, one map point and landmark 5, with an optimiser that accepts or refuses on command. Each
 * test adds landmark observations through observe() and calls localize(), which first marks key
 * frame 1 as recognised so the tests can see whether the localiser clears that mark. The tests
 * cover the observation threshold, the first success moving the trajectory while later successes
 * only optimise, and the reset request after repeated failures.
 */
#include "slam/landmark_localizer.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"

namespace {

using slam::Pose;

// Accepts or refuses the landmark optimisation as told and counts the calls.
class ScriptedLandmarkOptimizer : public slam::LoopClosureOptimizer {
public:
    // The fixed tilt angle lets a test check that the localiser copies the optimiser's statistics
    // into the record.
    bool optimizeLandmarkClosure(slam::Map &, Stats &stats) override {
        ++calls;
        stats.tiltAngleDegrees = 1.5;
        return accept;
    }
    // The landmark localiser must never take this path, so reaching it fails the test.
    bool optimizeLoopClosure(slam::Map &, slam::KeyFrame &, int, const std::optional<Pose> &,
        const std::vector<cv::DMatch> &, bool, int, Stats &) override {
        ADD_FAILURE() << "not used by the localiser";
        return false;
    }
    bool accept = true;
    int calls = 0;
};

// Rotates about z only; for example, yaw 90 with position (4, 0, 1) is the pose given to landmark
// 5.
Pose localizerPose(double yawDegrees, const Eigen::Vector3d &position) {
    return Pose(position, Eigen::Quaterniond(Eigen::AngleAxisd(yawDegrees * M_PI / 180, Eigen::Vector3d::UnitZ())));
}

// Both the translation and the rotation angle must agree within 1e-9, so only poses that are equal
// up to rounding pass.
bool localizerSamePose(const Pose &a, const Pose &b) {
    return (a.position - b.position).norm() < 1e-9 && a.orientation.angularDistance(b.orientation) < 1e-9;
}

class LandmarkLocalizerTest : public testing::Test {
protected:
    // Camera 1 sits 0.1 m behind camera 0 along x. Key frames 1 and 2 lie at x = 1 and 2 with yaw
    // 10 and 20, chained 1 → 2. Pending key frame 3 lies at x = 3 with yaw 30.
    LandmarkLocalizerTest() {
        parameters.slam.useLandmarks = true;
        map->addCamera(0);
        map->addCamera(1).pose = localizerPose(0, {-0.1, 0, 0});
        for (int id = 1; id <= 2; ++id) map->addKeyFrame(id).pose = localizerPose(10 * id, {double(id), 0, 0});
        map->setPreviousKeyFrame(2, 1);
        map->addMapPoint(7).position = {1, 2, 3};
        slam::Landmark &landmark = map->addLandmark(5);
        landmark.pose = localizerPose(90, {4, 0, 1});
        map->beginKeyFrame(3).pose = localizerPose(30, {3, 0, 0});
    }

    void observe(int keyFrameId, int landmarkId, int cameraId, const Pose &cameraToTag) {
        // An unknown landmark id is created with the identity pose so that any id can be observed.
        if (!map->hasLandmark(landmarkId)) map->addLandmark(landmarkId).pose = localizerPose(0, {0, 0, 0});
        slam::LandmarkObservation &observation = map->addLandmarkObservation(keyFrameId, landmarkId);
        observation.cameraId = cameraId;
        observation.pose = cameraToTag;
    }

    bool localize() {
        // Set before every call so a test can tell whether the localiser cleared it: it reads null
        // after each localize() call in these tests, whether the call succeeds or fails.
        record.recognizedKeyFrame = &map->keyFrame(1);
        return localizer->localize(*map, record);
    }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    ScriptedLandmarkOptimizer optimizer;
    std::unique_ptr<slam::LandmarkLocalizer> localizer = slam::LandmarkLocalizer::create(parameters, optimizer);
    slam::ReRecognition::Result record;
};

TEST_F(LandmarkLocalizerTest, NothingHappensWithoutEnoughObservations) {
    // The pending key frame sees no landmark.
    observe(1, 5, 0, Pose());
    // Both observations belong to committed key frames, so the pending key frame 3 has none.
    observe(2, 5, 0, Pose());
    EXPECT_FALSE(localize());
    EXPECT_EQ(record.recognizedKeyFrame, nullptr);
    // Two observations in the whole map, three needed.
    map->removeLandmarkObservation(1, 5);
    // Key frame 3 now observes the landmark, but the map holds only two observations in total.
    observe(3, 5, 0, Pose());
    EXPECT_FALSE(localize());
    EXPECT_EQ(record.recognizedKeyFrame, nullptr);
    EXPECT_EQ(optimizer.calls, 0);
    // Neither refusal may move the pending key frame or reach the optimiser.
    EXPECT_TRUE(localizerSamePose(map->pendingKeyFrame()->pose, localizerPose(30, {3, 0, 0})));
    EXPECT_FALSE(localizer->isLocalized());
}

TEST_F(LandmarkLocalizerTest, FirstLocalisationMovesKeyFramesNotMapPoints) {
    observe(1, 5, 0, Pose());
    observe(2, 5, 0, Pose());
    // Camera 1 is used here so the expected pose must include that camera's offset.
    const Pose cameraToTag = localizerPose(-45, {0.5, -0.2, -2});
    observe(3, 5, 1, cameraToTag);
    const Pose before1 = map->keyFrame(1).pose, before3 = map->pendingKeyFrame()->pose;

    EXPECT_TRUE(localize());
    EXPECT_TRUE(localizer->isLocalized());
    EXPECT_EQ(record.recognizedKeyFrame, nullptr);
    EXPECT_DOUBLE_EQ(record.stats.tiltAngleDegrees, 1.5);
    // Key frame = tag-to-world · camera-to-tag · key-frame-to-camera (camera 1 here).
    const Pose expected = Pose::compose(Pose::compose(map->landmark(5).pose, cameraToTag), map->camera(1).pose);
    EXPECT_TRUE(localizerSamePose(map->pendingKeyFrame()->pose, expected));
    // The committed key frames keep their pose relative to the pending one.
    const Pose relative = Pose::compose(Pose::inverse(before3), before1);
    EXPECT_TRUE(localizerSamePose(map->keyFrame(1).pose, Pose::compose(expected, relative)));
    // Map points are not moved even though the key frames are.
    EXPECT_EQ(map->mapPoint(7).position, Eigen::Vector3d(1, 2, 3));

    // Later successes optimise only: the trajectory is not moved again.
    map->commitPendingKeyFrame();
    // Starts far from the landmark, so any move of the trajectory would show in this pose.
    map->beginKeyFrame(4).pose = localizerPose(0, {9, 9, 9});
    observe(4, 5, 0, Pose());
    EXPECT_TRUE(localize());
    EXPECT_TRUE(localizerSamePose(map->pendingKeyFrame()->pose, localizerPose(0, {9, 9, 9})));
    // One call per successful localisation: the first and this one.
    EXPECT_EQ(optimizer.calls, 2);
}

TEST_F(LandmarkLocalizerTest, ResetAfterConsecutiveFailures) {
    // Three observations meet the threshold, so each refusal by the optimiser counts as a failure.
    for (int id = 1; id <= 3; ++id) observe(id, 5, 0, Pose());
    optimizer.accept = false;
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(localize());
        EXPECT_FALSE(localizer->shouldReset(*map));
    }
    // A key frame without landmark observation is neither success nor failure.
    map->beginKeyFrame(4);
    EXPECT_FALSE(localize());
    EXPECT_FALSE(localizer->shouldReset(*map));
    observe(4, 5, 0, Pose());
    // This is the tenth counted failure, so a reset is requested.
    EXPECT_FALSE(localize());
    EXPECT_TRUE(localizer->shouldReset(*map));
    EXPECT_FALSE(localizer->shouldReset(*map)); // the count starts again

    // A success clears the count; limit 0 never asks.
    for (int i = 0; i < 9; ++i) localize();
    optimizer.accept = true;
    EXPECT_TRUE(localize());
    optimizer.accept = false;
    // One failure after the success is far below the limit.
    localize();
    EXPECT_FALSE(localizer->shouldReset(*map));
    parameters.slam.landmarkLocalizerMaxFailures = 0;
    for (int i = 0; i < 20; ++i) localize();
    EXPECT_FALSE(localizer->shouldReset(*map));
    // An empty map never asks either.
    parameters.slam.landmarkLocalizerMaxFailures = 10;
    // Even with the limit back at ten and about twenty failures counted, an empty map gets no
    // reset request.
    map->clear();
    EXPECT_FALSE(localizer->shouldReset(*map));
}

} // namespace
