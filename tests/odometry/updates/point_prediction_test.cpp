// Point prediction between the frames of a rig, before and after the odometry tracks.

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "odometry/updates/fake_vio_adapter.hpp"
#include "odometry/updates/point_prediction.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_tracks.hpp"

namespace {

using tracker::Feature;

// Also fails the test if the point cannot be projected.
Feature::Point project(const tracker::Frame &frame, const Eigen::Vector3d &pointInCamera) {
    Eigen::Vector2d pixel;
    EXPECT_TRUE(frame.camera->rayToPixel(pointInCamera, pixel));
    return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

// Pixels must agree to within 1e-3.
void expectNear(const Feature::Point &a, const Feature::Point &b) {
    EXPECT_NEAR(a.x, b.x, 1e-3);
    EXPECT_NEAR(a.y, b.y, 1e-3);
}

class PointPrediction : public testing::Test {
protected:
    PointPrediction() {
        // Camera 1 sits 0.1 m to the right of camera 0 and is turned 5 degrees about y.
        Eigen::Matrix4d right = test_support::translation(-0.1);
        right.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.087, Eigen::Vector3d::UnitY()).toRotationMatrix();
        rig = synthetic::makeRigFrames({Eigen::Matrix4d::Identity(), right});
        // The trail and current poses differ in position, and the current one is also turned 0.1
        // rad about z, so predictions through the wrong pose would miss.
        view.trail[0].position = Eigen::Vector3d(0.2, 0, 0);
        view.current.position = Eigen::Vector3d(0.25, -0.05, 0.1);
        view.current.imuToWorld = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ());
    }

    const tracker::Frame &frame(int i) const { return *rig->frames[static_cast<size_t>(i)]; }

    odometry::Parameters parameters;
    std::unique_ptr<synthetic::RigFrames> rig;
    test_support::FakeVioAdapter view;
    std::vector<Feature::Point> predicted;
};

TEST_F(PointPrediction, BeforeTrackingOnlyCamerasOfOneFrameSetMove) {
    view.tracking = false;
    // A point 3 m along its ray in camera 0 (the prediction depth) lands on its true pixel.
    const Eigen::Vector3d inA = 3.0 * Eigen::Vector3d(0.3, -0.2, 1).normalized();
    const std::vector<Feature::Point> points = {project(frame(0), inA)};
    const Eigen::Matrix4d aToB = frame(1).getCameraPose() * frame(0).getCameraPose().inverse();
    // With both flags 0, the pixel is unprojected to 3 m along its ray in frame 0, moved with the
    // fixed transform between the two cameras, and projected into frame 1.
    odometry::predictPoints(view, parameters, points, {1}, frame(0), frame(1), 0, 0, predicted);
    ASSERT_EQ(predicted.size(), 1u);
    expectNear(predicted[0], project(frame(1), (aToB * inA.homogeneous()).head<3>()));
    // The shift of more than 5 px shows the prediction really moved the point.
    EXPECT_GT(std::abs(predicted[0].x - points[0].x), 5.0f);

    // Before tracking, any flag set returns the input pixels unchanged, and the view is never
    // asked for track points.
    for (const auto &flags : {std::pair<int, int>{1, 0}, {0, 1}, {1, 1}}) {
        odometry::predictPoints(view, parameters, points, {1}, frame(0), frame(1), flags.first, flags.second, predicted);
        ASSERT_EQ(predicted.size(), 1u);
        EXPECT_EQ(predicted[0].x, points[0].x);
        EXPECT_EQ(predicted[0].y, points[0].y);
    }
    EXPECT_EQ(view.trackPointCalls, 0);
}

TEST_F(PointPrediction, WhileTrackingUsesTrackPointsElseTheRayAtPredictionDepth) {
    const Eigen::Matrix4d previousCamera0ToWorld = view.getTrailCameraToWorld(frame(0).getCameraPose());
    const Eigen::Matrix4d worldToCamera1 = view.getWorldToCamera(frame(1).getCameraPose());
    // Track 7 has a 3-D point, track 8 has none, track 9's point is behind camera 1.
    const Eigen::Vector3d point7 = (previousCamera0ToWorld * Eigen::Vector3d(0.5, 0.4, 6).homogeneous()).head<3>();
    view.trackPoints[7] = point7;
    view.trackPoints[9] = (previousCamera0ToWorld * Eigen::Vector3d(0, 0, -2).homogeneous()).head<3>();
    const Eigen::Vector3d inA8 = 3.0 * Eigen::Vector3d(-0.2, 0.1, 1).normalized();
    const std::vector<Feature::Point> points = {{100, 100}, project(frame(0), inA8), {320, 200}};

    // The first flag uses the trail pose for the source frame and the second uses it for the
    // target frame; here the source is previous camera 0 and the target is current camera 1.
    odometry::predictPoints(view, parameters, points, {7, 8, 9}, frame(0), frame(1), 1, 0, predicted);
    ASSERT_EQ(predicted.size(), 3u);
    expectNear(predicted[0], project(frame(1), (worldToCamera1 * point7.homogeneous()).head<3>()));
    const Eigen::Vector3d world8 = (previousCamera0ToWorld * inA8.homogeneous()).head<3>();
    // Track 8 has no point, so it falls back to its ray at 3 m in the previous camera 0.
    expectNear(predicted[1], project(frame(1), (worldToCamera1 * world8.homogeneous()).head<3>()));
    // A point behind the target camera leaves the pixel where it was.
    EXPECT_EQ(predicted[2].x, 320.0f);
    EXPECT_EQ(predicted[2].y, 200.0f);

    // Stereo set-ups never ask for two-view points; no distance limits.
    EXPECT_EQ(view.trackPointCalls, 3);
    EXPECT_FALSE(view.lastAllowTwoView);
    EXPECT_EQ(view.lastMinTwoViewDistance, 3.0);
    EXPECT_EQ(view.lastMinDistance, -1.0);
    EXPECT_EQ(view.lastMaxDistance, -1.0);
    // Turning stereo off is read on the next call without anything being rebuilt.
    parameters.tracker.useStereo = false;
    odometry::predictPoints(view, parameters, points, {7, 8, 9}, frame(0), frame(1), 1, 0, predicted);
    EXPECT_TRUE(view.lastAllowTwoView);

    // Current to previous frame set: the other pair of poses.
    const Eigen::Matrix4d previousWorldToCamera0 = view.getTrailWorldToCamera(frame(0).getCameraPose());
    // Flags (0, 1): the current camera 1 is the source and the trail camera 0 the target, so the
    // point is projected with the trail world-to-camera transform.
    odometry::predictPoints(view, parameters, {points[0]}, {7}, frame(1), frame(0), 0, 1, predicted);
    expectNear(predicted[0], project(frame(0), (previousWorldToCamera0 * point7.homogeneous()).head<3>()));
}

} // namespace
