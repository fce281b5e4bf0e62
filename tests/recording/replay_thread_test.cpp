// Replays always run their lines on the "replayQueue" worker, so every test here is threaded.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/builder_data.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/debug_api.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameters.hpp"
#include "recording/recorder.hpp"
#include "recording/replay_handle.hpp"
#include "recording/replay_impl.hpp"
#include "recording/replay_fakes.hpp"
#include "recording/run_program.hpp"
#include "recording/temp_folder.hpp"
#include "support/hang_guard.hpp"
#include "support/legacy_frame_sets.hpp"
#include "util/timing_statistics.hpp"

namespace {

using test_support::CallLog;
using test_support::format;
using test_support::makeReplay;
using test_support::RecordingEngine;
using test_support::TempFolder;

constexpr int kReplayWidth = 32;
constexpr int kReplayHeight = 24;
// Three cameras: enough for every recording here (each camera with a video needs one).
const char *kCalibration = R"({"cameras":[)"
                           R"({"focalLengthX":30,"focalLengthY":30,"principalPointX":16,"principalPointY":12,"imageWidth":32,"imageHeight":24},)"
                           R"({"focalLengthX":30,"focalLengthY":30,"principalPointX":16,"principalPointY":12,"imageWidth":32,"imageHeight":24},)"
                           R"({"focalLengthX":30,"focalLengthY":30,"principalPointX":16,"principalPointY":12,"imageWidth":32,"imageHeight":24}]})";

std::vector<std::uint8_t> replayImage(int index, int camera) {
    std::vector<std::uint8_t> pixels(kReplayWidth * kReplayHeight);
    for (int y = 0; y < kReplayHeight; ++y) {
        for (int x = 0; x < kReplayWidth; ++x) pixels[y * kReplayWidth + x] = std::uint8_t(x * 7 + y * 3 + index * 11 + camera * 50);
    }
    return pixels;
}

std::string hex(const std::vector<std::uint8_t> &pixels) {
    return format("%llx", (unsigned long long)test_support::checksum(pixels.data(), pixels.size()));
}

// IMU at 100 Hz, a lossless stereo pair every fifth sample, a trigger after the first pair;
// returns the engine calls a faithful replay makes.
std::vector<std::string> recordSession(const TempFolder &folder, int pairs) {
    odometry::Parameters settings;
    settings.odometry.recordingEncoderOptions = "ffv1";
    std::vector<std::string> expected;
    {
        auto recorder = recorder::Recorder::create(folder.path, settings);
        recorder->recordCalibration(kCalibration);
        int frame = 0;
        for (int i = 0; frame < pairs; ++i) {
            const double t = 10.0 + i * 0.01;
            const murvex::Vector3d w{0.1 * i, -0.25, 1.0 / 3.0};
            const murvex::Vector3d a{0.0, 9.81, -0.001 * i};
            recorder->recordGyro(t, w);
            expected.push_back(format("gyro %.17g %.17g %.17g %.17g", t, w.x, w.y, w.z));
            recorder->recordAcc(t, a);
            expected.push_back(format("acc %.17g %.17g %.17g %.17g", t, a.x, a.y, a.z));
            if (i % 5 == 0) {
                const auto left = replayImage(frame, 0), right = replayImage(frame, 1);
                recorder->recordStereoFrame(t, kReplayWidth, kReplayHeight, left.data(), right.data(), nullptr, nullptr,
                    murvex::ColorFormat::GRAY, 30.0);
                expected.push_back(format("stereo %.17g %d %d 1 %d ", t, kReplayWidth, kReplayHeight, frame) + hex(left) + " " +
                                   hex(right));
                if (frame == 0) {
                    recorder->recordJson({{"time", t}, {"trigger", {{"tag", 7}}}});
                    expected.push_back(format("trigger %.17g 7", t));
                }
                ++frame;
            }
        }
    }
    return expected;
}

void writeLines(const TempFolder &folder, const std::vector<std::string> &lines) {
    folder.writeLines(lines);
    folder.write("calibration.json", kCalibration);
}

std::string framesLine(
    double t, int number, const std::string &entries = R"({"cameraInd":0,"colorFormat":"none","width":32,"height":24})") {
    return format(R"({"frames":[%s],"number":%d,"time":%.17g})", entries.c_str(), number, t);
}

std::string gyroLine(double t) { return format(R"({"sensor":{"type":"gyroscope","values":[0,0,1]},"time":%.17g})", t); }

TEST(ReplayRoundTrip, RecordedSessionReplaysIntoTheSameInputCalls) {
    TempFolder folder;
    const std::vector<std::string> expected = recordSession(folder, 6);
    auto log = std::make_shared<CallLog>();
    auto replay = makeReplay(folder.path, log);
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    EXPECT_EQ(log->snapshot(), expected);
    EXPECT_TRUE(replay->isFinished());
    EXPECT_EQ(replay->getVio(), nullptr);
}

TEST(ReplayRoundTrip, ExtendedCallbackNumbersFramesInLineOrder) {
    TempFolder folder;
    writeLines(folder, {framesLine(1.0, 40), framesLine(1.1, 17), framesLine(1.2, 3)});
    auto log = std::make_shared<CallLog>();
    auto replay = makeReplay(folder.path, log);
    replay->setPlaybackSpeed(-1);
    replay->setExtendedOutputCallback([](auto, const auto &) {});
    replay->runReplay();
    EXPECT_THAT(log->snapshot(), testing::ElementsAre("monoFeatures 1 32 24 0 1", "monoFeatures 1.1000000000000001 32 24 0 2",
                                     "monoFeatures 1.2 32 24 0 3"));
}

// A clock for the pacer that moves only when it sleeps, and the sleeps it was asked for: the test
// sees what the pacer decided, however long reading and processing took. Used on the worker only
// while the replay runs.
struct PacingClock {
    double now = 50.0;
    std::vector<double> sleeps; // durations

    recording::PlaybackPacer::Clock clock() {
        return {[this] { return now; },
            [this](double until) {
                sleeps.push_back(until - now);
                now = until;
            }};
    }
};

std::unique_ptr<recording::InternalReplay> pacedReplay(const TempFolder &folder, std::shared_ptr<CallLog> log, PacingClock &clock) {
    return makeReplay(folder.path, std::move(log), {}, nullptr,
        [&clock](recording::ReplayBuilderData &data) { data.playbackClock = clock.clock(); });
}

void expectSeconds(const std::vector<double> &got, const std::vector<double> &expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-9) << i;
}

TEST(ReplayPacing, WaitsForFrameLinesSkipsLongGapsAndNeverDelaysImu) {
    TempFolder folder;
    writeLines(folder, {framesLine(1.0, 0), gyroLine(1.2), framesLine(1.5, 1), gyroLine(6.4), framesLine(6.5, 2),
                           framesLine(6.6, 3)});
    auto log = std::make_shared<CallLog>();
    PacingClock clock;
    auto replay = pacedReplay(folder, log, clock);
    std::vector<std::pair<bool, double>> delays; // (has frames, delay), on the worker
    replay->setDryRun(true);
    replay->setLineCallback([&](const odometry::InputLine &line, double delay) { delays.emplace_back(line.hasFrames, delay); });
    replay->runReplay();

    std::vector<bool> framesLines;
    std::vector<double> seconds;
    for (const auto &[frames, delay] : delays) {
        framesLines.push_back(frames);
        seconds.push_back(delay);
    }
    EXPECT_EQ(framesLines, (std::vector<bool>{true, false, true, false, true, true}));
    expectSeconds(seconds, {0.0, 0.0, 0.5, 0.0, 5.0, 0.1}); // the 5 s gap is reported but not waited for
    expectSeconds(clock.sleeps, {0.5, 0.1});                 // IMU lines and the gap are never waited for
    EXPECT_TRUE(log->snapshot().empty()); // dry run: the engine receives nothing
}

TEST(ReplayPacing, SpeedIsTakenAtTheFirstFrameLineAndNegativeMeansUnlimited) {
    TempFolder folder;
    writeLines(folder, {framesLine(1.0, 0), framesLine(1.8, 1), framesLine(2.6, 2)});
    const struct {
        double speed;
        std::vector<double> delays;
        std::vector<double> sleeps;
    } cases[] = {{-1.0, {0, 0, 0}, {}}, {4.0, {0, 0.2, 0.2}, {0.2, 0.2}}}; // 0.8 s apart, four times real time
    for (const auto &c : cases) {
        SCOPED_TRACE(c.speed);
        auto log = std::make_shared<CallLog>();
        PacingClock clock;
        auto replay = pacedReplay(folder, log, clock);
        replay->setPlaybackSpeed(c.speed);
        std::vector<double> delays;
        replay->setLineCallback([&](const odometry::InputLine &, double delay) {
            if (delays.empty()) replay->setPlaybackSpeed(0.1); // too late: the pacer exists
            delays.push_back(delay);
        });
        replay->runReplay();
        expectSeconds(delays, c.delays);
        expectSeconds(clock.sleeps, c.sleeps);
        EXPECT_EQ(log->snapshot().size(), 3u);
    }
}

TEST(ReplayLifecycle, CloseWithoutThreadKeepsTheEngineUntilTheNextLine) {
    TempFolder folder;
    writeLines(folder, {gyroLine(1.0), gyroLine(1.1), gyroLine(1.2)});
    auto log = std::make_shared<CallLog>();
    auto replay = makeReplay(folder.path, log);
    EXPECT_TRUE(replay->replayOneLine());
    replay->close();
    EXPECT_NE(replay->getVio(), nullptr);
    EXPECT_FALSE(replay->isFinished());
    EXPECT_FALSE(replay->replayOneLine());
    EXPECT_EQ(replay->getVio(), nullptr);
    EXPECT_TRUE(replay->isFinished());
    EXPECT_EQ(log->snapshot().size(), 1u);
    EXPECT_FALSE(replay->replayOneLine());
    EXPECT_THROW(replay->setOutputCallback([](auto) {}), std::logic_error);
    replay->close();
}

TEST(ReplayLifecycle, ReplayThreadRunsOnceAndCloseReleasesTheEngine) {
    TempFolder folder;
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) lines.push_back(gyroLine(1.0 + i * 0.01));
    writeLines(folder, lines);
    {
        auto log = std::make_shared<CallLog>();
        auto replay = makeReplay(folder.path, log);
        replay->startReplay();
        replay->startReplay();
        test_support::waitUntil([&] { return replay->isFinished(); });
        EXPECT_TRUE(replay->isFinished());
        replay->close();
        EXPECT_EQ(replay->getVio(), nullptr);
        EXPECT_EQ(log->snapshot().size(), 200u); // every line once: one thread
    }
    {
        // Closed while the data still runs: the replay thread stops and releases the engine.
        auto log = std::make_shared<CallLog>();
        auto replay = makeReplay(folder.path, log, [](RecordingEngine &, double, int) {});
        replay->setLineCallback([](const odometry::InputLine &, double) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        replay->startReplay();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        replay->close();
        EXPECT_TRUE(replay->isFinished());
        EXPECT_EQ(replay->getVio(), nullptr);
        EXPECT_LT(log->snapshot().size(), 200u);
        replay->startReplay(); // after close: finds the closed flag, nothing more happens
        replay->close();
    }
}

TEST(ReplayLifecycle, LineFilterDropsLinesAndAFailingLineReachesTheCaller) {
    TempFolder folder;
    writeLines(folder, {gyroLine(1.0), gyroLine(2.0), gyroLine(3.0), gyroLine(4.0)});
    auto log = std::make_shared<CallLog>();
    RecordingEngine *engine = nullptr;
    auto replay = makeReplay(folder.path, log, {}, &engine);
    replay->setLineFilter([](const odometry::InputLine &line) { return line.time != 2.0; });
    engine->failOn = [&](const std::string &) {
        if (log->snapshot().size() == 1) throw std::invalid_argument("bad sample");
    };
    EXPECT_TRUE(replay->replayOneLine());
    EXPECT_TRUE(replay->replayOneLine()); // filtered, still true
    EXPECT_TRUE(replay->replayOneLine()); // 3.0 fails on the worker
    replay->close();
    EXPECT_THROW(replay->replayOneLine(), std::invalid_argument);
    EXPECT_FALSE(replay->replayOneLine());
    EXPECT_EQ(log->snapshot(), std::vector<std::string>({"gyro 1 0 0 1"}));
}

