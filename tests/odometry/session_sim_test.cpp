// The filter back end with the real tracker on a short rendered stereo recording.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "cameras/camera.hpp"
#include "odometry/back_end.hpp"
#include "odometry/updates/pose_matrices.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"
#include "support/rendered_session.hpp"

namespace {

// Builds a new back end on each call, so every run starts from the same state. It feeds the whole
// rendered recording and checks that every recorded frame was fed before returning the run.
test_support::RenderedSessionRun runSession(const odometry::Parameters &parameters) {
    auto backEnd = odometry::BackEnd::build(parameters, nullptr);
    test_support::RenderedSessionRun run = test_support::runRenderedSession(SESSION_SIM_DIR, parameters, *backEnd);
    // EXPECT rather than ASSERT, so a short run is still returned and the caller's own checks
    // report too.
    EXPECT_EQ(run.framesFed, test_support::readRecording(SESSION_SIM_DIR).times.size());
    return run;
}

TEST(SessionOnRenderedStereo, FollowsTheTrueMotionAndRepeatsItself) {
    const odometry::Parameters parameters;
    const test_support::RenderedSessionRun run = runSession(parameters);
    const test_support::Recording truth = test_support::readRecording(SESSION_SIM_DIR);
    ASSERT_EQ(run.outputs.size(), truth.times.size());

    // Output and truth indices line up because the sizes were just asserted equal.
    const std::size_t last = run.outputs.size() - 1;
    const double worst = test_support::worstDistanceError(run, truth);
    // Straight-line distance between the first and last true IMU positions, read from the
    // translation column of each 4x4 pose.
    const double travelled = (truth.imuToWorld[last].block<3, 1>(0, 3) - truth.imuToWorld[0].block<3, 1>(0, 3)).norm();
    std::printf("travelled %.3f m, worst distance error %.4f m, final status %d\n", travelled, worst,
        run.outputs.back().status);
    EXPECT_LT(worst, 0.1); // the recording moves from its first sample on, against the start-up zero-velocity prior
    EXPECT_EQ(run.outputs.back().status, 2);

    // A second run repeats the first bit for bit.
    const test_support::RenderedSessionRun again = runSession(parameters);
    // Positions and orientations are compared with exact equality, so any difference between runs
    // fails; streaming i names the frame.
    ASSERT_EQ(again.outputs.size(), run.outputs.size());
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        EXPECT_EQ(again.outputs[i].getPosition(), run.outputs[i].getPosition()) << i;
        EXPECT_EQ(again.outputs[i].getOrientation(), run.outputs[i].getOrientation()) << i;
    }
}

TEST(SessionOnRenderedStereo, TrackPointsProjectOntoTheirPixels) {
    odometry::Parameters parameters;
    // Needed so the last output carries pointFeatures at all.
    parameters.odometry.trackPointCloudEnabled = true;
    const test_support::RenderedSessionRun run = runSession(parameters);
    const test_support::Recording recording = test_support::readRecording(SESSION_SIM_DIR);
    ASSERT_FALSE(run.outputs.empty());
    const odometry::Output &last = run.outputs.back();
    ASSERT_EQ(last.status, 2);
    // More than 20 points keeps the median and 90th percentile below meaningful.
    ASSERT_GT(last.pointFeatures->size(), 20u);
    // Each world point, seen from the output pose, lands on the pixel that the current frame
    // tracked it at.
    const Eigen::Matrix4d worldToCamera =
        odometry::worldToCameraMatrix(last.getPosition(), last.getOrientation(), recording.rig.imuToCamera[0]);
    std::vector<double> errors;
    for (const odometry::PointFeature &f : *last.pointFeatures) {
        EXPECT_EQ(f.kind, odometry::PointFeature::TRIANGULATED);
        Eigen::Vector2d pixel;
        // The point is moved into camera 0's frame and projected; each projection must succeed.
        ASSERT_TRUE(recording.rig.cameras[0]->rayToPixel((worldToCamera * f.position.homogeneous()).head<3>(), pixel));
        errors.push_back((pixel - Eigen::Vector2d(f.pixelX, f.pixelY)).norm());
    }
    // After sorting, size/2 is the median and size*9/10 the 90th percentile; with 30 points these
    // are indices 15 and 27.
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() / 2], 1.0);
    EXPECT_LT(errors[errors.size() * 9 / 10], 3.0);
}

} // namespace
