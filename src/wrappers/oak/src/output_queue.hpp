#ifndef MURVEX_WRAPPERS_OAK_SRC_OUTPUT_QUEUE_HPP
#define MURVEX_WRAPPERS_OAK_SRC_OUTPUT_QUEUE_HPP

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <murvex/vio_output.hpp>

namespace murvex {
namespace daiPlugin {

// The session's outputs, oldest first, without a size limit. Closing drops what is queued and
// wakes every waiter; a failure of the device worker is kept and handed to waiters and pollers
// once the outputs queued before it have been taken.
class OutputQueue {
public:
    using Output = std::shared_ptr<const murvex::VioOutput>;

    // Dropped once the queue is closed.
    void push(Output output);
    // Both throw std::runtime_error with the worker's error text when the open queue is empty
    // and the worker has failed.
    bool hasOutput() const;
    // The oldest output, or an empty pointer.
    Output take();

    struct Waited {
        Output output;   // empty when closed or failed
        std::string failure; // the worker's error text, when it failed
    };
    // Blocks until an output arrives, the queue closes or the worker fails.
    Waited wait();

    void close();
    void fail(const std::string &message);

private:
    // Under the lock.
    void raiseFailureWhenDrained() const;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Output> outputs;
    bool closed = false;
    std::string failure;
};

} // namespace daiPlugin
} // namespace murvex

#endif