// Two readers at once would share the input and its line buffers: the thread that began reads
// until its run ends, and any thread may run the replay after that. The reading thread's
// startReplay hands its run on to the replay thread.
TEST(ReplayLifecycle, OneThreadReadsTheLinesUntilItsRunEnds) {
    TempFolder folder;
    writeLines(folder, {gyroLine(1.0), gyroLine(1.1), gyroLine(1.2), gyroLine(1.3)});
    const auto onAnotherThread = [](const std::function<void()> &call) { std::async(std::launch::async, call).get(); };
    {
        auto log = std::make_shared<CallLog>();
        auto replay = makeReplay(folder.path, log);
        EXPECT_TRUE(replay->replayOneLine());
        EXPECT_THROW(onAnotherThread([&] { replay->replayOneLine(); }), std::logic_error);
        EXPECT_THROW(onAnotherThread([&] { replay->runReplay(); }), std::logic_error);
        EXPECT_THROW(onAnotherThread([&] { replay->startReplay(); }), std::logic_error);
        replay->endRun();
        onAnotherThread([&] {
            EXPECT_TRUE(replay->replayOneLine());
            replay->endRun();
        });
        EXPECT_TRUE(replay->replayOneLine());
        replay->startReplay();
        test_support::waitUntil([&] { return replay->isFinished(); });
        replay->close();
        EXPECT_EQ(log->snapshot(), std::vector<std::string>({"gyro 1 0 0 1", "gyro 1.1000000000000001 0 0 1",
                                       "gyro 1.2 0 0 1", "gyro 1.3 0 0 1"}));
        onAnotherThread([&] { EXPECT_FALSE(replay->replayOneLine()); });
    }
    {
        auto replay = makeReplay(folder.path, std::make_shared<CallLog>());
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        replay->setLineFilter([released](const odometry::InputLine &) {
            released.wait();
            return true;
        });
        replay->startReplay();
        EXPECT_THROW(replay->replayOneLine(), std::logic_error);
        EXPECT_THROW(replay->runReplay(), std::logic_error);
        replay->startReplay(); // its own replay thread reads: nothing happens
        release.set_value();
        replay->close();
        EXPECT_TRUE(replay->isFinished());
    }
}

// startReplay() and close() on two threads at once: the replay thread is started, or found
// closed, and joined either way (the thread sanitizer checks the handover).
TEST(ReplayLifecycle, StartAndCloseOnTwoThreadsAtOnce) {
    TempFolder folder;
    writeLines(folder, {gyroLine(1.0), gyroLine(1.1), gyroLine(1.2)});
    for (int i = 0; i < 20; ++i) {
        auto replay = makeReplay(folder.path, std::make_shared<CallLog>());
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        std::thread starting([&] {
            started.wait();
            replay->startReplay();
        });
        std::thread closing([&] {
            started.wait();
            replay->close();
        });
        go.set_value();
        starting.join();
        closing.join();
        replay->close();
        EXPECT_FALSE(replay->replayOneLine());
        EXPECT_TRUE(replay->isFinished());
    }
}

int threadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The videos decode ahead on threads of their own: they stop when the run ends or the replay is
// closed, not only when it is destroyed (a process may exit with the replay still alive).
TEST(ReplayLifecycle, TheInputsThreadsStopWhenTheRunEndsOrTheReplayIsClosed) {
    TempFolder folder;
    recordSession(folder, 5);
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closed" : "at the end");
        const int before = threadCount();
        auto replay = makeReplay(folder.path, std::make_shared<CallLog>());
        replay->setPlaybackSpeed(-1);
        if (closing) {
            EXPECT_TRUE(replay->replayOneLine());
            replay->close();
        } else {
            replay->runReplay();
        }
        EXPECT_EQ(threadCount(), before + 1); // the replay's worker alone
        replay.reset();
        EXPECT_EQ(threadCount(), before);
    }
}

