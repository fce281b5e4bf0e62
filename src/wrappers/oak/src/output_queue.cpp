/*
 * An unbounded, mutex-guarded queue of engine outputs, with a condition variable for blocking
 * waits. push, close and fail each notify after releasing the lock. hasOutput and take poll, while
 * wait blocks. A worker failure is kept once and surfaces only after the outputs queued before it
 * are drained. Closing overrides everything: later pushes are dropped and waiters return empty.
 */
#include "wrappers/oak/src/output_queue.hpp"

#include <stdexcept>
#include <utility>

namespace murvex {
namespace daiPlugin {

void OutputQueue::push(Output output) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // After close, outputs are discarded, so nothing accumulates once the session has ended.
        if (closed) return;
        outputs.push_back(std::move(output));
    }
    changed.notify_one();
}

void OutputQueue::raiseFailureWhenDrained() const {
    // Silent on a closed queue, and silent while outputs remain, so those outputs are delivered
    // first.
    if (!closed && outputs.empty() && !failure.empty()) throw std::runtime_error(failure);
}

bool OutputQueue::hasOutput() const {
    std::lock_guard<std::mutex> lock(mutex);
    raiseFailureWhenDrained();
    return !outputs.empty();
}

OutputQueue::Output OutputQueue::take() {
    std::lock_guard<std::mutex> lock(mutex);
    raiseFailureWhenDrained();
    if (outputs.empty()) return nullptr;
    Output oldest = std::move(outputs.front());
    outputs.pop_front();
    return oldest;
}

OutputQueue::Waited OutputQueue::wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate guards against spurious wake-ups.
    changed.wait(lock, [this] { return closed || !outputs.empty() || !failure.empty(); });
    Waited result;
    if (closed) return result;
    if (!outputs.empty()) {
        result.output = std::move(outputs.front());
        outputs.pop_front();
    } else {
        result.failure = failure;
    }
    return result;
}

void OutputQueue::close() {
    // The dropped outputs are destroyed at function end, after the lock is released.
    std::deque<Output> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.swap(outputs);
        closed = true;
    }
    // Every waiter, not one: each would otherwise sleep on after the session is gone.
    changed.notify_all();
}

void OutputQueue::fail(const std::string &message) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first failure is kept; later messages are ignored.
        if (failure.empty()) failure = message;
    }
    changed.notify_all();
}

} // namespace daiPlugin
} // namespace murvex
