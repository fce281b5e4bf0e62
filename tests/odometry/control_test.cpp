#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "odometry/back_end.hpp"
#include "odometry/control.hpp"
#include "odometry/control_factory.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/output.hpp"
#include "odometry/sample_sync_fixture.hpp"
#include "parameters/parameters.hpp"
#include "support/hang_guard.hpp"

namespace {

using odometry::Output;

// Binary-exact times, so the timeout comparisons in the expectations are exact.
constexpr double kImuRate = 256.0;
constexpr double kFrameInterval = 0.125;
constexpr double kFirstFrame = 0.0625;

// What the stand-in back ends share with the test: the status script and a log of the calls
// the controller made.
struct Script {
    // Status of the frame step at time t, for the back end built `generation`-th (0 first).
    std::function<int(double t, int generation)> status = [](double, int) { return 2; };
    double firstTime = 0.0; // no filter time before this
    int generation = 0;
    std::vector<double> rebuildTimes;
    std::vector<bool> rebuildKeptPose;
    std::vector<Eigen::Vector3d> restoredPositions;
    std::vector<Eigen::Vector4d> restoredOrientations;
    std::vector<float> altitudes;
    std::vector<bool> outputAtInterpolated;
    double timeShift = 0.0;           // what every back end estimates
    std::vector<double> frameTimes;   // frame-set times as the back ends see them
    std::vector<odometry::SyncedSample> vpsSteps;
    // Back ends built by the first factory function after the controller's own one; while the
    // counters are positive, the next builds and rebuilds throw.
    int backEndsBuilt = 0;
    int freshBackEnds = 0;
    int failingBuilds = 0;
    int failingRebuilds = 0;
};

struct FakeBackEnd : odometry::BackEnd {
    explicit FakeBackEnd(Script &script) : script(script), generation(script.generation) {}

    void lockBiases() override {}
    void conditionOnLastPose() override {}
    void connectDebugAPI(odometry::DebugApiSlot) override {}
    // Marks a text read off the thread that steps the back end.
    std::string getStatusString() const override {
        const std::thread::id stepping = processThread.load();
        const bool processingSide = stepping == std::thread::id() || stepping == std::this_thread::get_id();
        return "fake " + std::to_string(generation) + (processingSide ? "" : " read off the processing thread");
    }

    int process(odometry::SyncedSample &sample, Output &out) override {
        processThread = std::this_thread::get_id();
        if (sample.frameSet) script.frameTimes.push_back(sample.frameSet->time);
        if (sample.hasVps) script.vpsSteps.push_back(sample);
        if (sample.time >= script.firstTime) {
            time = sample.time;
            hasTime = true;
        }
        if (sample.hasAltitude) script.altitudes.push_back(sample.altitude.altitude);
        if (!sample.frameSet || !hasTime) return 0;
        out.status = script.status(time, generation);
        out.setPosition(Eigen::Vector3d(time, generation, 0));
        out.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
        if (out.status == 2) lastGood = out.getPosition();
        return 1;
    }
    void addPoseSample(const odometry::SampleSync::PoseSample &) override {}
    void outputAt(double t, Output &out, bool interpolate) override {
        script.outputAtInterpolated.push_back(interpolate);
        out.setPosition(Eigen::Vector3d(t, -1, 0));
    }
    void restorePose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        script.restoredPositions.push_back(position);
        script.restoredOrientations.push_back(orientation);
    }
    bool getTime(double &t) const override {
        t = time;
        return hasTime;
    }
    double getTimeShift() const override { return script.timeShift; }
    Eigen::Vector3d getLastGoodPosition() const override { return lastGood; }
    Eigen::Vector4d getOrientation() const override { return Eigen::Vector4d(0.5, 0.5, -0.5, 0.5); }

    Script &script;
    const int generation;
    std::atomic<std::thread::id> processThread{};
    bool hasTime = false;
    double time = 0.0;
    Eigen::Vector3d lastGood = Eigen::Vector3d::Zero();
};

