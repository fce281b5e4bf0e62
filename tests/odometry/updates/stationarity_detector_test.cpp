/*
 * Tests RegressionWindow and StationarityDetector. A window of capacity n gives statistics only
 * after n + 1 pushes, because the first value is kept only as the previous sample. The expected
 * numbers fit a regression of each change on the previous sample: a t statistic for the slope and
 * the standard deviation of the regressors. The detector pushes one sample per axis and answers
 * stationary only once all three windows are full and pass. The tests use seeded noise, ramps,
 * alternations and constants, check that bad window sizes throw, and check that steady use
 * allocates nothing.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "odometry/updates/stationarity_detector.hpp"
#include "parameters/parameters.hpp"
#include "support/allocation_counter.hpp"

namespace {

using odometry::RegressionWindow;
using odometry::StationarityDetector;

// Default parameters, with stationarity detection switched on and the given window size.
odometry::Parameters enabledParameters(double windowSize = 50.0) {
    odometry::Parameters parameters;
    parameters.odometry.stationarityDetectionEnabled = true;
    parameters.odometry.stationarityWindowSize = windowSize;
    return parameters;
}

// Pushes `count` samples of signal(i) on all three axes (gravity on z) and reports the verdict.
bool stationaryAfter(StationarityDetector &detector, int count, const std::function<double(int)> &signal) {
    // Each axis gets a different constant level, so only the variation given by signal decides the
    // verdict.
    for (int i = 0; i < count; ++i) detector.push(0.1 + signal(i), -0.2 + signal(i), 9.81 + signal(i));
    return detector.isStationary();
}

TEST(RegressionWindow, FillsAtTheSamplePastItsCapacity) {
    RegressionWindow window(4);
    const double samples[] = {1.0, 1.01, 0.99, 1.02, 0.98};
    // Pushes 1 to 4 fill only the regressor history. Until the fifth push, both statistics report
    // exactly 0.
    for (int i = 0; i < 4; ++i) {
        window.push(samples[i]);
        EXPECT_FALSE(window.isFull()) << i;
        EXPECT_EQ(window.tStatistic(), 0.0);
        EXPECT_EQ(window.standardDeviation(), 0.0);
    }
    window.push(samples[4]);
    EXPECT_TRUE(window.isFull());
    // Regressors 1, 1.01, 0.99, 1.02: their sample standard deviation.
    EXPECT_NEAR(window.standardDeviation(), 0.01290994, 1e-8);
    EXPECT_LT(window.tStatistic(), 0.0);
}

TEST(RegressionWindow, AlternatingSignalHasSlopeMinusTwoAndNoResidual) {
    RegressionWindow window(10);
    // Each change equals 2·(1 − previous), so a fit of change on previous sample has slope −2 with
    // no residual, and t is unbounded below. The ten regressors alternate 0.99 and 1.01, so their
    // sample std is 0.01·√(10/9).
    for (int i = 0; i < 11; ++i) window.push(i % 2 ? 1.01 : 0.99);
    EXPECT_NEAR(window.standardDeviation(), 0.01 * std::sqrt(10.0 / 9.0), 1e-9);
    EXPECT_LT(window.tStatistic(), -1e6); // minus infinity up to rounding
}

TEST(RegressionWindow, ShortOrEmptyWindowsNeverDecide) {
    RegressionWindow two(2);
    // Capacity 2 leaves zero degrees of freedom for the residual, so t must not reach below −1.
    // Capacity 0 never becomes full.
    for (int i = 0; i < 5; ++i) two.push(i % 3 * 0.01);
    EXPECT_TRUE(two.isFull());
    EXPECT_FALSE(two.tStatistic() < -1.0); // n - 2 = 0: no finite standard error
    RegressionWindow none(0);
    for (int i = 0; i < 5; ++i) none.push(1.0);
    EXPECT_FALSE(none.isFull());
}

TEST(StationarityDetector, NoiseAtRestIsStationary) {
    const auto parameters = enabledParameters();
    StationarityDetector detector(parameters);
    // A fixed seed keeps the noise, and so the verdict, the same on every run.
    std::mt19937 generator(7);
    std::normal_distribution<double> noise(0.0, 0.01);
    EXPECT_TRUE(stationaryAfter(detector, 200, [&](int) { return noise(generator); }));
}

TEST(StationarityDetector, VerdictNeedsAllThreeWindowsFull) {
    // Window sizes are truncated, so 50.9 behaves like 50. Fifty pushes leave the windows one
    // short, and the fifty-first gives the first verdict.
    for (const double size : {50.0, 50.9}) { // truncated to 50 samples
        const auto parameters = enabledParameters(size);
        StationarityDetector detector(parameters);
        std::mt19937 generator(3);
        std::normal_distribution<double> noise(0.0, 0.01);
        EXPECT_FALSE(stationaryAfter(detector, 50, [&](int) { return noise(generator); })) << size;
        EXPECT_TRUE(stationaryAfter(detector, 1, [&](int) { return noise(generator); })) << size;
    }
}

TEST(StationarityDetector, MovingOrDegenerateSignalsAreNot) {
    const auto parameters = enabledParameters();
    std::mt19937 generator(11);
    std::normal_distribution<double> smallNoise(0.0, 0.001);
    const std::function<double(int)> notStationary[] = {
        [&](int i) { return 0.0005 * i + smallNoise(generator); }, // slow ramp: slope near 0
        [](int i) { return i % 2 ? 0.5 : -0.5; },                   // shaking: spread far above the limit
        [](int) { return 0.0; },                                    // constant: 0/0 slope
    };
    for (const auto &signal : notStationary) {
        StationarityDetector detector(parameters);
        EXPECT_FALSE(stationaryAfter(detector, 200, signal));
    }
    // A tiny exact alternation is noise around a level: stationary.
    StationarityDetector alternating(parameters);
    // The same exact alternation as the shaking case, but at ±0.01 instead of ±0.5, stays under
    // the spread limit and counts as stationary.
    EXPECT_TRUE(stationaryAfter(alternating, 200, [](int i) { return i % 2 ? 0.01 : -0.01; }));
}

TEST(StationarityDetector, OneAxisOverTheLimitDecides) {
    const auto parameters = enabledParameters();
    StationarityDetector detector(parameters);
    std::mt19937 generator(5);
    std::normal_distribution<double> quiet(0.0, 0.01);
    std::normal_distribution<double> loud(0.0, 0.1);
    // Only the y axis is loud, with std 0.1, and that alone makes the verdict false.
    for (int i = 0; i < 200; ++i) detector.push(quiet(generator), loud(generator), 9.81 + quiet(generator));
    EXPECT_FALSE(detector.isStationary());
}

TEST(StationarityDetector, WindowBelowThreeRefusedWhenEnabled) {
    // With detection on, each size here throws invalid_argument, including NaN and 1e300. With
    // detection off, the same parameters build a detector that never reports stationary.
    for (const double size : {2.9, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 1e300}) {
        const auto parameters = enabledParameters(size);
        EXPECT_THROW(StationarityDetector detector(parameters), std::invalid_argument) << size;
        auto disabled = parameters;
        disabled.odometry.stationarityDetectionEnabled = false;
        StationarityDetector detector(disabled);
        EXPECT_FALSE(stationaryAfter(detector, 20, [](int i) { return i % 2 ? 0.01 : -0.01; })) << size;
    }
    const auto three = enabledParameters(3.0);
    EXPECT_NO_THROW(StationarityDetector detector(three));
}

TEST(StationarityDetector, PushAndVerdictAllocateNothing) {
    const auto parameters = enabledParameters();
    StationarityDetector detector(parameters);
    std::mt19937 generator(1);
    std::normal_distribution<double> noise(0.0, 0.01);
    // This push is made before the allocation count is taken.
    detector.push(0.0, 0.0, 9.81); // the first value only sets the previous sample
    const std::size_t before = test_support::allocationCount();
    int stationaryCount = 0;
    for (int i = 0; i < 500; ++i) {
        detector.push(noise(generator), noise(generator), 9.81 + noise(generator));
        stationaryCount += detector.isStationary();
    }
    // Verdicts are summed over 500 pushes. More than 400 must be stationary, although the first 50
    // or so cannot be while the windows fill.
    EXPECT_EQ(test_support::allocationCount(), before);
    EXPECT_GT(stationaryCount, 400);
}

} // namespace
