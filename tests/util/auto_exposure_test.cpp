/*
 * Tests util::AutoExposure, which measures the mean brightness of images at a limited rate. It
 * reports through a callback a rounded, damped and clamped brightness change, taken from the error
 * against the target plus the error's time integral. The Controller helper records every output.
 * Each test feeds uniform grey images at chosen times and checks when outputs appear, their
 * values, convergence, rejected settings and frames, and the static meanBrightness sampling.
 */
#include "util/auto_exposure.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "util/timing_statistics.hpp"

namespace {

using murvex::ColorFormat;
using util::AutoExposure;
using Settings = AutoExposure::Settings;

// Uniform grey image, large enough for the default border and stride.
struct Image {
    int width = 64;
    int height = 48;
    std::vector<std::uint8_t> pixels;
    // One byte per pixel with packed rows, which matches the GRAY format and row stride 0 that
    // feed passes.
    explicit Image(std::uint8_t level, int w = 64, int h = 48)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, level) {}
};

// A controller whose callback records every output.
struct Controller {
    std::vector<murvex::AutoExposureOutput> outputs;
    std::unique_ptr<AutoExposure> ae;
    // The callback captures this, so a Controller must not be copied or moved while its controller
    // can still call back.
    explicit Controller(const Settings &settings = Settings()) {
        ae = AutoExposure::create(settings, [this](const murvex::AutoExposureOutput &o) { outputs.push_back(o); });
    }
    void feed(double time, const Image &image, int frameIndex = 0) {
        ae->update(time, image.width, image.height, image.pixels.data(), ColorFormat::GRAY, 0, frameIndex);
    }
};

TEST(AutoExposure, BlackImageWorkedExample) {
    Controller c;
    const Image black(0);
    // The first call only records its time. With default settings the target is 127 and the
    // integral time is 5.
    c.feed(0.0, black, 1);
    EXPECT_TRUE(c.outputs.empty()); // the first call never measures
    c.feed(0.1, black, 2);
    EXPECT_TRUE(c.outputs.empty()); // within the update interval
    // dt is counted from the first call at 0.0, so the call skipped at 0.1 adds nothing to the
    // integral.
    c.feed(0.15, black, 3);
    // e = 127, integral = 127 * 0.15 = 19.05, u = 19.05 / 5 + 127 = 130.81.
    ASSERT_EQ(c.outputs.size(), 1u);
    const murvex::AutoExposureOutput &o = c.outputs[0];
    // The request is rounded to the nearest integer: 130.81 gives 131, not 130.
    EXPECT_EQ(o.brightnessChange, 131);
    EXPECT_EQ(o.currentBrightness, 0);
    // The default exposure and gain limits are carried in every output.
    EXPECT_EQ(o.minExposure, 1000u);
    EXPECT_EQ(o.maxExposure, 30000u);
    EXPECT_EQ(o.minGain, 100u);
    EXPECT_EQ(o.maxGain, 800u);
    EXPECT_DOUBLE_EQ(o.time, 0.15);
    // Time and frame index are those of the measured image.
    EXPECT_EQ(o.frameIndex, 3);
    EXPECT_FALSE(c.ae->hasConverged());

    // The interval counts from the last measured image, not from skipped calls.
    c.feed(0.2, black, 4);
    c.feed(0.29, black, 5);
    EXPECT_EQ(c.outputs.size(), 1u);
    // 0.30 is 0.15 after the measurement at 0.15, the first call that reaches the interval.
    c.feed(0.30, black, 6);
    EXPECT_EQ(c.outputs.size(), 2u);

    Settings damped;
    damped.dampingFactor = 0.5f;
    Controller d(damped);
    // These are the same black frames at 0.0 and 0.15 as above, so only the damping differs.
    d.feed(0.0, black);
    d.feed(0.15, black);
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_EQ(d.outputs[0].brightnessChange, 65); // 130.81 * 0.5 = 65.4
}

