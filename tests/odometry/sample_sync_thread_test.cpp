#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "odometry/sample_sync_fixture.hpp"
#include "parameters/parameters.hpp"
#include "support/hang_guard.hpp"

namespace {

using odometry::SampleSync;
using test_support::frameAt;
using test_support::imuAt;

constexpr int kThreadImuRate = 200;
constexpr int kFrameRate = 30;
constexpr int kSeconds = 10;
constexpr double kSpeedUp = 20.0; // 10 s of data in half a second

// Sleeps until `dataTime` seconds of data, played kSpeedUp times faster than real time.
void paceTo(std::chrono::steady_clock::time_point start, double dataTime) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(dataTime / kSpeedUp));
}

// Two producers feed the "vio" thread; every frame set arrives once, in order, on the nearest
// IMU sample, on one thread that is not a producer; destruction joins that thread.
TEST(SampleSyncThread, TwoProducersEveryFrameOnceInOrder) {
    odometry::Parameters parameters;
    parameters.odometry.maxBufferedFrames = kFrameRate * kSeconds; // no drops under a slow sanitizer
    parameters.odometry.maxBufferedImuSamples = 0;                 // frames are always waited for
    parameters.odometry.imuSamplesBeforeFirstFrame = -1; // the producers' start-up skew trims no IMU

    std::mutex resultsMutex;
    std::vector<int> frameNumbers;
    std::vector<double> frameOffsets;
    std::vector<std::thread::id> stepThreads;
    int steps = 0;
    double lastStepTime = -1;
    bool stepsOrdered = true;
    auto sync = SampleSync::build(parameters, [&](odometry::SyncedSample &s, const auto &, const auto &) {
        std::lock_guard<std::mutex> lock(resultsMutex);
        stepsOrdered = stepsOrdered && s.time > lastStepTime;
        lastStepTime = s.time;
        ++steps;
        if (stepThreads.empty() || stepThreads.back() != std::this_thread::get_id()) {
            stepThreads.push_back(std::this_thread::get_id());
        }
        if (s.frameSet) {
            frameNumbers.push_back(s.frameSet->frameNumber);
            frameOffsets.push_back(std::abs(s.frameSet->time - s.time));
        }
        return true;
    });

    const auto start = std::chrono::steady_clock::now();
    std::thread imuProducer([&] {
        for (int k = 0; k <= kThreadImuRate * kSeconds; ++k) {
            const double t = double(k) / kThreadImuRate;
            paceTo(start, t);
            sync->addImu(imuAt(t));
        }
    });
    std::thread frameProducer([&] {
        for (int i = 0; i < kFrameRate * kSeconds; ++i) {
            const double t = 0.001 + double(i) / kFrameRate;
            paceTo(start, t);
            sync->addFrameSet(frameAt(t));
        }
    });
    imuProducer.join();
    frameProducer.join();

    const int frames = kFrameRate * kSeconds;
    test_support::waitUntil([&] {
        std::lock_guard<std::mutex> lock(resultsMutex);
        return int(frameNumbers.size()) >= frames;
    });

    const auto destroyStart = std::chrono::steady_clock::now();
    sync.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - destroyStart, test_support::kHangGuard);

    ASSERT_EQ(int(frameNumbers.size()), frames);
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(frameNumbers[i], i);
        EXPECT_LE(frameOffsets[i], 0.5 / kThreadImuRate + 1e-12) << i;
    }
    EXPECT_TRUE(stepsOrdered);
    ASSERT_EQ(stepThreads.size(), 1u);
    EXPECT_NE(stepThreads[0], std::this_thread::get_id());
}

// A task queued while no IMU data arrives still runs on the "vio" thread; with `wait` the call
// returns after it ran.
TEST(SampleSyncThread, TaskRunsWithoutImu) {
    odometry::Parameters parameters;
    const auto sync = SampleSync::build(parameters, nullptr);
    std::atomic<bool> ran{false};
    std::thread::id taskThread;
    sync->enqueueTask([&] {
        taskThread = std::this_thread::get_id();
        ran = true;
    }, true);
    EXPECT_TRUE(ran);
    EXPECT_NE(taskThread, std::this_thread::get_id());
}