odometry::BackEndFactory fakeFactory(Script &script) {
    return {[&script](const odometry::Parameters &, api::OutputProcessor *) {
                if (script.backEndsBuilt++ > 0) {
                    if (script.failingBuilds > 0) {
                        --script.failingBuilds;
                        throw std::runtime_error("no room for a back end");
                    }
                    ++script.freshBackEnds;
                    ++script.generation;
                }
                return std::unique_ptr<odometry::BackEnd>(new FakeBackEnd(script));
            },
        [&script](const odometry::Parameters &, std::unique_ptr<odometry::BackEnd> previous) {
            double t = 0.0;
            previous->getTime(t);
            script.rebuildTimes.push_back(t);
            if (script.failingRebuilds > 0) {
                --script.failingRebuilds;
                throw std::runtime_error("no room for the new filter");
            }
            ++script.generation;
            return std::unique_ptr<odometry::BackEnd>(new FakeBackEnd(script));
        }};
}

using test_support::inlineParameters;

// A controller over a stand-in back end, fed with 200 Hz IMU and 10 Hz frame sets.
struct Rig {
    explicit Rig(const odometry::Parameters &parameters, bool withCallback = true) : parameters(parameters) {
        odometry::Control::OutputCallback callback;
        if (withCallback) callback = [this](const Output &out) {
            std::lock_guard<std::mutex> lock(outputMutex);
            outputs.push_back(out);
        };
        control = odometry::buildControl(this->parameters, callback, nullptr, fakeFactory(script));
    }

    // Feeds frame sets (8 Hz from 0.0625 s) before `until` (s), and IMU samples up to `lead`
    // beyond it (by default far enough that every one of those frame sets is processed).
    void run(double until, double lead = 0.2) {
        for (; imuIndex / kImuRate <= until + lead; ++imuIndex) {
            const double t = imuIndex / kImuRate;
            if (nextFrame <= t && nextFrame < until) {
                auto frameSet = test_support::frameAt(nextFrame);
                frameSet->index = frameIndex++;
                inputFrameTimes.push_back(nextFrame);
                control->addFrameSet(std::move(frameSet));
                nextFrame += kFrameInterval;
            }
            control->addAcc(t, Eigen::Vector3d(0, 0, 9.81));
            control->addGyro(t, Eigen::Vector3d(0.01, 0, 0));
        }
    }

    std::vector<int> outputStatuses() const {
        std::vector<int> s;
        for (const auto &o : outputs) s.push_back(o.status);
        return s;
    }

    // Waits until `count` outputs were published on the "vio" thread.
    void waitForOutputs(std::size_t count) {
        test_support::waitUntil([&] {
            std::lock_guard<std::mutex> lock(outputMutex);
            return outputs.size() >= count;
        });
    }

    odometry::Parameters parameters;
    Script script;
    std::mutex outputMutex;
    std::vector<Output> outputs;
    // Last, so that it goes first: the "vio" thread publishes into the members above.
    std::unique_ptr<odometry::Control> control;
    int imuIndex = 0;
    int frameIndex = 0;
    double nextFrame = kFirstFrame;
    std::vector<double> inputFrameTimes;
};

// Without any tracking status the back end is rebuilt, without a pose, once the timeout has
// passed since the first output, and again a full timeout after that reset.
TEST(Control, RebuildsWhenTrackingNeverStarts) {
    Rig rig(inlineParameters());
    rig.script.status = [](double, int) { return 0; };
    rig.run(8.0);
    ASSERT_EQ(rig.script.rebuildTimes.size(), 2u);
    // First output at 0.0625; the first frame set later than 3.0625 s is at 3.1875 s, and the
    // next one later than 6.1875 s at 6.3125 s.
    EXPECT_EQ(rig.script.rebuildTimes[0], 3.1875);
    EXPECT_EQ(rig.script.rebuildTimes[1], 6.3125);
    EXPECT_TRUE(rig.script.restoredPositions.empty());
    EXPECT_TRUE(rig.outputs.empty());
    EXPECT_EQ(rig.control->getStatusString(), "fake 2");
}

// A back end that stays in INIT is never reset and publishes nothing by default.
TEST(Control, InitStatusPublishesNothingAndIsNotReset) {
    Rig rig(inlineParameters());
    rig.script.status = [](double, int) { return 1; };
    rig.run(6.0);
    EXPECT_TRUE(rig.script.rebuildTimes.empty());
    EXPECT_TRUE(rig.outputs.empty());
}

