/*
 * Checks the stereo initialisation, which takes one frame's stereo points as a reference and then
 * poses later frames against it, writing each pose into the filter. The fixture builds a filter
 * with the identity orientation and a very loose pose covariance, makes observations of 40 fixed
 * world points as seen from a chosen camera pose, and passes them to tryInitialize. A debug
 * recorder keeps every camera-to-world matrix that is applied and the size of the last point list
 * handed over. Each step adds a store frame, calls tryInitialize and then augments the pose trail,
 * so a reference frame is also kept as a trail pose. The tests cover the reference size,
 * completion after half the trail, loss of the reference frame, following a moved trail pose, and
 * the build switches.
 */
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "odometry/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/ekf_init.hpp"
#include "filter_fixtures.hpp"
#include "rig_frame_set.hpp"

namespace {

// Keeps every reported pose, reading the 16 floats as a column-major 4x4 through Eigen::Map and
// widening them to double; of the point lists it keeps only the size of the last one.
struct RecordingDebug final : odometry::DebugAPI {
    std::vector<Eigen::Matrix4d> poses;
    std::size_t lastPointCount = 0;
    void onStereoInitPose(const std::array<float, 16> &m) override {
        poses.push_back(Eigen::Map<const Eigen::Matrix4f>(m.data()).cast<double>());
    }
    void onStereoInitPoints(const std::vector<std::array<float, 3>> &points) override { lastPointCount = points.size(); }
};

// Rotation by `yaw` about the y axis plus a translation; for example cameraPose((0.2, -0.05, 0.1),
// 0.05) is a camera moved 0.2 m along x and turned 0.05 rad.
Eigen::Matrix4d cameraPose(const Eigen::Vector3d &position, double yaw) {
    Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
    cameraToWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()).toRotationMatrix();
    cameraToWorld.block<3, 1>(0, 3) = position;
    return cameraToWorld;
}

// A stereo rig (camera 0 is the IMU frame, camera 1 10 cm to its right) before 40 points, a
// filter at the origin with the identity orientation, and a track store that sees the points
// from a chosen camera pose.
struct StereoInit : ::testing::Test {
    StereoInit() {
        // Trail length; the completion test relies on 21 / 2 = 10 poses.
        parameters.odometry.camPoseCount = 21;
        for (int i = 0; i < 40; ++i) {
            // x runs from -2.0 to 1.9 in steps of 0.1, y stays within ±1.5, and (i * 7 % 11) takes
            // values 0 .. 10, so z lies between 3.0 and 8.0 and every point is in front of a
            // camera at the origin.
            worldPoints.emplace_back(-2.0 + 0.1 * i, 1.5 * std::sin(i * 0.7), 3.0 + (i * 7 % 11) * 0.5);
        }
        filter = odometry::EKF::build(parameters);
        Eigen::VectorXd state = filter->getStateVector();
        // The four state entries from index 6 are set to 1, 0, 0, 0, with w first.
        state.segment<4>(6) << 1, 0, 0, 0;
        filter->setStateVector(state);
        filter->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
        // Loose enough for a pseudo-measurement (variance times noiseScale^2) to take the pose.
        Eigen::MatrixXd covariance = filter->getCovariance();
        covariance.topLeftCorner<10, 10>() = 1e8 * Eigen::MatrixXd::Identity(10, 10);
        filter->setCovariance(covariance);
        // The initialiser is built after the filter and attached to the recorder, so every pose it
        // applies is captured.
        init = odometry::EkfInit::build(parameters);
        init->connectDebugAPI(&debug);
    }

