/*
 * Exercises the output processor's queues and delivery threads with two helpers. Gate parks a
 * callback on the delivery thread until the test opens it, so outputs can be queued while delivery
 * is known to be busy. Log records, under a mutex, what the callbacks saw and lets the test wait
 * for a given count. Tests cover drop-oldest and blocking queues, the order of VIO and mapper
 * deliveries on one or separate threads, mapper task completion when callbacks throw, are removed
 * or are overwritten, waitUntilDelivered, replacing callbacks, and destruction.
 */
#include "api/output_processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/output.hpp"
#include "support/hang_guard.hpp"

namespace {

using api::MapperOutputTask;
using api::OutputProcessor;
using namespace std::chrono_literals;

// Something a callback can be held in until the test lets it go.
class Gate {
public:
    // Counts the visitor and wakes waitForVisitor, then blocks until release. The gate never
    // closes again, so later calls return at once.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void waitForVisitor() {
        std::unique_lock<std::mutex> lock(mutex);
        // ASSERT_TRUE here only returns from this helper on timeout. The test goes on and then
        // fails on its own expectations instead of hanging.
        ASSERT_TRUE(changed.wait_for(lock, test_support::kHangGuard, [&] { return waiting > 0; }));
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;
};

// What the callbacks saw, in order: "v<tag>" for outputs, "m<n>" for mapper tasks.
class Log {
public:
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(entry));
        changed.notify_all();
    }
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns whatever has arrived even on timeout, so a missing entry shows up as a failed
        // comparison rather than a hang.
        changed.wait_for(lock, test_support::kHangGuard, [&] { return entries.size() >= count; });
        return entries;
    }
    std::vector<std::string> now() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
};

std::shared_ptr<const murvex::VioOutput> output(int tag) {
    auto result = std::make_shared<api::InternalAPI::Output>();
    // The tag is the only field set; tests tell outputs apart by it alone.
    result->tag = tag;
    return result;
}

std::shared_ptr<MapperOutputTask> task(Log &log, int number) {
    auto result = std::make_shared<MapperOutputTask>();
    // Captures the log by reference, so the log must outlive every task, including tasks still
    // queued when the processor is reset.
    result->onDelivered = [&log, number] { log.add("done" + std::to_string(number)); };
    return result;
}

OutputProcessor::VioCallback recordTags(Log &log) {
    return [&log](std::shared_ptr<const murvex::VioOutput> out) { log.add("v" + std::to_string(out->tag)); };
}

// Holds the delivery thread in the callback of output tag 0 until the gate opens.
OutputProcessor::VioCallback recordTagsHoldingFirst(Log &log, Gate &gate) {
    // Only tag 0 waits at the gate. After release, later outputs pass straight through because the
    // gate stays open.
    return [&log, &gate](std::shared_ptr<const murvex::VioOutput> out) {
        if (out->tag == 0) gate.pass();
        log.add("v" + std::to_string(out->tag));
    };
}

std::unique_ptr<OutputProcessor> processorOn(bool separateThreads) {
    OutputProcessor::Options options;
    options.separateThreads = separateThreads;
    return OutputProcessor::create(options);
}

// With no callbacks set, 40 outputs exceed the default capacity yet produce no drop warning. Tasks
// are not completed either, so nothing is queued at all.
TEST(OutputProcessor, WithoutCallbacksNothingIsQueuedOrPrinted) {
    Log log;
    auto processor = OutputProcessor::create({});
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) processor->addVioOutput(output(i));
    for (int i = 0; i < 10; ++i) processor->addMapperOutput(task(log, i));
    processor.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(log.now().empty()) << "a task without a mapper callback is dropped, not completed";
}

TEST(OutputProcessor, CapacityBelowOneIsRefused) {
    // Zero and negative capacities are refused for either queue on its own.
    for (int capacity : {0, -1}) {
        OutputProcessor::Options vio;
        vio.vioQueueCapacity = capacity;
        EXPECT_THROW(OutputProcessor::create(vio), std::invalid_argument);
        OutputProcessor::Options mapper;
        mapper.mapperQueueCapacity = capacity;
        EXPECT_THROW(OutputProcessor::create(mapper), std::invalid_argument);
    }
}

