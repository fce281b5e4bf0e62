/*
 * Tests VisualUpdate::updateWithVps, which fuses a VPS sample of ray and point matches into the
 * filter, on a three-frame scene with no landmarks. The fixture's match builds each match from a
 * true projection, optionally shifted along x. fuse captures stderr around one call, so tests can
 * compare the returned status, the warning text, and the gates and update rows that the filter
 * records.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/updates/visual_update.hpp"
#include "support/visual_scene.hpp"

namespace {

using odometry::VisualUpdate;
using odometry::VpsSample;
using test_support::VisualScene;

// Stored frames at 0.2 (the current one), 0.1 and 0.0 s; the filter sits on the truth.
class VpsFusion : public testing::Test {
protected:
    void SetUp() override { build(); }

    void build() {
        scene.build(3, 0, 0.0);
        update = VisualUpdate::build(scene.parameters);
    }

    // A match whose ray sees `point` from the true pose of stored frame `frame`, turned by
    // `offsetPixels` along x.
    VpsSample::Match match(int frame, const Eigen::Vector3d &point, double offsetPixels = 0) const {
        // The pixel offset becomes a normalized offset by dividing by kFocal, and the ray is the
        // normalized (x, y, 1) scaled to length 2.
        const Eigen::Vector2d z = scene.project(frame, 0, point) + Eigen::Vector2d(offsetPixels / VisualScene::kFocal, 0);
        return {Eigen::Vector3d(z.x(), z.y(), 1).normalized() * 2, point};
    }

    std::int32_t fuse(const VpsSample &sample, std::string &warnings) {
        testing::internal::CaptureStderr();
        const std::int32_t code = update->updateWithVps(*scene.filter, *scene.store, scene.rig->frames, sample, nullptr);
        warnings = testing::internal::GetCapturedStderr();
        return code;
    }

    VisualScene scene;
    std::unique_ptr<VisualUpdate> update;
    std::string warnings;
};

TEST_F(VpsFusion, CameraIndexOutsideTheFrameSetDisablesFusionWithOneWarning) {
    VpsSample sample{0.2, {match(0, Eigen::Vector3d(0, 0, 5))}};
    scene.parameters.odometry.vpsCameraIndex = 2;
    EXPECT_EQ(fuse(sample, warnings), VisualUpdate::VPS_BAD_CAMERA);
    EXPECT_EQ(warnings, "Murvex WARN: -vpsCameraIndex is not valid, VPS fusion is disabled.\n");
    // A negative index is refused the same way, and the warning is not repeated.
    scene.parameters.odometry.vpsCameraIndex = -1;
    EXPECT_EQ(fuse(sample, warnings), VisualUpdate::VPS_BAD_CAMERA);
    EXPECT_EQ(warnings, "");
    EXPECT_TRUE(scene.filter->gates.empty());
}

TEST_F(VpsFusion, SamplesWithoutMatchesOrFarFromEveryFrameAreDiscarded) {
    // 0.15 s lies 0.05 s from both stored frames, 0.1 and 0.2. The empty sample is dropped with a
    // warning, yet the status is VPS_APPLIED.
    EXPECT_EQ(fuse(VpsSample{0.15, {}}, warnings), VisualUpdate::VPS_APPLIED);
    EXPECT_EQ(warnings, "Murvex WARN: Discarding VPS sample that has no points (age 0.05s, diff to frame 0.05000s).\n");

    // 0.25 s after the newest frame.
    EXPECT_EQ(fuse(VpsSample{0.45, {match(0, Eigen::Vector3d(0, 0, 5))}}, warnings), VisualUpdate::VPS_TOO_OLD);
    // The newest frame is at 0.2 s, so a sample at 0.45 s is 0.25 s past it, printed as a negative
    // age.
    EXPECT_EQ(warnings, "Murvex WARN: Discarding too old VPS sample (age -0.25s, diff to frame 0.25000s).\n");
    EXPECT_TRUE(scene.filter->gates.empty());
}

TEST_F(VpsFusion, RejectedMatchInflatesTheGateForTheNextOnes) {
    // Nearest frame: stored frame 1 (0.1 s), trail slot 0.
    VpsSample sample{0.11, {match(1, Eigen::Vector3d(0.5, 0.2, 5), 200), match(1, Eigen::Vector3d(-1, 0.3, 4)),
                               match(1, Eigen::Vector3d(0.2, -0.4, 6))}};
    EXPECT_EQ(fuse(sample, warnings), VisualUpdate::VPS_APPLIED);
    EXPECT_EQ(warnings, "");
    const double f = VisualScene::kFocal;
    const auto &gates = scene.filter->gates;
    ASSERT_EQ(gates.size(), 3u);
    // The first match, 200 px off, is rejected at the 20 px gate. Every later gate is 1.03 times
    // wider, and the factor is applied once here because only one match fails.
    EXPECT_DOUBLE_EQ(gates[0].noiseStd, 20 / f);
    EXPECT_DOUBLE_EQ(gates[1].noiseStd, 20 * 1.03 / f);
    EXPECT_DOUBLE_EQ(gates[2].noiseStd, 20 * 1.03 / f);
    for (const auto &gate : gates) {
        EXPECT_EQ(gate.rmsThreshold, -1.0);
        EXPECT_EQ(gate.rows, 2);
    }
    // Only the two accepted matches are applied, at two rows each.
    EXPECT_EQ(scene.filter->updateRows, (std::vector<Eigen::Index>{2, 2}));
}

TEST_F(VpsFusion, NothingAppliedWhenEveryMatchIsRejectedOrPointsBackwards) {
    VpsSample rejected{0.2, {match(0, Eigen::Vector3d(0, 0, 5), 300), match(0, Eigen::Vector3d(1, 0, 5), -300)}};
    EXPECT_EQ(fuse(rejected, warnings), VisualUpdate::VPS_NONE_APPLIED);
    EXPECT_EQ(scene.filter->gates.size(), 2u);

    // A ray pointing along -z adds no gate, so the count stays at the two from the first sample.
    VpsSample backwards{0.2, {{Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 0, 5)}}};
    EXPECT_EQ(fuse(backwards, warnings), VisualUpdate::VPS_NONE_APPLIED);
    EXPECT_EQ(scene.filter->gates.size(), 2u);
    EXPECT_TRUE(scene.filter->updateRows.empty());
}

} // namespace
