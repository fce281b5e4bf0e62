#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "odometry/sample_sync_fixture.hpp"
#include "parameters/parameters.hpp"
#include "support/hang_guard.hpp"

namespace {

using odometry::SampleSync;
using test_support::countOccurrences;
using test_support::frameAt;
using test_support::imuAt;
using test_support::StepRecorder;

constexpr double kDt = 1.0 / 256.0; // exact in binary, so halfway cases are exact

using test_support::inlineParameters;

// Each frame set rides on the IMU sample nearest to it (a tie goes to the later sample); steps
// are released up to the last frame set and the IMU after it waits.
TEST(SampleSync, FrameSetsRideOnTheNearestImuSample) {
    const auto parameters = inlineParameters();
    StepRecorder recorder;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    sync->addFrameSet(frameAt(10.5 * kDt)); // halfway between samples 10 and 11
    sync->addFrameSet(frameAt(20.2 * kDt));
    for (int k = 0; k <= 30; ++k) sync->addImu(imuAt(k * kDt));

    ASSERT_EQ(recorder.steps.size(), 21u);
    for (int k = 0; k <= 20; ++k) {
        EXPECT_EQ(recorder.steps[k].time, k * kDt);
        const int expectedFrame = k == 11 ? 0 : (k == 20 ? 1 : -1);
        EXPECT_EQ(recorder.steps[k].frameNumber, expectedFrame) << k;
    }
    EXPECT_EQ(recorder.steps[11].frameTime, 10.5 * kDt);
}

// Before the first frame set only the newest `imuSamplesBeforeFirstFrame` IMU samples are kept.
TEST(SampleSync, TrimsImuBeforeTheFirstFrameSet) {
    const auto parameters = inlineParameters();
    StepRecorder recorder;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    for (int k = 0; k < 40; ++k) sync->addImu(imuAt(k * kDt));
    EXPECT_TRUE(recorder.steps.empty());
    sync->addFrameSet(frameAt(45 * kDt));
    for (int k = 40; k <= 46; ++k) sync->addImu(imuAt(k * kDt));
    ASSERT_EQ(recorder.steps.size(), 21u);
    EXPECT_EQ(recorder.steps.front().time, 25 * kDt);
    EXPECT_EQ(recorder.steps.back().frameNumber, 0);
}

// Auxiliary samples go out in their windows: altitude against the step time, GNSS, VPS and
// pose samples against the frame time, lidar by its own time; triggers wait for outputs.
TEST(SampleSync, AuxiliarySamplesGoOutInTheirWindows) {
    const auto parameters = inlineParameters();
    StepRecorder recorder;
    recorder.startAfterFrame = 1;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    sync->setTimeOffset(0.25); // frame and VPS times are moved by it, the others not
    sync->addAltitude(0.25, 12.0f);
    for (double t : {0.5, 1.25, 1.5, 2.5}) sync->addGnss(t, Eigen::Vector3d(t, 0, 0), Eigen::Matrix3d::Identity());
    sync->addVps(-2.75, {odometry::VpsMatch{}}); // -3.0 after the offset: F = 2.0 is at its window's end
    sync->addVps(3.5, {odometry::VpsMatch{}, odometry::VpsMatch{}});
    for (double t : {-1.5, 0.5, 2.1}) {
        auto lidar = std::make_shared<util::LidarSample>();
        lidar->time = t;
        sync->addLidar(lidar);
    }
    for (double t : {1.0, 3.0, 5.0}) {
        SampleSync::PoseSample pose;
        pose.time = t;
        sync->addPoseSample(pose);
    }
    for (double t : {0.1, 1.0, 3.0}) sync->addTrigger(t, 7);
    sync->addFrameSet(frameAt(2.25));
    sync->addFrameSet(frameAt(4.25));

    testing::internal::CaptureStderr();
    for (int k = 0; k <= 4 * 64 + 1; ++k) sync->addImu(imuAt(k / 64.0));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOccurrences(warnings, "Murvex WARN: discarding lidar sample at -1.500000\n"), 1);

