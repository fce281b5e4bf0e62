// Grey frame inputs on the caller's thread: once the pools are warm a call allocates nothing, and
// a frame set the caller still holds keeps its own images and pixels while later calls reuse
// pooled ones.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cameras/frame_set.hpp"
#include "support/allocation_counter.hpp"
#include "support/fake_engine.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"

namespace {

using murvex::ColorFormat;

// These match the calibration built from the same values below, so frames need no resizing.
constexpr int kFrameWidth = 160;
constexpr int kFrameHeight = 100;

using Picture = std::vector<std::uint8_t>;

// The pattern (i·7 + seed·61) mod 251 always fits in a byte and differs between seeds: pixel 0 is
// 61 for seed 1 and 122 for seed 2.
Picture seededPicture(int seed) {
    Picture pixels(kFrameWidth * kFrameHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7 + seed * 61) % 251);
    return pixels;
}

bool shows(tracker::Image &image, const Picture &expected) {
    // The Mat only wraps the buffer so it can be compared; the const_cast is needed because
    // cv::Mat takes a non-const pointer.
    const cv::Mat given(kFrameHeight, kFrameWidth, CV_8UC1, const_cast<std::uint8_t *>(expected.data()));
    const cv::Mat &pixels = image.getBitmap()->getMat();
    // A size match plus an infinity-norm distance of 0 means every pixel is equal.
    return pixels.size() == given.size() && cv::norm(pixels, given, cv::NORM_INF) == 0;
}

TEST(FrameInputsAllocation, GreyInputsAllocateNothingInSteadyState) {
    struct Case {
        const char *name;
        std::string yaml;
        int cameras;
    };
    const Case cases[] = {{"stereo", "useStereo: true\n", 2}, {"mono", "useStereo: false\n", 1}};
    const Picture pictures[] = {seededPicture(1), seededPicture(2), seededPicture(3)};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::FakeEngine e(murvex::Vio::builder()
                                       .setCalibrationJSON(test_support::stereoPinholeCalibration(kFrameWidth, kFrameHeight, 120, 0.1))
                                       .setConfigurationYAML(c.yaml));
        test_support::FakeControl &control = *e.control;
        // The fake's own records must not allocate in the counted calls.
        control.frameSets.reserve(1);
        control.calls.reserve(8);
        // This frame set is held across the next call, and so are the pictures it must keep
        // showing.
        std::shared_ptr<tracker::FrameSet> previous;
        const Picture *previousPictures[2] = {nullptr, nullptr};
        std::size_t steadyAllocations = 0;
        // The first 30 calls warm the pools; only calls 30 to 59 are counted.
        for (int k = 0; k < 60; ++k) {
            SCOPED_TRACE(k);
            // The pictures rotate, so consecutive frames differ, and the second camera always
            // shows a different picture from the first.
            const Picture *shown[2] = {&pictures[k % 3], &pictures[(k + 1) % 3]};
            const std::size_t before = test_support::allocationCount();
            if (c.cameras == 2) {
                e.engine->addFrameStereo(0.05 * k, kFrameWidth, kFrameHeight, shown[0]->data(), shown[1]->data(), ColorFormat::GRAY, k);
            } else {
                e.engine->addFrameMono(0.05 * k, kFrameWidth, kFrameHeight, shown[0]->data(), ColorFormat::GRAY, k);
            }
            // Only the engine call is counted, not the checks after it.
            if (k >= 30) steadyAllocations += test_support::allocationCount() - before;

            ASSERT_EQ(control.frameSets.size(), 1u);
            // Moving the set out and clearing keeps the fake's vectors within their reserved
            // capacity, so they add no allocations.
            std::shared_ptr<tracker::FrameSet> current = std::move(control.frameSets[0]);
            control.frameSets.clear();
            control.calls.clear();
            for (int i = 0; i < 2; ++i) {
                const std::shared_ptr<tracker::Image> &image = current->images[i];
                // In mono, the second image slot stays empty.
                if (i >= c.cameras) {
                    EXPECT_FALSE(image);
                    continue;
                }
                ASSERT_TRUE(image);
                EXPECT_TRUE(shows(*image, *shown[i]));
                if (!previous) continue;
                // A held frame must never have its image handed out again; the previous set must
                // still show its own pixels after the new call.
                EXPECT_NE(image, previous->images[i]);
                EXPECT_TRUE(shows(*previous->images[i], *previousPictures[i]));
            }
            // Held across the next call, as the tracker holds the last frame.
            previous = std::move(current);
            previousPictures[0] = shown[0];
            previousPictures[1] = shown[1];
        }
        // Any allocation in the steady-state calls, in either mode, fails the test.
        EXPECT_EQ(steadyAllocations, 0u);
    }
}

} // namespace