// Losing tracking publishes exactly one lost output and rebuilds the back end around the last
// good position and the current orientation.
TEST(Control, LostTrackingPublishesOnceAndRebuildsKeepingThePose) {
    Rig rig(inlineParameters());
    rig.script.status = [](double t, int generation) {
        if (generation > 0) return t < 3.0 ? 0 : 2;
        return t < 1.0 ? 2 : 3;
    };
    rig.run(4.0);
    ASSERT_EQ(rig.script.rebuildTimes.size(), 1u);
    EXPECT_EQ(rig.script.rebuildTimes[0], 1.0625);
    ASSERT_EQ(rig.script.restoredPositions.size(), 1u);
    EXPECT_EQ(rig.script.restoredPositions[0].x(), 0.9375); // the last frame with status 2
    EXPECT_EQ(rig.script.restoredOrientations[0], Eigen::Vector4d(0.5, 0.5, -0.5, 0.5));

    const auto statuses = rig.outputStatuses();
    // Frame sets 0.0625 .. 0.9375 tracking, one lost output at 1.0625, silence while the new
    // back end reports 0 (kept status 3, not emitted), tracking again from 3.0625.
    std::vector<int> expected(8, 2);
    expected.push_back(3);
    for (int k = 0; k < 8; ++k) expected.push_back(2);
    ASSERT_EQ(statuses, expected);
    EXPECT_EQ(rig.outputs[8].time, 1.0625);
    EXPECT_EQ(rig.outputs[9].time, 3.0625);
}

// After tracking, a back end that reports 0 for longer than the timeout is rebuilt keeping the
// pose.
TEST(Control, ReturnToInitialisingBeyondTheTimeoutRebuildsKeepingThePose) {
    Rig rig(inlineParameters());
    rig.script.status = [](double t, int generation) { return generation == 0 && t < 1.0 ? 2 : 0; };
    rig.run(5.0);
    ASSERT_EQ(rig.script.rebuildTimes.size(), 1u);
    // Reference time is the first output (0.0625); late from 3.1875 on.
    EXPECT_EQ(rig.script.rebuildTimes[0], 3.1875);
    EXPECT_EQ(rig.script.restoredPositions.size(), 1u);
}

// Which raw statuses are published under which settings.
TEST(Control, EmitRules) {
    struct Case {
        const char *name;
        int status;
        std::function<void(odometry::Parameters &)> set;
        bool published;
    };
    const std::vector<Case> cases = {
        {"tracking", 2, [](odometry::Parameters &) {}, true},
        {"init", 1, [](odometry::Parameters &) {}, false},
        {"init with outputInitialization", 1, [](odometry::Parameters &p) { p.odometry.outputInitialization = true; },
            true},
        {"initialising with outputInitialization", 0,
            [](odometry::Parameters &p) { p.odometry.outputInitialization = true; }, true},
        {"initialising with outputAllStatuses", 0, [](odometry::Parameters &p) { p.odometry.outputAllStatuses = true; },
            true},
        {"tracking without outputEnabled", 2, [](odometry::Parameters &p) { p.odometry.outputEnabled = false; },
            false},
    };
    for (const auto &c : cases) {
        auto parameters = inlineParameters();
        parameters.odometry.resetIfNeverTracking = false;
        c.set(parameters);
        Rig rig(parameters);
        const int status = c.status;
        rig.script.status = [status](double, int) { return status; };
        rig.run(1.0);
        EXPECT_EQ(rig.outputs.size(), c.published ? 8u : 0u) << c.name;
    }

    // Lost tracking straight from initialisation is not published by default, but is with
    // outputLostTracking (without a reset here).
    for (bool outputLost : {false, true}) {
        auto parameters = inlineParameters();
        parameters.odometry.resetOnLostTracking = false;
        parameters.odometry.outputLostTracking = outputLost;
        Rig rig(parameters);
        rig.script.status = [](double, int) { return 3; };
        rig.run(1.0);
        EXPECT_EQ(rig.outputs.size(), outputLost ? 8u : 0u);
        EXPECT_TRUE(rig.script.rebuildTimes.empty());
    }
}

