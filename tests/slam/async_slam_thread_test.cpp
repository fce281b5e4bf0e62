/*
 * Tests the object returned by Slam::create in both inline and worker-thread modes, using a fake
 * SyncSlam driver that writes what it saw into a DriverLog the test then checks. Each
 * parameterised test runs once with slamAsync false and once with it true, and reads every answer
 * through the future of the AsyncResult that addInput returns. The tests cover step order, reuse
 * of pooled results, how step and driver-construction errors reach futures and stderr, finish and
 * shutdown ordering, warnings for runs with no key frame, and pool-capacity warnings.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/slam.hpp"
#include "slam/sync_slam.hpp"
#include "support/hang_guard.hpp"

namespace {

using slam::Slam;

// What the fake drivers of one test saw.
struct DriverLog {
    // Guards the counters and vectors that both the worker thread and the factory write; finishes
    // and failFinish are left unlocked because the finish tests read them only after finish has
    // returned.
    std::mutex mutex;
    int driversMade = 0;
    // Stays -1 until the factory runs, so a check against 8 also proves the driver was built from
    // the first input.
    int firstFrameNumber = -1;
    slam::DebugPublisher *publisher = nullptr;
    std::vector<int> processed;
    // While true, process spins before recording its frame, which keeps later inputs waiting in
    // the worker's queue.
    std::atomic<bool> holdSteps{false};
    // Set on entry to process so a test can wait until a step is running before it queues more
    // input.
    std::atomic<bool> stepStarted{false};
    int finishes = 0;
    bool failFinish = false;
};

// The frame number at which the fake driver stops as a driver whose ids are used up.
constexpr int kStopFrame = -100;

// Answers an input with one key-frame record and one map point named after its frame; a
// negative frame number throws.
class FakeDriver : public slam::SyncSlam {
public:
    // Holds a reference, so the log must outlive the driver; each test's fixture or local log
    // does.
    explicit FakeDriver(DriverLog &log) : log(log) {}

    // Records the frame before any throw, so failing frames still appear in processed. For frame
    // 8, the answer has one key frame numbered 8 and one map point with id 1008.
    void process(const Slam::Input &input, Slam::Result &result) override {
        log.stepStarted = true;
        while (log.holdSteps) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            log.processed.push_back(input.frameNumber);
        }
        // Checked before the negative test because kStopFrame is itself negative and would
        // otherwise raise a plain runtime_error.
        if (input.frameNumber == kStopFrame) throw slam::SlamStopped("ids used up");
        if (input.frameNumber < 0) throw std::runtime_error("bad key frame");
        // assign replaces any key frames already present, so only the append below exposes a
        // result that was not cleared.
        result.keyFrames.assign(1, {});
        result.keyFrames[0].frameNumber = input.frameNumber;
        // Appended: the worker hands over an empty result.
        result.mapPoints.emplace_back();
        // If a pooled result came back with its old point, the point count would be 2 and
        // ReusedResultsStartEmpty would fail.
        result.mapPoints.back().id = 1000 + input.frameNumber;
    }

    void finish() override {
        // Counted before the throw, so a failing finish still counts as the one call.
        ++log.finishes;
        if (log.failFinish) throw std::runtime_error("disk full");
    }

private:
    DriverLog &log;
};

struct AsyncSlamTest : testing::TestWithParam<bool> {
    odometry::Parameters parameters;
    DriverLog log;
    bool failDriverConstruction = false;

    // The factory counts a construction attempt before it may throw, which lets tests prove a
    // failed construction is never retried.
    std::unique_ptr<Slam> make(bool async) {
        parameters.slam.slamAsync = async;
        return Slam::create(parameters, nullptr,
            [this](const odometry::Parameters &, const Slam::Input &first, api::OutputProcessor *,
                slam::DebugPublisher *publisher) -> std::unique_ptr<slam::SyncSlam> {
                std::lock_guard<std::mutex> lock(log.mutex);
                ++log.driversMade;
                // Checked under the lock on each call, so clearing the flag later would let a
                // retry succeed and show up in driversMade.
                if (failDriverConstruction) throw std::runtime_error("no cameras");
                log.firstFrameNumber = first.frameNumber;
                log.publisher = publisher;
                return std::make_unique<FakeDriver>(log);
            });
    }

    static std::shared_ptr<Slam::Input> input(int frameNumber) {
        auto in = std::make_shared<Slam::Input>();
        in->frameNumber = frameNumber;
        return in;
    }
};

// Bounds the wait with the hang guard. A deadlock then raises logic_error, which is not a
// runtime_error, so an EXPECT_THROW for runtime_error reports it as a failure instead of hanging.
std::shared_ptr<Slam::Result> wait(Slam::AsyncResult &r) {
    if (r.future.wait_for(test_support::kHangGuard) != std::future_status::ready) throw std::logic_error("future hangs");
    return r.future.get();
}

TEST_P(AsyncSlamTest, ProcessesInputsInOrderWithOneDriverMadeFromTheFirst) {
    auto worker = make(GetParam());
    // A marker address that the test only compares with log.publisher.
    auto *earlyPublisher = reinterpret_cast<slam::DebugPublisher *>(0x10);
    worker->setDebugPublisher(earlyPublisher);
    std::vector<std::shared_ptr<Slam::AsyncResult>> pending{worker->addInput(input(8))};
    // Waits until the driver exists, so the publisher change below happens after construction.
    pending[0]->future.wait();
    // A publisher set once the driver exists is not used.
    worker->setDebugPublisher(nullptr);
    for (int f : {16, 24}) pending.push_back(worker->addInput(input(f)));
    std::vector<int> answered;
    for (auto &r : pending) {
        const auto result = wait(*r);
        ASSERT_EQ(result->keyFrames.size(), 1u);
        answered.push_back(result->keyFrames[0].frameNumber);
        EXPECT_EQ(result->mapPoints.at(0).id, 1000 + result->keyFrames[0].frameNumber);
    }
    EXPECT_EQ(answered, (std::vector<int>{8, 16, 24}));
    // Frames reach the driver in the order they were added, and the answers come back in that same
    // order.
    EXPECT_EQ(log.processed, answered);
    EXPECT_EQ(log.driversMade, 1);
    EXPECT_EQ(log.firstFrameNumber, 8);
    EXPECT_EQ(log.publisher, earlyPublisher);
}

TEST_P(AsyncSlamTest, ReusedResultsStartEmpty) {
    auto worker = make(GetParam());
    // Twelve inputs in a row let pooled results come round again; each must still hold exactly one
    // point.
    for (int f = 0; f < 12; ++f) {
        const auto result = wait(*worker->addInput(input(f)));
        ASSERT_EQ(result->mapPoints.size(), 1u) << f;
        EXPECT_EQ(result->mapPoints[0].id, 1000 + f);
    }
}

TEST_P(AsyncSlamTest, AFailingStepReachesItsFutureAndLaterInputsGoOn) {
    auto worker = make(GetParam());
    testing::internal::CaptureStderr();
    auto bad = worker->addInput(input(-3));
    auto good = worker->addInput(input(5));
    // The failing frame's error reaches its own future, and frame 5 is still processed after it.
    EXPECT_THROW(wait(*bad), std::runtime_error);
    EXPECT_EQ(wait(*good)->keyFrames.at(0).frameNumber, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex ERROR: SLAM step of frame -3 failed: bad key frame\n");
}

// A driver that cannot be made (an unreadable map, say) will not be made later either: one
// error, and every later input fails with it without another try.
TEST_P(AsyncSlamTest, AFailingDriverConstructionIsReportedOnceAndFailsEveryLaterInput) {
    failDriverConstruction = true;
    auto worker = make(GetParam());
    testing::internal::CaptureStderr();
    auto first = worker->addInput(input(1));
    EXPECT_THROW(wait(*first), std::runtime_error);
    // Clearing the flag would let a new construction succeed; driversMade staying 1 shows none is
    // tried.
    failDriverConstruction = false;
    for (int f = 2; f < 5; ++f) {
        try {
            wait(*worker->addInput(input(f)));
            ADD_FAILURE() << "input " << f << " answered";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "no cameras");
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex ERROR: SLAM stopped: no cameras\n");
    EXPECT_EQ(log.driversMade, 1);
    EXPECT_TRUE(log.processed.empty());
}

// A driver that stopped is not stepped again: one error, every later input fails with it, and
// finish ends the run with it.
TEST_P(AsyncSlamTest, AStoppedDriverIsReportedOnceAndFailsEveryLaterInput) {
    auto worker = make(GetParam());
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(wait(*worker->addInput(input(1))));
    // Frame kStopFrame raises SlamStopped, which from then on fails every later input and finish
    // without stepping the driver.
    EXPECT_THROW(wait(*worker->addInput(input(kStopFrame))), slam::SlamStopped);
    for (int f = 2; f < 4; ++f) EXPECT_THROW(wait(*worker->addInput(input(f))), slam::SlamStopped) << f;
    EXPECT_THROW(worker->finish(), slam::SlamStopped);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex ERROR: SLAM stopped: ids used up\n");
    EXPECT_EQ(log.processed, (std::vector<int>{1, kStopFrame}));
}

// finish processes what is queued, then does the driver's final work on the caller's thread,
// whose failure is the caller's. Inputs after it fail.
TEST_P(AsyncSlamTest, FinishProcessesTheQueueThenTheFinalWorkOnce) {
    auto worker = make(GetParam());
    // Steps are held only in worker mode. Inline mode runs each step inside addInput, so holding
    // there would never return to start the release thread.
    log.holdSteps = GetParam(); // the worker's queue is still full when finish is called
    std::vector<std::shared_ptr<Slam::AsyncResult>> pending;
    for (int f : {1, 2, 3}) pending.push_back(worker->addInput(input(f)));
    log.failFinish = true;
    // Frees the held steps after 30 ms, while finish is already waiting on the queue.
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        log.holdSteps = false;
    });
    try {
        worker->finish();
        ADD_FAILURE() << "finish succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    release.join();
    // All three queued frames were processed before the driver's failing finish.
    EXPECT_EQ(log.processed, (std::vector<int>{1, 2, 3}));
    for (auto &r : pending) EXPECT_NO_THROW(wait(*r));
    EXPECT_EQ(log.finishes, 1);
    // An input after finish fails, and the repeated finish and destruction below do not call the
    // driver's finish again.
    EXPECT_THROW(wait(*worker->addInput(input(4))), std::runtime_error);
    worker->finish();
    worker.reset();
    EXPECT_EQ(log.finishes, 1);
    EXPECT_EQ(log.processed.size(), 3u);
}

TEST_P(AsyncSlamTest, FinishWithoutADriverReportsWhyThereIsNoMap) {
    failDriverConstruction = true;
    auto failed = make(GetParam());
    testing::internal::CaptureStderr();
    EXPECT_THROW(wait(*failed->addInput(input(1))), std::runtime_error);
    EXPECT_THROW(failed->finish(), std::runtime_error); // the driver's error ends the run
    failed.reset();
    testing::internal::GetCapturedStderr();

    parameters.slam.mapSavePath = "never-written.bin";
    auto idle = make(GetParam());
    testing::internal::CaptureStderr();
    // A worker that never got input has no key frame, so finish warns instead of writing the map.
    idle->finish();
    idle.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: no key frame reached SLAM (the run was too short): no map written to never-written.bin\n");
}

// A run that ends before its first key frame has no map, trajectory or mesh to write: it says so.
TEST_P(AsyncSlamTest, NoKeyFrameMeansNoMapAndAWarning) {
    parameters.slam.mapSavePath = "never-written.bin";
    parameters.slam.trajectoryPath = "never-written.json";
    parameters.slam.reconstructionMeshOutputPath = "never-written.obj";
    testing::internal::CaptureStderr();
    // Destroying a worker with no input prints one warning per output path set, here three.
    make(GetParam()).reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: no key frame reached SLAM (the run was too short): no map written to never-written.bin\n"
        "Murvex WARN: no key frame reached SLAM (the run was too short): no trajectory written to "
        "never-written.json\n"
        "Murvex WARN: no key frame reached SLAM (the run was too short): no mesh written to never-written.obj\n");
    testing::internal::CaptureStderr();
    auto worker = make(GetParam());
    // One processed input yields a key frame, so destruction writes nothing to stderr.
    wait(*worker->addInput(input(1)));
    worker.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_P(AsyncSlamTest, PoolsWarnAtCapacityAndGoOn) {
    auto worker = make(GetParam());
    std::vector<std::shared_ptr<Slam::AsyncResult>> held;
    std::vector<std::shared_ptr<Slam::Result>> results;
    testing::internal::CaptureStderr();
    // 101 inputs with every result held keep all pooled objects in use, so the 101st needs one
    // from beyond the capacity of 100 in both pools.
    for (int f = 0; f < 101; ++f) {
        held.push_back(worker->addInput(input(f)));
        results.push_back(wait(*held.back()));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Murvex WARN: Allocator `SLAM async result store` reached max capacity: 100.\n"),
        std::string::npos);
    EXPECT_NE(err.find("Murvex WARN: Allocator `SLAM result store` reached max capacity: 100.\n"), std::string::npos);
    // The extra ones are separate objects that work like the pooled ones.
    EXPECT_EQ(results.back()->keyFrames.at(0).frameNumber, 100);
    // The 101st result is a separate object, not a reused front entry.
    EXPECT_NE(results.back(), results.front());
}

// Case names come from the flag: false gives inline, true gives worker.
INSTANTIATE_TEST_SUITE_P(InlineAndWorker, AsyncSlamTest, testing::Values(false, true),
    [](const testing::TestParamInfo<bool> &info) { return info.param ? "worker" : "inline"; });

TEST(AsyncSlamInline, FutureIsReadyWhenAddInputReturns) {
    odometry::Parameters parameters;
    parameters.slam.slamAsync = false;
    DriverLog log;
    auto worker = Slam::create(parameters, nullptr,
        [&log](const odometry::Parameters &, const Slam::Input &, api::OutputProcessor *, slam::DebugPublisher *) {
            return std::make_unique<FakeDriver>(log);
        });
    auto in = std::make_shared<Slam::Input>();
    auto r = worker->addInput(in);
    // In inline mode the step has already run, so a zero-length wait reports ready.
    EXPECT_EQ(r->future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(AsyncSlamShutDown, WaitsForTheRunningStepAndFailsInputsNeverStarted) {
    odometry::Parameters parameters;
    parameters.slam.slamAsync = true;
    DriverLog log;
    log.holdSteps = true;
    auto worker = Slam::create(parameters, nullptr,
        [&log](const odometry::Parameters &, const Slam::Input &, api::OutputProcessor *, slam::DebugPublisher *) {
            return std::make_unique<FakeDriver>(log);
        });
    auto running = worker->addInput(std::make_shared<Slam::Input>());
    while (!log.stepStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto queued = std::make_shared<Slam::Input>();
    queued->frameNumber = 7;
    auto neverStarted = worker->addInput(queued);
    std::thread release([&log] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log.holdSteps = false;
    });
    // The destructor blocks until the release thread frees the running step about 50 ms later.
    worker.reset();
    release.join();
    // The running step finished before the destructor returned.
    EXPECT_EQ(running->future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The default input's frame number is 0, and its step completed normally.
    EXPECT_EQ(running->future.get()->keyFrames.at(0).frameNumber, 0);
    ASSERT_EQ(neverStarted->future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The queued frame 7 never reaches the driver; its future holds a runtime_error.
    EXPECT_THROW(neverStarted->future.get(), std::runtime_error);
    EXPECT_EQ(log.processed, std::vector<int>{0});
}

TEST(AsyncSlamShutDown, IdleWorkerStopsAndReleasesInputs) {
    odometry::Parameters parameters;
    parameters.slam.slamAsync = true;
    DriverLog log;
    auto worker = Slam::create(parameters, nullptr,
        [&log](const odometry::Parameters &, const Slam::Input &, api::OutputProcessor *, slam::DebugPublisher *) {
            return std::make_unique<FakeDriver>(log);
        });
    auto in = std::make_shared<Slam::Input>();
    auto r = worker->addInput(in);
    wait(*r);
    // The worker keeps no hold on a processed input: the pool can reuse it.
    test_support::waitUntil([&] { return in.use_count() == 1; });
    EXPECT_EQ(in.use_count(), 1);
    worker.reset();
}

} // namespace