    // Frame `frameNumber` seen from `cameraToWorld` with `count` stereo tracks; earlier frames stay
    // in the store behind it (index 0 is the new frame).
    bool step(std::int32_t frameNumber, const Eigen::Matrix4d &cameraToWorld, int count) {
        // The new frame goes to store index 0 with time frameNumber * 0.1, so frame 3 is at 0.3 s.
        store.addFrame(frameNumber, frameNumber * 0.1);
        odometry::TrackStore::Frame &frame = store.firstFrame();
        rig.frameSet.frameNumber = frameNumber;
        features.clear();
        // Camera 0 is the IMU frame, so the inverse of the camera pose carries world points
        // straight into camera 0.
        const Eigen::Matrix4d worldToCamera = cameraToWorld.inverse();
        for (int i = 0; i < count; ++i) {
            const Eigen::Vector3d point = (worldToCamera * worldPoints[i].homogeneous()).head<3>();
            odometry::TrackStore::Observation &observation = frame.observations[i];
            // Marked as seen by both cameras, but only camera 0's pixel is filled; the depth comes
            // only from stereoPoint.
            observation.cameraIndex = {0, 1};
            // Pinhole projection with focal length 400 and principal point (320, 240).
            observation.cameras[0].pixel = 400 * point.head<2>() / point.z() + Eigen::Vector2d(320, 240);
            // Inverse-depth form (x/z, y/z, 1/z); a point at z = 4 gets 0.25 as its third entry.
            observation.stereoPoint = Eigen::Vector3d(point.x(), point.y(), 1) / point.z();
            observation.stereoValid = true;
            tracker::Feature feature;
            // Feature ids equal the observation keys i, which ties each feature to its observation
            // in the store.
            feature.id = i;
            features.push_back(feature);
        }
        const bool applied = init->tryInitialize(*filter, store, *rig.frames[0]->camera, features, rig.frames,
            rig.frameSet);
        // Runs after tryInitialize on every step, so each frame, the reference included, becomes
        // the newest trail pose before the next step.
        filter->augmentPoseTrail(-1);
        return applied;
    }

    // The camera-to-world matrix the initialisation applied last.
    Eigen::Matrix4d applied() const { return debug.poses.back(); }

    odometry::Parameters parameters;
    std::vector<Eigen::Vector3d> worldPoints;
    std::unique_ptr<odometry::EKF> filter;
    std::unique_ptr<odometry::EkfInit> init;
    RecordingDebug debug;
    test_support::RigFrameSet rig{{Eigen::Matrix4d::Identity(), test_support::translation(-0.1)}};
    // Built from `parameters`, which is declared above it; members are initialised in declaration
    // order.
    odometry::TrackStore store{parameters};
    std::vector<tracker::Feature> features;
};

TEST_F(StereoInit, PosesFromMatchesAgainstTheReferencePoints) {
    // The first frame with enough points only becomes the reference, so no pose is applied.
    EXPECT_FALSE(step(1, Eigen::Matrix4d::Identity(), 40)); // takes the reference
    const Eigen::Matrix4d truth = cameraPose(Eigen::Vector3d(0.2, -0.05, 0.1), 0.05);
    ASSERT_TRUE(step(2, truth, 40));
    EXPECT_LT((applied() - truth).norm(), 1e-4);
    EXPECT_EQ(debug.lastPointCount, 0u); // handed over before this frame's matches were added
    EXPECT_LT((filter->getPosition() - truth.block<3, 1>(0, 3)).norm(), 1e-3);
    // A single applied pose is far short of the 10 needed for completion.
    EXPECT_FALSE(init->isDone());
}

TEST_F(StereoInit, ReferenceNeedsTwentyStereoPoints) {
    // 19 stereo points are too few for a reference, and the next frame is tried again.
    EXPECT_FALSE(step(1, Eigen::Matrix4d::Identity(), 19));
    EXPECT_FALSE(step(2, Eigen::Matrix4d::Identity(), 19)); // still no reference: tries again
    EXPECT_FALSE(step(3, Eigen::Matrix4d::Identity(), 20)); // the reference
    EXPECT_TRUE(step(4, cameraPose(Eigen::Vector3d(0.1, 0, 0), 0), 20));
}

