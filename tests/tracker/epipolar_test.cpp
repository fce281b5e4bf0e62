#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "api/frame_visualization.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_tracks.hpp"
#include "tracker/epipolar.hpp"

namespace {

using tracker::Feature;

TEST(IsNearPolyline, StrictDistances) {
    const std::vector<Feature::Point> curve = {{0, 0}, {10, 0}, {10, 10}};
    struct Case {
        Feature::Point point;
        bool near;
    };
    const std::vector<Case> cases = {
        {{0, 0}, true},       // on a vertex
        {{5, 1.99f}, true},   // beside a segment
        {{5, 2}, false},      // exactly the threshold from the segment
        {{-2, 0}, false},     // exactly the threshold from the first vertex
        {{-1.99f, 0}, true},
        {{10, 11.99f}, true}, // beyond the last sample, within the threshold of it
        {{10, 12.5f}, false}, // beyond the last sample along the curve's direction
        {{7, 5}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tracker::isNearPolyline(c.point, curve, 2.0f), c.near) << c.point.x << ", " << c.point.y;
    EXPECT_FALSE(tracker::isNearPolyline({0, 0}, {}, 2.0f));
}

// Two forward-looking pinhole cameras, the second 10 cm to the right of the first.
class EpipolarTest : public ::testing::Test {
protected:
    std::unique_ptr<synthetic::RigFrames> rig = synthetic::makeRigFrames(
        {Eigen::Matrix4d::Identity(), synthetic::rigidTransform(Eigen::Matrix3d::Identity(), {-0.1, 0, 0})});
    odometry::Parameters::TrackerGroup parameters;
    const tracker::Frame &left = *rig->frames[0];
    const tracker::Frame &right = *rig->frames[1];
    std::vector<Feature::Point> curve;
};

TEST_F(EpipolarTest, CurveSamplesGrowUntilTheyConverge) {
    const Feature::Point centre{319.5f, 199.5f};
    tracker::sampleEpipolarCurve(
        centre, *left.camera, *right.camera, tracker::sourceToTarget(left, right), curve, 0.25f);
    // Disparities 40 / s pixels for s = 0.25, 0.5, ..., 64: the step falls below 1 pixel at 64.
    ASSERT_EQ(curve.size(), 9u);
    for (std::size_t i = 0; i < curve.size(); ++i) {
        EXPECT_NEAR(curve[i].x, 319.5 - 40.0 / (0.25 * std::pow(2.0, static_cast<double>(i))), 1e-3) << i;
        EXPECT_FLOAT_EQ(curve[i].y, 199.5f);
    }
    // A first distance below 0.1 starts at 0.1.
    tracker::sampleEpipolarCurve(centre, *left.camera, *right.camera, tracker::sourceToTarget(left, right), curve, 0);
    EXPECT_NEAR(curve[0].x, 319.5 - 400.0, 1e-3);
}

TEST_F(EpipolarTest, ThresholdScalesWithTheImage) {
    // 640 x 400 with the default 5: 400 * 5 / 720 = 2.78 pixels off the curve.
    const std::vector<Feature::Point> source = {{300, 180}, {300, 180}, {300, 180}, {300, 180}};
    const std::vector<Feature::Point> matched = {{290, 182.7f}, {290, 182.85f}, {290, 180}, {290, 190}};
    std::vector<int> sourceStatus = {1, 2, 3, 1};
    std::vector<int> matchStatus = {1, 1, 1, 1};
    tracker::checkEpipolar(source, matched, left, right, sourceStatus, matchStatus, curve, parameters, false, nullptr);
    EXPECT_EQ(matchStatus, (std::vector<int>{1, 7, 1, 7}));
    EXPECT_EQ(sourceStatus, (std::vector<int>{1, 7, 3, 7})); // a bad source status is neither tested nor changed

    sourceStatus = {1, 1, 1, 1};
    matchStatus = {1, 1, 1, 1};
    tracker::checkEpipolar(source, matched, left, right, sourceStatus, matchStatus, curve, parameters, true, nullptr);
    EXPECT_EQ(matchStatus, (std::vector<int>{1, 7, 1, 7}));
    EXPECT_EQ(sourceStatus, (std::vector<int>{1, 1, 1, 1})); // keep-primary

    parameters.epipolarThreshold = 0;
    matchStatus = {1, 1, 1, 1};
    tracker::checkEpipolar(source, matched, left, right, sourceStatus, matchStatus, curve, parameters, false, nullptr);
    EXPECT_EQ(matchStatus, (std::vector<int>{1, 1, 1, 1}));
}

TEST_F(EpipolarTest, UnprojectableCurveFailsTheMatch) {
    // The target camera looks backwards: no sample projects, so the curve is empty.
    auto turned = synthetic::makeRigFrames(
        {Eigen::Matrix4d::Identity(), synthetic::rigidTransform(Eigen::Matrix3d(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY())), {-0.1, 0, 0})});
    std::vector<int> sourceStatus = {1}, matchStatus = {1};
    tracker::checkEpipolar({{300, 180}}, {{300, 180}}, *turned->frames[0], *turned->frames[1], sourceStatus,
        matchStatus, curve, parameters, false, nullptr);
    EXPECT_TRUE(curve.empty());
    EXPECT_EQ(matchStatus[0], Feature::EPIPOLAR_FAILED);
    EXPECT_EQ(sourceStatus[0], Feature::EPIPOLAR_FAILED);
}

TEST_F(EpipolarTest, MismatchedListsThrow) {
    std::vector<int> sourceStatus = {1}, matchStatus = {1};
    EXPECT_THROW(tracker::checkEpipolar({{300, 180}}, {{300, 180}, {1, 1}}, left, right, sourceStatus, matchStatus,
                     curve, parameters, false, nullptr),
        std::out_of_range);
}

TEST_F(EpipolarTest, VisualizationRecords) {
    FrameVisualization record;
    parameters.epipolarVisualization = 3;
    const std::vector<Feature::Point> source = {{300, 180}, {300, 180}};
    const std::vector<Feature::Point> matched = {{290, 180}, {290, 195}};
    for (int call = 0; call < 2; ++call) {
        std::vector<int> sourceStatus = {1, 1}, matchStatus = {1, 1};
        tracker::checkEpipolar(source, matched, left, right, sourceStatus, matchStatus, curve, parameters, true, &record);
    }
    // Debug mode accumulates the failed matches of every call.
    ASSERT_EQ(record.epipolarPoints.size(), 2u);
    EXPECT_EQ(record.epipolarTargets[1].y, 195.0f);
    EXPECT_EQ(record.epipolarCurves.size(), 2u);

    // Recording replaces the lists, skipping bad statuses.
    tracker::recordEpipolarCurves(source, matched, left, right, {1, 4}, record, 0.25f);
    ASSERT_EQ(record.epipolarPoints.size(), 1u);
    EXPECT_EQ(record.epipolarTargets[0].x, 290.0f);
    EXPECT_EQ(record.epipolarCurves[0].size(), 9u);
    tracker::recordEpipolarCurves(source, matched, left, right, {}, record, 0.25f);
    EXPECT_EQ(record.epipolarPoints.size(), 2u);
}

} // namespace
