#ifndef MURVEX_UTIL_BOUNDED_INPUT_QUEUE_HPP
#define MURVEX_UTIL_BOUNDED_INPUT_QUEUE_HPP

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/allocator.hpp"
#include "util/bounded_processing_queue.hpp"

namespace util {

// Produces items ahead of the consumer: with depth d > 0 up to d items are filled, in order, on
// one worker thread of the given name while the consumer holds earlier ones; with d = 0 each pop
// fills the next item in the caller, so pop returns what the previous call produced. Items come
// from a pool of that name and are reused once the consumer has dropped them. When the producer
// returns false (the end of the input) the failure action is applied to that item. pop runs on
// one thread at a time and allocates nothing in steady state; a producer's exception comes out
// of the pop that would have returned its item. Destruction lets the running job finish and
// drops the queued ones.
template <class T> class BoundedInputQueue {
public:
    using Producer = std::function<bool(T &)>;
    using FailureAction = std::function<void(T &)>;
    using Factory = typename Allocator<T>::Factory;

    BoundedInputQueue(std::size_t depth, Producer producer, FailureAction onFailure, Factory factory,
        const std::string &name)
        : producer(std::move(producer)), onFailure(std::move(onFailure)),
          pool(std::move(factory), name, std::max<std::size_t>(depth, 1)), slots(std::max<std::size_t>(depth, 1)),
          jobs(depth, name) {}

    BoundedInputQueue(const BoundedInputQueue &) = delete;
    BoundedInputQueue &operator=(const BoundedInputQueue &) = delete;

    std::shared_ptr<T> pop() {
        if (!started) {
            started = true;
            for (Slot &slot : slots) startJob(slot);
        }
        Slot &slot = slots[next];
        next = (next + 1) % slots.size();
        slot.done.wait();
        std::exception_ptr error = std::move(slot.error);
        slot.error = nullptr;
        std::shared_ptr<T> result = std::move(slot.item);
        startJob(slot);
        if (error) std::rethrow_exception(error);
        return result;
    }

private:
    struct Slot {
        std::shared_ptr<T> item;
        Future done;
        std::exception_ptr error;
    };

    // The queue's capacity equals the slot count, so this never waits: the slot's previous job
    // is the one pop has just waited for.
    void startJob(Slot &slot) {
        slot.item = pool.allocate();
        slot.done = jobs.enqueue([this, &slot] { run(slot); }, false);
    }

    void run(Slot &slot) {
        try {
            if (!producer(*slot.item)) onFailure(*slot.item);
        } catch (...) {
            slot.error = std::current_exception();
        }
    }

    Producer producer;
    FailureAction onFailure;
    Allocator<T> pool;
    std::vector<Slot> slots;
    std::size_t next = 0;
    bool started = false;
    BoundedProcessingQueue jobs; // last: its worker stops before the slots go
};

} // namespace util

#endif