// Two threads closing at once: one joins the replay thread, the other waits for that. The replay
// thread lingers at its exit (a thread-local's destructor), so that both closers reach the join.
TEST(ReplayLifecycle, TwoThreadsClosingAtOnceBothReturn) {
    TempFolder folder;
    writeLines(folder, {gyroLine(1.0)});
    auto replay = makeReplay(folder.path, std::make_shared<CallLog>());
    struct LingerAtThreadExit {
        ~LingerAtThreadExit() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
    };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    replay->setLineFilter([released](const odometry::InputLine &) {
        thread_local LingerAtThreadExit linger;
        released.wait();
        return true;
    });
    replay->startReplay();
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 2; ++i) {
        auto answer = std::make_shared<std::promise<std::string>>();
        answers.push_back(answer->get_future());
        std::thread([closing = replay.get(), answer] {
            try {
                closing->close();
                answer->set_value("closed");
            } catch (const std::exception &e) {
                answer->set_value(e.what());
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // both wait for the replay thread
    release.set_value();
    for (std::future<std::string> &answer : answers) {
        if (answer.wait_for(test_support::kHangGuard) != std::future_status::ready) {
            replay.release(); // destroying it would wait for the closer that is stuck
            FAIL() << "close() did not return";
        }
        EXPECT_EQ(answer.get(), "closed");
    }
    EXPECT_TRUE(replay->isFinished());
}

// The engine's final work (the SLAM map file) runs at the end of the data, before the engine goes:
// its failure ends the replay with that error, once.
TEST(ReplayLifecycle, AFailingFinalWorkReachesTheCallerAtTheEndOfTheData) {
    TempFolder folder;
    writeLines(folder, {gyroLine(1.0), gyroLine(2.0)});
    auto log = std::make_shared<CallLog>();
    RecordingEngine *engine = nullptr;
    auto replay = makeReplay(folder.path, log, {}, &engine);
    int finishes = 0;
    engine->onFinish = [&] {
        ++finishes;
        EXPECT_EQ(log->snapshot().size(), 2u) << "before every line was replayed";
        throw std::runtime_error("failed to write map.bin");
    };
    try {
        replay->runReplay();
        ADD_FAILURE() << "the replay ended as a success";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "failed to write map.bin");
    }
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(replay->isFinished());
    EXPECT_FALSE(replay->replayOneLine());
}

TEST(ReplayLifecycle, EngineSettingsAreForwardedUntilTheEndOfTheData) {
    TempFolder folder;
    writeLines(folder, {gyroLine(1.0)});
    auto log = std::make_shared<CallLog>();
    auto replay = makeReplay(folder.path, log);
    odometry::DebugAPI debug;
    replay->setVisualizationEnabled(true);
    replay->connectDebugApi(debug);
    replay->runReplay();
    EXPECT_EQ(log->snapshot(), std::vector<std::string>({"visualization 1", "debugApi", "gyro 1 0 0 1"}));
    EXPECT_THROW(replay->setVisualizationEnabled(false), std::logic_error);
    EXPECT_THROW(replay->connectDebugApi(debug), std::logic_error);
}

// A setter called while the replay thread reaches the end of the data keeps the engine until its
// call is done. The fake engine's setting call lets the replay thread run to the end and waits
// (up to 300 ms) for it to finish: the engine must not be gone before the setter's last use.
TEST(ReplayLifecycle, SettersKeepTheEngineWhileTheReplayEnds) {
    odometry::DebugAPI debug;
    const std::vector<std::pair<const char *, std::function<void(recording::InternalReplay &)>>> setters = {
        {"setOutputCallback", [](recording::InternalReplay &r) { r.setOutputCallback([](auto) {}); }},
        {"setExtendedOutputCallback",
            [](recording::InternalReplay &r) { r.setExtendedOutputCallback([](auto, const auto &) {}); }},
        {"setVisualizationEnabled", [](recording::InternalReplay &r) { r.setVisualizationEnabled(true); }},
        {"connectDebugApi", [&](recording::InternalReplay &r) { r.connectDebugApi(debug); }},
    };
    for (const auto &[name, set] : setters) {
        SCOPED_TRACE(name);
        TempFolder folder;
        writeLines(folder, {gyroLine(1.0), gyroLine(1.1)});
        // Outlives the engine; the engine's hooks reach it through a plain pointer.
        struct Race {
            std::mutex mutex;
            std::vector<std::string> events;
            std::promise<void> setterEntered;
            bool waited = false; // setter's thread only
            recording::InternalReplay *replay = nullptr;
            void add(const std::string &event) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(event);
            }
        } race;
        std::shared_future<void> entered = race.setterEntered.get_future().share();
        RecordingEngine *engine = nullptr;
        auto replay = makeReplay(folder.path, std::make_shared<CallLog>(), {}, &engine);
        race.replay = replay.get();
        engine->onDestroyed = [r = &race] { r->add("destroyed"); };
        engine->onSetting = [r = &race](const char *call) {
            if (!r->waited) {
                r->waited = true;
                r->setterEntered.set_value();
                for (int i = 0; i < 300 && !r->replay->isFinished(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            r->add(call);
        };
        replay->setLineFilter([entered](const odometry::InputLine &) {
            entered.wait();
            return true;
        });
        replay->startReplay();
        set(*replay);
        replay->close();
        std::lock_guard<std::mutex> lock(race.mutex);
        ASSERT_GE(race.events.size(), 2u);
        EXPECT_EQ(race.events.front(), name == std::string("setExtendedOutputCallback") ? "setOutputCallback" : name);
        EXPECT_EQ(race.events.back(), "destroyed");
        EXPECT_TRUE(replay->isFinished());
    }
}

// Output side: the fake engine keeps a legacy frame set of each stereo frame (index = frame
// number) and emits an output tagged with it, as the engine's extended path does.
class TaggedOutput : public murvex::VioOutput {
public:
    explicit TaggedOutput(int tag) { this->tag = tag; }
    murvex::CameraPose getCameraPose(int camera) const override {
        if (camera > 1) throw std::out_of_range("invalid vector subscript");
        murvex::CameraPose pose;
        pose.pose.position.x = camera;
        return pose;
    }
};

struct StereoOutputs {
    test_support::Rig rig;
    odometry::Parameters parameters;
    std::unique_ptr<test_support::LegacyFrameSets> frameSets;

    StereoOutputs() {
        api::CameraModelParameters intrinsics;
        intrinsics.fx = intrinsics.fy = 30;
        intrinsics.cx = 16;
        intrinsics.cy = 12;
        for (int i = 0; i < 2; ++i) {
            rig.cameras.push_back(tracker::Camera::build(intrinsics, kReplayWidth, kReplayHeight));
            Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
            imuToCamera(0, 3) = 0.1 * i;
            rig.imuToCamera.push_back(imuToCamera);
        }
        rig.width = kReplayWidth;
        rig.height = kReplayHeight;
        frameSets = std::make_unique<test_support::LegacyFrameSets>(rig, parameters);
    }

    // Every frame gives its frame set; outputs are tagged `tagOf(frame number)` (none for 0).
    RecordingEngine::FrameHook hook(std::function<int(int)> tagOf) {
        return [this, tagOf](RecordingEngine &engine, double t, int number) {
            cv::Mat left(kReplayHeight, kReplayWidth, CV_8UC1, cv::Scalar(number * 10 % 256)),
                right(kReplayHeight, kReplayWidth, CV_8UC1, cv::Scalar(200));
            std::shared_ptr<tracker::FrameSet> frameSet = frameSets->make(left, &right, t, number);
            frameSet->index = number; // as the engine's frame inputs number their frame sets
            engine.emitFrameSet(frameSet);
            const int tag = tagOf(number);
            if (tag != 0) engine.emit(std::make_shared<TaggedOutput>(tag));
        };
    }
};

TEST(ReplayOutputs, ExtendedOutputsCarryTheFrameSetOfTheirTag) {
    TempFolder folder;
    recordSession(folder, 5);
    StereoOutputs outputs;
    auto log = std::make_shared<CallLog>();
    // Frame numbers 1..5 (extended callback set); output tags: 1, 2, 9 (no frame set), 4, 5.
    auto replay = makeReplay(folder.path, log, outputs.hook([](int n) { return n == 3 ? 9 : n; }));
    replay->setPlaybackSpeed(-1);
    std::vector<int> tags;
    std::vector<std::vector<std::pair<int, double>>> frames; // (index, first pixel)
    std::vector<std::vector<double>> positions;
    replay->setExtendedOutputCallback([&](std::shared_ptr<const murvex::VioOutput> output, const auto &list) {
        tags.push_back(output->tag);
        frames.emplace_back();
        positions.emplace_back();
        for (const auto &frame : list) {
            auto *bitmap = const_cast<murvex::Bitmap *>(frame->image.get());
            frames.back().emplace_back(frame->index, bitmap ? bitmap->getConstData()[0] : -1.0);
            positions.back().push_back(frame->cameraPose.pose.position.x);
        }
    });
    replay->runReplay();
    ASSERT_EQ(tags, std::vector<int>({1, 2, 9, 4, 5}));
    using Frames = std::vector<std::pair<int, double>>;
    // The secondary image of these frame sets keeps no bitmap, so each gives its primary picture.
    EXPECT_EQ(frames[0], Frames({{0, 10}}));
    EXPECT_EQ(frames[1], Frames({{0, 20}}));
    EXPECT_EQ(frames[2], Frames()); // no frame set has index 9; set 3 is dropped
    EXPECT_EQ(frames[3], Frames({{0, 40}}));
    EXPECT_EQ(frames[4], Frames({{0, 50}}));
    EXPECT_EQ(positions[0], std::vector<double>({0}));
}

TEST(ReplayOutputs, PlainCallbackSeesEveryOutputAndHeldFramesNeverAbort) {
    TempFolder folder;
    recordSession(folder, 120);
    StereoOutputs outputs;
    auto log = std::make_shared<CallLog>();
    auto replay = makeReplay(folder.path, log, outputs.hook([](int n) { return n; }));
    replay->setPlaybackSpeed(-1);
    std::atomic<int> plain{0};
    std::vector<std::shared_ptr<const murvex::Frame>> held; // 120 images of one format, beyond the pool's 100
    replay->setOutputCallback([&](auto) { ++plain; });
    replay->setExtendedOutputCallback([&](auto, const auto &list) { held.insert(held.end(), list.begin(), list.end()); });
    replay->runReplay();
    EXPECT_EQ(plain.load(), 120);
    ASSERT_EQ(held.size(), 120u);
    for (std::size_t i = 0; i < held.size(); ++i) {
        auto *left = const_cast<murvex::Bitmap *>(held[i]->image.get());
        EXPECT_EQ(left->getConstData()[0], std::uint8_t((i + 1) * 10)) << i; // every copy still its own
    }
}

// The replay thread ends only once every output and mapper output was delivered: close() inside
// either callback is refused while that thread still reads (here the second line, until the
// callback has answered).
TEST(ReplayOutputs, CloseInsideAnOutputOrMapperCallbackWhileTheReplayThreadRunsThrows) {
    for (const bool mapper : {false, true}) {
        SCOPED_TRACE(mapper ? "mapper callback" : "output callback");
        TempFolder folder;
        writeLines(folder, {gyroLine(1.0), gyroLine(1.1)});
        std::unique_ptr<recording::InternalReplay> replay;
        std::promise<std::string> answer;
        std::shared_future<std::string> result = answer.get_future().share();
        std::atomic<bool> answered{false};
        const auto closeOnce = [&] {
            if (answered.exchange(true)) return;
            try {
                replay->close();
                answer.set_value("closed");
            } catch (const std::system_error &e) {
                answer.set_value(e.what());
            }
        };
        RecordingEngine *engine = nullptr;
        replay = makeReplay(folder.path, std::make_shared<CallLog>(), {}, &engine, [&](recording::ReplayBuilderData &d) {
            if (mapper) d.vioBuilder.setMapperCallback([&](auto) { closeOnce(); });
        });
        engine->deliverOnThread();
        if (mapper) {
            engine->failOn = [engine](const std::string &) { engine->emitMapperOutput(); };
        } else {
            replay->setOutputCallback([&](auto) { closeOnce(); });
            engine->failOn = [engine](const std::string &) { engine->emit(std::make_shared<TaggedOutput>(1)); };
        }
        replay->setLineFilter([result](const odometry::InputLine &line) {
            if (line.time > 1.05) result.wait();
            return true;
        });
        replay->startReplay();
        if (result.wait_for(test_support::kHangGuard) != std::future_status::ready) {
            replay.release(); // destroying it would wait for the callback that is stuck in close()
            FAIL() << "close() inside the callback did not return";
        }
        EXPECT_THAT(result.get(), testing::HasSubstr("inside an output callback or a mapper callback"));
        replay->close();
        EXPECT_TRUE(replay->isFinished());
    }
}

// Every public call in every state of a replay, from another thread and from inside its callbacks
// (the table beside InternalReplayImpl). The engine's input calls stand for the auto-exposure
// callback, which the engine runs inside them on the replay's worker.
enum class From { anotherThread, outputCallback, extendedOutputCallback, mapperCallback, inputCall };

struct LifecycleCase {
    const char *state;
    From from;
    const char *call; // one call, "close, " and a second call, "destroy" (the owner's replay goes) or
                      // kDestroyOnAnotherThread
    const char *expected; // "true", "false", "returns", "logic_error" or "system_error"; "A, B" for two calls
};

// The owner destroys the replay on a thread of its own while the caller's thread reads (the state
// names its call under way) and a callback of the kind `from` waits until the destruction shows.
// Its answer: the destruction's, then that of the call under way.
const char *const kDestroyOnAnotherThread = "destroy on another thread";
const char *const kReplayOneLineUnderWay = "a caller's replayOneLine under way";
const char *const kRunReplayUnderWay = "a caller's runReplay under way";
// The engine's input call of the second line (the auto-exposure callback) makes its call once the
// owner's destruction of a started run shows there, while the destruction waits for that line.
const char *const kDestroyingAStartedRun = "while the owner destroys a started run";

// States whose callback comes with the engine's release, that is with the last outputs of a run.
const char *const kAtTheEndOfACallersRun = "at the end of a caller's run";
const char *const kAtTheEndOfAStartedRun = "at the end of a started run";
const char *const kOwnerClosedAStartedRun = "owner closed a started run";
const char *const kDuringDestruction = "during destruction";
const char *const kDuringDestructionOfAStartedRun = "during destruction of a started run";

bool callbackAtTheEngineRelease(const std::string &state) {
    for (const char *atRelease : {kAtTheEndOfACallersRun, kAtTheEndOfAStartedRun, kOwnerClosedAStartedRun,
             kDuringDestruction, kDuringDestructionOfAStartedRun}) {
        if (state == atRelease) return true;
    }
    return false;
}

std::string performOneCall(recording::InternalReplay &replay, const std::string &call) {
    try {
        if (call == "replayOneLine") return replay.replayOneLine() ? "true" : "false";
        if (call == "runReplay") {
            replay.runReplay();
        } else if (call == "startReplay") {
            replay.startReplay();
        } else {
            replay.close();
        }
        return "returns";
    } catch (const std::system_error &) {
        return "system_error";
    } catch (const std::logic_error &) {
        return "logic_error";
    }
}

std::string performCall(recording::InternalReplay &replay, const std::string &call) {
    const std::string closeFirst = "close, ";
    if (call.compare(0, closeFirst.size(), closeFirst) != 0) return performOneCall(replay, call);
    const std::string closing = performOneCall(replay, "close"); // before the second call
    return closing + ", " + performOneCall(replay, call.substr(closeFirst.size()));
}

// Runs `call` on a thread of its own; false when it has not returned within the hang guard (the
// thread is then left behind with what it uses).
bool returnsInTime(std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([call = std::move(call), done] {
        call();
        done->set_value();
    }).detach();
    return returned.wait_for(test_support::kHangGuard) == std::future_status::ready;
}

// Runs `call` on a thread of its own, left behind with what it uses when it does not return.
std::future<std::string> answerOnThreadOfItsOwn(std::function<std::string()> call) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = answer->get_future();
    std::thread([call = std::move(call), answer] { answer->set_value(call()); }).detach();
    return result;
}

class LifecycleReplay {
public:
    static constexpr int kLines = 40;

    // `atRelease`: the call comes in the first callback of the engine's release instead of the
    // second line's.
    LifecycleReplay(From from, bool atRelease) : from(from), atRelease(atRelease) {
        for (int i = 0; i < kLines; ++i) lines.push_back(format("gyro %.17g 0 0 1", 1.0 + 0.01 * i));
        std::vector<std::string> data;
        for (int i = 0; i < kLines; ++i) data.push_back(gyroLine(1.0 + 0.01 * i));
        writeLines(folder, data);
        replay = makeReplay(folder.path, log, {}, &engine, [this](recording::ReplayBuilderData &d) {
            d.vioBuilder.setMapperCallback([this](auto) { onCallback(); });
        });
        target = replay.get();
        engine->deliverOnThread();
        if (from == From::extendedOutputCallback) {
            replay->setExtendedOutputCallback([this](auto, const auto &) { onCallback(); });
        } else {
            replay->setOutputCallback([this](auto) { onCallback(); });
        }
        // Goes with the replay's own record: shows that it was released.
        std::shared_ptr<std::promise<void>> released(&replayReleased, [](std::promise<void> *p) { p->set_value(); });
        replay->setLineFilter([this, released](const odometry::InputLine &) {
            if (gate.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !atGate.exchange(true)) {
                waitingAtGate.set_value();
            }
            gate.wait();
            return true;
        });
        // The second line: the call from a callback, or the failure that stops a replay thread.
        engine->failOn = [this](const std::string &) {
            if (destroyed) ++callbacksAfterDestruction;
            if (this->atRelease || log->snapshot().size() != 1 || secondLineSeen.exchange(true)) return;
            if (failSecondLine) throw std::invalid_argument("bad sample");
            if (this->from == From::inputCall) {
                callInside();
            } else if (this->from != From::anotherThread) {
                emit(this->from != From::mapperCallback, this->from == From::mapperCallback);
                // What a callback waits for (the interpreter lock, room in a full output queue).
                if (call != kDestroyOnAnotherThread &&
                    insideReturned.wait_for(test_support::kHangGuard) != std::future_status::ready) {
                    workerWaitedInVain = true;
                }
            }
        };
        // The engine's last outputs, delivered while it is released.
        engine->onDestroyed = [this] {
            if (this->atRelease || call == "destroy") {
                const bool all = this->from == From::inputCall;
                emit(all || this->from != From::mapperCallback, all || this->from == From::mapperCallback);
                engine->waitForOutputs();
            }
            engineReleased.set_value();
        };
    }

    void emit(bool output, bool mapperOutput) {
        if (output) engine->emit(std::make_shared<TaggedOutput>(1));
        if (mapperOutput) engine->emitMapperOutput();
    }

    void reach(const std::string &state) {
        if (state == "read by the caller's thread") {
            EXPECT_TRUE(replay->replayOneLine());
        } else if (state == "read by the replay thread") {
            gate = opening.get_future().share();
            replay->startReplay();
        } else if (state == "interrupted") {
            // The second line is in flight: its callbacks come after the run was interrupted.
            EXPECT_TRUE(replay->replayOneLine());
            EXPECT_TRUE(replay->replayOneLine());
            replay->endRun();
            interruption.set_value();
        } else if (state == "finished at the end") {
            replay->runReplay();
        } else if (state == "finished by an error") {
            failSecondLine = true;
            replay->startReplay();
            test_support::waitUntil([&] { return replay->isFinished(); });
            ASSERT_TRUE(replay->isFinished());
            linesAtState = log->snapshot().size();
        } else if (state == "closed") {
            EXPECT_TRUE(replay->replayOneLine());
            std::async(std::launch::async, [this] { replay->close(); }).get();
        }
    }

    // What the owner's thread does for a call from inside a callback in `state`.
    void runOwner(const std::string &state) {
        if (state == "read by the caller's thread" || state == kAtTheEndOfACallersRun) {
            replay->runReplay();
        } else if (state == kDuringDestruction) {
            EXPECT_TRUE(replay->replayOneLine());
            replay.reset();
        } else if (state == kDestroyingAStartedRun) {
            reach("read by the replay thread");
            openGate();
            insideReached.wait(); // the second line's input call waits for the destruction
            replay.reset();
        } else if (state == kOwnerClosedAStartedRun || state == kDuringDestructionOfAStartedRun) {
            reach("read by the replay thread");
            openGate();
            if (state == kOwnerClosedAStartedRun) {
                replay->close();
            } else {
                replay.reset();
            }
        } else {
            reach(state == kAtTheEndOfAStartedRun ? "read by the replay thread" : state);
            openGate();
            insideReturned.wait(); // the callback has answered
            if (call != "destroy") replay->close();
        }
    }

    void openGate() {
        if (!gateOpened.exchange(true)) opening.set_value();
    }

    // The caller's thread: two lines, then the call under way reads the third, which waits at the
    // line filter until a callback of the second line has seen the destruction begin.
    std::string readWhileDestroyed(const std::string &callUnderWay) {
        EXPECT_TRUE(target->replayOneLine());
        EXPECT_TRUE(target->replayOneLine());
        gate = opening.get_future().share();
        return performOneCall(*target, callUnderWay);
    }

    // Inside a callback, the owner's destruction shows as a closed replay: a read there no longer
    // throws.
    void waitUntilTheDestructionShows() {
        reachedInside.set_value();
        test_support::waitUntil([this] { return performOneCall(*target, "replayOneLine") != "logic_error"; });
    }

    void onCallback() {
        if (destroyed) {
            ++callbacksAfterDestruction;
            return;
        }
        callInside();
    }

    // The call inside the first callback of the chosen kind.
    void callInside() {
        if (called.exchange(true)) return;
        if (waitForInterruption) interrupted.wait();
        if (waitForDestruction) waitUntilTheDestructionShows();
        if (call == kDestroyOnAnotherThread) {
            openGate(); // the call under way reads its line; the run ends at its next step
        } else if (call == "destroy") {
            replay.reset();
            destroyed = true;
            answer.set_value("returns");
        } else {
            answer.set_value(performCall(*target, call));
        }
        returnedInside.set_value();
    }

    From from;
    bool atRelease;
    std::string call;
    std::vector<std::string> lines; // the engine calls of a whole replay
    TempFolder folder;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    RecordingEngine *engine = nullptr;
    std::promise<void> engineReleased;
    std::promise<void> replayReleased;
    std::unique_ptr<recording::InternalReplay> replay;
    recording::InternalReplay *target = nullptr; // what callbacks call, also while the replay is destroyed
    std::promise<void> opening;
    std::atomic<bool> gateOpened{false};
    std::shared_future<void> gate = [] {
        std::promise<void> open;
        open.set_value();
        return open.get_future().share();
    }();
    std::atomic<bool> failSecondLine{false};
    std::atomic<bool> secondLineSeen{false};
    std::atomic<bool> called{false};
    std::promise<std::string> answer;
    std::promise<void> returnedInside;
    std::shared_future<void> insideReturned = returnedInside.get_future().share();
    std::atomic<bool> workerWaitedInVain{false};
    std::size_t linesAtState = 0; // engine calls when the replay thread had stopped on the failure
    std::atomic<bool> waitForInterruption{false};
    std::atomic<bool> waitForDestruction{false};
    std::promise<void> reachedInside;
    std::shared_future<void> insideReached = reachedInside.get_future().share();
    std::atomic<bool> atGate{false};
    std::promise<void> waitingAtGate; // the caller's thread waits at the closed gate
    std::promise<void> interruption;
    std::shared_future<void> interrupted = interruption.get_future().share();
    std::atomic<bool> destroyed{false};            // by a callback
    std::atomic<int> callbacksAfterDestruction{0}; // callbacks and input calls begun after that returned
};

TEST(ReplayLifecycle, EveryCallInEveryStateFromEveryThread) {
    const char *built = "built", *caller = "read by the caller's thread", *thread = "read by the replay thread",
               *interrupted = "interrupted", *atEnd = "finished at the end", *byError = "finished by an error",
               *closed = "closed";
    const From other = From::anotherThread;
    std::vector<LifecycleCase> cases = {
        {built, other, "replayOneLine", "true"},
        {built, other, "startReplay", "returns"},
        {built, other, "close", "returns"},
        {caller, other, "replayOneLine", "logic_error"},
        {caller, other, "startReplay", "logic_error"},
        {caller, other, "close", "returns"},
        {thread, other, "replayOneLine", "logic_error"},
        {thread, other, "startReplay", "returns"},
        {thread, other, "close", "returns"},
        {interrupted, other, "replayOneLine", "true"},
        {interrupted, other, "startReplay", "returns"},
        {interrupted, other, "close", "returns"},
        {atEnd, other, "replayOneLine", "false"},
        {atEnd, other, "startReplay", "returns"},
        {atEnd, other, "close", "returns"},
        {byError, other, "replayOneLine", "false"}, // nothing more is read: the engine is gone
        {byError, other, "startReplay", "returns"},
        {byError, other, "close", "returns"},
        {closed, other, "replayOneLine", "false"},
        {closed, other, "startReplay", "returns"}, // the caller's claim ended with close()
        {closed, other, "close", "returns"},
        // Inside callbacks the run ends at its next step; the replay thread waits for the callback.
        {caller, From::outputCallback, "close", "returns"},
        {caller, From::mapperCallback, "close", "returns"},
        {caller, From::inputCall, "close", "returns"},
        {thread, From::outputCallback, "close", "system_error"},
        {thread, From::mapperCallback, "close", "system_error"},
        {thread, From::inputCall, "close", "system_error"},
    };
    // No call inside a callback waits for the run that called it: a read there reads nothing.
    for (const From inside : {From::outputCallback, From::mapperCallback, From::inputCall}) {
        for (const char *state : {caller, interrupted}) {
            cases.push_back({state, inside, "replayOneLine", "logic_error"});
            cases.push_back({state, inside, "runReplay", "logic_error"});
            cases.push_back({state, inside, "close, replayOneLine", "returns, false"});
            cases.push_back({state, inside, "close, runReplay", "returns, returns"});
            cases.push_back({state, inside, "close, startReplay", "returns, returns"});
        }
        cases.push_back({caller, inside, "startReplay", "logic_error"});
        cases.push_back({interrupted, inside, "startReplay", "returns"}); // the replay thread reads on
        cases.push_back({thread, inside, "replayOneLine", "logic_error"});
        cases.push_back({thread, inside, "runReplay", "logic_error"});
        cases.push_back({thread, inside, "startReplay", "returns"});
    }
    // A run's end and the replay's destruction: the call comes with the engine's last outputs. No
    // call there waits, and none starts a run that the destruction would leave running.
    for (const From inside : {From::outputCallback, From::extendedOutputCallback, From::mapperCallback}) {
        for (const char *state : {kAtTheEndOfACallersRun, kAtTheEndOfAStartedRun, kOwnerClosedAStartedRun,
                 kDuringDestruction, kDuringDestructionOfAStartedRun}) {
            // Refused: the caller's thread still holds its run; a destruction starts no run.
            const bool startRefused =
                std::string(state) == kAtTheEndOfACallersRun || std::string(state) == kDuringDestruction;
            cases.push_back({state, inside, "replayOneLine", "false"});
            cases.push_back({state, inside, "runReplay", "returns"});
            cases.push_back({state, inside, "startReplay", startRefused ? "logic_error" : "returns"});
            cases.push_back({state, inside, "close", "returns"});
        }
    }
    // The owner's replay destroyed inside its own callback: the release goes on after the callback.
    for (const From inside :
        {From::outputCallback, From::extendedOutputCallback, From::mapperCallback, From::inputCall}) {
        for (const char *state : {caller, interrupted, thread}) cases.push_back({state, inside, "destroy", "returns"});
    }
    // Destroyed on another thread while the caller's thread reads and a callback is under way: the
    // destruction waits for both, the call under way ends the run, and the engine goes last.
    for (const From blocked : {From::outputCallback, From::extendedOutputCallback, From::mapperCallback}) {
        cases.push_back({kReplayOneLineUnderWay, blocked, kDestroyOnAnotherThread, "returns, false"});
        cases.push_back({kRunReplayUnderWay, blocked, kDestroyOnAnotherThread, "returns, returns"});
    }
    // The destruction closes the replay from its start, also for the input calls it waits for.
    cases.push_back({kDestroyingAStartedRun, From::inputCall, "replayOneLine", "false"});
    cases.push_back({kDestroyingAStartedRun, From::inputCall, "runReplay", "returns"});
    cases.push_back({kDestroyingAStartedRun, From::inputCall, "startReplay", "returns"}); // the thread is joined
    cases.push_back({kDestroyingAStartedRun, From::inputCall, "close", "returns"});
    const auto name = [](From from) -> std::string {
        switch (from) {
        case From::anotherThread: return "another thread";
        case From::outputCallback: return "the output callback";
        case From::extendedOutputCallback: return "the extended output callback";
        case From::mapperCallback: return "the mapper callback";
        case From::inputCall: return "an input call";
        }
        return "";
    };
    for (const LifecycleCase &c : cases) {
        SCOPED_TRACE(std::string(c.state) + ", " + c.call + (c.call == kDestroyOnAnotherThread ? " while " : " from ") +
                     name(c.from) + (c.call == kDestroyOnAnotherThread ? " waits" : ""));
        const std::string state = c.state, call = c.call;
        auto *fixture = new LifecycleReplay(c.from, callbackAtTheEngineRelease(state));
        fixture->call = call;
        fixture->waitForInterruption = c.from != other && state == interrupted;
        fixture->waitForDestruction = call == kDestroyOnAnotherThread || state == kDestroyingAStartedRun;
        std::string answer;
        bool inTime = false;
        if (call == kDestroyOnAnotherThread) {
            std::future<std::string> reading = answerOnThreadOfItsOwn([fixture, state] {
                return fixture->readWhileDestroyed(state == kRunReplayUnderWay ? "runReplay" : "replayOneLine");
            });
            std::future<void> atGate = fixture->waitingAtGate.get_future();
            const auto ready = [](auto &future) {
                return future.wait_for(test_support::kHangGuard) == std::future_status::ready;
            };
            inTime = ready(atGate) && returnsInTime([fixture] { fixture->replay.reset(); }) && ready(reading);
            if (inTime) answer = "returns, " + reading.get();
        } else if (c.from == other) {
            fixture->reach(state);
            std::future<std::string> result =
                std::async(std::launch::async, [fixture, &c] { return performCall(*fixture->replay, c.call); });
            if (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) fixture->openGate();
            fixture->openGate();
            inTime = result.wait_for(test_support::kHangGuard) == std::future_status::ready;
            if (inTime) answer = result.get();
        } else {
            std::future<std::string> result = fixture->answer.get_future();
            inTime = returnsInTime([fixture, state] { fixture->runOwner(state); });
            if (inTime) answer = result.get();
            EXPECT_FALSE(fixture->workerWaitedInVain) << "the callback's close() waited for the worker";
        }
        if (!inTime) {
            ADD_FAILURE() << "the call or the run did not return";
            continue; // left behind with the threads that use it
        }
        EXPECT_EQ(answer, c.expected);

        if (fixture->replay) {
            // Whatever the state, closing and one more line end the run.
            fixture->openGate();
            EXPECT_EQ(performCall(*fixture->replay, "close"), "returns");
            EXPECT_EQ(performCall(*fixture->replay, "replayOneLine"), "false");
            EXPECT_TRUE(fixture->replay->isFinished());
            EXPECT_EQ(fixture->replay->getVio(), nullptr);
        } else if (!returnsInTime([fixture] {
                       fixture->engineReleased.get_future().wait();
                       fixture->replayReleased.get_future().wait();
                   })) {
            ADD_FAILURE() << "the destroyed replay was not released";
            continue;
        }
        // No line was read twice.
        const std::vector<std::string> replayed = fixture->log->snapshot();
        ASSERT_LE(replayed.size(), fixture->lines.size());
        const bool failed = state == byError;
        if (failed) fixture->lines.erase(fixture->lines.begin() + 1); // the lines queued behind it still ran
        EXPECT_TRUE(std::equal(replayed.begin(), replayed.end(), fixture->lines.begin()));
        if (failed) {
            EXPECT_EQ(replayed.size(), fixture->linesAtState) << "read on after the replay had finished";
        }
        if (c.from != other && state == caller && call.find("close") == 0) {
            EXPECT_LT(replayed.size(), fixture->lines.size()) << "the run did not end at its next step";
        }
        if (call == kDestroyOnAnotherThread) {
            // The line read as the destruction began still reached the engine, and nothing after it.
            EXPECT_EQ(replayed.size(), 3u);
        }
        if (call == "destroy") {
            // Destroyed in the second line's callback: nothing more reached the engine or a callback.
            EXPECT_EQ(replayed.size(), 2u);
            EXPECT_EQ(fixture->callbacksAfterDestruction, 0);
        }
        delete fixture;
    }
}

// Callbacks replaced while outputs are delivered, by the owner and by a callback itself: a call
// keeps the callable it started with to its end (the sanitizers see any use of a freed one).
TEST(ReplayOutputs, CallbacksReplacedWhileOutputsAreDelivered) {
    TempFolder folder;
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) lines.push_back(gyroLine(1.0 + 0.01 * i));
    writeLines(folder, lines);
    RecordingEngine *engine = nullptr;
    auto replay = makeReplay(folder.path, std::make_shared<CallLog>(), {}, &engine);
    engine->deliverOnThread();
    engine->failOn = [engine](const std::string &) { engine->emit(std::make_shared<TaggedOutput>(1)); };
    replay->setPlaybackSpeed(-1);
    std::atomic<int> delivered{0};
    std::function<recording::InternalReplay::OutputCallback()> selfReplacing = [&] {
        return [&, label = std::string(64, 'x')](std::shared_ptr<const murvex::VioOutput>) {
            replay->setOutputCallback(selfReplacing()); // destroys this callable unless its call holds it
            delivered += static_cast<int>(label.size() / 64);
        };
    };
    replay->setOutputCallback(selfReplacing());
    replay->startReplay();
    try {
        while (!replay->isFinished()) {
            replay->setExtendedOutputCallback([label = std::string(64, 'y')](auto, const auto &) { (void)label.size(); });
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    } catch (const std::logic_error &) {
        // the end of the data came between the check and the call
    }
    replay->close();
    EXPECT_GT(delivered.load(), 0); // the stand-in's full queue drops its oldest outputs
}

TEST(ReplayOutputs, TheEndOfTheDataWaitsUntilEveryOutputWasDelivered) {
    TempFolder folder;
    recordSession(folder, 20);
    std::atomic<int> emitted{0};
    RecordingEngine *engine = nullptr;
    auto replay = makeReplay(folder.path, std::make_shared<CallLog>(),
        [&](RecordingEngine &e, double, int number) {
            e.emit(std::make_shared<TaggedOutput>(number + 1));
            ++emitted;
        },
        &engine);
    engine->deliverOnThread();
    replay->setPlaybackSpeed(-1);
    std::atomic<int> delivered{0};
    replay->setOutputCallback([&](auto) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // a consumer slower than the replay
        ++delivered;
    });
    replay->runReplay();
    EXPECT_EQ(emitted.load(), 20);
    EXPECT_EQ(delivered.load(), 20);
}

// rgb_video.mp4 of four flat grey frames (40, 90, 140, 190), encoded nearly exactly.
void writeRgbVideo(const TempFolder &folder) {
    std::string raw;
    for (int level : {40, 90, 140, 190}) raw += std::string(16 * 16, static_cast<char>(level));
    folder.write("frames.gray", raw);
    test_support::programOutput({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-s", "16x16", "-r", "10",
        "-i", "file:" + folder.file("frames.gray"), "-c:v", "mpeg4", "-q:v", "1", "-pix_fmt", "yuv420p",
        "file:" + folder.file("rgb_video.mp4")});
    ASSERT_TRUE(std::filesystem::exists(folder.file("rgb_video.mp4")));
}

// Outputs tagged 1, 3, 4 get RGB images 0, 2 and 3 (tag 3 reads images 1 and 2); tags beyond the
// video's end get the frame without an image, and reading stops at the end whatever the tag.
// The pose is camera 0's moved by rgbToPrimary, the camera the calibration's auxiliary one. The
// setting that preloads the cameras' videos changes none of it.
TEST(ReplayOutputs, RgbFramesFollowTheirTagsUpToTheEndOfTheVideo) {
    for (const bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloading" : "queued");
        TempFolder folder;
        if (preload) folder.write("vio_config.yaml", "replayPreloadVideos: true\n");
        writeRgbVideo(folder);
        writeLines(folder, {framesLine(1.0, 0), framesLine(1.1, 1), framesLine(1.2, 2), framesLine(1.3, 3), framesLine(1.4, 4)});
        folder.write("calibration.json", R"({"cameras":[{"focalLengthX":30,"focalLengthY":30,"principalPointX":16,"principalPointY":12,)"
                                         R"("imageWidth":32,"imageHeight":24}],"auxiliary":[{"imageWidth":16,"imageHeight":16,)"
                                         R"("focalLengthX":20,"focalLengthY":20,"principalPointX":8,"principalPointY":8,)"
                                         R"("rgbToPrimary":[[1,0,0,0.5],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})");
        const std::vector<int> tags = {1, 3, 4, INT_MAX, INT_MAX};
        int frame = 0; // the worker's: with an RGB video every frame number is 0
        auto replay = makeReplay(folder.path, std::make_shared<CallLog>(), [&](RecordingEngine &engine, double, int number) {
            EXPECT_EQ(number, 0);
            engine.emit(std::make_shared<TaggedOutput>(tags.at(frame++)));
        });
        replay->setPlaybackSpeed(-1);
        struct Seen {
            int tag;
            int index;
            int value; // first sample of the image, -1 without one
            double x;
            double focalLength; // -1 without a camera
        };
        std::vector<Seen> seen;
        replay->setExtendedOutputCallback([&](std::shared_ptr<const murvex::VioOutput> output, const auto &list) {
            ASSERT_EQ(list.size(), 1u);
            const murvex::Frame &f = *list[0];
            auto *image = const_cast<murvex::Bitmap *>(f.image.get());
            seen.push_back({output->tag, f.index, image ? image->getConstData()[0] : -1, f.cameraPose.pose.position.x,
                f.cameraPose.camera ? f.cameraPose.camera->getIntrinsicMatrix()[0][0] : -1.0});
        });
        replay->runReplay();
        ASSERT_EQ(seen.size(), tags.size());
        const int expected[] = {40, 140, 190, -1, -1};
        for (std::size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].tag, tags[i]);
            EXPECT_EQ(seen[i].index, 2);
            EXPECT_NEAR(seen[i].value, expected[i], expected[i] < 0 ? 0 : 4);
            EXPECT_DOUBLE_EQ(seen[i].x, 0.5);
            EXPECT_EQ(seen[i].focalLength, 20.0);
        }
    }
}

