#ifndef MURVEX_UTIL_BOUNDED_INPUT_QUEUE_HPP
#define MURVEX_UTIL_BOUNDED_INPUT_QUEUE_HPP

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/allocator.hpp"
#include "util/thread_settings.hpp"

namespace util {

// Produces items ahead of the consumer: with depth d > 0 up to d items are filled, in order, on
// one worker thread of the given name while the consumer holds earlier ones; with d = 0 each pop
// fills the next item in the caller, so pop returns what the previous call produced. Items come
// from a pool of that name and are reused once the consumer has dropped them. When the producer
// returns false (the end of the input) the failure action is applied to that item. pop runs on
// one thread at a time and allocates nothing in steady state; a producer's exception comes out
// of the pop that would have returned its item. Destruction waits for the queued jobs.
template <class T> class BoundedInputQueue {
public:
    using Producer = std::function<bool(T &)>;
    using FailureAction = std::function<void(T &)>;
    using Factory = typename Allocator<T>::Factory;

    BoundedInputQueue(std::size_t depth, Producer producer, FailureAction onFailure, Factory factory,
        const std::string &name)
        : producer(std::move(producer)), onFailure(std::move(onFailure)),
          pool(std::move(factory), name, std::max<std::size_t>(depth, 1)), slots(std::max<std::size_t>(depth, 1)) {
        if (depth > 0) {
            worker = std::thread([this, name] {
                setThreadName(name);
                work();
            });
        }
    }

    ~BoundedInputQueue() {
        if (!worker.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        worker.join();
    }

    BoundedInputQueue(const BoundedInputQueue &) = delete;
    BoundedInputQueue &operator=(const BoundedInputQueue &) = delete;

    std::shared_ptr<T> pop() {
        if (!started) {
            started = true;
            for (Slot &slot : slots) startJob(slot);
        }
        Slot &slot = slots[next];
        next = (next + 1) % slots.size();
        std::exception_ptr error;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return finished > slot.job; });
            error = std::move(slot.error);
            slot.error = nullptr;
        }
        std::shared_ptr<T> result = std::move(slot.item);
        startJob(slot);
        if (error) std::rethrow_exception(error);
        return result;
    }

private:
    struct Slot {
        std::shared_ptr<T> item;
        std::uint64_t job = 0; // number of the job that fills it
        std::exception_ptr error;
    };

    void startJob(Slot &slot) {
        slot.item = pool.allocate();
        if (!worker.joinable()) {
            slot.job = submitted++;
            run(slot);
            ++finished;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            slot.job = submitted++;
        }
        changed.notify_all();
    }

    void run(Slot &slot) {
        try {
            if (!producer(*slot.item)) onFailure(*slot.item);
        } catch (...) {
            slot.error = std::current_exception();
        }
    }

    // Jobs run in submission order, which is slot order.
    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return finished < submitted || stopping; });
            if (finished == submitted) return;
            Slot &slot = slots[finished % slots.size()];
            lock.unlock();
            run(slot);
            lock.lock();
            ++finished;
            changed.notify_all();
        }
    }

    Producer producer;
    FailureAction onFailure;
    Allocator<T> pool;
    std::vector<Slot> slots;
    std::size_t next = 0;
    bool started = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t submitted = 0; // guarded by mutex when there is a worker
    std::uint64_t finished = 0;
    bool stopping = false;
    std::thread worker; // last: started once everything it uses exists
};

} // namespace util

#endif