    ASSERT_EQ(recorder.steps.size(), 4u * 64 + 1);
    std::vector<double> altitudeSteps, triggerSteps;
    for (const auto &s : recorder.steps) {
        if (s.altitudeTime) altitudeSteps.push_back(s.time);
        if (!s.triggerTimes.empty()) triggerSteps.push_back(s.time);
        if (s.frameNumber < 0) {
            EXPECT_FALSE(s.gnssTime);
            EXPECT_FALSE(s.vpsTime);
            EXPECT_TRUE(s.lidarTimes.empty());
            EXPECT_TRUE(s.poseTimes.empty());
        }
    }
    EXPECT_EQ(altitudeSteps, (std::vector<double>{0.25}));
    const auto &first = recorder.steps[2 * 64];
    const auto &second = recorder.steps[4 * 64];
    ASSERT_EQ(first.frameNumber, 0);
    EXPECT_EQ(first.frameTime, 2.0);
    EXPECT_EQ(first.gnssTime, 1.5); // the last match wins
    EXPECT_EQ(first.vpsTime, -3.0);
    EXPECT_EQ(first.lidarTimes, (std::vector<double>{0.5}));
    EXPECT_EQ(first.poseTimes, (std::vector<double>{1.0}));
    ASSERT_EQ(second.frameNumber, 1);
    EXPECT_FALSE(second.gnssTime); // the match at 2.0 emptied the buffer, 2.5 included
    EXPECT_FALSE(second.vpsTime); // 3.25 went with the buffer emptied by the match at 2.0
    EXPECT_EQ(second.lidarTimes, (std::vector<double>{2.1}));
    EXPECT_EQ(second.poseTimes, (std::vector<double>{3.0}));
    // Held until the step after the first output, then released up to the step time.
    EXPECT_EQ(triggerSteps, (std::vector<double>{2.0 + 1 / 64.0, 3.0}));
    EXPECT_EQ(recorder.steps[2 * 64 + 1].triggerTimes, (std::vector<double>{0.1, 1.0}));
}

TEST(SampleSync, DiscardsDuplicateFrameTimesWhateverTheOffset) {
    const auto parameters = inlineParameters();
    StepRecorder recorder;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    testing::internal::CaptureStderr();
    sync->addFrameSet(frameAt(0.5));
    sync->setTimeOffset(0.01);
    sync->addFrameSet(frameAt(0.5));
    sync->addFrameSet(frameAt(0.75));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: Received frame with duplicate timestamp (0.500000 s), discarding it\n");
    for (int k = 0; k <= 200; ++k) sync->addImu(imuAt(k * kDt));
    EXPECT_EQ(recorder.frameNumbers(), (std::vector<int>{0, 1}));
}

// Without IMU the eleventh frame set halves the buffer (keeping the 1st, 3rd, ...), then every
// fifth arrival does again.
TEST(SampleSync, HalvesTheFrameBufferWhenFramesRunAhead) {
    // Ten intervals of data are twice the hang guard: the frame sets come in faster than real time
    // on any machine, which the input-rate warning measures on the wall clock.
    constexpr double kInterval = 24.0;
    static_assert(10 * kInterval >= 2 * test_support::kHangGuard.count());
    const auto parameters = inlineParameters();
    StepRecorder recorder;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) sync->addFrameSet(frameAt(1.0 + i * kInterval));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    sync->addFrameSet(frameAt(1.0 + 10 * kInterval));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.rfind("Murvex WARN: Dropping frames!\n"
                             "Murvex WARN:   VIO may be running too slow, data is being input too fast, or IMU samples "
                             "are missing / time-offset from frames. (buffer size 10)\n"
                             "Murvex WARN:   Frames are ahead of IMU by 242.0000s\n",
                  0),
        0u);
    // Ten frame sets in no time after a drop: the input-rate warning, once per synchroniser.
    EXPECT_EQ(countOccurrences(warnings, "Murvex WARN: Data is likely being input too fast to VIO (ratio "), 1);
    testing::internal::CaptureStderr();
    for (int i = 11; i < 16; ++i) sync->addFrameSet(frameAt(1.0 + i * kInterval));
    const std::string later = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOccurrences(later, "Dropping frames!"), 1);
    EXPECT_EQ(countOccurrences(later, "Data is likely being input too fast"), 0);

    // Samples closer than the IMU gap warning, past the last frame set.
    constexpr double kImuDt = 1.0 / 16.0;
    for (int k = 0; k * kImuDt <= 2.0 + 15 * kInterval; ++k) sync->addImu(imuAt(k * kImuDt));
    // After the first halving 0 2 4 6 8 10; five more arrivals, the fifth halves 0..14 again.
    EXPECT_EQ(recorder.frameNumbers(), (std::vector<int>{0, 4, 8, 11, 13, 15}));
}

