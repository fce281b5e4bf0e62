#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/updates/tracking_quality.hpp"
#include "parameters/parameters.hpp"
#include "support/allocation_counter.hpp"

namespace {

using odometry::TrackingQualityEstimator;

constexpr std::int32_t kGood[2] = {5, 5};
constexpr std::int32_t kBad[2] = {5, 0};

// Feeds frames at `rate` and reports the status text after the last update. Keeps its own copy
// of the parameters, which the estimator refers to.
struct Feeder {
    explicit Feeder(const odometry::Parameters &parameters, double rate = 30.0)
        : parameters(parameters), estimator(TrackingQualityEstimator::build(this->parameters)), rate(rate) {}

    std::string feed(const std::int32_t counts[2], int times = 1) {
        for (int i = 0; i < times; ++i) estimator->update(false, counts, frame++ / rate);
        return estimator->getStatusText();
    }

    const odometry::Parameters parameters;
    std::unique_ptr<TrackingQualityEstimator> estimator;
    double rate;
    int frame = 0;
};

TEST(TrackingQuality, DefaultsEnterTrackingAtTheNinthGoodFrame) {
    const odometry::Parameters parameters;
    Feeder feeder(parameters);
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(feeder.feed(kGood), "INIT") << i;
        EXPECT_EQ(feeder.estimator->getState(), 0);
        EXPECT_FALSE(feeder.estimator->isGood());
    }
    EXPECT_EQ(feeder.feed(kGood), "");
    EXPECT_EQ(feeder.estimator->getState(), 2);
    EXPECT_TRUE(feeder.estimator->isGood());
}

// A one-entry recovery window shows each frame's own verdict: the frame after a first good one
// enters TRACKING exactly when it succeeds.
TEST(TrackingQuality, FrameSuccessTable) {
    odometry::Parameters parameters;
    parameters.odometry.trackingQualityRecoveryWindowSeconds = 0.0f;
    struct Case {
        bool forced;
        std::int32_t tried, accepted;
        bool success;
    };
    const Case cases[] = {
        {true, 0, 0, true},
        {false, 0, 0, false},
        {false, 4, 4, true},
        {false, 7, 4, true},   // 3 rejected < 3.5
        {false, 8, 4, false},  // 4 rejected, not < 4
        {false, 10, 5, false}, // 5 rejected, not < 5
        {false, 5, 3, false},  // 3 < 3.75 accepted
    };
    for (const Case &c : cases) {
        auto estimator = TrackingQualityEstimator::build(parameters);
        estimator->update(false, kGood, 1.0);
        EXPECT_EQ(estimator->getState(), 0) << "the first frame never enters TRACKING";
        const std::int32_t counts[2] = {c.tried, c.accepted};
        estimator->update(c.forced, counts, 1.1);
        EXPECT_EQ(estimator->isGood(), c.success) << c.forced << " " << c.tried << " " << c.accepted;
    }
}

TEST(TrackingQuality, MinInitSecondsDelaysTracking) {
    odometry::Parameters parameters;
    parameters.odometry.trackingQualityMinInitSeconds = 1.0f;
    Feeder feeder(parameters);
    EXPECT_EQ(feeder.feed(kGood, 30), "INIT"); // frames 0 .. 29/30 s: not past 1.0 s
    EXPECT_EQ(feeder.feed(kGood), "INIT");     // exactly 1.0 s
    EXPECT_EQ(feeder.feed(kGood), "");
}

// 15 frames/s with stride 2: windows of 15 (long) and 2 (recovery) entries.
odometry::Parameters smallWindows() {
    odometry::Parameters parameters;
    parameters.odometry.cameraFrameRate = 15.0;
    parameters.odometry.visualUpdateFrameStride = 2;
    return parameters;
}

TEST(TrackingQuality, FallsToDegradedThenLostAndRecovers) {
    Feeder feeder(smallWindows(), 7.5);
    EXPECT_EQ(feeder.feed(kGood), "INIT");
    EXPECT_EQ(feeder.feed(kGood), ""); // recovery window of 2 full
    // The long window decides only past 7.5 entries: at the 8th its mean is 2/8.
    EXPECT_EQ(feeder.feed(kBad, 5), "");
    EXPECT_EQ(feeder.feed(kBad), "DEGRADED");
    EXPECT_EQ(feeder.estimator->getState(), 2);
    EXPECT_FALSE(feeder.estimator->isGood());
    // The 16th frame still holds one good frame of 15 (0.067 >= 0.05), the 17th none.
    EXPECT_EQ(feeder.feed(kBad, 8), "DEGRADED");
    EXPECT_EQ(feeder.feed(kBad), "LOST");
    EXPECT_EQ(feeder.estimator->getState(), 3);
    // A full good recovery window is undone while the long mean stays in [0.05, 0.8).
    EXPECT_EQ(feeder.feed(kGood, 11), "LOST"); // 11 of 15
    EXPECT_EQ(feeder.feed(kGood), "");         // 12 of 15 = 0.8
    EXPECT_EQ(feeder.estimator->getState(), 2);
}

TEST(TrackingQuality, DegradedRecoversThroughTheRecoveryWindow) {
    Feeder feeder(smallWindows(), 7.5);
    feeder.feed(kGood, 2);
    EXPECT_EQ(feeder.feed(kBad, 6), "DEGRADED"); // 2 of 8
    EXPECT_EQ(feeder.feed(kGood), "DEGRADED");   // recovery window {bad, good}: 0.5 >= 0.5, long mean 3/9 undoes it
    EXPECT_EQ(feeder.feed(kGood, 10), "DEGRADED"); // 11 good of the last 15: 0.73
    EXPECT_EQ(feeder.feed(kGood), "");             // 12 of 15
}

TEST(TrackingQuality, LeavingInitNeedsTheLongWindowToAgree) {
    struct Case {
        float lostThreshold;
        const char *expected;
    };
    for (const Case c : {Case{0.05f, "INIT"}, Case{0.5f, "LOST"}}) {
        auto parameters = smallWindows();
        parameters.odometry.trackingQualityLostThreshold = c.lostThreshold;
        Feeder feeder(parameters, 7.5);
        EXPECT_EQ(feeder.feed(kBad, 6), "INIT");
        EXPECT_EQ(feeder.feed(kGood, 2), c.expected); // long mean 2/8 = 0.25
    }
}

TEST(TrackingQuality, BuildRefusesWindowsItCannotSize) {
    const auto refused = [](void (*edit)(odometry::Parameters &)) {
        odometry::Parameters parameters;
        edit(parameters);
        EXPECT_THROW(TrackingQualityEstimator::build(parameters), std::invalid_argument);
    };
    refused([](odometry::Parameters &p) { p.odometry.visualUpdateFrameStride = 0; });
    refused([](odometry::Parameters &p) { p.odometry.visualUpdateFrameStride = -2; });
    refused([](odometry::Parameters &p) { p.odometry.trackingQualityWindowSeconds = -1.0f; });
    refused([](odometry::Parameters &p) { p.odometry.trackingQualityRecoveryWindowSeconds = -0.3f; });
    refused([](odometry::Parameters &p) { p.odometry.cameraFrameRate = 1e300; });
}

TEST(TrackingQuality, UpdateAllocatesNothing) {
    const odometry::Parameters parameters;
    Feeder feeder(parameters);
    const std::size_t before = test_support::allocationCount();
    for (int i = 0; i < 200; ++i) feeder.estimator->update(i % 7 == 0, i % 3 ? kGood : kBad, i / 30.0);
    EXPECT_EQ(test_support::allocationCount(), before);
}

} // namespace
