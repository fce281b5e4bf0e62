/*
 * Checks how VisualUpdate::applySlamMapConstraints turns a SLAM result into filter updates,
 * re-anchoring or state points, depending on the feedback mode. Each test calls build(mode) first.
 * It rebuilds the four-frame scene and the update, then makes a localised SlamResult with two key
 * frames posed from truth frames 1 and 2, plus trail matches pairing those frames with key frames
 * 0 and 1. mapPoint then adds points whose key points are their exact projections into the same
 * frames. apply() runs the update and returns anything it printed to stderr. The tests then read
 * what the scene's filter recorded: gates, update row counts, transforms, state points and trail
 * pose updates.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/debug_api.hpp"
#include "odometry/updates/visual_update.hpp"
#include "support/visual_scene.hpp"

namespace {

using odometry::SlamMapPoint;
using odometry::SlamResult;
using odometry::SlamTrailMatch;
using odometry::VisualUpdate;
using test_support::VisualScene;

// Builds [R, −R·p; 0 1], taking the orientation as the world-to-camera rotation and the position
// as the camera centre in world. For example, identity orientation and position (1, 0, 0) give
// translation (−1, 0, 0).
Eigen::Matrix4d worldToCamera(const test_support::Pose &pose) {
    const Eigen::Matrix3d R = test_support::fromWxyz(pose.orientation).toRotationMatrix();
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = R;
    m.block<3, 1>(0, 3) = -R * pose.position;
    return m;
}

// Four stored frames on the truth; SLAM key frames 0 and 1 are trail frames 1 and 2.
class SlamMapConstraints : public testing::Test {
protected:
    // The mode goes into the parameters before VisualUpdate::build reads them. The result is reset
    // here, so tests that loop over modes start each pass with no map points or key points.
    void build(int mode) {
        scene.parameters.slam.slamFeedbackMode = mode;
        scene.build(4, 0, 0.0);
        update = VisualUpdate::build(scene.parameters);
        result = SlamResult{};
        result.localized = true;
        // Key frame k is posed from truth frame k + 1. mapPoint relies on this when it projects
        // into scene frame k + 1.
        for (int i : {1, 2}) {
            odometry::SlamKeyFrameRecord &keyFrame = result.keyFrames.emplace_back();
            keyFrame.worldToCamera = worldToCamera(scene.truth[static_cast<std::size_t>(i)]);
        }
        // The second field of each pair is the keyFrameIndex that KeyFramePoseModes later edits.
        matches = {{1, 0}, {2, 1}};
    }

    // A map point seen in both key frames, its key points where it projects.
    SlamMapPoint mapPoint(const Eigen::Vector3d &position, std::int32_t trackId = -1) {
        SlamMapPoint point;
        // The id is the point's future index in result.mapPoints, so each point must be pushed
        // before the next is made, or two points would share an id.
        point.id = static_cast<std::int32_t>(result.mapPoints.size());
        point.trackId = trackId;
        point.position = position;
        // For each key frame k, this appends a noise-free key point at the projection in scene
        // frame k + 1 (camera 0). The observation (k, index) refers to that key point by its
        // position in the key frame's list.
        for (std::uint64_t k = 0; k < 2; ++k) {
            const Eigen::Vector2d z = scene.project(static_cast<int>(k) + 1, 0, position);
            auto &keyPoints = result.keyFrames[k].keyPoints;
            point.observations.emplace_back(k, keyPoints.size());
            keyPoints.push_back({keyPoints.size(), static_cast<float>(z.x()), static_cast<float>(z.y())});
        }
        return point;
    }

    // An empty returned string means the update printed nothing.
    std::string apply() {
        testing::internal::CaptureStderr();
        update->applySlamMapConstraints(*scene.filter, *scene.store, scene.rig->frames, result, matches);
        return testing::internal::GetCapturedStderr();
    }

    VisualScene scene;
    std::unique_ptr<VisualUpdate> update;
    SlamResult result;
    std::vector<SlamTrailMatch> matches;
};

// The map point is valid, so only the cleared localized flag explains why no gate is opened and no
// transform is made.
TEST_F(SlamMapConstraints, ResultsThatAreNotLocalisedAreIgnored) {
    build(1);
    result.mapPoints.push_back(mapPoint(Eigen::Vector3d(0, 0, 5)));
    result.localized = false;
    apply();
    EXPECT_TRUE(scene.filter->gates.empty());
    EXPECT_EQ(scene.filter->transforms, 0);
}

// Four points are offered against a limit of two. In both modes the filter sees two updates of
// four rows each, which fits one point with two observations of two coordinates per update. The
// noise std is 8 pixels divided by the focal length, in normalised image units.
TEST_F(SlamMapConstraints, MapPointConstraintsOfBothModesAreAppliedUpToTheLimit) {
    scene.parameters.slam.maxSlamMapPointUpdates = 2;
    for (int mode : {1, 2}) {
        build(mode);
        for (int k = 0; k < 3; ++k) result.mapPoints.push_back(mapPoint(Eigen::Vector3d(0.3 * k, 0.1, 5)));
        // Points with a track are left to the visual update in mode 2.
        result.mapPoints.push_back(mapPoint(Eigen::Vector3d(-0.5, 0, 4), 12));
        EXPECT_EQ(apply(), "");
        EXPECT_EQ(scene.filter->updateRows, (std::vector<Eigen::Index>{4, 4})) << mode;
        EXPECT_EQ(scene.filter->transforms, 0) << mode;
        for (const auto &gate : scene.filter->gates) EXPECT_DOUBLE_EQ(gate.noiseStd, 8.0 / VisualScene::kFocal);
    }
}

// Both key frames and the point are displaced after the scene is built. Because of this, no update
// rows are applied, one transform is made, and trail slot 0 ends exactly at SLAM's moved first key
// frame.
TEST_F(SlamMapConstraints, EverythingRejectedReanchorsOnTheFirstKeyFrame) {
    for (int mode : {1, 2}) {
        build(mode);
        // SLAM's key frames sit 0.5 m off the filter's trail: every constraint fails the gate.
        test_support::Pose moved = scene.truth[1];
        moved.position += Eigen::Vector3d(0.5, 0, 0.2);
        result.keyFrames[0].worldToCamera = worldToCamera(moved);
        // This adds 0.5 to the camera-frame x translation of the second key frame, which moves its
        // centre rather than setting it.
        result.keyFrames[1].worldToCamera(0, 3) += 0.5;
        result.mapPoints.push_back(mapPoint(Eigen::Vector3d(0.1, 0.1, 5)));
        // The point is moved after mapPoint computed its key points, so its stored observations no
        // longer match its position.
        result.mapPoints[0].position += Eigen::Vector3d(0.4, 0.3, 0);
        apply();
        EXPECT_TRUE(scene.filter->updateRows.empty()) << mode;
        EXPECT_EQ(scene.filter->transforms, 1) << mode;
        // Position and orientation of trail slot 0 must both match the moved pose within 1e-9.
        EXPECT_LT((scene.filter->getTrailPosition(0) - moved.position).norm(), 1e-9) << mode;
        EXPECT_LT(test_support::angleBetween(scene.filter->getTrailOrientation(0), moved.orientation), 1e-9) << mode;
    }
}

TEST_F(SlamMapConstraints, MapPointBehindTheFirstKeyFrameIsSkippedWithTheWarning) {
    build(1);
    // The point sits 3 m from frame 1's camera along −z in world. The update is expected to skip
    // it, print the warning, and then, having applied nothing, re-anchor once.
    result.mapPoints.push_back(mapPoint(scene.truth[1].position + Eigen::Vector3d(0, 0, -3)));
    EXPECT_EQ(apply(), "Murvex WARN: should not happen\n");
    EXPECT_TRUE(scene.filter->gates.empty());
    // Nothing applied: the filter re-anchors on SLAM.
    EXPECT_EQ(scene.filter->transforms, 1);
}

TEST_F(SlamMapConstraints, StatePointModeFillsFreeSlots) {
    // Two state-point slots against four points with tracks 5, −1, 6 and 7. The untracked point is
    // passed over, tracks 5 and 6 take the slots in order with their positions copied in, and
    // track 7 finds no free slot.
    scene.parameters.odometry.statePointCount = 2;
    build(4);
    for (std::int32_t track : {5, -1, 6, 7}) result.mapPoints.push_back(mapPoint(Eigen::Vector3d(track, 1, 5), track));
    apply();
    EXPECT_EQ(scene.store->getPointSlots(), (std::vector<std::int32_t>{5, 6}));
    EXPECT_EQ(scene.filter->getStatePoint(0), Eigen::Vector3d(5, 1, 5));
    EXPECT_EQ(scene.filter->getStatePoint(1), Eigen::Vector3d(6, 1, 5));
    EXPECT_TRUE(scene.filter->gates.empty());
    EXPECT_EQ(scene.filter->transforms, 0);
}

// Debug hook that counts begin calls and keeps each cameraToWorld array. The test reads entry 12
// of the first array as the x of the camera centre.
struct KeyFramePoseHooks : odometry::DebugAPI {
    int begun = 0;
    std::vector<std::array<float, 16>> poses;
    void beginSlamKeyFramePoses() override { ++begun; }
    void addSlamKeyFramePose(const std::array<float, 16> &cameraToWorld) override { poses.push_back(cameraToWorld); }
};

TEST_F(SlamMapConstraints, KeyFramePoseModes) {
    // Mode 5: one match is not enough.
    build(5);
    // Only the match of trail frame 1 with key frame 0 remains, and no trail pose update is
    // expected.
    matches.resize(1);
    apply();
    EXPECT_TRUE(scene.filter->trailPoseUpdates.empty());

    // Mode 6 needs ICP and key-frame records in trail-match order.
    scene.parameters.slam.icpEnabled = true;
    // A third key frame is appended as a copy of the second, and the second match is pointed at
    // it. With ICP enabled and refined, the test expects no pose update.
    build(6);
    result.icpRefined = true;
    result.keyFrames.emplace_back(result.keyFrames[1]);
    matches[1].keyFrameIndex = 2;
    apply();
    EXPECT_TRUE(scene.filter->trailPoseUpdates.empty());

    // Mode 5 with two matches: one relative update in trail-match order; the anchored last
    // match keeps the filter's own pose.
    build(5);
    result.keyFrames[0].worldToCamera(1, 3) += 0.2;
    // Read before apply, so it is the filter's own trail pose for slot 1 at the time of the
    // update.
    const Eigen::Vector3d anchorPosition = scene.filter->getTrailPosition(1);
    KeyFramePoseHooks hooks;
    update->connectDebugAPI(&hooks);
    apply();
    EXPECT_EQ(hooks.begun, 1);
    ASSERT_EQ(hooks.poses.size(), 2u);
    // The reference (last match) comes first: the camera-to-world of the filter's trail frame.
    EXPECT_NEAR(hooks.poses[0][12], anchorPosition.x(), 1e-6);
    ASSERT_EQ(scene.filter->trailPoseUpdates.size(), 1u);
    // This local shadows the fixture's update member for the rest of the test.
    const auto &update = scene.filter->trailPoseUpdates[0];
    EXPECT_TRUE(update.relative);
    EXPECT_TRUE(update.withOrientation);
    // Comparing against float 1e-5 widened to double matches a variance that passed through a
    // float.
    EXPECT_DOUBLE_EQ(update.variance, static_cast<double>(1e-5f));
    ASSERT_EQ(update.poses.size(), 2u);
    EXPECT_EQ(update.poses[0].trailIndex, 0);
    EXPECT_EQ(update.poses[1].trailIndex, 1);
    // The last match is the anchor, so its pose entry carries the filter's own position unchanged.
    EXPECT_LT((update.poses[1].position - anchorPosition).norm(), 1e-9);
    // The first key frame's offset reaches its measurement.
    const Eigen::Matrix3d R = test_support::fromWxyz(scene.truth[1].orientation).toRotationMatrix();
    // Expected centre of key frame 0: the truth position minus Rᵀ·(0, 0.2, 0), with R from truth
    // frame 1's orientation.
    EXPECT_LT((update.poses[0].position - (scene.truth[1].position - R.transpose() * Eigen::Vector3d(0, 0.2, 0))).norm(), 1e-9);
}

} // namespace