// Every bounded buffer drops its oldest element beyond its limit and warns on the first drop
// and every limit-th after it.
TEST(SampleSync, BufferLimitsDropWithRateLimitedWarnings) {
    auto parameters = inlineParameters();
    parameters.odometry.maxBufferedAuxSamples = 3;
    parameters.odometry.maxBufferedLidarSamples = 3;
    parameters.odometry.maxBufferedTriggers = 3;
    StepRecorder recorder;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    struct Kind {
        const char *text;
        std::function<void(double)> add;
    };
    const Kind kinds[] = {
        {"poseSamples", [&](double t) { SampleSync::PoseSample p; p.time = t; sync->addPoseSample(p); }},
        {"gnssSamples", [&](double t) { sync->addGnss(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero()); }},
        {"altitudeSamples", [&](double t) { sync->addAltitude(t, 1.0f); }},
        {"vpsSamples", [&](double t) { sync->addVps(t, {}); }},
        {"lidarSamples", [&](double t) { auto l = std::make_shared<util::LidarSample>(); l->time = t; sync->addLidar(l); }},
        {"triggers", [&](double t) { sync->addTrigger(t, int(t * 10)); }},
    };
    for (const Kind &kind : kinds) {
        testing::internal::CaptureStderr();
        for (int i = 9; i >= 0; --i) kind.add(0.1 * i); // newest first: the heaps must drop the oldest by time
        const std::string warnings = testing::internal::GetCapturedStderr();
        // 7 drops: the 1st, 4th and 7th warn.
        EXPECT_EQ(countOccurrences(warnings, std::string("Murvex WARN: dropping ") + kind.text + "\n"), 3)
            << kind.text;
    }
    sync->addFrameSet(frameAt(1.0));
    for (int k = 0; k <= 300; ++k) sync->addImu(imuAt(k * kDt));
    std::vector<double> triggers;
    for (const auto &s : recorder.steps) triggers.insert(triggers.end(), s.triggerTimes.begin(), s.triggerTimes.end());
    // Triggers are a heap (oldest by time dropped); lidar a FIFO (oldest arrival dropped).
    EXPECT_EQ(triggers, (std::vector<double>{0.1 * 7, 0.1 * 8, 0.1 * 9}));
    ASSERT_EQ(recorder.steps.at(256).frameNumber, 0);
    EXPECT_EQ(recorder.steps[256].lidarTimes, (std::vector<double>{0.2, 0.1, 0.0}));
}

TEST(SampleSync, ImuLimitReleasesStepsWithoutFrames) {
    auto parameters = inlineParameters();
    parameters.odometry.maxBufferedImuSamples = 20;
    StepRecorder recorder;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    sync->addFrameSet(frameAt(100.0));
    testing::internal::CaptureStderr();
    for (int k = 0; k <= 80; ++k) sync->addImu(imuAt(k * kDt));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(recorder.steps.size(), 81u - 19u);
    EXPECT_EQ(countOccurrences(warnings, "Murvex WARN: IMU buffer max size exceeded, not waiting for more frames\n"), 4);
}

// With room for no frame set, blocking replay would wait for ever and every frame set would
// overflow an empty buffer: refused when built.
TEST(SampleSync, RefusesAFrameBufferWithoutRoom) {
    for (bool vioThread : {false, true}) {
        odometry::Parameters parameters;
        parameters.odometry.vioThread = vioThread;
        parameters.odometry.blockingReplay = true;
        parameters.odometry.maxBufferedFrames = 0;
        EXPECT_THROW(SampleSync::build(parameters, nullptr), std::invalid_argument) << vioThread;
        parameters.odometry.maxBufferedFrames = 1;
        EXPECT_NO_THROW(SampleSync::build(parameters, nullptr)) << vioThread;
    }
}

