/*
 * Checks two adapters that expose odometry state through the same view calls. One reads a filter's
 * state vector and a track store; the other is fed SLAM outputs and later pose updates. The
 * fixture builds the scene, wraps filter and store in the adapter and hands it the rig's frames
 * before any query. Track points come from stored stereo depth, or from two-view triangulation in
 * monocular set-ups only.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/output.hpp"
#include "odometry/updates/ekf_vio_adapter.hpp"
#include "odometry/updates/next_gen_vio_adapter.hpp"
#include "support/visual_scene.hpp"

namespace {

using test_support::VisualScene;

// Gives (x/z, y/z, 1/z), the form written into a stereo point; for (2, 4, 4) that is (0.5, 1,
// 0.25).
Eigen::Vector3d inverseDepthOf(const Eigen::Vector3d &p) { return {p.x() / p.z(), p.y() / p.z(), 1 / p.z()}; }

// Four stored frames on the truth, one landmark tracked in all of them by camera 0.
class FilterView : public testing::Test {
protected:
    // The stereo flag must be set before scene.build so the scene is built with it; update then
    // gives the adapter the rig's frames, whose camera poses the two-view tests rely on.
    void build(bool useStereo) {
        scene.parameters.tracker.useStereo = useStereo;
        scene.build(4, 1, 0.0);
        view = odometry::EKFVioAdapter::build(*scene.filter, *scene.store, scene.parameters);
        view->update(scene.rig->frames);
    }

    bool findPoint(Eigen::Vector3d &point) const {
        // Track id 1 is the landmark's track, the same id the tests edit through
        // observations.at(1).
        return view->findTrackPointWithParameters(1, scene.parameters, false, point);
    }

    Eigen::Vector3d landmark() const { return scene.landmarks[0]; }

    VisualScene scene;
    std::unique_ptr<odometry::EKFVioAdapter> view;
};

TEST_F(FilterView, PosesAndTrailFromTheFilterAndTheStore) {
    build(false);
    // Four stored frames give three trail entries because the frame in progress is left out. Trail
    // index 0 is the newest of the rest (frame number 2), so time 0.0, the oldest frame, maps to
    // index 2, and 0.29 matches no frame and gives -1.
    EXPECT_EQ(view->getTrailSize(), 3);
    EXPECT_EQ(view->getTrailFrameNumber(0), 2);
    EXPECT_EQ(view->findTrailIndex(0.29), -1);
    EXPECT_EQ(view->findTrailIndex(0.0), 2);
    const Eigen::Matrix4d C = scene.rig->frames[1]->getCameraPose();
    EXPECT_TRUE((view->getCameraToWorld(C) * view->getWorldToCamera(C)).isIdentity(1e-12));
    // Camera 1 sits 10 cm to the right of the IMU.
    const Eigen::Vector3d X = landmark();
    const Eigen::Vector4d inCamera = view->getTrailWorldToCamera(C) * Eigen::Vector4d(X.x(), X.y(), X.z(), 1);
    EXPECT_LT((inCamera.head<2>() / inCamera.z() - scene.project(1, 1, X)).norm(), 1e-12);

    // An orientation not set yet (all zeros) gives the identity.
    Eigen::VectorXd state = scene.filter->getStateVector();
    // Only the four quaternion coefficients at layout index -1 are zeroed; the rest of the state
    // is kept.
    state.segment<4>(scene.filter->getStateLayout().orientationIndex(-1)).setZero();
    scene.filter->setStateVector(state);
    EXPECT_EQ(view->getWorldToCamera(C), Eigen::Matrix4d::Identity());
}

TEST_F(FilterView, StoreWithOnlyTheFrameInProgressHasNoTrail) {
    // One frame, no landmark and no update call: nothing reaches the trail.
    scene.build(1, 0, 0.0);
    view = odometry::EKFVioAdapter::build(*scene.filter, *scene.store, scene.parameters);
    EXPECT_EQ(view->getTrailSize(), 0);
    EXPECT_EQ(view->findTrailIndex(5.0), -1);
}

TEST_F(FilterView, StoredDepthGivesThePointInEitherSetUp) {
    for (bool stereo : {true, false}) {
        build(stereo);
        // Frame 0 has no depth; frame 1 does.
        const Eigen::Matrix3d R = test_support::fromWxyz(scene.truth[1].orientation).toRotationMatrix();
        // R carries the landmark's offset from frame 1's true position into frame 1's own axes
        // before encoding. The found point must then match the landmark to 1e-9 with stereo on or
        // off.
        scene.store->frameAt(1)->observations.at(1).stereoPoint = inverseDepthOf(R * (landmark() - scene.truth[1].position));
        Eigen::Vector3d point;
        ASSERT_TRUE(findPoint(point)) << stereo;
        EXPECT_LT((point - landmark()).norm(), 1e-9) << stereo;
    }
}

TEST_F(FilterView, TwoViewPointsOnlyForMonocularSetUps) {
    build(true);
    Eigen::Vector3d point;
    // With stereo on and no stored depth there is no two-view fallback, so nothing is found.
    EXPECT_FALSE(findPoint(point));

    build(false);
    ASSERT_TRUE(findPoint(point));
    EXPECT_LT((point - landmark()).norm(), 1e-6);
    // Distance limits apply to the two-view point too.
    EXPECT_FALSE(view->getTrackPoint(1, true, 0.25, 0.25, 1.0, point));
}

TEST_F(FilterView, TwoViewUsesTheCameraThatMadeEachObservation) {
    build(false);
    // Frame 3 now sees track 1 through camera 1 at its true pixel. The point still lands within
    // 1e-6, so each observation is paired with the pose of the camera that made it.
    scene.setObservation(3, 1, 1, scene.project(3, 1, landmark()));
    Eigen::Vector3d point;
    ASSERT_TRUE(findPoint(point));
    EXPECT_LT((point - landmark()).norm(), 1e-6);

    // A camera the frame set does not have: no cached pose, no point.
    scene.store->frameAt(3)->observations.at(1).cameraIndex[0] = 2;
    EXPECT_FALSE(findPoint(point));
}

TEST_F(FilterView, TwoViewPointBehindTheCameraIsRefused) {
    build(false);
    const Eigen::Vector3d behind = scene.truth[0].position + Eigen::Vector3d(0.3, 0, -4);
    // Every frame sees the point at its camera-0 projection, 4 m behind the first true position
    // along z.
    for (int i = 0; i < 4; ++i) scene.setObservation(i, 1, 0, scene.project(i, 0, behind));
    Eigen::Vector3d point;
    EXPECT_FALSE(view->getTrackPoint(1, true, 0, 0, 0, point));
}

// Before any output, findTrailIndex gives 0, not the -1 the filter view gives for a time it cannot
// place.
TEST(MapBasedView, BeforeTrackingThenFromOutputs) {
    odometry::Parameters parameters;
    auto view = odometry::NextGenVioAdapter::build(parameters);
    const Eigen::Matrix4d C = test_support::translation(0.1);
    EXPECT_FALSE(view->isTracking());
    EXPECT_EQ(view->getTrailSize(), 0);
    EXPECT_EQ(view->getWorldToCamera(C), Eigen::Matrix4d::Identity());
    EXPECT_EQ(view->getTrailCameraToWorld(C), Eigen::Matrix4d::Identity());
    EXPECT_EQ(view->findTrailIndex(1.0), 0);

    odometry::Output output;
    output.status = 2;
    output.time = 1.0;
    output.pose.time = 1.0;
    output.setPosition(Eigen::Vector3d(1, 2, 3));
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    output.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>();
    output.pointFeatures->push_back({3, 1, 0, 0, Eigen::Vector3d(1, 1, 1)});
    output.pointFeatures->push_back({-4, 3, 0, 0, Eigen::Vector3d(2, 2, 2)});
    // Track 3 is listed twice and the later entry, (3, 3, 3), wins; the negative id -4 gives no
    // track point.
    output.pointFeatures->push_back({3, 1, 0, 0, Eigen::Vector3d(3, 3, 3)});
    view->setFromSlamResult(output);
    EXPECT_TRUE(view->isTracking());
    Eigen::Vector3d point;
    ASSERT_TRUE(view->getTrackPoint(3, false, 0, 0, 0, point));
    EXPECT_EQ(point, Eigen::Vector3d(3, 3, 3));
    EXPECT_FALSE(view->getTrackPoint(-4, false, 0, 0, 0, point));
    // C is applied after world-to-IMU. With identity orientation and position (1, 2, 3), the x
    // translation is 0.1 from C plus -1, that is -0.9.
    EXPECT_EQ(view->getWorldToCamera(C)(0, 3), 0.1 - 1);

    // The new pose pushes the output's pose (time 1.0) into the trail at index 0, while index -1
    // reads the new current pose at time 2.0.
    view->update(2.0, Eigen::Vector3d(4, 5, 6), Eigen::Vector4d(0, 1, 0, 0));
    ASSERT_EQ(view->getTrailSize(), 1);
    EXPECT_EQ(view->getTrailPosition(0), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(view->getTrailTime(0), 1.0);
    EXPECT_EQ(view->getTrailPosition(-1), Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(view->getTrailOrientation(-1), Eigen::Vector4d(0, 1, 0, 0));
    EXPECT_EQ(view->getTrailTime(-1), 2.0);
    EXPECT_TRUE((view->getCameraToWorld(C) * view->getWorldToCamera(C)).isIdentity(1e-12));
}

} // namespace
