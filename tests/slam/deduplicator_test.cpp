/*
 * Tests two map operations. Deduplicator::merge folds the duplicate map point of each match into
 * the kept point and removes the duplicate. alignMapToGravity rotates the whole map rigidly so the
 * newest key frame's tilt matches its odometry pose. The fixture starts each merge test with key
 * frames 1–3 and map points 10, 11 and 20. dedupObserve adds observations whose key point and
 * depth carry a value x, so a test can tell afterwards which observation ended up under which
 * point.
 */
#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/deduplicator.hpp"
#include "slam/map/map.hpp"

namespace {

// The key point is (camera 0, x, 2x) and the depth is x. Reading x back from an observation shows
// which key frame's original observation it is.
slam::KeyPointObservation &dedupObserve(slam::Map &map, int keyFrameId, int mapPointId, float x) {
    slam::KeyPointObservation &observation = map.addObservation(keyFrameId, mapPointId);
    observation.keyPoints.push_back({0, x, 2 * x});
    observation.depth = x;
    return observation;
}

class DeduplicatorTest : public ::testing::Test {
protected:
    // Each point's position is (id, 0, 0), so the three points sit at different places.
    DeduplicatorTest() : map(slam::Map::create()), deduplicator(slam::Deduplicator::create(parameters.slam)) {
        for (int id = 1; id <= 3; ++id) map->addKeyFrame(id);
        for (int id : {10, 11, 20}) map->addMapPoint(id).position = Eigen::Vector3d(id, 0, 0);
    }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map;
    std::unique_ptr<slam::Deduplicator> deduplicator;
};

TEST_F(DeduplicatorTest, DuplicateObservationsMoveToTheKeptPointWithTheirKeyPoints) {
    dedupObserve(*map, 3, 10, 5);  // kept point, seen by the new key frame
    dedupObserve(*map, 1, 20, 7);  // duplicate, seen by older key frames
    dedupObserve(*map, 2, 20, 8);
    dedupObserve(*map, 3, 20, 9);  // already observes the kept point: keeps its own observation
    // In cv::DMatch(10, 20, 0) the first index is the point that stays and the second is the
    // duplicate. The test expects 20 to be gone afterwards.
    deduplicator->merge(*map, {cv::DMatch(10, 20, 0)});

    EXPECT_FALSE(map->hasMapPoint(20));
    // Key frames 1 and 2 move over to 10 with x = 7 and 8. Key frame 3 keeps its x = 5
    // observation, and its x = 9 observation of 20 is dropped, as the last check confirms.
    ASSERT_EQ(map->observingKeyFrames(10), (std::vector<int>{1, 2, 3}));
    const slam::KeyPointObservation &moved = map->observation(1, 10);
    EXPECT_EQ(moved.mapPointId, 10);
    ASSERT_EQ(moved.keyPoints.size(), 1u);
    EXPECT_FLOAT_EQ(moved.keyPoints[0].x, 7);
    EXPECT_FLOAT_EQ(moved.depth, 7);
    EXPECT_FLOAT_EQ(map->observation(3, 10).keyPoints[0].x, 5);
}

TEST_F(DeduplicatorTest, DuplicateWhoseObserversAllSeeTheKeptPointJustDisappears) {
    dedupObserve(*map, 1, 10, 1);
    dedupObserve(*map, 1, 20, 2);
    deduplicator->merge(*map, {cv::DMatch(10, 20, 0)});
    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_EQ(map->observingKeyFrames(10), (std::vector<int>{1}));
    EXPECT_EQ(map->keyFrameMapPointIds(1), (std::vector<int>{10}));
}

// Duplicate 20 appears in two matches. Key frame 3's observation of 20 must reach both 10 and 11,
// and removing 20 once must satisfy both matches.
TEST_F(DeduplicatorTest, OneDuplicateOfTwoKeptPointsMergesIntoBothAndIsRemovedOnce) {
    dedupObserve(*map, 1, 10, 1);
    dedupObserve(*map, 2, 11, 2);
    dedupObserve(*map, 3, 20, 3);
    deduplicator->merge(*map, {cv::DMatch(10, 20, 0), cv::DMatch(11, 20, 0)});
    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_EQ(map->observingKeyFrames(10), (std::vector<int>{1, 3}));
    EXPECT_EQ(map->observingKeyFrames(11), (std::vector<int>{2, 3}));
}

TEST_F(DeduplicatorTest, PendingPointsTakePartOnBothSides) {
    // Key frame 4 is begun but not committed, and point 30 is added as pending. The kept side is
    // therefore pending, while the duplicate 20 is committed.
    map->beginKeyFrame(4);
    map->addPendingMapPoint(30).position = {1, 1, 1};
    dedupObserve(*map, 4, 30, 1);
    dedupObserve(*map, 2, 20, 2);
    deduplicator->merge(*map, {cv::DMatch(30, 20, 0)});
    EXPECT_FALSE(map->hasMapPoint(20, true));
    EXPECT_TRUE(map->hasObservation(2, 30));
}

// The roll about X is applied first and the yaw about Z after it, at position (1, 2, 3). Yaw about
// world Z leaves the tilt measured by tiltDegrees unchanged.
slam::Pose tiltedPose(double rollDegrees, double yawDegrees) {
    return slam::Pose(Eigen::Vector3d(1, 2, 3),
        Eigen::Quaterniond(Eigen::AngleAxisd(yawDegrees * M_PI / 180, Eigen::Vector3d::UnitZ())) *
            Eigen::Quaterniond(Eigen::AngleAxisd(rollDegrees * M_PI / 180, Eigen::Vector3d::UnitX())));
}

// Tilt is the angle between the rotated Z axis and world Z. A 10° roll gives z.z() = cos 10°, so
// the result is 10. The clamp keeps acos defined when rounding pushes z.z() just past ±1.
double tiltDegrees(const Eigen::Quaterniond &orientation) {
    const Eigen::Vector3d z = orientation * Eigen::Vector3d::UnitZ();
    return std::acos(std::clamp(z.z(), -1.0, 1.0)) * 180 / M_PI;
}

TEST(GravityAlignmentTest, EmptyMapIsLeftAlone) {
    auto map = slam::Map::create();
    // With no key frames there is nothing to align, and the call reports false.
    EXPECT_FALSE(slam::alignMapToGravity(*map, 0));
}

TEST(GravityAlignmentTest, NewestKeyFrameTakesItsOdometryTiltAndTheMapFollowsRigidly) {
    auto map = slam::Map::create();
    slam::KeyFrame &older = map->addKeyFrame(1);
    older.pose = tiltedPose(10, 30);
    slam::KeyFrame &newest = map->addKeyFrame(2);
    newest.vioPose = tiltedPose(0, 30); // level
    newest.pose = tiltedPose(10, 30);
    map->addMapPoint(5).position = {1, 0, 0};
    // This is point 5 in the newest key frame's coordinates before alignment. A rigid rotation of
    // the whole map must leave it unchanged.
    const Eigen::Vector3d relative = slam::Pose::inverse(newest.pose).transformPoint({1, 0, 0});

    ASSERT_TRUE(slam::alignMapToGravity(*map, 0));
    EXPECT_NEAR(tiltDegrees(map->keyFrame(2).pose.orientation), 0, 1e-9);
    EXPECT_TRUE(slam::Pose::inverse(map->keyFrame(2).pose).transformPoint(map->mapPoint(5).position)
                    .isApprox(relative, 1e-9));
    // The older key frame had the same 10° roll, so it also ends level. This shows one rotation is
    // applied to every key frame.
    EXPECT_NEAR(tiltDegrees(map->keyFrame(1).pose.orientation), 0, 1e-9);
}

TEST(GravityAlignmentTest, RotationBelowTheSmallestAngleIsNotApplied) {
    auto map = slam::Map::create();
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    keyFrame.pose = tiltedPose(2, 0);
    // The second argument is a smallest angle in degrees. The 2° correction is refused at 2.5 and
    // leaves the pose as it was; at 1.5 it is applied. vioPose keeps its default here.
    EXPECT_FALSE(slam::alignMapToGravity(*map, 2.5f));
    EXPECT_NEAR(tiltDegrees(map->keyFrame(1).pose.orientation), 2, 1e-9);
    EXPECT_TRUE(slam::alignMapToGravity(*map, 1.5f));
    EXPECT_NEAR(tiltDegrees(map->keyFrame(1).pose.orientation), 0, 1e-9);
}

TEST(GravityAlignmentTest, YawOnlyDifferencesApplyTheIdentityAndHalfATurnIsRefused) {
    struct Case {
        double mapYaw;
        bool applied;
    };
    // The odometry pose is level and the map pose only yawed, so no tilt needs correcting. Yaw 0
    // and 40 report true but leave the pose exactly as it was. Half a turn is refused and also
    // leaves it unchanged.
    for (const Case &c : {Case{0, true}, Case{40, true}, Case{180, false}}) {
        auto map = slam::Map::create();
        slam::KeyFrame &keyFrame = map->addKeyFrame(1);
        keyFrame.vioPose = tiltedPose(0, 0);
        keyFrame.pose = tiltedPose(0, c.mapYaw);
        const slam::Pose before = keyFrame.pose;
        EXPECT_EQ(slam::alignMapToGravity(*map, 0), c.applied) << c.mapYaw;
        EXPECT_TRUE(map->keyFrame(1).pose.orientation.isApprox(before.orientation, 1e-12)) << c.mapYaw;
        EXPECT_TRUE(map->keyFrame(1).pose.position.isApprox(before.position, 1e-12)) << c.mapYaw;
    }
}

} // namespace
