/*
 * Feeds a fake engine with three identical pinhole cameras while a second thread keeps publishing
 * core outputs, so cameras are built on the input thread while outputs are being converted. The
 * output callback records the largest number of camera poses any single output could resolve, and
 * the test waits until all three appear.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_engine.hpp"
#include "support/hang_guard.hpp"

namespace {

// Frame inputs build cameras on the input thread while the odometry thread converts outputs,
// which copy the camera lists: run under ThreadSanitizer.
TEST(FrameInputsThreads, CameraListsAreSharedSafelyWithOutputConversion) {
    const std::string camera = R"({"model":"pinhole","focalLengthX":50,"focalLengthY":50,"imageWidth":64,)"
                               R"("imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    // Three copies of one camera, so a frame set can hold up to three images.
    const std::string calibration = R"({"cameras":[)" + camera + "," + camera + "," + camera + "]}";
    test_support::FakeEngine e(murvex::Vio::builder().setCalibrationJSON(calibration));
    e.control->keepFrameSets = false;

    std::atomic<bool> stop{false};
    std::atomic<int> camerasSeen{0};
    std::thread odometry([&] {
        odometry::Output core;
        core.status = 2;
        core.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
        while (!stop) {
            // Each published output gets a later time than the one before.
            core.time += 0.01;
            e.control->publish(core);
        }
    });
    e.engine->setOutputCallback([&](std::shared_ptr<const murvex::VioOutput> output) {
        int count = 0;
        for (int i = 0; i < 3; ++i) {
            // getCameraPose throws out_of_range for a camera the output does not have yet; such
            // indices are simply not counted.
            try {
                if (output->getCameraPose(i).camera) ++count;
            } catch (const std::out_of_range &) {
            }
        }
        if (count > camerasSeen) camerasSeen = count;
    });

    std::vector<std::uint8_t> pixels(64 * 40, 100);
    std::vector<murvex::InputFrame> frames(3);
    for (auto &frame : frames) {
        frame.data = pixels.data();
        frame.width = 64;
        frame.height = 40;
        frame.colorFormat = murvex::ColorFormat::GRAY;
    }
    for (int k = 0; k < 60; ++k) {
        // Frames 0-19 carry one image, 20-39 carry two and 40-59 carry three, so each new camera
        // first appears mid-stream.
        const size_t count = 1 + k / 20; // cameras 1 and 2 are built while outputs are converted
        e.engine->addFrameSet({frames.data(), count, 0.1 * k, k});
        std::this_thread::yield();
    }
    test_support::waitUntil([&] { return camerasSeen >= 3; });
    stop = true;
    odometry.join();
    // Cleared only after the publisher has been joined, so no later delivery can reach the locals
    // this callback captured.
    e.engine->setOutputCallback(nullptr);
    EXPECT_EQ(camerasSeen, 3);
}

} // namespace
