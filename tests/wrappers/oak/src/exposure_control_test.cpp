#include <string>

#include <gtest/gtest.h>

#include "wrappers/oak/src/exposure_control.hpp"

namespace {

using murvex::daiPlugin::ExposureHistory;
using murvex::daiPlugin::ExposureSetting;

struct ExposureCase {
    int change;
    int brightness;
    std::uint32_t minExposure, maxExposure, minGain, maxGain;
    std::uint32_t expectedExposure, expectedGain;
};

// Recorded frame: 1000 us at ISO 800. Gain needed at exposure e is about 793 * 1000 * (b + change) / (b e) + 7.
TEST(OakExposureControl, ShortestExposureWithinTheGainLimit) {
    const ExposureCase cases[] = {
        {0, 100, 100, 20000, 100, 1600, 498, 1599},    // same brightness: half the exposure at twice the gain
        {100, 100, 100, 20000, 100, 1600, 996, 1599},  // twice as bright
        {-50, 100, 100, 20000, 100, 1600, 249, 1599},  // half as bright
        {200, 50, 100, 2000, 100, 1600, 2000, 1600},   // no exposure suffices: the longest, gain at its limit
        {0, 100, 5000, 20000, 200, 1600, 5000, 200},   // gain below its limit is raised to it
        {0, 100, 3000, 1000, 100, 1600, 1000, 800},    // limits crossed: the maximum exposure, no search
    };
    for (const ExposureCase &c : cases) {
        murvex::AutoExposureOutput request;
        request.brightnessChange = c.change;
        request.currentBrightness = static_cast<std::uint8_t>(c.brightness);
        request.minExposure = c.minExposure;
        request.maxExposure = c.maxExposure;
        request.minGain = c.minGain;
        request.maxGain = c.maxGain;
        const ExposureSetting setting = murvex::daiPlugin::manualExposureFor(request, {1000, 800});
        EXPECT_EQ(setting.exposureMicroseconds, c.expectedExposure) << "change " << c.change;
        EXPECT_EQ(setting.sensitivity, c.expectedGain) << "change " << c.change;
    }
}

// A dark picture recorded at extreme settings asks for a gain beyond any integer: every exposure
// needs too much gain, so the longest one is taken with the gain at its limit.
TEST(OakExposureControl, GainBeyondTheIntegerRangeCountsAsTooHigh) {
    murvex::AutoExposureOutput request;
    request.brightnessChange = 100;
    request.currentBrightness = 0;
    request.minExposure = 100;
    request.maxExposure = 20000;
    request.minGain = 100;
    request.maxGain = 1600;
    const ExposureSetting setting = murvex::daiPlugin::manualExposureFor(request, {4000000000u, 4000000000u});
    EXPECT_EQ(setting.exposureMicroseconds, 20000u);
    EXPECT_EQ(setting.sensitivity, 1600u);
}

TEST(OakExposureControl, HistoryKeepsTheNewestTenAndFindsAFrameByItsExactTime) {
    ExposureHistory history;
    for (int i = 0; i < 12; ++i) history.push({std::uint32_t(100 + i), std::uint32_t(400 + i)}, i * 0.05);
    testing::internal::CaptureStderr();
    // Frames 0 and 1 were pushed out.
    EXPECT_FALSE(history.take(0.05));
    const auto found = history.take(3 * 0.05);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->exposureMicroseconds, 103u);
    EXPECT_EQ(found->sensitivity, 403u);
    // Record 2 was removed as older than 3; record 3 was taken.
    EXPECT_FALSE(history.take(2 * 0.05));
    EXPECT_FALSE(history.take(3 * 0.05));
    EXPECT_TRUE(history.take(4 * 0.05));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Murvex WARN: Could not get exposure time and gain for image with timestamp=0.050000\n"), 0u);
    std::size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 3u);
}

} // namespace