TEST(AutoExposure, ToleranceDecidesConvergence) {
    // Levels within 10 of 127, both ends included, converge without any output. 116 and 138 lie
    // one step outside, so each gives one output.
    const struct {
        std::uint8_t level;
        bool callsBack;
    } cases[] = {{117, false}, {137, false}, {127, false}, {116, true}, {138, true}};
    for (const auto &t : cases) {
        Controller c;
        c.feed(0.0, Image(t.level));
        c.feed(1.0, Image(t.level));
        // The feeds are a second apart, well past the update interval, so the second one is
        // measured.
        EXPECT_EQ(c.outputs.size(), t.callsBack ? 1u : 0u) << int(t.level);
        EXPECT_EQ(c.ae->hasConverged(), !t.callsBack) << int(t.level);
        if (t.callsBack) {
            EXPECT_EQ(c.outputs[0].currentBrightness, t.level);
        }
    }

    // Once converged, always converged.
    Controller c;
    c.feed(0.0, Image(120));
    c.feed(1.0, Image(120));
    // The black frame at 2.0 is past the interval, yet it gives no second output and the flag
    // stays set.
    c.feed(2.0, Image(0));
    EXPECT_TRUE(c.ae->hasConverged());
    EXPECT_EQ(c.outputs.size(), 1u);

    // Without a callback the controller still measures and converges.
    auto silent = AutoExposure::create(Settings(), nullptr);
    const Image ok(130), dark(0);
    silent->update(0.0, ok.width, ok.height, ok.pixels.data(), ColorFormat::GRAY, 0, 0);
    silent->update(1.0, dark.width, dark.height, dark.pixels.data(), ColorFormat::GRAY, 0, 0);
    // The frame at 130 on the first call is never measured, so only the dark frame counts here,
    // and it is far outside tolerance. At 2.0 the level of 130 is within 3 of 127.
    EXPECT_FALSE(silent->hasConverged());
    silent->update(2.0, ok.width, ok.height, ok.pixels.data(), ColorFormat::GRAY, 0, 0);
    EXPECT_TRUE(silent->hasConverged());
}

TEST(AutoExposure, RequestIsClampedWhenTheIntegralSaturates) {
    Settings fast;
    fast.integralTime = 0.5f; // integral gain 2
    for (const auto &[level, expected] : {std::pair<std::uint8_t, int>{0, 255}, {255, -255}}) {
        Controller c(fast);
        // Calls are ten seconds apart, so error 127 gives an integral of 1270. That makes 1270 /
        // 0.5 + 127 = 2667, which is clamped to 255. A white image has error −128 and clamps to
        // −255.
        for (int i = 0; i < 5; ++i) c.feed(10.0 * i, Image(level));
        // Five calls give four outputs, because the first call is never measured.
        ASSERT_EQ(c.outputs.size(), 4u);
        for (const auto &o : c.outputs) EXPECT_EQ(o.brightnessChange, expected);
    }
}

