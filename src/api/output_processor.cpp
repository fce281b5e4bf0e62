/*
 * Delivers outputs from producer threads to user callbacks. Producers push VIO outputs and mapper
 * tasks into two bounded queues. One combined thread, or one thread per kind, pops them and runs
 * the callback through a CallbackSlot. The slot swaps functions under its delivery mutex, so a
 * setter called outside the callback returns only after a running call ends. The destructor closes
 * both queues, wakes the combined thread and joins, and waitUntilDelivered relies on each queue
 * counting popped items until delivered().
 */
#include "api/output_processor.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "api/output_queue.hpp"
#include "util/logging.hpp"
#include "util/rate_limit.hpp"
#include "util/thread_settings.hpp"

namespace api {
namespace {

// A user callback that may be replaced at any time. The stored function sits behind a shared
// pointer so that a delivery keeps the function it started with alive even when the callback
// replaces itself; the producer only reads whether one is set and never waits for a call.
template <class Function> class CallbackSlot {
public:
    void set(Function function) {
        // An empty function is stored as null, so isSet reports false and call returns without
        // running anything.
        auto next = function ? std::make_shared<const Function>(std::move(function)) : nullptr;
        // Wait for a running call unless we are inside it (that would wait for ourselves).
        std::unique_lock<std::mutex> running(deliveryMutex, std::defer_lock);
        // deliveringThread holds an id only during a call, so inside the callback this skips the
        // lock that the running call holds.
        if (deliveringThread.load() != std::this_thread::get_id()) running.lock();
        // The previous function is released when set returns, after storageMutex is unlocked. A
        // call still running it holds its own copy from storage, so a callback replacing itself is
        // not destroyed mid-call.
        std::shared_ptr<const Function> old;
        {
            std::lock_guard<std::mutex> lock(storageMutex);
            old = std::exchange(current, std::move(next));
        }
    }

    bool isSet() const {
        std::lock_guard<std::mutex> lock(storageMutex);
        return static_cast<bool>(current);
    }

    // Runs on a delivery thread. What the callback throws is reported and swallowed: one bad
    // output must not end the delivery thread or the process.
    template <class Argument> void call(Argument argument) {
        // Serialises calls of this slot and lets set wait for a running one.
        std::lock_guard<std::mutex> running(deliveryMutex);
        std::shared_ptr<const Function> function;
        {
            std::lock_guard<std::mutex> lock(storageMutex);
            function = current;
        }
        if (!function) return;
        // Lets set recognise that it runs inside this call.
        deliveringThread.store(std::this_thread::get_id());
        try {
            (*function)(std::move(argument));
        } catch (const std::exception &error) {
            if (thrown.next()) util::warn("%s callback threw: %s", kind, error.what());
        } catch (...) {
            if (thrown.next()) util::warn("%s callback threw a non-standard exception", kind);
        }
        deliveringThread.store(std::thread::id());
    }

    explicit CallbackSlot(const char *kind) : kind(kind) {}

private:
    const char *kind;
    mutable std::mutex storageMutex;
    std::shared_ptr<const Function> current;
    std::mutex deliveryMutex;
    std::atomic<std::thread::id> deliveringThread{};
    util::RateLimit thrown; // delivery thread only
};

// Runs on whichever thread calls it: the delivery thread after a callback, or the producer for a
// displaced task. A std::exception thrown by the completion is logged and not passed on.
void runOnDelivered(MapperOutputTask &task) {
    if (!task.onDelivered) return;
    try {
        task.onDelivered();
    } catch (const std::exception &error) {
        util::warn("mapper output completion threw: %s", error.what());
    }
}

class OutputProcessorImpl : public OutputProcessor {
public:
    explicit OutputProcessorImpl(const Options &options)
        : vioQueue(options.vioQueueCapacity, options.dropOldest),
          mapperQueue(options.mapperQueueCapacity, options.dropOldest),
          separateThreads(options.separateThreads) {
        if (separateThreads) {
            first = std::thread([this] {
                util::setThreadName("vioOutput");
                // Each loop ends when pop reports the queue closed.
                while (deliverVioOutput()) {}
            });
            second = std::thread([this] {
                util::setThreadName("mapperOutput");
                while (deliverMapperOutput()) {}
            });
        } else {
            first = std::thread([this] {
                util::setThreadName("allOutput");
                runAllOutput();
            });
        }
    }

    ~OutputProcessorImpl() override {
        {
            // Closing under combinedMutex, with ready() true for a closed queue, ends the combined
            // thread's wait instead of leaving it asleep through shutdown.
            std::lock_guard<std::mutex> lock(combinedMutex);
            vioQueue.close();
            mapperQueue.close();
            combinedWake.notify_all();
        }
        if (first.joinable()) first.join();
        // second is started only with separate threads.
        if (second.joinable()) second.join();
    }

