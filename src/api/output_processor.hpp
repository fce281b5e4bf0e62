#ifndef MURVEX_API_OUTPUT_PROCESSOR_HPP
#define MURVEX_API_OUTPUT_PROCESSOR_HPP

#include <functional>
#include <memory>

namespace murvex {
class VioOutput;
namespace mapping {
class MapperOutput;
}
} // namespace murvex

namespace api {

// One mapping output and what the mapper must learn once it was handed on.
struct MapperOutputTask {
    std::shared_ptr<murvex::mapping::MapperOutput> output;
    // Runs exactly once after the mapper callback returned (or threw), and also when the task
    // was overwritten in a full drop-oldest queue, so the mapper never waits for it in vain.
    std::function<void()> onDelivered;
};

// Hands outputs from the producing threads (odometry, SLAM) to the user's callbacks on one
// delivery thread ("allOutput") or two ("vioOutput", "mapperOutput"). Producers never run a
// callback; outputs of one kind are delivered in the order pushed.
class OutputProcessor {
public:
    using VioCallback = std::function<void(std::shared_ptr<const murvex::VioOutput>)>;
    using MapperCallback = std::function<void(std::shared_ptr<const murvex::mapping::MapperOutput>)>;

    struct Options {
        int vioQueueCapacity = 30;     // outputs; at least 1
        int mapperQueueCapacity = 4;   // tasks; at least 1
        bool dropOldest = true;        // a full queue overwrites its oldest item (else the producer waits)
        bool separateThreads = false;  // one delivery thread per kind
    };

    // Starts the delivery threads. Throws std::invalid_argument for a capacity below 1.
    static std::unique_ptr<OutputProcessor> create(const Options &options);

    // Joins the delivery threads; outputs still queued are not delivered. Must not run on a
    // delivery thread (from inside a callback).
    virtual ~OutputProcessor();

    // Called by the thread that runs SLAM. Without a mapper callback the task is dropped (its
    // onDelivered does not run).
    virtual void addMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
    // Called by the thread that runs the odometry. Without a VIO callback the output is dropped.
    virtual void addVioOutput(std::shared_ptr<const murvex::VioOutput> output) = 0;

    // Replace the callback; an empty function switches delivery of that kind off. From any
    // thread, including from inside a callback. Called elsewhere than in that kind's own
    // callback, the setter returns only when no call of the old callback is running.
    virtual void setVioOutputCallback(VioCallback callback) = 0;
    virtual void setMapperOutputCallback(MapperCallback callback) = 0;
    virtual bool hasMapperOutputCallback() const = 0;
    // Returns once every output added before the call was delivered (or dropped by a full
    // queue). Inside a callback it returns at once: it would wait for itself.
    virtual void waitUntilDelivered() = 0;
};

} // namespace api

#endif
