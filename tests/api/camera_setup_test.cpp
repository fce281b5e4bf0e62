/*
 * Tests how the engine turns calibrated cameras into camera models and camera poses as frame sets
 * arrive. Using a FakeEngine, frames are fed through the public add methods, and the test inspects
 * the frame sets handed on to control and the outputs published back. Cameras are built lazily on
 * first use and grouped into a shared layout config that is replaced only when the layout changes.
 * The output maps each IMU pose to camera poses through per-camera camera-to-output matrices, with
 * rectification rotations applied when enabled. Mono input with per-frame intrinsics rebuilds
 * camera 0 only when those intrinsics change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "api/output.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "support/sdk_fixtures.hpp"
#include "tracker/image.hpp"
#include "support/fake_engine.hpp"

namespace {

using test_support::FakeEngine;

// Frame size used by every test; the principal point 32, 20 in camera() is its centre.
constexpr int kSetupWidth = 64;
constexpr int kSetupHeight = 40;

// A pinhole camera 64 pixels wide with focal length 50, or with no focal lengths at all when
// focalLength is false.
std::string camera(const std::string &imuToCamera, bool focalLength = true) {
    return std::string(R"({"model":"pinhole",)") +
           (focalLength ? R"("focalLengthX":50,"focalLengthY":50,)" : "") +
           R"("principalPointX":32,"principalPointY":20,"imageWidth":64,"imuToCamera":)" + imuToCamera + "}";
}

using test_support::kIdentityJson;
// A camera 0.1 m along x and 0.2 m along z of the IMU, not rotated.
const std::string kShifted = "[[1,0,0,0.1],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]";

// Camera 0 sits at the IMU origin and camera 1 is offset by kShifted.
std::string twoCameras(bool focalLength = true) {
    return R"({"cameras":[)" + camera(kIdentityJson, focalLength) + "," + camera(kShifted, focalLength) + "]}";
}

// Holds gray frames filled with the value 90. Each frame points into pixels, so a Pictures object
// must outlive every set made from it. pixels is fully sized before the frames are made and never
// resized, so those pointers stay valid.
struct Pictures {
    std::vector<std::vector<std::uint8_t>> pixels;
    std::vector<murvex::InputFrame> frames;

    explicit Pictures(size_t count) : pixels(count, std::vector<std::uint8_t>(kSetupWidth * kSetupHeight, 90)) {
        for (auto &p : pixels) {
            murvex::InputFrame frame;
            frame.data = p.data();
            frame.width = kSetupWidth;
            frame.height = kSetupHeight;
            frame.colorFormat = murvex::ColorFormat::GRAY;
            frames.push_back(frame);
        }
    }

    // The set points at this object's frames array and uses one frame per stored picture.
    murvex::InputFrameSet set(double time = 1.0) const { return {frames.data(), frames.size(), time, 0}; }
};

// The first test shows this pose gives camera 0 an identity camera-to-world matrix.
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
        // The reference returned by publish is used only inside this block, before the next
        // publish.
        const auto &output = e.publish(identityOutput());
        const murvex::Matrix4d c0 = output.getCameraPose(0).getCameraToWorldMatrix();
        for (int r = 0; r < 4; ++r) {
            for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(c0[r][k], r == k ? 1.0 : 0.0) << r << "," << k;
        }
        EXPECT_THROW(output.getCameraPose(1), std::out_of_range);
    }

    // A second set with two frames makes the engine build camera 1.
    e.engine->addFrameSet(Pictures(2).set(2.0));
    const auto &output = e.publish(identityOutput());
    const murvex::CameraPose camera1 = output.getCameraPose(1);
    ASSERT_TRUE(camera1.camera);
    // With imuToOutput = identity, a camera translated by t sits at -t.
    const murvex::Vector3d position = camera1.getPosition();
    // Worked example: camera 1's imuToCamera translation is (0.1, 0, 0.2), so with no rotation its
    // position is (-0.1, 0, -0.2).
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
    // One-frame sets share one config object; the change to two frames brings a new one, which
    // two-frame sets then share.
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
        // Three frames against two calibrated cameras are refused, and no frame set reaches
        // control.
        EXPECT_THROW(e.engine->addFrameSet(Pictures(3).set()), std::out_of_range);
        EXPECT_TRUE(e.control->frameSets.empty());
    }
    FakeEngine e(murvex::Vio::builder().setCalibrationJSON(twoCameras(false)));
    try {
        // The missing focal lengths are found only when the first frame builds a camera, not when
        // the builder is made.
        e.engine->addFrameSet(Pictures(1).set());
        FAIL() << "no focal length, yet accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), "No focal lengths found. Please provide values in calibration.json.");
    }
}

TEST(CameraSetup, RectifiedCamerasTurnTheCameraPosesOnce) {
    // The second camera is turned a little about y, so rectification rotates both.
    const double c = std::cos(0.05), s = std::sin(0.05);
    // A 0.05 rad turn about y written as rows; std::to_string keeps six decimals, so entries can
    // be off by up to 5e-7, within the 1e-5 tolerance used below.
    const std::string turned = "[[" + std::to_string(c) + ",0," + std::to_string(s) + ",-0.1],[0,1,0,0],[" +
                               std::to_string(-s) + ",0," + std::to_string(c) + ",0],[0,0,0,1]]";
    const std::string calibration =
        R"({"cameras":[)" + camera(kIdentityJson) + "," + camera(turned) + "]}";
    FakeEngine e(murvex::Vio::builder().setCalibrationJSON(calibration).setConfigurationYAML("useRectification: true\n"));
    const std::vector<std::uint8_t> pixels(kSetupWidth * kSetupHeight, 90);
    for (int k = 0; k < 2; ++k) {
        e.engine->addFrameStereo(1.0 + k, kSetupWidth, kSetupHeight, pixels.data(), pixels.data(), murvex::ColorFormat::GRAY, k);
    }
    ASSERT_EQ(e.control->frameSets.size(), 2u);
    // The rectification rotations are read from the first frame set's images and checked against
    // poses published afterwards.
    const auto &images = e.control->frameSets[0]->images;
    const auto &output = e.publish(identityOutput());
    double turn = 0;
    for (int i = 0; i < 2; ++i) {
        const murvex::CameraPose pose = output.getCameraPose(i);
        ASSERT_TRUE(pose.camera) << i;
        const Eigen::Matrix3d rotation = images[i]->getCamera()->getRotation();
        turn += (rotation - Eigen::Matrix3d::Identity()).norm();
        const Eigen::Matrix3d imuToCamera = i == 0 ? Eigen::Matrix3d::Identity()
                                                   : Eigen::Matrix3d(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()));
        // Camera-to-world rotation expected with an identity IMU pose: the transposed imuToCamera
        // times the transposed rectification rotation, which for camera 0 is the transposed
        // rectification alone.
        const Eigen::Matrix3d expected = imuToCamera.transpose() * rotation.transpose();
        const murvex::Matrix4d actual = pose.getCameraToWorldMatrix();
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[r][k], expected(r, k), 1e-5) << i << ": " << r << "," << k;
        }
    }
    // turn sums the Frobenius distances of both rotations from identity, so a rectification that
    // changed nothing fails here.
    EXPECT_GT(turn, 1e-3) << "rectification rotated no camera";
}

TEST(CameraSetup, ACameraNotSetUpYetIsNeverHandedOut) {
    // With rectification a camera's entry stays empty until its first rectified frame.
    murvex::Matrix4d identity{};
    // Value-initialised to zeros, then the diagonal is set to form an identity matrix.
    for (int i = 0; i < 4; ++i) identity[i][i] = 1;
    api::OutputCameras lists;
    lists.cameraToOutput = {identity, identity};
    // Camera 0's entry is left null, as it would be before its first rectified frame.
    lists.cameras = {nullptr, murvex::Camera::buildPinhole({{{50, 0, 32}, {0, 50, 20}, {0, 0, 1}}}, 64, 40)};
    const murvex::Pose pose{1.0, {0, 0, 0}, {0, 0, 0, 1}};
    // A null entry throws std::out_of_range instead of handing out a pose without a camera.
    EXPECT_THROW(lists.cameraPose(pose, 0), std::out_of_range);
    EXPECT_TRUE(lists.cameraPose(pose, 1).camera);
}

TEST(CameraSetup, ExtendedOutputCallbackSeesEveryFrameSetAfterSetUp) {
    FakeEngine e(murvex::Vio::builder().setCalibrationJSON(twoCameras()));
    std::vector<std::shared_ptr<tracker::FrameSet>> seen;
    // Each set must already carry its config when the callback sees it; the pointer is kept for
    // comparison.
    e.engine->setExtendedOutputCallback([&](std::shared_ptr<tracker::FrameSet> set) {
        EXPECT_TRUE(set->config);
        seen.push_back(std::move(set));
    });
    e.engine->addFrameSet(Pictures(2).set());
    ASSERT_EQ(seen.size(), 1u);
    // The callback fires once per set and gets the same object that control received.
    EXPECT_EQ(seen[0], e.control->frameSets.at(0));
}

// Mono inputs rebuild camera 0 from the intrinsics given with each frame, but the same intrinsics
// and size make the same camera, which is kept.
TEST(CameraSetup, MonoInputsRebuildTheCameraOnlyWhenItsIntrinsicsChange) {
    FakeEngine e(murvex::Vio::builder().setCalibrationJSON(twoCameras()).setConfigurationYAML("useStereo: false\n"));
    const std::vector<std::uint8_t> pixels(kSetupWidth * kSetupHeight, 90);
    api::CameraParameters wider;
    wider.fx = wider.fy = 60;
    // Default-constructed parameters give the calibrated focal length 50; wider gives 60.
    const api::CameraParameters inputs[] = {{}, {}, wider, wider, {}};
    for (int i = 0; i < 5; ++i) {
        e.engine->addFrameMonoWithCameraParameters(
            i, inputs[i], kSetupWidth, kSetupHeight, pixels.data(), murvex::ColorFormat::GRAY, i);
    }
    ASSERT_EQ(e.control->frameSets.size(), 5u);
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    for (const auto &set : e.control->frameSets) cameras.push_back(set->images[0]->getCamera());
    EXPECT_DOUBLE_EQ(cameras[0]->getFocalLength(), 50);
    EXPECT_EQ(cameras[1], cameras[0]);
    EXPECT_DOUBLE_EQ(cameras[2]->getFocalLength(), 60);
    EXPECT_EQ(cameras[3], cameras[2]);
    EXPECT_DOUBLE_EQ(cameras[4]->getFocalLength(), 50);
    // Same intrinsics as the first camera, yet a new object: the comparison is only with the
    // camera currently in use, so switching back rebuilds it.
    EXPECT_NE(cameras[4], cameras[0]);
}

} // namespace