// Triggers yield interpolated outputs at their own time and tag once the back end has a time;
// a trigger met before that is dropped.
TEST(Control, TriggersNeedAFilterTime) {
    auto parameters = inlineParameters();
    parameters.odometry.visualUpdatesEnabled = false; // triggers flow from the first step
    Rig rig(parameters);
    rig.script.firstTime = 0.5;
    rig.script.status = [](double, int) { return 1; }; // no frame output is published
    rig.control->addTrigger(0.2, 7);
    rig.control->addTrigger(0.72, 8);
    rig.run(1.0);
    ASSERT_EQ(rig.outputs.size(), 1u);
    EXPECT_EQ(rig.outputs[0].tag, 8);
    EXPECT_EQ(rig.outputs[0].time, 0.72);
    EXPECT_EQ(rig.outputs[0].getPosition().x(), 0.72);
    EXPECT_EQ(rig.script.outputAtInterpolated, std::vector<bool>{true});
}

struct StatusRecorder : odometry::DebugAPI {
    std::vector<int> statuses;
    void onTrackingStatus(std::int32_t status) override { statuses.push_back(status); }
};

// Without an output callback the controller runs and publishes nothing; a connected debug
// interface still sees the public status of every frame output.
TEST(Control, RunsWithoutOutputCallback) {
    auto parameters = inlineParameters();
    parameters.odometry.visualUpdatesEnabled = false;
    Rig rig(parameters, false);
    StatusRecorder recorder;
    odometry::DebugAPI *slot = &recorder;
    rig.control->connectDebugAPI(slot);
    rig.control->addTrigger(0.5, 1);
    EXPECT_NO_THROW(rig.run(1.0));
    EXPECT_EQ(recorder.statuses, std::vector<int>(8, static_cast<int>(murvex::TrackingStatus::TRACKING)));
}

// The first altitude becomes the base of all later ones.
TEST(Control, AltitudeRelativeToFirst) {
    auto parameters = inlineParameters();
    parameters.odometry.altitudeRelativeToFirst = true;
    Rig rig(parameters);
    rig.control->addAltitude(0.0625, 120.5f);
    rig.run(0.3, 0.0);
    rig.control->addAltitude(0.5625, 121.0f);
    rig.run(1.0);
    EXPECT_EQ(rig.script.altitudes, (std::vector<float>{0.0f, 0.5f}));
}

// The "vio" thread publishes the same outputs as inline processing.
TEST(Control, VioThreadPublishesTheSameOutputs) {
    std::vector<std::vector<int>> statuses;
    std::vector<std::vector<double>> times;
    for (bool vioThread : {false, true}) {
        auto parameters = inlineParameters();
        parameters.odometry.vioThread = vioThread;
        parameters.odometry.blockingReplay = true;
        Rig rig(parameters);
        rig.script.status = [](double t, int generation) { return generation == 0 && t > 1.0 ? 3 : 2; };
        // 8 tracking, one lost, 7 tracking after the rebuild
        rig.run(2.0);
        rig.waitForOutputs(statuses.empty() ? 0 : statuses[0].size());
        rig.control.reset(); // joins the thread
        statuses.push_back(rig.outputStatuses());
        times.emplace_back();
        for (const auto &o : rig.outputs) times.back().push_back(o.time);
    }
    EXPECT_EQ(statuses[0].size(), 16u);
    EXPECT_EQ(statuses[0], statuses[1]);
    EXPECT_EQ(times[0], times[1]);
}

// The map-based back end needs a component this build does not have: refused when the
// controller is built, not mid-stream.
TEST(Control, RefusesTheMapBasedBackEnd) {
    auto parameters = inlineParameters();
    parameters.odometry.nextGenBackEnd = true;
    try {
        odometry::Control::build(parameters, nullptr, nullptr);
        FAIL() << "built";
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find("Not built with support"), std::string::npos) << e.what();
    }
}