// With timing statistics on, an output whose tag was triggered adds the time since the gyroscope
// sample before its trigger; a trigger whose output never comes and an output without a trigger
// add nothing.
TEST(ReplayOutputs, LatencyRunsFromTheGyroBeforeATriggerToItsOutput) {
    const auto trigger = [](double t, int tag) { return format(R"({"time":%.17g,"trigger":{"tag":%d}})", t, tag); };
    for (bool timing : {true, false}) {
        SCOPED_TRACE(timing);
        TempFolder folder;
        writeLines(folder, {gyroLine(1.0), trigger(1.0, 3), gyroLine(1.01), trigger(1.01, 5), framesLine(1.02, 0),
                               framesLine(1.03, 1)});
        folder.write("vio_config.yaml", timing ? "timingStats: true\n" : "");
        auto replay = makeReplay(folder.path, std::make_shared<CallLog>(), [](RecordingEngine &engine, double, int number) {
            engine.emit(std::make_shared<TaggedOutput>(number == 0 ? 5 : 7));
        });
        replay->setPlaybackSpeed(-1);
        int outputs = 0;
        replay->setOutputCallback([&](auto) { ++outputs; });
        replay->runReplay();
        EXPECT_EQ(outputs, 2);
        const util::TimingStatistics *latency =
            dynamic_cast<recording::ReplayHandle &>(*replay).implementation().getLatencyStatistics();
        if (!timing) {
            EXPECT_EQ(latency, nullptr);
            continue;
        }
        ASSERT_NE(latency, nullptr);
        EXPECT_EQ(latency->name(), "Latency");
        const auto series = latency->series("totalLatency");
        ASSERT_TRUE(series);
        EXPECT_EQ(series->count, 1.0);
        EXPECT_GT(series->lastValue, 0.0);
    }
}