// A slow consumer costs the oldest queued output, never the producer's time.
TEST(OutputProcessor, DropOldestKeepsTheNewestAndNeverWaitsForTheCallback) {
    // Output 0 has already left the queue while it is held in the callback. Output 1 then takes
    // the single slot, and output 2 displaces it with exactly one warning. In both threading
    // modes, delivery resumes with v0 followed by v2.
    for (bool separateThreads : {false, true}) {
        Log log;
        Gate gate;
        OutputProcessor::Options options;
        options.vioQueueCapacity = 1;
        options.separateThreads = separateThreads;
        auto processor = OutputProcessor::create(options);
        processor->setVioOutputCallback(recordTagsHoldingFirst(log, gate));
        processor->addVioOutput(output(0));
        gate.waitForVisitor();

        testing::internal::CaptureStderr();
        processor->addVioOutput(output(1));
        processor->addVioOutput(output(2)); // overwrites 1 while the callback still sleeps
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Murvex WARN: Discarding output! You are not reading outputs fast enough.\n");
        gate.release();
        EXPECT_EQ(log.waitFor(2), (std::vector<std::string>{"v0", "v2"}));
    }
}

// With dropOldest false, output 0 is held in the callback and outputs 1-30 fill the queue. The
// producer of output 31 must block until a slot frees up, and in the end all 32 arrive in order
// with none lost.
TEST(OutputProcessor, BlockingModeMakesTheProducerWaitForAFreeSlot) {
    Log log;
    Gate gate;
    OutputProcessor::Options options;
    options.dropOldest = false;
    auto processor = OutputProcessor::create(options);
    processor->setVioOutputCallback(recordTagsHoldingFirst(log, gate));
    processor->addVioOutput(output(0));
    gate.waitForVisitor();
    for (int i = 1; i <= 30; ++i) processor->addVioOutput(output(i)); // fills the 30 slots

    auto producer = std::async(std::launch::async, [&] { processor->addVioOutput(output(31)); });
    // The 100 ms timeout shows the producer is still stuck before the gate opens.
    EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);
    gate.release();
    EXPECT_EQ(producer.wait_for(test_support::kHangGuard), std::future_status::ready);
    const auto seen = log.waitFor(32);
    ASSERT_EQ(seen.size(), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(seen[i], "v" + std::to_string(i));
}

TEST(OutputProcessor, OneThreadDeliversVioBeforeMapperAndCompletesEveryTask) {
    Log log;
    Gate gate;
    auto processor = OutputProcessor::create({});
    processor->setVioOutputCallback(recordTags(log));
    // The first mapper call parks at the gate. std::exchange makes sure only that first call does
    // so.
    processor->setMapperOutputCallback([&log, &gate, first = true](auto) mutable {
        if (std::exchange(first, false)) gate.pass();
        log.add("m");
    });
    processor->addMapperOutput(task(log, 0));
    gate.waitForVisitor();
    // Both wait while the thread sits in the mapper callback; the next round takes VIO first.
    processor->addMapperOutput(task(log, 1));
    processor->addVioOutput(output(1));
    gate.release();
    // Each task completes ("done") right after its mapper callback returns. When both kinds wait,
    // the shared thread takes the VIO output first.
    EXPECT_EQ(log.waitFor(5), (std::vector<std::string>{"m", "done0", "v1", "m", "done1"}));
}

// With separate threads, the mapper task is delivered and completed while the VIO thread is still
// held at the gate.
TEST(OutputProcessor, SeparateThreadsDeliverMapperOutputsWhileTheVioCallbackSleeps) {
    Log log;
    Gate gate;
    OutputProcessor::Options options;
    options.separateThreads = true;
    auto processor = OutputProcessor::create(options);
    processor->setVioOutputCallback(recordTagsHoldingFirst(log, gate));
    processor->setMapperOutputCallback([&log](auto) { log.add("m"); });
    processor->addVioOutput(output(0));
    gate.waitForVisitor();
    processor->addMapperOutput(task(log, 1));
    EXPECT_EQ(log.waitFor(2), (std::vector<std::string>{"m", "done1"}));
    gate.release();
    EXPECT_EQ(log.waitFor(3).back(), "v0");
}

