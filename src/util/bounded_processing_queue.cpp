#include "util/bounded_processing_queue.hpp"

#include <utility>

#include "util/thread_settings.hpp"

namespace util {
namespace {

// The future of a job that already ran on the caller's thread.
struct CompletedState : Future::State {
    void wait() override {}
};

} // namespace

BoundedProcessingQueue::BoundedProcessingQueue(std::size_t capacity, const std::string &name) : slots(capacity) {
    if (capacity == 0) return;
    processor = createThreadPool(1);
    processor->enqueue([name] { setThreadName(name); });
}

BoundedProcessingQueue::~BoundedProcessingQueue() { processor.reset(); }

Future BoundedProcessingQueue::enqueue(std::function<void()> job, bool wait) {
    if (!processor) {
        job();
        return Future{std::make_shared<CompletedState>()};
    }
    Future submitted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Future &slot = slots[next];
        if (slot.state) {
            // Only the job's completion matters here; its failure belongs to whoever waits for it.
            try {
                slot.wait();
            } catch (...) {
            }
        }
        slot = processor->enqueue(std::move(job));
        submitted = slot;
        next = (next + 1) % slots.size();
    }
    if (wait) submitted.wait();
    return submitted;
}

} // namespace util