// Input at 30 Hz while frames were processed at 20 Hz: every third arriving frame set removes
// the oldest buffered one.
TEST(SampleSync, FrameRateLimiterDropsEveryKthFrame) {
    auto parameters = inlineParameters();
    parameters.odometry.frameRateLimiterEnabled = true;
    parameters.odometry.maxBufferedFrames = 100;
    StepRecorder recorder;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    int k = 0;
    for (int i = 0; i < 15; ++i) {
        sync->addFrameSet(frameAt(0.05 * i));
        for (; k * 0.005 <= 0.05 * i + 0.006; ++k) sync->addImu(imuAt(k * 0.005));
    }
    ASSERT_EQ(recorder.frameNumbers().size(), 15u);
    testing::internal::CaptureStderr();
    for (int i = 15; i < 30; ++i) sync->addFrameSet(frameAt(0.75 + (i - 14) / 30.0));
    testing::internal::GetCapturedStderr(); // the window still mixes both input rates
    testing::internal::CaptureStderr();
    for (int i = 30; i < 45; ++i) sync->addFrameSet(frameAt(0.75 + (i - 14) / 30.0));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOccurrences(warnings,
                  "Murvex WARN: Dropping frames! VIO is running too slow or data is being input too fast. "
                  "(warning from frame rate limiter)\n"),
        5); // frame numbers 30, 33, 36, 39, 42
}

// A sample up to `imuSortDelay` late is still released in order.
TEST(SampleSync, SortDelayKeepsLateImuInOrder) {
    for (const float delay : {0.0f, 0.05f}) {
        auto parameters = inlineParameters();
        parameters.odometry.visualUpdatesEnabled = false;
        parameters.odometry.imuSortDelay = delay;
        StepRecorder recorder;
        const auto sync = SampleSync::build(parameters, recorder.callback());
        for (int k = 0; k < 40; ++k) {
            if (k == 10) continue;
            sync->addImu(imuAt(k * 0.005));
            if (k == 14) sync->addImu(imuAt(10 * 0.005)); // 20 ms late
        }
        bool ordered = true;
        for (size_t i = 1; i < recorder.steps.size(); ++i) ordered = ordered && recorder.steps[i - 1].time < recorder.steps[i].time;
        EXPECT_EQ(ordered, delay > 0.0f) << delay;
    }
}

// Without the worker a frame set behind the IMU waits for the next IMU sample or task; a task
// runs before the next step whether or not one is ready.
TEST(SampleSync, InlineTasksAndLateFrames) {
    const auto parameters = inlineParameters();
    StepRecorder recorder;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    sync->addFrameSet(frameAt(0.0));
    for (int k = 0; k <= 20; ++k) sync->addImu(imuAt(k * kDt));
    const size_t before = recorder.steps.size();
    sync->addFrameSet(frameAt(5 * kDt)); // far behind the IMU
    EXPECT_EQ(recorder.steps.size(), before);
    size_t stepsWhenTaskRan = 0;
    sync->enqueueTask([&] { stepsWhenTaskRan = recorder.steps.size(); }, true);
    EXPECT_EQ(stepsWhenTaskRan, before);
    ASSERT_EQ(recorder.steps.size(), before + 5); // released up to the late frame set
    EXPECT_EQ(recorder.steps.back().frameNumber, 1);
}