TEST_F(StereoInit, DoneAfterHalfTheTrailOfPosesSinceTheLastReset) {
    step(1, Eigen::Matrix4d::Identity(), 40);
    // Five poses are counted here; the reset on the next line throws this count away.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(step(2 + i, cameraPose(Eigen::Vector3d(0.01 * i, 0, 0), 0), 40));
    // Two correspondences drop the reference and the count; the next frame is a new reference.
    EXPECT_FALSE(step(7, Eigen::Matrix4d::Identity(), 2));
    // The new reference starts a fresh count, so completion needs ten more poses, and isDone stays
    // false until the tenth.
    EXPECT_FALSE(step(8, Eigen::Matrix4d::Identity(), 40));
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(init->isDone()) << i;
        ASSERT_TRUE(step(9 + i, cameraPose(Eigen::Vector3d(0.01 * i, 0, 0), 0), 40));
    }
    EXPECT_TRUE(init->isDone()); // 21 / 2 = 10 poses
}

TEST_F(StereoInit, ReferenceFrameLeavingTheStoreDropsTheReference) {
    step(1, Eigen::Matrix4d::Identity(), 40);
    ASSERT_TRUE(step(2, cameraPose(Eigen::Vector3d(0.1, 0, 0), 0), 40));
    // Index frameCount() - 1 is the oldest store frame, which is frame 1; renumbering it means the
    // reference can no longer be found by its frame number.
    store.frameAt(static_cast<std::int32_t>(store.frameCount()) - 1)->frameNumber = 99; // frame 1 is gone
    // With the reference gone, this frame applies nothing and clears the reference; frame 4 then
    // becomes the new reference and frame 5 is posed against it.
    EXPECT_FALSE(step(3, cameraPose(Eigen::Vector3d(0.1, 0, 0), 0), 40));
    EXPECT_FALSE(step(4, cameraPose(Eigen::Vector3d(0.1, 0, 0), 0), 40)); // a new reference
    EXPECT_TRUE(step(5, cameraPose(Eigen::Vector3d(0.2, 0, 0), 0), 40));
}

TEST_F(StereoInit, AppliedPoseFollowsTheReferenceTrailPose) {
    step(1, Eigen::Matrix4d::Identity(), 40);
    // The whole filter, reference trail pose included, moves 1 m along x.
    filter->translateToPosition(filter->getPosition() + Eigen::Vector3d(1, 0, 0));
    const Eigen::Matrix4d truth = cameraPose(Eigen::Vector3d(0.2, 0, 0), 0.02);
    ASSERT_TRUE(step(2, truth, 40));
    // The applied pose is the pose relative to the reference, composed onto the moved reference
    // trail pose, which gives translation(1) * truth.
    EXPECT_LT((applied() - test_support::translation(1) * truth).norm(), 1e-4);
}

// build returns null when stereo triangulation is off and throws invalid_argument when the tracker
// has no stereo. On a one-camera rig, tryInitialize reports success at once, marks itself done and
// leaves the state untouched.
TEST(StereoInitBuild, SwitchesAndTheMonocularRig) {
    odometry::Parameters parameters;
    parameters.odometry.useStereoTriangulation = false;
    EXPECT_FALSE(odometry::EkfInit::build(parameters));
    parameters.odometry.useStereoTriangulation = true;
    parameters.tracker.useStereo = false;
    try {
        odometry::EkfInit::build(parameters);
        ADD_FAILURE() << "built without stereo";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(std::string(e.what()), "EkfInit requires -useStereo.");
    }

    parameters.tracker.useStereo = true;
    auto init = odometry::EkfInit::build(parameters);
    auto filter = odometry::EKF::build(parameters);
    const Eigen::VectorXd before = filter->getStateVector();
    const test_support::RigFrameSet mono({Eigen::Matrix4d::Identity()});
    const odometry::TrackStore store(parameters);
    // The mono rig has a single frame, so there is no second camera; the feature list is empty.
    EXPECT_TRUE(init->tryInitialize(*filter, store, *mono.frames[0]->camera, {}, mono.frames, mono.frameSet));
    EXPECT_TRUE(init->isDone());
    EXPECT_EQ(filter->getStateVector(), before);
}

} // namespace