TEST(OutputProcessor, TasksCompleteWhenTheCallbackThrowsIsRemovedOrTheTaskIsOverwritten) {
    Log log;
    Gate gate;
    OutputProcessor::Options options;
    // The VIO callback holds the shared delivery thread, so mapper tasks pile up in a queue of
    // capacity 1.
    options.mapperQueueCapacity = 1;
    auto processor = OutputProcessor::create(options);
    processor->setVioOutputCallback(recordTagsHoldingFirst(log, gate));
    processor->setMapperOutputCallback([](auto) -> void { throw std::runtime_error("mapper failed"); });
    processor->addVioOutput(output(0));
    gate.waitForVisitor();

    testing::internal::CaptureStderr();
    processor->addMapperOutput(task(log, 1));
    // The displaced task 1 completes on the producer's thread, with a warning, before anything is
    // delivered.
    processor->addMapperOutput(task(log, 2)); // overwrites task 1: it completes at once
    const std::string dropped = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dropped, "Murvex WARN: Discarding mapper output! You are not reading outputs fast enough.\n");
    EXPECT_EQ(log.now(), (std::vector<std::string>{"done1"}));

    testing::internal::CaptureStderr();
    gate.release();
    // Task 2 completes even though its callback throws. The exception only shows up as a warning
    // in the stderr checked at the end.
    EXPECT_EQ(log.waitFor(3), (std::vector<std::string>{"done1", "v0", "done2"}));
    processor->setMapperOutputCallback({});
    // With no mapper callback, task 3 never completes, so no done3 appears in the log.
    processor->addMapperOutput(task(log, 3)); // no callback: dropped
    processor->setMapperOutputCallback([&log](auto) { log.add("m"); });
    processor->addMapperOutput(task(log, 4));
    EXPECT_EQ(log.waitFor(5), (std::vector<std::string>{"done1", "v0", "done2", "m", "done4"}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mapper output callback threw: mapper failed"),
              std::string::npos);
}

// A task queued while a callback was set still completes after the callback is removed, but no "m"
// is logged for it.
TEST(OutputProcessor, ATaskQueuedBeforeItsCallbackWasRemovedStillCompletes) {
    Log log;
    Gate gate;
    auto processor = OutputProcessor::create({});
    processor->setVioOutputCallback(recordTagsHoldingFirst(log, gate));
    processor->setMapperOutputCallback([&log](auto) { log.add("m"); });
    processor->addVioOutput(output(0));
    gate.waitForVisitor();
    processor->addMapperOutput(task(log, 1));
    processor->setMapperOutputCallback({});
    gate.release();
    EXPECT_EQ(log.waitFor(2), (std::vector<std::string>{"v0", "done1"}));
}

// A throwing VIO callback costs one warning line, and the next output is still delivered.
TEST(OutputProcessor, AThrowingVioCallbackDoesNotStopDelivery) {
    Log log;
    auto processor = OutputProcessor::create({});
    processor->setVioOutputCallback([&log](std::shared_ptr<const murvex::VioOutput> out) {
        log.add("v" + std::to_string(out->tag));
        if (out->tag == 0) throw std::runtime_error("bad output");
    });
    testing::internal::CaptureStderr();
    processor->addVioOutput(output(0));
    EXPECT_EQ(log.waitFor(1).size(), 1u);
    processor->addVioOutput(output(1));
    EXPECT_EQ(log.waitFor(2), (std::vector<std::string>{"v0", "v1"}));
    // The processor is destroyed before stderr is read, so the delivery thread has finished
    // writing.
    processor.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex WARN: output callback threw: bad output\n");
}