// A frame set older than the last one processed, or so far in the past that rounding makes no
// IMU sample nearer to it than the next, is dropped with a warning; later frame sets go on.
TEST(SampleSync, DropsFrameSetsNoStepCanTake) {
    const auto parameters = inlineParameters();
    const struct {
        const char *name;
        bool afterAProcessedOne;
        double staleTime;
    } cases[] = {
        {"just before the last processed", true, 9 * kDt},
        {"far past after a processed one", true, -1e18},
        {"far past first", false, -1e18},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StepRecorder recorder;
        const auto sync = SampleSync::build(parameters, recorder.callback());
        std::vector<double> expected;
        int k = 0;
        testing::internal::CaptureStderr();
        if (c.afterAProcessedOne) {
            sync->addFrameSet(frameAt(10 * kDt));
            for (; k <= 12; ++k) sync->addImu(imuAt(k * kDt));
            expected.push_back(10 * kDt);
        }
        sync->addFrameSet(frameAt(c.staleTime));
        for (int i = 1; i <= 5; ++i) {
            sync->addFrameSet(frameAt((10 + 20 * i) * kDt));
            expected.push_back((10 + 20 * i) * kDt);
        }
        for (; k <= 130; ++k) sync->addImu(imuAt(k * kDt));
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(countOccurrences(warnings, "Murvex WARN: dropping a frame set at "), 1) << warnings;
        std::vector<double> frameTimes;
        for (const auto &step : recorder.steps) {
            if (step.frameNumber >= 0) frameTimes.push_back(step.frameTime);
        }
        EXPECT_EQ(frameTimes, expected);
    }
}

// An empty callback is never called; steps are still consumed, so frame sets are let go.
TEST(SampleSync, EmptyCallbackIsSkipped) {
    const auto parameters = inlineParameters();
    const auto sync = SampleSync::build(parameters, nullptr);
    auto frameSet = frameAt(10 * kDt);
    sync->addFrameSet(frameSet);
    for (int k = 0; k <= 20; ++k) sync->addImu(imuAt(k * kDt));
    EXPECT_EQ(frameSet.use_count(), 1);
}

TEST(SampleSync, DropsNonFiniteInput) {
    const auto parameters = inlineParameters();
    StepRecorder recorder;
    recorder.startAfterFrame = 0;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    testing::internal::CaptureStderr();
    sync->addFrameSet(frameAt(nan));
    sync->addFrameSet(nullptr);
    auto badImu = imuAt(3 * kDt);
    badImu.accelerometer.y() = nan;
    sync->addImu(badImu);
    sync->addGnss(0.0, Eigen::Vector3d(nan, 0, 0), Eigen::Matrix3d::Identity());
    sync->addAltitude(0.0, std::numeric_limits<float>::infinity());
    odometry::VpsMatch badMatch;
    badMatch.point.z() = nan;
    sync->addVps(0.0, {badMatch});
    auto lidar = std::make_shared<util::LidarSample>();
    lidar->time = nan;
    sync->addLidar(lidar);
    sync->addTrigger(nan, 1);
    SampleSync::PoseSample pose;
    pose.orientation.x() = nan;
    sync->addPoseSample(pose);
    sync->setTimeOffset(nan);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOccurrences(warnings, "non-finite values"), 2); // ten drops: the 1st and 10th warn

    sync->addFrameSet(frameAt(5 * kDt));
    for (int k = 0; k <= 10; ++k) sync->addImu(imuAt(k * kDt));
    ASSERT_EQ(recorder.frameNumbers(), (std::vector<int>{0}));
    for (const auto &s : recorder.steps) {
        EXPECT_FALSE(s.gnssTime || s.altitudeTime || s.vpsTime);
        EXPECT_TRUE(s.lidarTimes.empty() && s.poseTimes.empty() && s.triggerTimes.empty());
        if (s.frameNumber == 0) {
            EXPECT_EQ(s.frameTime, 5 * kDt); // the offset stayed 0
        }
    }
}

// In blocking mode without IMU input, each frame set beyond the limit removes one buffered frame
// set with the deadlock warning instead of waiting for ever.
TEST(SampleSync, BlockingModeNeverHangsWithoutImu) {
    odometry::Parameters parameters;
    parameters.odometry.blockingReplay = true;
    parameters.odometry.maxBufferedFrames = 3;
    StepRecorder recorder;
    const auto sync = SampleSync::build(parameters, recorder.callback());
    testing::internal::CaptureStderr();
    auto feeding = std::async(std::launch::async, [&] {
        for (int i = 0; i < 6; ++i) sync->addFrameSet(frameAt(0.1 * (i + 1)));
    });
    ASSERT_EQ(feeding.wait_for(test_support::kHangGuard), std::future_status::ready);
    EXPECT_EQ(countOccurrences(testing::internal::GetCapturedStderr(),
                  "Murvex WARN: dropping frame instead of blocking to avoid deadlock\n"),
        3);
}

} // namespace
