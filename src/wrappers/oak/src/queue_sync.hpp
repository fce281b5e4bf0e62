#ifndef MURVEX_WRAPPERS_OAK_SRC_QUEUE_SYNC_HPP
#define MURVEX_WRAPPERS_OAK_SRC_QUEUE_SYNC_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

namespace murvex {
namespace daiPlugin {
namespace internal {

// Groups the messages of the device's frame and feature streams that belong to one instant: by
// frame sequence number (negative tolerance) or by device time within the tolerance (seconds).
// Never blocks on the device. Every call needs the interpreter lock.
class QueueSync {
public:
    struct FrameEntry {
        bool present = false;
        pybind11::object message;
    };
    struct FeatureEntry {
        bool present = false;
        pybind11::object message;
        pybind11::object trackedFeatures;
    };
    struct Group {
        // A time of -1 leaves the group without a time.
        Group(std::int64_t sequenceNumber, double time);

        std::int64_t sequenceNumber;
        double time;
        bool timeSet;
        std::map<std::string, FrameEntry> frames;
        std::map<std::string, FeatureEntry> features;
    };

    // `device` is borrowed: it must outlive the add*Queue calls.
    static std::unique_ptr<QueueSync> create(pybind11::handle device, double tolerance);

    virtual ~QueueSync();
    // Opens the device output queue "murvex_<name>" (non-blocking). Optional queues are never
    // waited for.
    virtual void addFrameQueue(const std::string &name, std::uint32_t maxSize, bool optional) = 0;
    virtual void addFeatureQueue(const std::string &name, std::uint32_t maxSize) = 0;
    // Takes at most one message per queue the current group still lacks; true when a required
    // frame or a feature message was filed.
    virtual bool poll() = 0;
    virtual bool isReady() const = 0;
    // The current group; assembly goes on with an empty group of the next sequence number.
    virtual Group takeGroup() = 0;
};

} // namespace internal
} // namespace daiPlugin
} // namespace murvex

#endif