    void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
        // Checked before queueing, so nothing accumulates while delivery of this kind is off.
        if (!task || !mapperCallback.isSet()) return;
        std::shared_ptr<MapperOutputTask> displaced;
        if (mapperQueue.push(std::move(task), displaced)) {
            util::warn("Discarding mapper output! You are not reading outputs fast enough.");
            // The overwritten task's completion runs here, on the producer thread rather than the
            // delivery thread.
            runOnDelivered(*displaced);
        }
        wakeCombinedThread();
    }

    void addVioOutput(std::shared_ptr<const murvex::VioOutput> output) override {
        if (!output || !vioCallback.isSet()) return;
        std::shared_ptr<const murvex::VioOutput> displaced;
        if (vioQueue.push(std::move(output), displaced)) {
            // The displaced output is released on this thread when displaced goes out of scope.
            util::warn("Discarding output! You are not reading outputs fast enough.");
        }
        wakeCombinedThread();
    }

    void setVioOutputCallback(VioCallback callback) override { vioCallback.set(std::move(callback)); }

    void setMapperOutputCallback(MapperCallback callback) override {
        mapperCallback.set(std::move(callback));
    }

    bool hasMapperOutputCallback() const override { return mapperCallback.isSet(); }

    void waitUntilDelivered() override {
        const auto self = std::this_thread::get_id();
        // The id of an unstarted second matches no thread, so only real delivery threads return
        // early.
        if (self == first.get_id() || self == second.get_id()) return;
        vioQueue.waitUntilEmpty();
        mapperQueue.waitUntilEmpty();
    }

private:
    // Notifying under the combined mutex: the combined thread checks the queues under it, so a
    // push between its check and its wait cannot be missed.
    void wakeCombinedThread() {
        // Separate threads wait inside pop on each queue's own condition variable.
        if (separateThreads) return;
        std::lock_guard<std::mutex> lock(combinedMutex);
        combinedWake.notify_one();
    }

    bool deliverVioOutput() {
        std::shared_ptr<const murvex::VioOutput> output;
        if (!vioQueue.pop(output)) return false;
        vioCallback.call(std::move(output));
        // Marked after the callback, so waitUntilDelivered also waits for the call itself.
        vioQueue.delivered();
        return true;
    }

    bool deliverMapperOutput() {
        std::shared_ptr<MapperOutputTask> task;
        if (!mapperQueue.pop(task)) return false;
        mapperCallback.call(std::shared_ptr<const murvex::mapping::MapperOutput>(task->output));
        runOnDelivered(*task);
        // Released before delivered(), so the task and its output are freed before waiters wake.
        task.reset();
        mapperQueue.delivered();
        return true;
    }

    // One wake-up delivers at most one output of each kind, VIO first.
    void runAllOutput() {
        bool vioAlive = true;
        bool mapperAlive = true;
        while (vioAlive || mapperAlive) {
            {
                std::unique_lock<std::mutex> lock(combinedMutex);
                combinedWake.wait(lock, [&] {
                    // A closed queue counts as ready; the following pop then returns false and
                    // that kind is retired.
                    return (vioAlive && vioQueue.ready()) || (mapperAlive && mapperQueue.ready());
                });
            }
            // With both queues holding items, one VIO output and then one mapper task are
            // delivered before the next wait. The loop ends once both pops have reported closure.
            if (vioAlive && vioQueue.ready()) vioAlive = deliverVioOutput();
            if (mapperAlive && mapperQueue.ready()) mapperAlive = deliverMapperOutput();
        }
    }

    OutputQueue<std::shared_ptr<const murvex::VioOutput>> vioQueue;
    OutputQueue<std::shared_ptr<MapperOutputTask>> mapperQueue;
    const bool separateThreads;
    CallbackSlot<VioCallback> vioCallback{"output"};
    CallbackSlot<MapperCallback> mapperCallback{"mapper output"};
    std::mutex combinedMutex;
    std::condition_variable combinedWake;
    std::thread first;
    std::thread second;
};

} // namespace

OutputProcessor::~OutputProcessor() = default;

// Checked before any thread starts. The queue uses its capacity as the slot count and as a
// modulus, so 0 cannot work.
std::unique_ptr<OutputProcessor> OutputProcessor::create(const Options &options) {
    if (options.vioQueueCapacity < 1) {
        throw std::invalid_argument("vioOutputQueueSize must be at least 1, got " +
                                    std::to_string(options.vioQueueCapacity));
    }
    if (options.mapperQueueCapacity < 1) {
        throw std::invalid_argument("mapperOutputQueueSize must be at least 1, got " +
                                    std::to_string(options.mapperQueueCapacity));
    }
    return std::make_unique<OutputProcessorImpl>(options);
}

} // namespace api
