#include "util/thread_pool.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace util {
namespace {

class StateImpl : public Future::State {
public:
    StateImpl() : future(promise.get_future().share()) {}

    // get() rather than wait(): it rethrows the stored exception, and a shared_future may be
    // read any number of times from any thread.
    void wait() override { future.get(); }

    void complete() { promise.set_value(); }
    void fail(std::exception_ptr error) { promise.set_exception(std::move(error)); }

private:
    std::promise<void> promise;
    std::shared_future<void> future;
};

struct TaskRecord {
    std::shared_ptr<StateImpl> state;
    std::function<void()> task;
};

void discard(TaskRecord &record) {
    record.state->fail(
        std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
}

// Shared by the pool and its workers, so a worker detached by a destructor running on it
// keeps what it still touches alive.
struct PoolState {
    std::mutex mutex;
    std::condition_variable taskAvailable;
    std::deque<TaskRecord> tasks;
    bool stop = false;
};

void workerLoop(std::shared_ptr<PoolState> pool) {
    for (;;) {
        TaskRecord record;
        {
            std::unique_lock<std::mutex> lock(pool->mutex);
            pool->taskAvailable.wait(lock, [&] { return pool->stop || !pool->tasks.empty(); });
            if (pool->stop) return;
            record = std::move(pool->tasks.front());
            pool->tasks.pop_front();
        }
        // A throwing task must not end the worker: its error goes to the waiters.
        try {
            record.task();
        } catch (...) {
            record.state->fail(std::current_exception());
            continue;
        }
        record.state->complete();
    }
}

struct ThreadPool : Processor {
    explicit ThreadPool(std::size_t threadCount) : pool(std::make_shared<PoolState>()) {
        threads.reserve(threadCount);
        try {
            for (std::size_t i = 0; i < threadCount; ++i) threads.emplace_back(workerLoop, pool);
        } catch (...) {
            shutDown();
            throw;
        }
    }

    ~ThreadPool() override { shutDown(); }

    Future enqueue(std::function<void()> task) override {
        TaskRecord record{std::make_shared<StateImpl>(), std::move(task)};
        Future future{record.state};
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (!pool->stop) {
                pool->tasks.push_back(std::move(record));
                pool->taskAvailable.notify_one();
                return future;
            }
        }
        // Submitted by a task while the pool is being destroyed: it will never run.
        discard(record);
        return future;
    }

private:
    void shutDown() {
        std::deque<TaskRecord> discarded;
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            pool->stop = true;
            discarded.swap(pool->tasks);
        }
        pool->taskAvailable.notify_all();
        for (TaskRecord &record : discarded) discard(record);
        for (std::thread &thread : threads) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
        threads.clear();
    }

    std::shared_ptr<PoolState> pool;
    std::vector<std::thread> threads;
};

} // namespace

void Future::wait() {
    if (!state) throw std::future_error(std::future_errc::no_state);
    state->wait();
}

std::unique_ptr<Processor> createThreadPool(std::size_t threadCount) {
    return std::make_unique<ThreadPool>(threadCount);
}

} // namespace util
