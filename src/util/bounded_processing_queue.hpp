#ifndef MURVEX_UTIL_BOUNDED_PROCESSING_QUEUE_HPP
#define MURVEX_UTIL_BOUNDED_PROCESSING_QUEUE_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/thread_pool.hpp"

namespace util {

// Runs jobs one at a time, in submission order, on one worker thread of the given name, with at
// most `capacity` jobs outstanding: a full queue makes enqueue wait until the job submitted
// `capacity` calls earlier has finished. Capacity 0 runs each job at once on the caller.
//
// Any thread may enqueue. Waiting for a job therefore means every earlier job has run too.
// Destruction lets the running job finish and discards the queued ones (their futures fail).
class BoundedProcessingQueue {
public:
    BoundedProcessingQueue(std::size_t capacity, const std::string &name);
    ~BoundedProcessingQueue();
    BoundedProcessingQueue(const BoundedProcessingQueue &) = delete;
    BoundedProcessingQueue &operator=(const BoundedProcessingQueue &) = delete;

    // With `wait`, returns once the job has run and rethrows what it threw. Without, the returned
    // future reports the job's completion and failure. An empty job throws
    // std::bad_function_call (on the worker, so from the future, unless the capacity is 0).
    Future enqueue(std::function<void()> job, bool wait);

private:
    std::mutex mutex;
    std::vector<Future> slots;
    std::size_t next = 0;
    std::unique_ptr<Processor> processor; // last: its worker is joined first
};

} // namespace util

#endif