TEST(ReplayOutputs, TimingStatisticsAreCreatedWhenSwitchedOn) {
    TempFolder folder;
    writeLines(folder, {gyroLine(1.0)});
    folder.write("vio_config.yaml", "timingStats: true\n");
    auto replay = makeReplay(folder.path, std::make_shared<CallLog>());
    const std::vector<std::pair<util::GlobalTimingStatistics, std::string>> names = {
        {util::GlobalTimingStatistics::VioFunctions, "VIO functions"},
        {util::GlobalTimingStatistics::VioTotal, "VIO total"},
        {util::GlobalTimingStatistics::Slam, "SLAM"},
        {util::GlobalTimingStatistics::Reconstruction, "Reconstruction"},
        {util::GlobalTimingStatistics::AutoExposure, "Auto exposure"},
    };
    for (const auto &[which, name] : names) {
        const auto statistics = util::globalTimingStatistics(which);
        ASSERT_NE(statistics, nullptr) << name;
        EXPECT_EQ(statistics->name(), name);
    }
}


// Construction: what goes wrong is an exception with the system's text, never an abort.
// Frame folder `frames<camera + 1>` of `count` pictures of width x height of OpenCV `type` (16-bit
// ones hold depths).
void writeFrameFolder(const TempFolder &folder, int camera, int count, int type = CV_8UC1, int width = kReplayWidth,
    int height = kReplayHeight) {
    const std::string name = "frames" + std::to_string(camera + 1);
    std::filesystem::create_directories(folder.file(name));
    for (int i = 0; i < count; ++i) {
        const bool depth = type == CV_16UC1;
        const cv::Mat image(height, width, type, cv::Scalar(depth ? 1000 + i : 10 * i + camera));
        cv::imwrite(folder.file(format("%s/%08d.png", name.c_str(), i)), image);
    }
}

struct ConstructionCase {
    const char *name;
    std::function<void(const TempFolder &, recording::ReplayBuilderData &)> setUp;
    std::string message; // start of what(); FOLDER stands for the recording folder
};

// Opens every FIFO in `folder` for writing and closes it again: a reader waiting in its open sees
// the end of its data.
void releaseFifoReaders(const TempFolder &folder) {
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder.path)) {
        if (!entry.is_fifo()) continue;
        const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
}

// A frames line with a picture of camera 0, and of camera 1 when `stereo`.
std::string picturesLine(bool stereo = false) {
    return framesLine(1.0, 0,
        std::string(R"({"cameraInd":0,"colorFormat":"gray"})") + (stereo ? R"(,{"cameraInd":1,"colorFormat":"gray"})" : ""));
}

// Symbolic link `name` in the folder to `target`.
void link(const TempFolder &folder, const std::string &name, const std::string &target) {
    std::filesystem::remove(folder.file(name));
    std::filesystem::create_symlink(target, folder.file(name));
}

void makeFifo(const TempFolder &folder, const std::string &name) {
    std::filesystem::create_directories(std::filesystem::path(folder.file(name)).parent_path());
    ASSERT_EQ(::mkfifo(folder.file(name).c_str(), 0600), 0);
}

const char *kGraySideFile = R"({"fps":30,"height":24,"pixelFormat":"gray","width":32})";