// Each bad setting must throw invalid_argument from create, with exactly this message.
TEST(AutoExposure, InvalidSettingsAreRejectedAtCreation) {
    const struct {
        Settings settings;
        const char *message;
    } cases[] = {
        {[] { Settings s; s.targetBrightness = 256; return s; }(),
            "Auto-exposure: invalid target brightness value 256 (0-255)"},
        {[] { Settings s; s.dampingFactor = 1.01f; return s; }(),
            "Auto-exposure: aeDampingFactor (1.010000) must be in interval (0.1, 1.0)"},
        {[] { Settings s; s.dampingFactor = 0.09f; return s; }(),
            "Auto-exposure: aeDampingFactor (0.090000) must be in interval (0.1, 1.0)"},
        {[] { Settings s; s.dampingFactor = std::nanf(""); return s; }(),
            "Auto-exposure: aeDampingFactor (nan) must be in interval (0.1, 1.0)"},
        {[] { Settings s; s.stride = 0; return s; }(), "Auto-exposure: aeStride must be > 0"},
    };
    for (const auto &c : cases) {
        try {
            AutoExposure::create(c.settings, nullptr);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The bounds themselves are accepted: target 255, and damping of both 0.1 and 1.0.
    Settings edges;
    edges.targetBrightness = 255;
    edges.dampingFactor = 0.1f;
    EXPECT_NO_THROW(AutoExposure::create(edges, nullptr));
    edges.dampingFactor = 1.0f;
    EXPECT_NO_THROW(AutoExposure::create(edges, nullptr));
}

TEST(AutoExposure, MeanBrightnessSamplesInsideTheBorder) {
    Settings s;
    s.border = 0;
    s.stride = 1;
    // Border 0 and stride 1 sample every pixel, so these cases check only format and row handling.
    auto mean = [&](int w, int h, const std::vector<std::uint8_t> &px, ColorFormat f, int rowStride = 0) {
        return AutoExposure::meanBrightness(s, w, h, px.data(), f, rowStride);
    };
    EXPECT_FLOAT_EQ(mean(2, 2, {0, 10, 20, 30}, ColorFormat::GRAY), 15.0f);
    // With row stride 3 the third byte of each row is padding, so the 99s are skipped and the mean
    // is again (0+10+20+30)/4 = 15.
    EXPECT_FLOAT_EQ(mean(2, 2, {0, 10, 99, 20, 30, 99}, ColorFormat::GRAY, 3), 15.0f);
    // Colour: floor of the mean of the first three bytes, whatever their order.
    EXPECT_FLOAT_EQ(mean(1, 1, {10, 20, 31}, ColorFormat::RGB), 20.0f);
    EXPECT_FLOAT_EQ(mean(1, 1, {31, 20, 10}, ColorFormat::BGR), 20.0f);
    EXPECT_FLOAT_EQ(mean(1, 1, {10, 20, 31, 255}, ColorFormat::RGBA), 20.0f);
    // The first pixel averages to 20 and the second to floor(3/3) = 1, so the mean is 10.5. Alpha
    // never counts.
    EXPECT_FLOAT_EQ(mean(2, 1, {10, 20, 31, 255, 0, 0, 3, 9}, ColorFormat::BGRA), 10.5f);

    std::vector<std::uint8_t> ramp(16);
    for (int i = 0; i < 16; ++i) ramp[i] = static_cast<std::uint8_t>(i); // value x + 4y
    s.stride = 2;
    // Stride 2 samples x and y in {0, 2}, giving the values 0, 2, 8 and 10.
    EXPECT_FLOAT_EQ(mean(4, 4, ramp, ColorFormat::GRAY), (0 + 2 + 8 + 10) / 4.0f);
    s.stride = 1;
    s.border = 1;
    // Border 1 leaves x and y in {1, 2}, for a mean of 7.5.
    EXPECT_FLOAT_EQ(mean(4, 4, ramp, ColorFormat::GRAY), (5 + 6 + 9 + 10) / 4.0f);
    s.border = 2; // nothing left between the borders
    // With no samples the mean is 0.
    EXPECT_FLOAT_EQ(mean(4, 4, ramp, ColorFormat::GRAY), 0.0f);
    // Narrower than both borders but tall enough: no column is sampled, nothing is read.
    s.border = 5;
    EXPECT_FLOAT_EQ(mean(2, 100, std::vector<std::uint8_t>(200, 50), ColorFormat::GRAY), 0.0f);

    // Here an unsupported format, or a row stride below the width, throws invalid_argument; update
    // turns the same problems into a warning and a skipped frame.
    EXPECT_THROW(mean(2, 2, {0, 1, 2, 3}, ColorFormat::GRAY16), std::invalid_argument);
    EXPECT_THROW(mean(2, 2, {0, 1, 2, 3}, ColorFormat::GRAY, 1), std::invalid_argument);
    EXPECT_THROW(mean(2, 2, {0, 1, 2, 3}, ColorFormat::GRAY, -2), std::invalid_argument);
}

TEST(AutoExposure, TooSmallImageReadsAsBlack) {
    Controller c; // border 10
    // A height of 20 with the default border of 10 leaves no rows to sample. The mean is 0 and the
    // controller asks for more brightness, as for a black image.
    const Image thin(200, 64, 20);
    c.feed(0.0, thin);
    c.feed(1.0, thin);
    ASSERT_EQ(c.outputs.size(), 1u);
    EXPECT_EQ(c.outputs[0].currentBrightness, 0);
    EXPECT_GT(c.outputs[0].brightnessChange, 0);
}

TEST(AutoExposure, UnusableFramesAreSkippedWithOneWarning) {
    Controller c;
    const Image black(0);
    // Four bytes per pixel, so no format reads past the end.
    const std::vector<std::uint8_t> raw(64 * 48 * 4, 0);
    testing::internal::CaptureStderr();
    // Every unsupported format, including a cast value of 99, only skips the frame; none throws
    // out of update.
    for (const ColorFormat format : {ColorFormat::GRAY16, ColorFormat::GRAY16, ColorFormat::NONE,
             ColorFormat::RGBA_ALT, ColorFormat::FLOAT32, static_cast<ColorFormat>(99)}) {
        c.ae->update(1.0, 64, 48, raw.data(), format, 0, 0);
    }
    c.ae->update(1.0, 64, 48, raw.data(), ColorFormat::GRAY, 10, 0);     // stride below the width
    c.ae->update(1.0, 64, 48, nullptr, ColorFormat::GRAY, 0, 0);         // no pixels
    c.ae->update(1.0, -64, 48, raw.data(), ColorFormat::GRAY, 0, 0);     // negative width
    c.ae->update(1.0, 64, 0, raw.data(), ColorFormat::GRAY, 0, 0);       // no rows
    c.ae->update(std::nan(""), 64, 48, raw.data(), ColorFormat::GRAY, 0, 0); // no usable time
    const std::string err = testing::internal::GetCapturedStderr();
    // The format warning is given once per controller, whichever unsupported formats follow.
    const std::string warning = "Murvex WARN: Auto-exposure: Unsupported color format: 7 (image skipped)\n";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find(warning), err.rfind(warning)) << "warned twice: " << err;
    EXPECT_EQ(err.find("format: 0"), std::string::npos) << "one warning per controller: " << err;
    EXPECT_NE(err.find("Auto-exposure: invalid row stride 10"), std::string::npos) << err;
    EXPECT_NE(err.find("Auto-exposure: image without pixels"), std::string::npos) << err;
    EXPECT_NE(err.find("Auto-exposure: invalid image size -64x48 (image skipped)"), std::string::npos) << err;
    // Both bad sizes share one kind of warning, so only −64x48 is reported.
    EXPECT_EQ(err.find("size 64x0"), std::string::npos) << "one warning per kind: " << err;
    EXPECT_NE(err.find("Auto-exposure: non-finite image time"), std::string::npos) << err;

    // None of the skipped frames counted: the next usable one is still the first.
    EXPECT_TRUE(c.outputs.empty());
    // At 2.0 the first usable frame only records its time.
    c.feed(2.0, black);
    EXPECT_TRUE(c.outputs.empty());
    c.feed(3.0, black);
    ASSERT_EQ(c.outputs.size(), 1u);
    // dt = 1: integral 127, u = 127 / 5 + 127 = 152.4.
    EXPECT_EQ(c.outputs[0].brightnessChange, 152);
}

TEST(AutoExposure, NegativeTimesAreMeasuredToo) {
    Controller c;
    // Only the time between calls matters: −9.85 is 0.15 after −10, which gives the same 131 as
    // the black example.
    c.feed(-10.0, Image(0));
    EXPECT_TRUE(c.outputs.empty());
    c.feed(-9.85, Image(0));
    ASSERT_EQ(c.outputs.size(), 1u);
    EXPECT_EQ(c.outputs[0].brightnessChange, 131);
}

TEST(AutoExposure, AdvancesItsTimingStatisticsOnEveryCall) {
    // The statistics are shared, so they are reset to make frames count only this test's calls.
    util::resetGlobalTimingStatistics(false);
    const auto statistics = util::globalTimingStatistics(util::GlobalTimingStatistics::AutoExposure);
    ASSERT_TRUE(statistics);
    Controller c;
    c.feed(0.0, Image(0));
    c.feed(0.01, Image(0));
    c.ae->update(0.02, 64, 48, nullptr, ColorFormat::GRAY, 0, 0);
    // Every call counts, including the unmeasured first call, the call inside the update interval
    // and the call without pixels.
    EXPECT_DOUBLE_EQ(statistics->frames(), 3.0);
}

} // namespace
