/*
 * Exercises OutputQueue across threads: push appends outputs, take and hasOutput poll without
 * blocking, and wait blocks until an output, a failure or close arrives. fail records an error and
 * close ends the session. Outputs leave oldest first and exactly once, and the first failure is
 * reported only after the outputs queued before it, then repeats on every later call. close
 * discards queued outputs, later pushes and the failure.
 */
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wrappers/oak/src/output_queue.hpp"

namespace {

using murvex::daiPlugin::OutputQueue;

// The queue only moves pointers: numbered stand-ins that own nothing and are never read keep this
// test free of the engine.
OutputQueue::Output numbered(int number) {
    // The number is shifted by one so that 0 still gives a non-null pointer, since a null output
    // means nothing was taken; the empty owner means nothing is ever freed.
    return OutputQueue::Output(std::shared_ptr<void>(), reinterpret_cast<const murvex::VioOutput *>(number + 1));
}

int numberOf(const OutputQueue::Output &output) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(output.get())) - 1;
}

TEST(OakOutputQueue, CloseWakesEveryWaiter) {
    OutputQueue queue;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            const OutputQueue::Waited waited = queue.wait();
            // A waiter counts only if it returned with neither an output nor a failure, which is
            // how wait reports a closed queue.
            if (!waited.output && waited.failure.empty()) ++woken;
        });
    }
    queue.close();
    for (std::thread &waiter : waiters) waiter.join();
    EXPECT_EQ(woken, 4);
}

TEST(OakOutputQueue, OutputsFromAnotherThreadArriveOnceOldestFirst) {
    OutputQueue queue;
    constexpr int kCount = 500;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) queue.push(numbered(i));
    });
    std::vector<int> received;
    for (int i = 0; i < kCount; ++i) {
        // Alternate the two ways of taking.
        OutputQueue::Output output = (i % 2) ? queue.wait().output : queue.take();
        // take does not block and may find the queue empty while the producer lags, so the loop
        // falls back to wait for the same item.
        if (!output) output = queue.wait().output;
        received.push_back(numberOf(output));
    }
    producer.join();
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[i] = i;
    EXPECT_EQ(received, expected);
    EXPECT_FALSE(queue.hasOutput());
    EXPECT_EQ(queue.take(), nullptr);
}

TEST(OakOutputQueue, FailureComesAfterTheQueuedOutputsAndStays) {
    OutputQueue queue;
    queue.push(numbered(1));
    std::thread worker([&] { queue.fail("Murvex unexpected dimensions in depth image"); });
    worker.join();
    // The first recorded failure is kept, and this later message never appears below.
    queue.fail("a later error");
    EXPECT_EQ(numberOf(queue.wait().output), 1);
    for (int i = 0; i < 2; ++i) {
        const OutputQueue::Waited waited = queue.wait();
        EXPECT_EQ(waited.output, nullptr);
        EXPECT_EQ(waited.failure, "Murvex unexpected dimensions in depth image");
    }
    queue.close();
    EXPECT_TRUE(queue.wait().failure.empty());
}

TEST(OakOutputQueue, PollersGetTheFailureAfterTheQueuedOutputs) {
    OutputQueue queue;
    queue.push(numbered(1));
    queue.push(numbered(2));
    std::thread worker([&] { queue.fail("Murvex unexpected dimensions in depth image"); });
    worker.join();
    EXPECT_TRUE(queue.hasOutput());
    EXPECT_EQ(numberOf(queue.take()), 1);
    EXPECT_EQ(numberOf(queue.take()), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(
            {
                try {
                    queue.hasOutput();
                } catch (const std::runtime_error &error) {
                    EXPECT_STREQ(error.what(), "Murvex unexpected dimensions in depth image");
                    throw;
                }
            },
            std::runtime_error);
        // take reports the same failure by throwing once the queued outputs are drained.
        EXPECT_THROW(queue.take(), std::runtime_error);
    }
    // A closed session has nothing more to report.
    queue.close();
    EXPECT_FALSE(queue.hasOutput());
    EXPECT_EQ(queue.take(), nullptr);
}

TEST(OakOutputQueue, CloseDropsQueuedAndLaterOutputs) {
    OutputQueue queue;
    queue.push(numbered(1));
    queue.close();
    queue.push(numbered(2));
    EXPECT_FALSE(queue.hasOutput());
    EXPECT_EQ(queue.take(), nullptr);
    EXPECT_EQ(queue.wait().output, nullptr);
}

} // namespace
