/*
 * Tests the pool made by createThreadPool. enqueue returns a util::Future whose wait blocks until
 * the task has run and rethrows the task's exception on every wait and copy. For a task that never
 * ran, wait throws future_error. Destroying the pool fails queued futures with broken_promise
 * without running them and lets the running task finish, and it works from inside a task; a task
 * may also enqueue to its own pool. Gate lets a test hold a worker inside a task.
 */
#include "util/thread_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Blocks a worker until the test opens it.
class Gate {
public:
    void wait() { opened.wait(); }
    void open() { promise.set_value(); }

private:
    std::promise<void> promise;
    // Declared after promise so that promise already exists when its future is taken; shared so
    // that several threads may wait.
    std::shared_future<void> opened = promise.get_future().share();
};

// True only if wait throws future_error with this code; any other exception propagates.
bool failsWith(util::Future &future, std::future_errc code) {
    try {
        future.wait();
    } catch (const std::future_error &error) {
        return error.code() == code;
    }
    return false;
}

TEST(ThreadPool, OneThreadRunsTasksInSubmissionOrder) {
    auto pool = util::createThreadPool(1);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<util::Future> futures;
    for (int i = 0; i < 50; ++i) {
        futures.push_back(pool->enqueue([&, i] {
            // Earlier tasks sleep longer, so with several workers the later ones would finish
            // first; a single worker must still keep the order.
            std::this_thread::sleep_for(std::chrono::microseconds(50 - i));
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        }));
    }
    // Waiting on B means A and B ran, in that order.
    futures[1].wait();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[0], 0);
        EXPECT_EQ(order[1], 1);
    }
    for (auto &future : futures) future.wait();
    futures.back().wait(); // a second wait returns at once
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(ThreadPool, SeveralThreadsRunEveryTaskOnce) {
    auto pool = util::createThreadPool(4);
    std::atomic<int> sum{0};
    std::vector<util::Future> futures;
    // 1 + 2 + ... + 100 = 5050, so a lost or doubled task changes the sum.
    for (int i = 1; i <= 100; ++i) futures.push_back(pool->enqueue([&sum, i] { sum += i; }));
    for (auto &future : futures) future.wait();
    EXPECT_EQ(sum.load(), 5050);
}

TEST(ThreadPool, ThrowingTaskRethrowsFromEveryWaitAndWorkerLivesOn) {
    auto pool = util::createThreadPool(1);
    util::Future failed = pool->enqueue([] { throw std::runtime_error("task failed"); });
    // An empty std::function is accepted; running it throws bad_function_call into its future.
    util::Future empty = pool->enqueue(std::function<void()>());
    bool ran = false;
    util::Future after = pool->enqueue([&ran] { ran = true; });

    // A copy shares the failed state and rethrows too.
    util::Future copy = failed;
    for (util::Future *future : {&failed, &copy}) {
        try {
            future->wait();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), "task failed");
        }
    }
    EXPECT_THROW(empty.wait(), std::bad_function_call);
    // The worker survived both exceptions and went on to run the next task.
    after.wait();
    EXPECT_TRUE(ran);
}

TEST(ThreadPool, DestroyingThePoolFailsQueuedFuturesAndFinishesTheRunningTask) {
    auto pool = util::createThreadPool(1);
    Gate started, release;
    std::atomic<bool> longTaskDone{false};
    util::Future running = pool->enqueue([&] {
        started.open();
        release.wait();
        longTaskDone = true;
    });
    std::atomic<int> discardedRan{0};
    std::vector<util::Future> queued;
    for (int i = 0; i < 10; ++i) queued.push_back(pool->enqueue([&discardedRan] { ++discardedRan; }));
    // The single worker is now inside the long task, so all ten others stay queued.
    started.wait();

    // A waiter blocked on a queued task must be released by the destruction.
    auto waiter = std::async(std::launch::async, [future = queued[3]]() mutable {
        return failsWith(future, std::future_errc::broken_promise);
    });
    // The destructor runs on another thread because it waits for the long task, which ends only
    // after release.open below.
    std::thread destroyer([&pool] { pool.reset(); });
    // Released while the long task still runs: the destructor does not wait for it first.
    EXPECT_TRUE(waiter.get());
    // The queued futures were failed before the destructor waited for the running task.
    EXPECT_FALSE(longTaskDone);
    release.open();
    destroyer.join();

    EXPECT_TRUE(longTaskDone);
    running.wait();
    for (auto &future : queued) EXPECT_TRUE(failsWith(future, std::future_errc::broken_promise));
    // The discarded tasks never ran, even after the worker became free.
    EXPECT_EQ(discardedRan.load(), 0);
}

TEST(ThreadPool, PoolWithoutThreadsFailsItsFuturesWhenDestroyed) {
    // With zero threads the task can only be discarded.
    auto pool = util::createThreadPool(0);
    bool ran = false;
    util::Future future = pool->enqueue([&ran] { ran = true; });
    pool.reset();
    EXPECT_TRUE(failsWith(future, std::future_errc::broken_promise));
    EXPECT_FALSE(ran);
}

TEST(ThreadPool, DestroyedRightAfterConstruction) {
    // Destroys pools before their workers may have started waiting.
    for (int i = 0; i < 20; ++i) util::createThreadPool(3).reset();
}

TEST(ThreadPool, TaskMayDestroyItsOwnPool) {
    std::unique_ptr<util::Processor> pool = util::createThreadPool(2);
    Gate destroyed;
    util::Future future = pool->enqueue([&] {
        // The destructor now runs on one of the pool's own workers.
        pool.reset();
        destroyed.open();
    });
    // The gate shows the reset has completed before the task's future and the pointer are checked.
    destroyed.wait();
    future.wait();
    EXPECT_EQ(pool, nullptr);
}

TEST(ThreadPool, TaskMaySubmitToItsOwnPool) {
    auto pool = util::createThreadPool(1);
    std::promise<util::Future> inner;
    std::atomic<bool> innerRan{false};
    // The outer task enqueues while the only worker is busy running it; the inner task runs after
    // the outer one returns.
    pool->enqueue([&] { inner.set_value(pool->enqueue([&] { innerRan = true; })); }).wait();
    inner.get_future().get().wait();
    EXPECT_TRUE(innerRan);
}

TEST(ThreadPool, FutureWithoutStateThrows) {
    // A default Future has no shared state.
    util::Future future;
    EXPECT_TRUE(failsWith(future, std::future_errc::no_state));
}

} // namespace