TEST(ReplayConstruction, ErrorsAreExceptionsWithTheirTexts) {
    const std::vector<ConstructionCase> cases = {
        {"no folder", [](const TempFolder &, recording::ReplayBuilderData &d) { d.dataFolder.clear(); }, "no dataFolder"},
        {"no data.jsonl", [](const TempFolder &f, recording::ReplayBuilderData &) { std::remove(f.file("data.jsonl").c_str()); },
            "Could not open"},
        {"missing parameters file",
            [](const TempFolder &f, recording::ReplayBuilderData &d) {
                f.write("vio_config.yaml", "");
                d.parametersPath = f.file("nowhere.yaml");
            },
            "Custom parameters not found at "},
        {"no calibration",
            [](const TempFolder &f, recording::ReplayBuilderData &) { std::remove(f.file("calibration.json").c_str()); },
            "No calibration found. Place `calibration.json` in the data folder."},
        {"invalid calibration", [](const TempFolder &f, recording::ReplayBuilderData &) { f.write("calibration.json", "{\"cameras\":"); },
            "The calibration is not valid JSON."},
        {"invalid builder calibration",
            [](const TempFolder &, recording::ReplayBuilderData &d) { d.vioBuilder.setCalibrationJSON("not json"); },
            "The calibration is not valid JSON."},
        {"missing custom calibration despite builder calibration",
            [](const TempFolder &, recording::ReplayBuilderData &d) {
                d.vioBuilder.setCalibrationJSON(kCalibration);
                d.arguments = {"replay", "-calibrationPath=/nonexistent/calibration.json"};
            },
            "Custom calibration not found at /nonexistent/calibration.json."},
        {"openvx", [](const TempFolder &, recording::ReplayBuilderData &d) { d.arguments = {"replay", "-openvx"}; },
            "Compiled without OpenVX support."},
        // Where every video is fed as the camera of its index.
        {"no calibration of the second camera's video, frame sets",
            [](const TempFolder &f, recording::ReplayBuilderData &d) {
                d.arguments = {"replay", "-useInputFrameSets"};
                for (const char *name : {"frames1/00000000.png", "frames2/00000000.png"}) {
                    std::filesystem::create_directories(std::filesystem::path(f.file(name)).parent_path());
                    cv::imwrite(f.file(name), cv::Mat(kReplayHeight, kReplayWidth, CV_8UC1, cv::Scalar(1)));
                }
                f.write("calibration.json", R"({"cameras":[{"focalLengthX":30,"imageWidth":32,"imageHeight":24}]})");
            },
            "The calibration describes 1 camera(s), but the recording has a video of camera 1 ("},
        {"unread key in vio_config.yaml", [](const TempFolder &f, recording::ReplayBuilderData &) { f.write("vio_config.yaml", "noSuchKey: 1\n"); },
            "invalid parameter(s):"},
        // A video the frames lines have pictures of is there (cameras are counted up to the first
        // without one), whether the recording's videos are encoded, raw or PNG folders.
        {"pictures of camera 0 without its video, camera 1's encoded",
            [](const TempFolder &f, recording::ReplayBuilderData &) {
                f.writeLines({picturesLine(true)});
                f.write("data2.mkv", "not opened");
            },
            "The frames lines of FOLDER/data.jsonl have pictures of camera 0, but the recording has no video of it "
            "(data.mov, data.avi, data.mp4, data.mkv, data.bin or frames1/00000000.png in FOLDER)."},
        {"pictures of camera 0 without its raw video, its side file left",
            [](const TempFolder &f, recording::ReplayBuilderData &) {
                f.writeLines({picturesLine()});
                f.write("data.bin.json", kGraySideFile);
            },
            "The frames lines of FOLDER/data.jsonl have pictures of camera 0, but the recording has no video of it"},
        {"pictures of camera 0 without its frame folder, camera 1's left",
            [](const TempFolder &f, recording::ReplayBuilderData &) {
                f.writeLines({picturesLine(true)});
                writeFrameFolder(f, 1, 1);
            },
            "The frames lines of FOLDER/data.jsonl have pictures of camera 0, but the recording has no video of it"},
        {"stereo pictures, camera 1 without its video",
            [](const TempFolder &f, recording::ReplayBuilderData &d) {
                f.writeLines({picturesLine(true)});
                f.write("data.mkv", "not opened");
                d.arguments = {"replay", "-useStereo=true"};
            },
            "The frames lines of FOLDER/data.jsonl have pictures of camera 1, but the recording has no video of it "
            "(data2.mov, data2.avi, data2.mp4, data2.mkv, data2.bin or frames2/00000000.png in FOLDER)."},
        {"pictures of camera 2, camera 1 without its video",
            [](const TempFolder &f, recording::ReplayBuilderData &d) {
                f.writeLines({framesLine(1.0, 0, R"({"cameraInd":2,"colorFormat":"gray"})")});
                f.write("data.mkv", "not opened");
                f.write("data3.mkv", "not opened");
                d.arguments = {"replay", "-useStereo=true"};
            },
            "The frames lines of FOLDER/data.jsonl have pictures of camera 2, but the recording has no video of camera 1, "
            "read before it (data2.mov,"},
        // Every file the replay reads is a regular file (links followed); settings and side files
        // are read up to 64 MiB. A FIFO would keep the replay waiting, a device would never end.
        {"a directory in place of a raw video",
            [](const TempFolder &f, recording::ReplayBuilderData &) {
                f.writeLines({picturesLine()});
                std::filesystem::create_directories(f.file("data.bin"));
                f.write("data.bin.json", kGraySideFile);
            },
            "Could not open video: FOLDER/data.bin is a directory, not a regular file."},
        {"a FIFO in place of an encoded video",
            [](const TempFolder &f, recording::ReplayBuilderData &) {
                f.writeLines({picturesLine()});
                makeFifo(f, "data.mkv");
            },
            "Could not open video: FOLDER/data.mkv is a FIFO, not a regular file."},
        {"a FIFO in place of a raw video",
            [](const TempFolder &f, recording::ReplayBuilderData &) {
                f.writeLines({picturesLine()});
                makeFifo(f, "data.bin");
                f.write("data.bin.json", kGraySideFile);
            },
            "Could not open video: FOLDER/data.bin is a FIFO, not a regular file."},
        {"a FIFO as the first picture of a frame folder",
            [](const TempFolder &f, recording::ReplayBuilderData &) {
                f.writeLines({picturesLine()});
                makeFifo(f, "frames1/00000000.png");
            },
            "Could not open video: FOLDER/frames1/00000000.png is a FIFO, not a regular file."},
        {"a FIFO as data.jsonl",
            [](const TempFolder &f, recording::ReplayBuilderData &) {
                std::filesystem::remove(f.file("data.jsonl"));
                makeFifo(f, "data.jsonl");
            },
            "FOLDER/data.jsonl is a FIFO, not a regular file."},
        {"a side file linked to /dev/zero",
            [](const TempFolder &f, recording::ReplayBuilderData &) {
                f.writeLines({picturesLine()});
                f.write("data.bin", std::string(kReplayWidth * kReplayHeight, 'p'));
                link(f, "data.bin.json", "/dev/zero");
            },
            "Could not open video: FOLDER/data.bin: its side file FOLDER/data.bin.json is a character device, not a "
            "regular file."},
        {"calibration.json linked to /dev/zero",
            [](const TempFolder &f, recording::ReplayBuilderData &) { link(f, "calibration.json", "/dev/zero"); },
            "FOLDER/calibration.json is a character device, not a regular file."},
        {"vio_config.yaml linked to /dev/zero",
            [](const TempFolder &f, recording::ReplayBuilderData &) { link(f, "vio_config.yaml", "/dev/zero"); },
            "FOLDER/vio_config.yaml is a character device, not a regular file."},
        {"a calibration of more than 64 MiB",
            [](const TempFolder &f, recording::ReplayBuilderData &) {
                std::filesystem::resize_file(f.file("calibration.json"), (64u << 20) + 1); // sparse: nothing written
            },
            "FOLDER/calibration.json is larger than 64 MiB, the limit for this file."},
        // The internal frame sets are not recorded: a recording of them would have no pictures.
        {"internal frame sets recorded",
            [](const TempFolder &f, recording::ReplayBuilderData &d) {
                d.arguments = {"replay", "-useFrameSets"};
                d.vioBuilder.setRecordingFolder(f.file("recorded"));
            },
            "-useFrameSets (-f) feeds frame sets that are not recorded: the recording asked for (-recordingPath, "
            "Vio::Builder::setRecordingFolder) would have no frames. Record without -useFrameSets, or with "
            "-useInputFrameSets."},
        {"unread key in the builder's JSON",
            [](const TempFolder &, recording::ReplayBuilderData &d) { d.vioBuilder.setConfigurationJSON(R"({"noSuchKey":"1"})"); },
            "invalid parameter(s):"},
    };
    for (const ConstructionCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        writeLines(folder, {gyroLine(1.0)});
        auto construction = std::async(std::launch::async, [&] {
            makeReplay(folder.path, std::make_shared<CallLog>(), {}, nullptr,
                [&](recording::ReplayBuilderData &d) { c.setUp(folder, d); });
        });
        if (construction.wait_for(test_support::kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << "the construction waits for a writer of a FIFO";
            while (construction.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                releaseFifoReaders(folder);
            }
        }
        std::string message = c.message;
        for (std::size_t at; (at = message.find("FOLDER")) != std::string::npos;) message.replace(at, 6, folder.path);
        try {
            construction.get();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception &e) {
            EXPECT_THAT(e.what(), testing::StartsWith(message));
        }
    }
}

// Videos the replay does not read pictures from are not needed: the second camera's without
// stereo, any without reading images, and those of entries without a picture format.
TEST(ReplayConstruction, PicturesTheReplayDoesNotReadNeedNoVideo) {
    const struct {
        const char *name;
        std::string entries;
        std::vector<std::string> arguments;
        std::string call; // start of the one engine call
    } cases[] = {
        {"stereo pictures replayed as mono", R"({"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,"colorFormat":"gray"})",
            {"replay", "-useStereo=false"}, "mono 1 32 24 "},
        {"pictures not read", R"({"cameraInd":0,"colorFormat":"gray","width":32,"height":24},{"cameraInd":1,"colorFormat":"gray","width":32,"height":24})",
            {"replay", "-replayReadImages=false", "-useInputFrameSets"}, "frameSet 1 0 2 [0 0 "},
        {"a picture marked missing", R"({"cameraInd":0,"colorFormat":"gray","missingBitmap":true,"width":32,"height":24},{"cameraInd":1,"colorFormat":"none","width":32,"height":24})",
            {"replay", "-useInputFrameSets"}, "frameSet 1 0 2 "},
        {"entries without a picture format", R"({"cameraInd":0,"width":32,"height":24},{"cameraInd":1,"colorFormat":"none","width":32,"height":24})",
            {"replay", "-useInputFrameSets"}, "frameSet 1 0 2 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        writeLines(folder, {framesLine(1.0, 0, c.entries)});
        if (c.arguments[1] == "-useStereo=false") writeFrameFolder(folder, 0, 1);
        auto log = std::make_shared<CallLog>();
        auto replay = makeReplay(folder.path, log, {}, nullptr,
            [&](recording::ReplayBuilderData &d) { d.arguments = c.arguments; });
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        EXPECT_THAT(log->snapshot(), testing::ElementsAre(testing::StartsWith(c.call)));
    }
}

TEST(ReplayConstruction, ParameterSourcesAndTheirOrder) {
    TempFolder parent;
    const std::string folder = parent.file("session");
    std::filesystem::create_directories(folder);
    parent.write("session/data.jsonl", gyroLine(1.0) + "\n");
    parent.write("session/calibration.json", kCalibration);
    // Found one level up; vioThread there is overridden, in the builder's JSON it holds.
    parent.write("vio_config.yaml", "useStereo: false\nvioThread: true\n");
    murvex::Vio::Builder vio = murvex::Vio::builder().setConfigurationYAML("maxTracks: 33");
    {
        auto replay = makeReplay(folder, std::make_shared<CallLog>(), {}, nullptr,
            [&](recording::ReplayBuilderData &d) { d.vioBuilder = vio; });
        const odometry::Parameters &p = replay->getParameters()->parameters;
        EXPECT_FALSE(p.tracker.useStereo);
        EXPECT_FALSE(p.odometry.vioThread);
        EXPECT_FALSE(p.odometry.outputQueueDropOldest);
        EXPECT_EQ(p.tracker.maxTracks, 33);
        auto &engineData = dynamic_cast<api::BuilderData &>(*vio.getData());
        EXPECT_EQ(engineData.configurationYaml, "useStereo: false\nvioThread: true\n\nmaxTracks: 33");
        EXPECT_EQ(engineData.calibrationJson, kCalibration);
        EXPECT_EQ(engineData.parameters, replay->getParameters());
    }
    {
        const std::string builderCalibration = R"({"cameras":[{"focalLengthX":1}]})";
        auto replay = makeReplay(folder, std::make_shared<CallLog>(), {}, nullptr, [&](recording::ReplayBuilderData &d) {
            d.vioBuilder = murvex::Vio::builder().setConfigurationJSON(R"({"vioThread":"true"})").setCalibrationJSON(builderCalibration);
            d.arguments = {"replay", "-maxTracks=44", "-v=3"};
        });
        const odometry::Parameters &p = replay->getParameters()->parameters;
        EXPECT_TRUE(p.odometry.vioThread);
        EXPECT_EQ(p.tracker.maxTracks, 44);
        EXPECT_EQ(p.verbosity, 3);
    }
}

