#ifndef MURVEX_UTIL_THREAD_POOL_HPP
#define MURVEX_UTIL_THREAD_POOL_HPP

#include <cstddef>
#include <functional>
#include <memory>

namespace util {

// Handle on the completion of one submitted task. Copies share the same state.
struct Future {
    struct State {
        virtual ~State() = default;
        virtual void wait() = 0;
    };

    // Blocks until the task has run; any thread, any number of times. Rethrows what the task
    // threw; a task discarded when its pool was destroyed gives std::future_error
    // (broken_promise). A Future without state throws std::future_error (no_state).
    void wait();

    std::shared_ptr<State> state;
};

// Task executor. Any thread may enqueue; enqueue never blocks on running tasks and never runs
// the task itself.
struct Processor {
    virtual ~Processor() = default;
    virtual Future enqueue(std::function<void()> task) = 0;
};

// `threadCount` workers taking tasks from one first-in-first-out queue, so one worker runs the
// tasks one at a time in submission order. Destroying the pool lets running tasks finish and
// discards queued ones, completing their futures with an error. It may be destroyed from one of
// its own tasks (that worker is detached instead of joined). A failed thread start stops the
// workers already started and rethrows std::system_error.
std::unique_ptr<Processor> createThreadPool(std::size_t threadCount);

} // namespace util

#endif