// Setters called from inside a running callback must neither deadlock nor wait for that callback
// itself. The replacements take effect for the next output and task.
TEST(OutputProcessor, ACallbackMayReplaceTheCallbacks) {
    for (bool separateThreads : {false, true}) {
        Log log;
        auto processor = processorOn(separateThreads);
        OutputProcessor *self = processor.get();
        processor->setVioOutputCallback([&log, self](std::shared_ptr<const murvex::VioOutput> out) {
            log.add("first" + std::to_string(out->tag));
            self->setMapperOutputCallback([&log](auto) { log.add("m"); });
            self->setVioOutputCallback(recordTags(log));
            log.add("replaced");
        });
        processor->addVioOutput(output(0));
        EXPECT_EQ(log.waitFor(2), (std::vector<std::string>{"first0", "replaced"}));
        processor->addVioOutput(output(1));
        processor->addMapperOutput(task(log, 1));
        const auto seen = log.waitFor(5);
        ASSERT_EQ(seen.size(), 5u);
        const std::string order = seen[2].substr(0, 1) + seen[3].substr(0, 1) + seen[4].substr(0, 1);
        // One thread delivers the mapper task whole, before or after the output (the first call may
        // still be finishing when both arrive); separate threads may also interleave them.
        EXPECT_TRUE(order == "vmd" || order == "mdv" || (separateThreads && order == "mvd")) << order;
    }
}

// Calling waitUntilDelivered from inside a callback must return. Called from outside, it waits for
// queued and running calls of both kinds. Sorting is needed because separate threads do not fix an
// order.
TEST(OutputProcessor, WaitingForDeliveryCoversQueuedAndRunningCallsOfBothKinds) {
    for (bool separateThreads : {false, true}) {
        Log log;
        auto processor = processorOn(separateThreads);
        OutputProcessor *self = processor.get();
        processor->setVioOutputCallback([&log, self](std::shared_ptr<const murvex::VioOutput> out) {
            self->waitUntilDelivered(); // inside a callback: must not wait for itself
            std::this_thread::sleep_for(10ms);
            log.add("v" + std::to_string(out->tag));
        });
        processor->setMapperOutputCallback([](auto) { std::this_thread::sleep_for(10ms); });
        for (int tag = 0; tag < 3; ++tag) processor->addVioOutput(output(tag));
        processor->addMapperOutput(task(log, 1));
        processor->waitUntilDelivered();
        auto seen = log.now();
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"done1", "v0", "v1", "v2"}));
    }
}

// A setter called from another thread returns only when the old callback is no longer running,
// so the caller may then free what the old callback used.
TEST(OutputProcessor, ReplacingTheCallbackWaitsForARunningCall) {
    Log log;
    Gate gate;
    auto processor = OutputProcessor::create({});
    processor->setVioOutputCallback(recordTagsHoldingFirst(log, gate));
    processor->addVioOutput(output(0));
    gate.waitForVisitor();
    // Clearing the callback from another thread blocks while the old callback is running. It
    // finishes only after the gate opens.
    auto setter = std::async(std::launch::async, [&] { processor->setVioOutputCallback({}); });
    EXPECT_EQ(setter.wait_for(100ms), std::future_status::timeout);
    gate.release();
    EXPECT_EQ(setter.wait_for(test_support::kHangGuard), std::future_status::ready);
    EXPECT_EQ(log.now(), (std::vector<std::string>{"v0"}));
}

TEST(OutputProcessor, QueuedOutputsAreNotDeliveredAfterDestruction) {
    Log log;
    Gate gate;
    auto processor = OutputProcessor::create({});
    processor->setVioOutputCallback(recordTagsHoldingFirst(log, gate));
    processor->setMapperOutputCallback([&log](auto) { log.add("m"); });
    processor->addVioOutput(output(0));
    gate.waitForVisitor();
    processor->addVioOutput(output(1));
    processor->addMapperOutput(task(log, 1));
    // Opens the gate later because processor.reset() blocks on the callback that is still running.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.release();
    });
    processor.reset(); // closes the queues, then waits for the running callback
    opener.join();
    // Output 1 and task 1, queued before destruction, are neither delivered nor completed, so
    // there is no done1.
    EXPECT_EQ(log.now(), (std::vector<std::string>{"v0"}));
}

} // namespace
