#ifndef MURVEX_UTIL_BOUNDED_INPUT_QUEUE_HPP
#define MURVEX_UTIL_BOUNDED_INPUT_QUEUE_HPP

#include <cstddef>
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/allocator.hpp"
#include "util/thread_pool.hpp"
#include "util/thread_settings.hpp"

namespace util {

// Produces items ahead of the consumer: with depth d > 0 up to d items are filled on one worker
// thread while the consumer holds earlier ones; with d = 0 each pop fills the next item in the
// caller, so pop returns what the previous call produced. Items come from a named pool and are
// reused once the consumer has dropped them. When the producer returns false (the end of the
// input) the failure action is applied to that item. pop runs on one thread at a time; a
// producer's exception comes out of the pop that returns its item.
template <class T> class BoundedInputQueue {
public:
    using Producer = std::function<bool(T &)>;
    using FailureAction = std::function<void(T &)>;
    using Factory = typename Allocator<T>::Factory;

    BoundedInputQueue(std::size_t depth, Producer producer, FailureAction onFailure,
        Factory factory, const std::string &name)
        : producer(std::move(producer)), onFailure(std::move(onFailure)),
          pool(std::move(factory), name, std::max<std::size_t>(depth, 1)),
          slotCount(std::max<std::size_t>(depth, 1)) {
        if (depth > 0) {
            worker = createThreadPool(1);
            // Names the worker thread; the queue's jobs run one after another on it.
            worker->enqueue([name] { setThreadName(name); });
        }
    }

    // Queued jobs are waited for before the producer and the items go.
    ~BoundedInputQueue() {
        for (auto &pending : slots) waitQuietly(pending.done);
        worker.reset();
    }

    BoundedInputQueue(const BoundedInputQueue &) = delete;
    BoundedInputQueue &operator=(const BoundedInputQueue &) = delete;

    std::shared_ptr<T> pop() {
        if (slots.empty()) {
            for (std::size_t i = 0; i < slotCount; ++i) {
                slots.push_back(Slot{});
                startJob(slots.back());
            }
        }
        Slot &slot = slots[next];
        std::shared_ptr<T> result = std::move(slot.item);
        Future done = std::move(slot.done);
        slot = Slot{};
        startJob(slot);
        next = (next + 1) % slotCount;
        done.wait();
        return result;
    }

private:
    struct Slot {
        std::shared_ptr<T> item;
        Future done;
    };

    void startJob(Slot &slot) {
        slot.item = pool.allocate();
        auto job = [this, item = slot.item] {
            if (!producer(*item)) onFailure(*item);
        };
        if (worker) {
            slot.done = worker->enqueue(std::move(job));
        } else {
            slot.done = runInline(job);
        }
    }

    // A completed Future carrying the job's exception, if any.
    static Future runInline(const std::function<void()> &job) {
        struct Done : Future::State {
            std::exception_ptr error;
            void wait() override {
                if (error) std::rethrow_exception(error);
            }
        };
        auto state = std::make_shared<Done>();
        try {
            job();
        } catch (...) {
            state->error = std::current_exception();
        }
        return Future{state};
    }

    static void waitQuietly(Future &done) {
        try {
            if (done.state) done.wait();
        } catch (...) {
        }
    }

    Producer producer;
    FailureAction onFailure;
    Allocator<T> pool;
    std::size_t slotCount;
    std::vector<Slot> slots;
    std::size_t next = 0;
    std::unique_ptr<Processor> worker; // last: goes first, with no job left running
};

} // namespace util

#endif
