#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "odometry/imu_sample_sync.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::ImuSample;
using odometry::ImuSampleSync;

Eigen::Vector3d vec(double v) { return Eigen::Vector3d::Constant(v); }

std::vector<ImuSample> drainSamples(ImuSampleSync &sync) {
    std::vector<ImuSample> out;
    ImuSample s;
    while (sync.nextPair(s)) out.push_back(s);
    return out;
}

int countLines(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Accelerometer at 0, 0.25, ..., 1; gyroscope samples one at a time (no delay): each gets the
// nearest accelerometer sample, a tie the earlier one; a gyroscope sample older than every
// queued accelerometer sample gets the oldest.
TEST(ImuSampleSync, PairsWithTheNearestAccelerometerSample) {
    odometry::Parameters parameters;
    parameters.odometry.imuPairingDelay = 1;
    const auto sync = ImuSampleSync::build(parameters);
    for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) sync->addFollowerSample(t, vec(t));

    struct Case {
        double gyroTime;
        double accTime;
    };
    const Case cases[] = {
        {0.125, 0.0},  // halfway: the earlier one
        {0.2, 0.25},   // nearer to the later one
        {0.375, 0.25}, // halfway again, after passing older samples
        {0.4, 0.5},
        {1.0, 1.0},
        {0.7, 0.75}, // late gyroscope sample: older than every queued accelerometer sample
    };
    for (const Case &c : cases) {
        sync->addLeaderSample(c.gyroTime, vec(-c.gyroTime));
        const auto pairs = drainSamples(*sync);
        ASSERT_EQ(pairs.size(), 1u) << c.gyroTime;
        EXPECT_EQ(pairs[0].time, c.gyroTime);
        EXPECT_EQ(pairs[0].gyroscope, vec(-c.gyroTime));
        EXPECT_EQ(pairs[0].accelerometerTime, c.accTime) << c.gyroTime;
        EXPECT_EQ(pairs[0].accelerometer, vec(c.accTime));
    }
}

// The first record leaves once `imuPairingDelay` gyroscope samples are queued, two
// accelerometer samples are queued and one of them is not older than the oldest gyroscope time;
// records then trail the gyroscope by delay - 1 samples.
TEST(ImuSampleSync, ReleasesAfterTheDelay) {
    odometry::Parameters parameters;
    parameters.odometry.imuPairingDelay = 3;
    const auto sync = ImuSampleSync::build(parameters);
    sync->addLeaderSample(0.00, vec(0));
    sync->addLeaderSample(0.01, vec(1));
    sync->addFollowerSample(-0.01, vec(0));
    EXPECT_TRUE(drainSamples(*sync).empty()); // two gyroscope samples, one accelerometer sample
    sync->addLeaderSample(0.02, vec(2));
    EXPECT_TRUE(drainSamples(*sync).empty()); // no accelerometer sample at or after 0.00 yet
    sync->addFollowerSample(0.004, vec(1));
    auto pairs = drainSamples(*sync);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].time, 0.0);
    EXPECT_EQ(pairs[0].accelerometerTime, 0.004);

    // Accelerometer at half the gyroscope rate: each serves the gyroscope samples nearest to it.
    sync->addFollowerSample(0.02, vec(2));
    sync->addLeaderSample(0.03, vec(3));
    sync->addFollowerSample(0.04, vec(3));
    sync->addLeaderSample(0.04, vec(4));
    pairs = drainSamples(*sync);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].time, 0.01);
    EXPECT_EQ(pairs[0].accelerometerTime, 0.004);
    EXPECT_EQ(pairs[1].time, 0.02);
    EXPECT_EQ(pairs[1].accelerometerTime, 0.02);
}

// Reordering within the delay window is absorbed: records come out in time order.
TEST(ImuSampleSync, SortsLateSamplesWithinTheDelay) {
    odometry::Parameters parameters;
    const auto sync = ImuSampleSync::build(parameters);
    std::vector<double> released;
    for (int i = 0; i < 100; ++i) {
        const int k = (i % 4 == 1) ? i + 1 : (i % 4 == 2 ? i - 1 : i); // swap neighbours
        sync->addFollowerSample(0.005 * k + 0.001, vec(k));
        sync->addLeaderSample(0.005 * k, vec(k));
        for (const ImuSample &s : drainSamples(*sync)) released.push_back(s.time);
    }
    ASSERT_EQ(released.size(), 100u - 14u);
    for (size_t i = 1; i < released.size(); ++i) EXPECT_LT(released[i - 1], released[i]);
}

// When the accelerometer stops, the gyroscope queue stops growing at 2 × delay + 500 samples,
// with a few warnings, and pairing resumes with the newest samples.
TEST(ImuSampleSync, StoppedStreamKeepsTheOtherQueueBounded) {
    odometry::Parameters parameters;
    const int delay = parameters.odometry.imuPairingDelay;
    const int limit = 2 * delay + 500;
    const auto sync = ImuSampleSync::build(parameters);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20000; ++i) sync->addLeaderSample(0.005 * i, vec(i));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_GE(countLines(warnings, "Murvex WARN: Long sample sync leader queue "), 1);
    EXPECT_LE(countLines(warnings, "Murvex WARN: Long sample sync leader queue "), 5);

    sync->addFollowerSample(0.005 * 20000, vec(0));
    sync->addFollowerSample(0.005 * 20001, vec(0));
    const auto pairs = drainSamples(*sync);
    ASSERT_EQ(static_cast<int>(pairs.size()), limit - delay + 1);
    EXPECT_EQ(pairs.front().time, 0.005 * (20000 - limit));
}

TEST(ImuSampleSync, DropsNonFiniteSamples) {
    odometry::Parameters parameters;
    parameters.odometry.imuPairingDelay = 1;
    const auto sync = ImuSampleSync::build(parameters);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    testing::internal::CaptureStderr();
    sync->addFollowerSample(0.0, vec(0));
    sync->addFollowerSample(nan, vec(0));
    sync->addFollowerSample(1.0, vec(nan));
    sync->addFollowerSample(0.1, vec(1));
    sync->addLeaderSample(0.05, Eigen::Vector3d(0, std::numeric_limits<double>::infinity(), 0));
    sync->addLeaderSample(0.06, vec(2));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countLines(warnings, "Murvex WARN: dropped an IMU sample with non-finite values"), 1);
    const auto pairs = drainSamples(*sync);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].time, 0.06);
    EXPECT_EQ(pairs[0].accelerometerTime, 0.1);
}

} // namespace