// While steps can be released, blocking mode makes the frame producer wait for room instead of
// dropping, so every frame set is delivered.
TEST(SampleSyncThread, BlockingModeWaitsWhileStepsFlow) {
    odometry::Parameters parameters;
    parameters.odometry.blockingReplay = true;
    parameters.odometry.maxBufferedFrames = 2;
    parameters.odometry.imuSamplesBeforeFirstFrame = -1; // keep the IMU queued before the frames
    std::atomic<int> framesDelivered{0};
    const auto sync = SampleSync::build(parameters, [&](odometry::SyncedSample &s, const auto &, const auto &) {
        if (s.frameSet) ++framesDelivered;
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // a slow back end
        return true;
    });
    // All IMU first, so every frame set is covered and a full buffer always drains.
    for (int k = 0; k <= 400; ++k) sync->addImu(imuAt(k * 0.005));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 30; ++i) sync->addFrameSet(frameAt(0.05 + i * 0.05));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.find("Dropping frames"), std::string::npos);
    EXPECT_EQ(warnings.find("instead of blocking"), std::string::npos);
    test_support::waitUntil([&] { return framesDelivered >= 30; });
    EXPECT_EQ(framesDelivered, 30);
}

// Runs one full pass of the "vio" thread after everything added so far: the first task may be
// taken by a pass already under way, the second runs in the pass after it.
void waitForAFullPass(SampleSync &sync) {
    sync.enqueueTask([] {}, true);
    sync.enqueueTask([] {}, true);
}

// Before the first frame set a fast IMU is trimmed to the newest samples in one pass, not one
// sample per pass: once the frame set comes only those are processed.
TEST(SampleSyncThread, FastImuBeforeTheFirstFrameIsTrimmedInOnePass) {
    odometry::Parameters parameters;
    parameters.odometry.maxBufferedImuSamples = 0; // only the trimming bounds the buffer
    std::atomic<int> steps{0};
    std::atomic<double> firstStepTime{-1.0};
    const auto sync = SampleSync::build(parameters, [&](odometry::SyncedSample &s, const auto &, const auto &) {
        if (steps++ == 0) firstStepTime = s.time;
        return true;
    });
    constexpr double dt = 1.0 / 1024.0;
    constexpr int kSamples = 20000;
    for (int k = 0; k < kSamples; ++k) sync->addImu(imuAt(k * dt));
    waitForAFullPass(*sync);
    EXPECT_EQ(steps, 0);
    sync->addFrameSet(frameAt((kSamples - 0.5) * dt));
    sync->addImu(imuAt(kSamples * dt));
    sync->addImu(imuAt((kSamples + 1) * dt));
    // The 15 samples kept and the one after the frame set, which carries it.
    const int expected = parameters.odometry.imuSamplesBeforeFirstFrame + 1;
    test_support::waitUntil([&] { return steps >= expected; });
    waitForAFullPass(*sync);
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(firstStepTime, (kSamples - parameters.odometry.imuSamplesBeforeFirstFrame) * dt);
}

// IMU input far faster than the steps: the buffer keeps at most twice `maxBufferedImuSamples`,
// dropping the oldest with a rate-limited warning, and the newest samples are processed.
TEST(SampleSyncThread, ImuBacklogIsBounded) {
    odometry::Parameters parameters;
    parameters.odometry.visualUpdatesEnabled = false; // every sample is a step
    parameters.odometry.imuSamplesBeforeFirstFrame = -1;
    parameters.odometry.maxBufferedImuSamples = 100;
    std::atomic<bool> open{false};
    std::atomic<int> steps{0};
    std::atomic<double> lastStepTime{-1.0};
    const auto sync = SampleSync::build(parameters, [&](odometry::SyncedSample &s, const auto &, const auto &) {
        while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a stalled back end
        ++steps;
        lastStepTime = s.time;
        return true;
    });
    constexpr double dt = 1.0 / 1024.0;
    constexpr int kSamples = 5000;
    testing::internal::CaptureStderr();
    for (int k = 0; k < kSamples; ++k) sync->addImu(imuAt(k * dt));
    const std::string warnings = testing::internal::GetCapturedStderr();
    open = true;
    // The newest sample waits for a successor; the one before it is the last step.
    test_support::waitUntil([&] { return lastStepTime >= (kSamples - 2) * dt; });
    EXPECT_EQ(lastStepTime, (kSamples - 2) * dt);
    // The stalled step plus at most the bound.
    EXPECT_LE(steps, 1 + 2 * 100);
    const int warningCount = test_support::countOccurrences(warnings, "Murvex WARN: dropping IMU samples");
    EXPECT_GE(warningCount, 1);
    EXPECT_LE(warningCount, 4); // the 1st, 10th, 100th and 1000th drop
}

} // namespace
