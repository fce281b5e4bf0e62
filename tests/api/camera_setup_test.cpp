#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cameras/frame_set.hpp"
#include "support/fake_engine.hpp"

namespace {

using test_support::FakeEngine;

constexpr int kWidth = 64;
constexpr int kHeight = 40;

std::string camera(const std::string &imuToCamera, bool focalLength = true) {
    return std::string(R"({"model":"pinhole",)") +
           (focalLength ? R"("focalLengthX":50,"focalLengthY":50,)" : "") +
           R"("principalPointX":32,"principalPointY":20,"imageWidth":64,"imuToCamera":)" + imuToCamera + "}";
}

const std::string kIdentity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
// A camera 0.1 m along x and 0.2 m along z of the IMU, not rotated.
const std::string kShifted = "[[1,0,0,0.1],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]";

std::string twoCameras(bool focalLength = true) {
    return R"({"cameras":[)" + camera(kIdentity, focalLength) + "," + camera(kShifted, focalLength) + "]}";
}

struct Pictures {
    std::vector<std::vector<std::uint8_t>> pixels;
    std::vector<murvex::InputFrame> frames;

    explicit Pictures(size_t count) : pixels(count, std::vector<std::uint8_t>(kWidth * kHeight, 90)) {
        for (auto &p : pixels) {
            murvex::InputFrame frame;
            frame.data = p.data();
            frame.width = kWidth;
            frame.height = kHeight;
            frame.colorFormat = murvex::ColorFormat::GRAY;
            frames.push_back(frame);
        }
    }

    murvex::InputFrameSet set(double time = 1.0) const { return {frames.data(), frames.size(), time, 0}; }
};

odometry::Output identityOutput() {
    odometry::Output core;
    core.time = 1.0;
    core.status = 2;
    core.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    return core;
}

TEST(CameraSetup, CamerasAreBuiltOnFirstUseWithTheirCameraToOutputMatrices) {
    FakeEngine e(murvex::Vio::builder().setCalibrationJSON(twoCameras()));
    // Only camera 0 was built: outputs have no camera 1 yet.
    e.engine->addFrameSet(Pictures(1).set());
    {
        const auto &output = e.publish(identityOutput());
        const murvex::Matrix4d c0 = output.getCameraPose(0).getCameraToWorldMatrix();
        for (int r = 0; r < 4; ++r) {
            for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(c0[r][k], r == k ? 1.0 : 0.0) << r << "," << k;
        }
        EXPECT_THROW(output.getCameraPose(1), std::out_of_range);
    }

    e.engine->addFrameSet(Pictures(2).set(2.0));
    const auto &output = e.publish(identityOutput());
    const murvex::CameraPose camera1 = output.getCameraPose(1);
    ASSERT_TRUE(camera1.camera);
    // With imuToOutput = identity, a camera translated by t sits at -t.
    const murvex::Vector3d position = camera1.getPosition();
    EXPECT_NEAR(position.x, -0.1, 1e-12);
    EXPECT_NEAR(position.y, 0.0, 1e-12);
    EXPECT_NEAR(position.z, -0.2, 1e-12);
}

TEST(CameraSetup, LayoutGetsANewVersionOnlyWhenItChanges) {
    FakeEngine e(murvex::Vio::builder().setCalibrationJSON(twoCameras()));
    const Pictures one(1), two(2);
    e.engine->addFrameSet(one.set(1.0));
    e.engine->addFrameSet(one.set(2.0));
    e.engine->addFrameSet(two.set(3.0));
    e.engine->addFrameSet(two.set(4.0));
    const auto &sets = e.control->frameSets;
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[0]->config, sets[1]->config);
    EXPECT_NE(sets[1]->config, sets[2]->config);
    EXPECT_EQ(sets[2]->config, sets[3]->config);
    // Frame sets handed on earlier keep the layout they were made with.
    EXPECT_EQ(sets[0]->config->layoutCount(), 1u);
    EXPECT_EQ(sets[2]->config->layoutCount(), 2u);
    for (const auto &set : sets) {
        for (const auto &frame : set->frames) EXPECT_TRUE(frame->camera);
    }
}

TEST(CameraSetup, RefusesAFrameWithoutCalibratedCameraAndMissingFocalLengths) {
    {
        FakeEngine e(murvex::Vio::builder().setCalibrationJSON(twoCameras()));
        EXPECT_THROW(e.engine->addFrameSet(Pictures(3).set()), std::out_of_range);
        EXPECT_TRUE(e.control->frameSets.empty());
    }
    FakeEngine e(murvex::Vio::builder().setCalibrationJSON(twoCameras(false)));
    try {
        e.engine->addFrameSet(Pictures(1).set());
        FAIL() << "no focal length, yet accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "No focal lengths found. Please provide values in calibration.json.");
    }
}

TEST(CameraSetup, ExtendedOutputCallbackSeesEveryFrameSetAfterSetUp) {
    FakeEngine e(murvex::Vio::builder().setCalibrationJSON(twoCameras()));
    std::vector<std::shared_ptr<tracker::FrameSet>> seen;
    e.engine->setExtendedOutputCallback([&](std::shared_ptr<tracker::FrameSet> set) {
        EXPECT_TRUE(set->config);
        seen.push_back(std::move(set));
    });
    e.engine->addFrameSet(Pictures(2).set());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], e.control->frameSets.at(0));
}

} // namespace