TEST(ReplayConstruction, ParameterFileThatIsNoMappingIsRefusedNamingIt) {
    for (const char *text : {"just a scalar\n", "useStereo: false\n---\nmaxTracks: 3\n"}) {
        SCOPED_TRACE(text);
        TempFolder folder;
        writeLines(folder, {gyroLine(1.0)});
        folder.write("vio_config.yaml", text);
        try {
            makeReplay(folder.path, std::make_shared<CallLog>(), {}, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_THAT(e.what(), testing::StartsWith(folder.file("vio_config.yaml") + " ")) << e.what();
        }
    }
}

// A live engine records its configuration whole, SLAM files it did not use included: those never
// stop the replay of its recording. Outputs the caller asks for that would not be written still do;
// inputs only go unread (the engine build warns).
TEST(ReplayConstruction, SlamFilesOfTheRecordingNeverStopItsReplayButTheCallersOutputsDo) {
    const std::string recorded = "mapSavePath: map.bin\ntrajectoryPath: trajectory.json\n"
                                 "reconstructionMeshOutputPath: mesh.obj\nmapLoadPath: in.bin\naprilTagPath: tags.json\n";
    using SetUp = std::function<void(const TempFolder &, recording::ReplayBuilderData &)>;
    struct Case {
        const char *name;
        std::string recordingYaml;
        SetUp setUp;
        const char *refusal; // start of what(); null: the replay runs
        const char *warning; // the replay's own warning, if any
    };
    const auto arguments = [](std::vector<std::string> list) {
        return [list](const TempFolder &, recording::ReplayBuilderData &d) {
            d.arguments = {"replay"};
            d.arguments.insert(d.arguments.end(), list.begin(), list.end());
        };
    };
    const std::vector<Case> cases = {
        {"recorded, SLAM off", recorded, {}, nullptr, nullptr},
        {"caller's inputs, SLAM off", "", arguments({"-mapLoadPath=in.bin", "-aprilTagPath=tags.json"}), nullptr, nullptr},
        {"recorded mesh path, no reconstruction", "useSlam: true\nreconstructionMeshOutputPath: mesh.obj\n", {}, nullptr,
            "Murvex WARN: reconstructionEnabled is off, so no mesh is written to the recording's "
            "reconstructionMeshOutputPath mesh.obj\n"},
        {"caller's map on the command line", recorded, arguments({"-mapSavePath=map.bin"}),
            "mapSavePath needs SLAM, which is off: set useSlam: true or leave it empty.", nullptr},
        {"caller's outputs in the builder's JSON", "",
            [](const TempFolder &, recording::ReplayBuilderData &d) {
                d.vioBuilder.setConfigurationJSON(R"({"trajectoryPath":"t.json","mapLoadPath":"in.bin"})");
            },
            "trajectoryPath needs SLAM, which is off: set useSlam: true or leave it empty.", nullptr},
        {"caller's outputs in the builder's YAML", recorded,
            [](const TempFolder &, recording::ReplayBuilderData &d) {
                d.vioBuilder.setConfigurationYAML("reconstructionMeshOutputPath: mesh.obj\n");
            },
            "reconstructionMeshOutputPath needs SLAM, which is off", nullptr},
        {"caller's parameter file", "",
            [](const TempFolder &f, recording::ReplayBuilderData &d) {
                f.write("mine.yaml", "mapSavePath: map.bin\ntrajectoryPath: trajectory.json\n");
                d.parametersPath = f.file("mine.yaml");
            },
            "mapSavePath, trajectoryPath need SLAM, which is off: set useSlam: true or leave them empty.", nullptr},
        {"caller's mesh path, no reconstruction", "useSlam: true\n", arguments({"-reconstructionMeshOutputPath=mesh.obj"}),
            "reconstructionEnabled is off, so no mesh would be written", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        writeLines(folder, {gyroLine(1.0)});
        folder.write("vio_config.yaml", c.recordingYaml);
        auto log = std::make_shared<CallLog>();
        testing::internal::CaptureStderr();
        try {
            auto replay = makeReplay(folder.path, log, {}, nullptr, [&](recording::ReplayBuilderData &d) {
                if (c.setUp) c.setUp(folder, d);
            });
            replay->runReplay();
            EXPECT_EQ(c.refusal, nullptr) << "not refused";
        } catch (const std::invalid_argument &e) {
            if (c.refusal) {
                EXPECT_THAT(e.what(), testing::StartsWith(c.refusal));
            } else {
                ADD_FAILURE() << e.what();
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning ? c.warning : "");
        if (!c.refusal) {
            EXPECT_EQ(log->snapshot(), std::vector<std::string>{"gyro 1 0 0 1"});
        }
    }
}

TEST(ReplayConstruction, AuxiliaryCameraFromTheCalibration) {
    const std::string camera = R"("imageWidth":32,"imageHeight":24,"focalLengthX":30,"focalLengthY":31,"principalPointX":16,"principalPointY":12)";
    recording::AuxiliaryCamera aux;
    EXPECT_FALSE(recording::buildAuxiliaryCamera(nlohmann::json::parse(kCalibration), aux));

    ASSERT_TRUE(recording::buildAuxiliaryCamera(
        nlohmann::json::parse("{\"auxiliary\":[{" + camera + R"(,"rgbToPrimary":[[0,-1,0],[1,0,0],[0,0,1]]}]})"), aux));
    EXPECT_EQ(aux.model, 0);
    EXPECT_EQ(aux.rgbToPrimary[0][1], -1.0);
    EXPECT_EQ(aux.rgbToPrimary[1][0], 1.0);
    EXPECT_EQ(aux.rgbToPrimary[3][3], 1.0); // a 3x3 rotation leaves the rest identity
    EXPECT_EQ(aux.camera->getIntrinsicMatrix()[1][1], 31.0);

    ASSERT_TRUE(recording::buildAuxiliaryCamera(
        nlohmann::json::parse("{\"auxiliary\":[{" + camera + R"(,"distortionCoefficients":[0.1,0.01,0,0,0,0,0,0]}]})"), aux));
    EXPECT_EQ(aux.model, 2);

    for (const std::string &bad : std::vector<std::string>{R"({"auxiliary":{}})", R"({"auxiliary":[]})",
             "{\"auxiliary\":[{" + camera + R"(,"rgbToPrimary":[[1,0],[0,1]]}]})",
             "{\"auxiliary\":[{" + camera + R"(,"rgbToPrimary":[[1,0,0],[0,1,0],[0,0]]}]})",
             "{\"auxiliary\":[{" + camera + R"(,"rgbToPrimary":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1],[0,0,0,0]]}]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(recording::buildAuxiliaryCamera(nlohmann::json::parse(bad), aux), std::runtime_error);
    }
    // Sizes are range-checked before they become ints; the JSON library's errors (missing
    // members, wrong types) come out as the interface's error type, with their texts.
    const std::string intrinsics = R"("focalLengthX":30,"focalLengthY":31,"principalPointX":16,"principalPointY":12)";
    const struct {
        std::string entry;
        std::string message;
    } cases[] = {
        {R"("imageWidth":1e10,"imageHeight":24,)" + intrinsics, "\"imageWidth\" must be a whole number of pixels from 1 to 2147483647."},
        {R"("imageWidth":32,"imageHeight":-24,)" + intrinsics, "\"imageHeight\" must be a whole number of pixels from 1 to 2147483647."},
        {R"("imageWidth":32.5,"imageHeight":24,)" + intrinsics, "\"imageWidth\" must be a whole number"},
        {R"("imageWidth":"32","imageHeight":24,)" + intrinsics, "\"imageWidth\" must be a whole number"},
        {R"("imageWidth":32,"imageHeight":24)", "key 'focalLengthX' not found"},
        {R"("imageWidth":32,"imageHeight":24,"focalLengthX":"30","focalLengthY":31,"principalPointX":16,"principalPointY":12)",
            "type must be number"},
        {"\"imageWidth\":32,\"imageHeight\":24," + intrinsics + R"(,"distortionCoefficients":["a"])", "type must be number"},
        {"\"imageWidth\":32,\"imageHeight\":24," + intrinsics + R"(,"rgbToPrimary":[[1,0,0],[0,1,0],[0,0,"x"]])", "type must be number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        try {
            recording::buildAuxiliaryCamera(nlohmann::json::parse(R"({"auxiliary":[{)" + c.entry + "}]}"), aux);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &error) {
            EXPECT_THAT(error.what(), testing::StartsWith("The calibration's auxiliary camera: "));
            EXPECT_THAT(error.what(), testing::HasSubstr(c.message));
        }
    }
}

// Colour and depth pictures in frame folders (camera 0 colour, camera 1 16-bit depth).
TEST(ReplayDispatch, DepthEntriesChooseTheRgbdInput) {
    struct Case {
        std::string alignment; // member text of entry 1, may be empty
        std::string call;
    };
    for (const Case &c : std::vector<Case>{{R"(,"aligned":false)", "rgbdUnaligned 1 32 24 32 24 "},
             {R"(,"aligned":true)", "rgbd 1 32 24 32 24 "}, {"", "rgbd 1 32 24 32 24 "}}) {
        SCOPED_TRACE(c.alignment);
        TempFolder folder;
        std::filesystem::create_directories(folder.file("frames1"));
        std::filesystem::create_directories(folder.file("frames2"));
        cv::imwrite(folder.file("frames1/00000000.png"), cv::Mat(kReplayHeight, kReplayWidth, CV_8UC3, cv::Scalar(10, 20, 30)));
        cv::imwrite(folder.file("frames2/00000000.png"), cv::Mat(kReplayHeight, kReplayWidth, CV_16UC1, cv::Scalar(1000)));
        writeLines(folder, {framesLine(1.0, 0,
                               R"({"cameraInd":0,"colorFormat":"rgb","width":32,"height":24},)"
                               R"({"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,"width":32,"height":24)" +
                                   c.alignment + "}")});
        auto log = std::make_shared<CallLog>();
        auto replay = makeReplay(folder.path, log);
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        const std::vector<std::string> calls = log->snapshot();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_THAT(calls[0], testing::StartsWith(c.call));
        EXPECT_THAT(calls[0], testing::EndsWith(" 7 0.001 0")); // GRAY16 depth, its scale, frame 0
    }
}


// Depth in entry 0 with pre-tracked features (camera 0's pictures are the depth maps, cameras 1
// and 2 give images): unaligned depth goes to addMonoFeaturesWithUnalignedDepth, aligned depth to
// addMonoFeaturesWithFrame, each with the images of cameras 1 and 2 as the rows name them. The
// three videos belong to two cameras: a calibration of two (as the device plug-in writes) does.
TEST(ReplayDispatch, DepthInTheFirstEntryGoesWithItsFeatures) {
    const std::string camera = R"({"focalLengthX":30,"focalLengthY":30,"principalPointX":16,"principalPointY":12})";
    const std::string twoCameras = R"({"cameras":[)" + camera + "," + camera + "]}";
    const struct {
        std::string alignment;
        int depthWidth, depthHeight;
        std::string call;
    } cases[] = {
        // t w h features depthWidth depthHeight depth? depthFormat scale image? imageFormat frame
        {R"(,"aligned":false)", 16, 12, "monoFeaturesWithUnalignedDepth 1 32 24 2 16 12 1 7 0.001 1 1 4"},
        // t w h features depth? depthFormat image0? image1? imageFormat scale frame
        {R"(,"aligned":true)", 32, 24, "monoFeaturesWithFrame 1 32 24 2 1 7 1 1 1 0.001 4"},
    };
    for (const auto &c : cases) {
        for (const std::string &calibration : {std::string(kCalibration), twoCameras}) {
            SCOPED_TRACE(c.alignment + " " + calibration);
            TempFolder folder;
            writeFrameFolder(folder, 0, 1, CV_16UC1, c.depthWidth, c.depthHeight);
            writeFrameFolder(folder, 1, 1);
            writeFrameFolder(folder, 2, 1);
            writeLines(folder, {framesLine(1.0, 4,
                                   R"({"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"width":32,"height":24,)"
                                   R"("depthWidth":16,"depthHeight":12,"features":[{"id":1,"point":[1,2]},{"id":2,"point":[3,4]}])" +
                                       c.alignment + R"(},{"cameraInd":1,"colorFormat":"rgb"},{"cameraInd":2,"colorFormat":"rgb"})")});
            folder.write("calibration.json", calibration);
            auto log = std::make_shared<CallLog>();
            auto replay = makeReplay(folder.path, log);
            replay->setPlaybackSpeed(-1);
            replay->runReplay();
            EXPECT_EQ(log->snapshot(), std::vector<std::string>{c.call});
        }
    }
}

// The per-camera inputs feed a camera beyond the calibration only in some line kinds: the stereo
// pair and colour with unaligned depth take camera 1 from video 1, and there a calibration of one
// camera refuses the line, naming that video, before the engine gets it.
TEST(ReplayDispatch, ALineThatFeedsACameraBeyondTheCalibrationIsRefused) {
    const std::string stereo = R"({"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,"colorFormat":"gray"})";
    const std::string unaligned = R"({"cameraInd":0,"colorFormat":"gray","width":32,"height":24},)"
                                  R"({"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,"width":32,"height":24,"aligned":false})";
    const struct {
        const char *name;
        std::string entries;
        int secondType;
    } cases[] = {
        {"stereo pair", stereo, CV_8UC1},
        {"colour with unaligned depth", unaligned, CV_16UC1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        writeFrameFolder(folder, 0, 1);
        writeFrameFolder(folder, 1, 1, c.secondType);
        writeLines(folder, {gyroLine(0.99), framesLine(1.0, 0, c.entries)});
        folder.write("calibration.json", R"({"cameras":[{"focalLengthX":30,"focalLengthY":30}]})");
        auto log = std::make_shared<CallLog>();
        auto replay = makeReplay(folder.path, log);
        replay->setPlaybackSpeed(-1);
        testing::internal::CaptureStderr();
        try {
            replay->runReplay();
        } catch (const std::runtime_error &) {
        }
        replay->close();
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
            testing::HasSubstr("The calibration describes 1 camera(s), but the recording has a video of camera 1 (" +
                folder.file("frames2") + ")"));
        EXPECT_THAT(log->snapshot(), testing::Each(testing::StartsWith("gyro "))); // no frame input
    }
}

