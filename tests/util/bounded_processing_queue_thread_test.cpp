/*
 * Tests util::BoundedProcessingQueue, which runs jobs in order on a worker thread named after the
 * queue. Producers block once the given number of jobs are queued or running, and each enqueue
 * returns a util::Future that rethrows the job's exception. Passing true to enqueue makes the
 * caller wait for that job. Capacity 0 runs jobs on the calling thread instead.
 */
#include "util/bounded_processing_queue.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using util::BoundedProcessingQueue;

TEST(BoundedProcessingQueue, RunsJobsInOrderOnOneNamedWorker) {
    BoundedProcessingQueue queue(3, "replayQueue");
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        queue.enqueue(
            [&, i] {
                // Linux thread names fit in 16 bytes including the terminator, and
                // pthread_getname_np needs a buffer at least that large.
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof(name));
                // The mutex guards the vectors that the test thread reads afterwards.
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
                names.push_back(name);
            },
            false);
    }
    queue.enqueue([] {}, true); // every earlier job has run once this returns
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(order[i], i);
        // Every job saw the queue's name as its thread name, so none ran on the caller.
        EXPECT_EQ(names[i], "replayQueue");
    }
}

TEST(BoundedProcessingQueue, FullQueueBlocksTheProducerUntilTheOldestJobEnds) {
    BoundedProcessingQueue queue(2, "bounded");
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // The first job holds its slot until the gate opens. With the second job queued, capacity 2 is
    // full.
    queue.enqueue([opened] { opened.wait(); }, false);
    queue.enqueue([] {}, false);
    std::atomic<bool> thirdQueued{false};
    // The third enqueue runs on its own thread because it is expected to block.
    std::thread producer([&] {
        queue.enqueue([] {}, false);
        thirdQueued = true;
    });
    // For these 100 ms the producer must stay blocked behind the gated job.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(thirdQueued.load());
    gate.set_value();
    producer.join();
    EXPECT_TRUE(thirdQueued.load());
}

TEST(BoundedProcessingQueue, WaitingRethrowsTheJobsOwnFailureOnly) {
    BoundedProcessingQueue queue(1, "bounded");
    util::Future failed = queue.enqueue([] { throw std::runtime_error("job failed"); }, false);
    // The next job reuses the failed job's slot: its enqueue neither throws nor loses the error.
    EXPECT_NO_THROW(queue.enqueue([] {}, true));
    // The error stays in the failed job's own Future and is rethrown by wait.
    EXPECT_THROW(failed.wait(), std::runtime_error);
    // Waiting through enqueue(true) rethrows the job's exception with its own type.
    EXPECT_THROW(queue.enqueue([] { throw std::invalid_argument("bad"); }, true), std::invalid_argument);
    // The empty function fails with bad_function_call when it is called, and that failure is
    // reported through the same wait.
    EXPECT_THROW(queue.enqueue(std::function<void()>(), true), std::bad_function_call);
}

TEST(BoundedProcessingQueue, CapacityZeroRunsOnTheCaller) {
    BoundedProcessingQueue queue(0, "unused");
    std::thread::id ranOn;
    util::Future done = queue.enqueue([&] { ranOn = std::this_thread::get_id(); }, false);
    // With capacity 0 the job has already run on this thread when enqueue returns.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_NO_THROW(done.wait());
    // Run inline, the failure of an empty function reaches the caller even without waiting.
    EXPECT_THROW(queue.enqueue(std::function<void()>(), false), std::bad_function_call);
}

TEST(BoundedProcessingQueue, DestructionDiscardsQueuedJobs) {
    std::atomic<int> ran{0};
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    util::Future queued;
    std::thread opener;
    {
        BoundedProcessingQueue queue(4, "bounded");
        queue.enqueue(
            [&, opened] {
                // This tells the test the worker is inside this job, so the next job is surely
                // queued behind it.
                started.set_value();
                opened.wait();
                ++ran;
            },
            false);
        started.get_future().wait();
        queued = queue.enqueue([&] { ++ran; }, false);
        // The gate opens later from another thread, so the queue's destructor starts while the
        // first job is still blocked.
        opener = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.set_value();
        });
    }
    opener.join();
    // The running job finished; the queued one may have run or been discarded, never hangs.
    EXPECT_GE(ran.load(), 1);
    try {
        // A discarded job's Future throws future_error on wait, while one that ran returns
        // normally.
        queued.wait();
        EXPECT_EQ(ran.load(), 2);
    } catch (const std::future_error &) {
        EXPECT_EQ(ran.load(), 1);
    }
}

} // namespace