// A frame set without any tracked frame reaching the filter back end is dropped with a
// warning; the steps around it go on.
TEST(Control, FrameSetWithoutTrackedFramesIsDropped) {
    auto parameters = inlineParameters();
    int published = 0;
    auto control = odometry::Control::build(parameters, [&](const Output &) { ++published; }, nullptr);
    testing::internal::CaptureStderr();
    for (int k = 0; k < 100; ++k) {
        const double t = k / kImuRate;
        if (k == 20 || k == 50) control->addFrameSet(test_support::frameAt(t));
        EXPECT_NO_THROW(control->addAcc(t, Eigen::Vector3d(0, 0, 9.81)));
        EXPECT_NO_THROW(control->addGyro(t, Eigen::Vector3d::Zero()));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Murvex WARN: dropping frame set"), std::string::npos) << log;
    EXPECT_EQ(published, 0);
    EXPECT_FALSE(control->getStatusString().empty());
}

// A back end whose rebuild fails is replaced by a new one built as at construction, which takes
// the kept pose; when that fails as well, only the step that asked for the reset fails and the
// next step builds one.
TEST(Control, FailedRebuildLeavesAWorkingBackEnd) {
    for (int failingBuilds : {0, 1}) {
        Rig rig(inlineParameters());
        rig.script.failingRebuilds = 1;
        rig.script.failingBuilds = failingBuilds;
        rig.script.status = [](double t, int generation) { return generation == 0 && t > 1.0 ? 3 : 2; };
        testing::internal::CaptureStderr();
        int failedSteps = 0;
        while (rig.imuIndex / kImuRate <= 3.2) {
            try {
                rig.run(3.0);
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "no room for a back end");
                ++failedSteps;
                ++rig.imuIndex;
            }
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(failedSteps, failingBuilds);
        EXPECT_NE(log.find("Murvex WARN: back-end reset failed, starting a new back end: no room for the new filter"),
            std::string::npos)
            << log;
        EXPECT_EQ(rig.script.rebuildTimes, std::vector<double>{1.0625});
        EXPECT_EQ(rig.script.freshBackEnds, 1);
        // The kept pose goes to the new back end, unless the step that built none failed.
        EXPECT_EQ(rig.script.restoredPositions.size(), failingBuilds ? 0u : 1u);
        ASSERT_FALSE(rig.outputs.empty());
        EXPECT_EQ(rig.outputs.back().getPosition().y(), 1.0) << "the new back end publishes";
        EXPECT_EQ(rig.outputs.back().time, 2.9375);
    }
}

// The estimated camera-IMU time shift plus `timeShiftOffset` is fed back after every step: the
// synchroniser moves the later frame sets by it, and the predictor its frame-time requests.
TEST(Control, TimeShiftIsFedBack) {
    for (bool frontEnd : {false, true}) {
        auto parameters = inlineParameters();
        parameters.odometry.timeShiftOffset = 1.0 / 256;
        parameters.odometry.frontEndEnabled = frontEnd;
        Rig rig(parameters);
        rig.script.timeShift = 1.0 / 128;
        const double offset = 1.0 / 128 + 1.0 / 256;
        rig.run(2.0);
        rig.control->emitFrontEndOutputs();
        ASSERT_EQ(rig.script.frameTimes.size(), rig.inputFrameTimes.size());
        // The first frame set came before any step: no offset yet.
        EXPECT_EQ(rig.script.frameTimes[0], rig.inputFrameTimes[0]);
        for (std::size_t i = 1; i < rig.inputFrameTimes.size(); ++i) {
            EXPECT_EQ(rig.script.frameTimes[i], rig.inputFrameTimes[i] - offset) << i;
        }
        if (!frontEnd) continue;
        int frameRequests = 0;
        for (const Output &o : rig.outputs) {
            if (o.tag < 1) continue; // frame set 0 came before the first filter output
            ++frameRequests;
            EXPECT_EQ(o.time, rig.inputFrameTimes.at(o.tag) - offset) << o.tag;
        }
        EXPECT_GT(frameRequests, 10);
    }
}

// With the predictor, filter outputs are not published themselves and triggers go to the
// predictor: every output is a prediction, published by emitFrontEndOutputs.
TEST(Control, PredictorPublishesThePredictions) {
    auto parameters = inlineParameters();
    parameters.odometry.frontEndEnabled = true;
    Rig rig(parameters);
    rig.run(2.0, 0.0);
    rig.control->addTrigger(2.1, 42);
    rig.run(2.0);
    EXPECT_TRUE(rig.outputs.empty());
    rig.control->emitFrontEndOutputs();
    ASSERT_FALSE(rig.outputs.empty());
    EXPECT_TRUE(rig.script.outputAtInterpolated.empty()) << "a trigger reached the back end";
    const Output &last = rig.outputs.back();
    EXPECT_EQ(last.tag, 42);
    EXPECT_EQ(last.time, 2.1);
    // Moved on from the newest filter output (the frame set at 1.9375) by the IMU: a rotation
    // about x and gravity along z leave x as it was.
    EXPECT_EQ(last.getPosition().x(), 1.9375);
    EXPECT_EQ(last.status, 2);
}

// Altitude and VPS samples reach the back end with the step they belong to: altitude unchanged
// by default, VPS matches with ray and point in their order and the time moved by the offset.
TEST(Control, AltitudeAndVpsReachTheBackEnd) {
    Rig rig(inlineParameters());
    rig.script.timeShift = 0.0625;
    rig.run(0.3, 0.0);
    rig.control->addAltitude(0.5, 120.5f);
    murvex::CameraRayTo3DMatch match;
    match.ray = {1, 2, 3};
    match.point = {4, 5, 6};
    rig.control->addVps(0.75, {match, match});
    rig.run(1.0);
    EXPECT_EQ(rig.script.altitudes, std::vector<float>{120.5f});
    ASSERT_EQ(rig.script.vpsSteps.size(), 1u);
    const odometry::SyncedSample &step = rig.script.vpsSteps[0];
    EXPECT_EQ(step.vpsTime, 0.75 - 0.0625);
    ASSERT_EQ(step.vpsMatches.size(), 2u);
    EXPECT_EQ(step.vpsMatches[1].cameraRay, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(step.vpsMatches[1].point, Eigen::Vector3d(4, 5, 6));
}

// With the "vio" thread the status text is read on that thread, never next to a running step.
TEST(Control, StatusTextIsReadOnTheProcessingSide) {
    auto parameters = inlineParameters();
    parameters.odometry.vioThread = true;
    parameters.odometry.blockingReplay = true;
    Rig rig(parameters);
    std::atomic<bool> feeding{true};
    std::atomic<bool> reading{false};
    std::vector<std::string> texts;
    std::thread reader([&] {
        do {
            texts.push_back(rig.control->getStatusString());
            reading = true;
        } while (feeding);
    });
    // The reads must overlap the steps, also where the reader thread starts late.
    while (!reading) std::this_thread::yield();
    rig.run(2.0);
    feeding = false;
    reader.join();
    ASSERT_FALSE(texts.empty());
    for (const std::string &text : texts) {
        if (text != "fake 0") {
            ADD_FAILURE() << text;
            break;
        }
    }
}

// Gyroscope and accelerometer from two threads with the predictor on: each thread drains the
// predictions after its sample, and each prediction is published once.
TEST(Control, PredictionsFromTwoInputThreads) {
    auto parameters = inlineParameters();
    parameters.odometry.vioThread = true;
    parameters.odometry.blockingReplay = true;
    parameters.odometry.frontEndEnabled = true;
    parameters.odometry.frontEndOutputPerImuSample = true;
    Rig rig(parameters);
    constexpr double kRunSeconds = 3.0;
    const auto start = std::chrono::steady_clock::now();
    // Both streams are paced to the same clock (ten times real time), so the pairing sees
    // them together.
    const auto paceStreams = [&](double t) {
        std::this_thread::sleep_until(start + std::chrono::duration<double>(t / 10));
    };
    std::thread accelerometer([&] {
        for (int k = 0; k / kImuRate <= kRunSeconds; ++k) {
            paceStreams(k / kImuRate);
            rig.control->addAcc(k / kImuRate, Eigen::Vector3d(0, 0, 9.81));
            rig.control->emitFrontEndOutputs();
        }
    });
    int frameIndex = 0;
    for (int k = 0; k / kImuRate <= kRunSeconds; ++k) {
        const double t = k / kImuRate;
        paceStreams(t);
        const double frameTime = kFirstFrame + frameIndex * kFrameInterval;
        if (frameTime <= t && frameTime < kRunSeconds - 0.2) {
            auto frameSet = test_support::frameAt(frameTime);
            frameSet->index = frameIndex++;
            rig.control->addFrameSet(std::move(frameSet));
        }
        rig.control->addGyro(t, Eigen::Vector3d(0.01, 0, 0));
        rig.control->emitFrontEndOutputs();
    }
    accelerometer.join();
    rig.control.reset(); // joins the "vio" thread

    std::map<int, int> frameRequests;
    int imuRequests = 0;
    for (const Output &o : rig.outputs) {
        if (o.tag >= 0) {
            ++frameRequests[o.tag];
        } else {
            ++imuRequests;
        }
    }
    EXPECT_GT(frameRequests.size(), 15u);
    EXPECT_GT(imuRequests, 400);
    for (const auto &[tag, count] : frameRequests) EXPECT_EQ(count, 1) << "frame set " << tag;
}

} // namespace