// Video data<camera + 1>.mkv (data.mkv for camera 0) of one colour picture: the frame folders'
// reader delivers grey pictures only.
void writeColourVideo(const TempFolder &folder, int camera, int width, int height) {
    folder.write("colour.rgb", std::string(std::size_t(width) * height * 3, '\x50'));
    const std::string name = camera > 0 ? format("data%d.mkv", camera + 1) : std::string("data.mkv");
    test_support::programOutput({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
        format("%dx%d", width, height), "-i", "file:" + folder.file("colour.rgb"), "-c:v", "ffv1", "file:" + folder.file(name)});
    ASSERT_TRUE(std::filesystem::exists(folder.file(name)));
}

// Each picture must have the size and pixel size its input reads it with: a stereo pair takes
// camera 0's for both; beside a depth entry 0 the pictures of cameras 1 and 2 take camera 1's
// format, and the depth picture its depth size. Any other picture refuses the line with an error
// naming its file and both layouts, and nothing reaches the engine.
TEST(ReplayDispatch, PicturesUnlikeTheLayoutTheirInputReadsAreRefused) {
    const std::string stereo = R"({"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,"colorFormat":"gray"})";
    const std::string depth = R"({"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"width":32,"height":24,)"
                              R"("depthWidth":16,"depthHeight":12,"aligned":false},{"cameraInd":1,"colorFormat":"gray"})";
    const std::string depthAndTwoImages = R"({"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"width":32,)"
                                          R"("height":24},{"cameraInd":1,"colorFormat":"rgb"},{"cameraInd":2,"colorFormat":"gray"})";
    struct Picture {
        int type, width, height;
    };
    const Picture grey{CV_8UC1, 32, 24}, depth16{CV_16UC1, 32, 24};
    const struct {
        const char *name;
        std::string entries;
        std::vector<Picture> pictures; // of cameras 0, 1, ...
        int camera;                    // whose picture is refused
        std::string sizes;
    } cases[] = {
        {"smaller second picture", stereo, {grey, {CV_8UC1, 16, 12}}, 1,
            "16x12 with 1-byte pixels; its input reads 32x24 with 1-byte pixels."},
        {"second picture of 16 bits", stereo, {grey, depth16}, 1,
            "32x24 with 2-byte pixels; its input reads 32x24 with 1-byte pixels."},
        {"depth smaller than its entry", depth, {{CV_16UC1, 8, 6}, grey}, 0,
            "8x6 with 2-byte pixels; its input reads 16x12 with 2-byte pixels."},
        {"grey third picture beside a colour second", depthAndTwoImages, {depth16, {CV_8UC3, 32, 24}, grey}, 2,
            "32x24 with 1-byte pixels; its input reads 32x24 with 3-byte pixels."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        for (std::size_t k = 0; k < c.pictures.size(); ++k) {
            const Picture &p = c.pictures[k];
            if (p.type == CV_8UC3) {
                writeColourVideo(folder, int(k), p.width, p.height);
            } else {
                writeFrameFolder(folder, int(k), 1, p.type, p.width, p.height);
            }
        }
        writeLines(folder, {gyroLine(0.99), framesLine(1.0, 0, c.entries), gyroLine(1.01)});
        auto log = std::make_shared<CallLog>();
        auto replay = makeReplay(folder.path, log);
        replay->setPlaybackSpeed(-1);
        testing::internal::CaptureStderr();
        try {
            replay->runReplay(); // the worker's error line is checked: it may meet the line after the last read
        } catch (const std::runtime_error &) {
        }
        replay->close();
        const std::string file = folder.file("frames" + std::to_string(c.camera + 1));
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
            testing::HasSubstr(format("The picture of camera %d (%s) in the frames line at 1.000000 s is ", c.camera,
                                   file.c_str()) + c.sizes));
        EXPECT_THAT(log->snapshot(), testing::Each(testing::StartsWith("gyro "))); // no frame input
    }
}

// The two frame-set modes take every entry's features and the listed cameras' pictures (a depth
// entry's picture as depth); the per-camera inputs are not used.
TEST(ReplayDispatch, FrameSetModes) {
    TempFolder folder;
    writeFrameFolder(folder, 0, 1);
    writeFrameFolder(folder, 1, 1, CV_16UC1);
    writeLines(folder, {framesLine(1.0, 4,
        R"({"cameraInd":0,"width":32,"height":24,"features":[{"id":1,"point":[1,2]},{"id":2,"point":[3,4]}]},)"
        R"({"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,"width":32,"height":24,"features":[{"id":3,"point":[1,2]}]})")});
    const struct {
        const char *option;
        std::string call;
    } cases[] = {
        {"-useFrameSets", "trackerFrameSet 1 4 2 [1 0 2] [0 1 1]"}, // [bitmap? depth bitmap? features]
        {"-useInputFrameSets", "frameSet 1 4 2 [32 24 1 1 2 0] [32 24 7 1 1 0]"}, // [w h format data? features extra]
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        auto log = std::make_shared<CallLog>();
        auto replay = makeReplay(folder.path, log, {}, nullptr,
            [&](recording::ReplayBuilderData &d) { d.arguments = {"replay", c.option}; });
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        EXPECT_EQ(log->snapshot(), std::vector<std::string>{c.call});
    }
}

// Recorded FREAK features become the input frame's extra data; one whose size does not fit the
// record's int (1e30, NaN) is dropped with a warning instead of being converted.
TEST(ReplayDispatch, FreakFeaturesOfSizesBeyondAnIntAreDropped) {
    TempFolder folder;
    writeLines(folder, {framesLine(1.0, 0)});
    folder.write("vio_config.yaml", "loadFreakFeatures: true\n");
    std::string records;
    for (const auto &[x, size] : std::vector<std::pair<float, float>>{{1, 7.9f}, {2, 1e30f}, {3, std::nanf("")}, {4, -3.5f}}) {
        char record[96] = {};
        const float values[] = {x, 5.0f, 0.0f, size};
        std::memcpy(record + 64, values, sizeof(values));
        records.append(record, sizeof(record));
    }
    folder.write("freak1/00000000.bin", records);
    auto log = std::make_shared<CallLog>();
    auto replay = makeReplay(folder.path, log, {}, nullptr,
        [](recording::ReplayBuilderData &d) { d.arguments = {"replay", "-useInputFrameSets"}; });
    replay->setPlaybackSpeed(-1);
    testing::internal::CaptureStderr();
    replay->runReplay();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Dropped a FREAK feature of size 1e+30 (1 so far)."));
    EXPECT_EQ(log->snapshot(), std::vector<std::string>{"frameSet 1 0 1 [32 24 0 0 0 7 freak 1 7 freak 4 -3]"});
}

// Frame sizes and strides the replay derives from its settings: a target width scales down only,
// the upsampling width also up (both reach the engine builder's scaling lists); a target frame
// rate keeps every round(recording rate / target)-th frame, a frame step every N-th.
TEST(ReplayVideoSettings, ResizeTargetFrameRateAndFrameStep) {
    TempFolder folder;
    writeFrameFolder(folder, 0, 6);
    std::vector<std::string> lines;
    for (int n = 0; n < 6; ++n) lines.push_back(framesLine(1.0 + n / 30.0, n, R"({"cameraInd":0,"colorFormat":"gray"})"));
    writeLines(folder, lines); // 30 frames a second
    const struct {
        std::vector<std::string> arguments;
        double targetFrameRate; // the builder's override
        std::string size;       // of every frame fed
        std::vector<int> frames;
        double scale;
        int targetWidth;
    } cases[] = {
        {{}, -1, "32 24", {0, 1, 2, 3, 4, 5}, 1.0, 32},
        {{"-targetFrameWidth=16"}, -1, "16 12", {0, 1, 2, 3, 4, 5}, 0.5, 16},
        {{"-targetFrameWidth=64"}, -1, "32 24", {0, 1, 2, 3, 4, 5}, 1.0, 32},
        {{"-targetFrameWidthUpsample=64"}, -1, "64 48", {0, 1, 2, 3, 4, 5}, 2.0, 64},
        {{"-replayTargetFps=10"}, -1, "32 24", {0, 3}, 1.0, 32},
        {{}, 15, "32 24", {0, 2, 4}, 1.0, 32},
        {{"-replayFrameStep=4", "-replayTargetFps=10"}, -1, "32 24", {0, 4}, 1.0, 32},
        // The frame step times maxFrames goes beyond an int: no limit then, not an overflow.
        {{"-replayFrameStep=2147483647", "-maxFrames=2"}, -1, "32 24", {0}, 1.0, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments) + " " + std::to_string(c.targetFrameRate));
        auto log = std::make_shared<CallLog>();
        murvex::Vio::Builder vio = murvex::Vio::builder();
        auto replay = makeReplay(folder.path, log, {}, nullptr, [&](recording::ReplayBuilderData &d) {
            d.vioBuilder = vio;
            d.arguments = {"replay"};
            d.arguments.insert(d.arguments.end(), c.arguments.begin(), c.arguments.end());
            d.targetFrameRate = c.targetFrameRate;
        });
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        std::vector<int> frames;
        for (const std::string &call : log->snapshot()) {
            int width = 0, height = 0, number = -1;
            ASSERT_EQ(std::sscanf(call.c_str(), "mono %*s %d %d %*d %d", &width, &height, &number), 3) << call;
            EXPECT_EQ(format("%d %d", width, height), c.size) << call;
            frames.push_back(number);
        }
        EXPECT_EQ(frames, c.frames);
        auto &engineData = dynamic_cast<api::BuilderData &>(*vio.getData());
        EXPECT_EQ(engineData.cameraScales, std::vector<double>{c.scale});
        EXPECT_EQ(engineData.cameraTargetWidths, std::vector<std::int32_t>{c.targetWidth});
    }
}

// A frame entry without its picture gets a zero picture in the layout its input reads, resized or
// not, so a stereo pair with one still reaches the engine.
TEST(ReplayVideoSettings, AMissingPictureIsAZeroPictureInTheLayoutItsInputReads) {
    TempFolder folder;
    writeFrameFolder(folder, 0, 1);
    writeFrameFolder(folder, 1, 2);
    const std::string missing = R"({"cameraInd":0,"colorFormat":"gray","missingBitmap":true,"width":32,"height":24},)"
                                R"({"cameraInd":1,"colorFormat":"gray"})";
    const std::string pair = R"({"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,"colorFormat":"gray"})";
    writeLines(folder, {framesLine(1.0, 0, pair), framesLine(1.1, 1, missing)});
    const struct {
        std::vector<std::string> arguments;
        int width, height; // of the pictures fed
    } cases[] = {{{"replay"}, 32, 24}, {{"replay", "-targetFrameWidth=16"}, 16, 12}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        auto log = std::make_shared<CallLog>();
        auto replay =
            makeReplay(folder.path, log, {}, nullptr, [&](recording::ReplayBuilderData &d) { d.arguments = c.arguments; });
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        const std::vector<std::string> calls = log->snapshot();
        ASSERT_EQ(calls.size(), 2u);
        const std::string size = format("%d %d", c.width, c.height);
        EXPECT_THAT(calls[0], testing::StartsWith("stereo 1 " + size + " 1 0 "));
        const std::vector<std::uint8_t> zeros(std::size_t(c.width) * c.height, 0);
        EXPECT_THAT(calls[1], testing::StartsWith(format("stereo %.17g ", 1.1) + size + " 1 1 " + hex(zeros) + " "));
    }
}

} // namespace
