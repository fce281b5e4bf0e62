/*
 * Assembles groups of device messages for QueueSync: QueueSyncImpl keeps the opened frame and
 * feature queues in three maps keyed by name, plus the one Group being filled. Each poll takes at
 * most one message from each queue whose name the group still lacks and runs it through accept,
 * which files it, drops it as too old, or restarts the group around it. A caller polls until
 * isReady, when every required frame and feature name is filed, then takeGroup hands the group
 * over and starts the next one.
 */
#include "wrappers/oak/src/queue_sync.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "util/logging.hpp"
#include "wrappers/oak/src/pipeline.hpp"

namespace py = pybind11;

namespace murvex {
namespace daiPlugin {
namespace internal {
namespace {

// The file path below the source root, whatever path the compiler was given.
const char *queueSyncSourcePath(const char *file) {
    // For example "/build/src/wrappers/oak/src/queue_sync.cpp" yields
    // "wrappers/oak/src/queue_sync.cpp"; a path without that part is returned whole.
    const char *below = std::strstr(file, "wrappers/oak/src/");
    return below ? below : file;
}

// A device message that should exist but does not: reported to the caller, not fatal.
#define QUEUE_SYNC_CHECK(condition)                                                                \
    do {                                                                                           \
        if (!(condition)) util::raiseError("assert failed: %s:%d", queueSyncSourcePath(__FILE__), __LINE__); \
    } while (false)

class QueueSyncImpl : public QueueSync {
public:
    QueueSyncImpl(py::handle device, double tolerance) : device(device), tolerance(tolerance), current(0, -1) {}

    void addFrameQueue(const std::string &name, std::uint32_t maxSize, bool optional) override {
        (optional ? optionalFrameQueues : requiredFrameQueues)[name] = openQueue(name, maxSize);
    }

    void addFeatureQueue(const std::string &name, std::uint32_t maxSize) override {
        featureQueues[name] = openQueue(name, maxSize);
    }

    bool poll() override {
        bool filed = false;
        // The call comes before || so every required queue is still polled after an earlier one
        // has filed something.
        for (const auto &queue : requiredFrameQueues) filed = fileFrame(queue.first, queue.second) || filed;
        // Results are ignored: an optional frame alone never makes poll report progress.
        for (const auto &queue : optionalFrameQueues) fileFrame(queue.first, queue.second);
        for (const auto &queue : featureQueues) filed = fileFeatures(queue.first, queue.second) || filed;
        return filed;
    }

    bool isReady() const override {
        for (const auto &queue : requiredFrameQueues) {
            if (!current.frames.count(queue.first)) return false;
        }
        for (const auto &queue : featureQueues) {
            if (!current.features.count(queue.first)) return false;
        }
        return true;
    }

    Group takeGroup() override {
        Group taken = std::move(current);
        // A device counter at the top of the range stays there rather than overflow.
        const std::int64_t last = taken.sequenceNumber;
        // Example: taking group 41 leaves an empty group 42 with no time set.
        current = Group(last < std::numeric_limits<std::int64_t>::max() ? last + 1 : last, -1);
        if (tolerance < 0 && !allOfSequence(taken)) util::warn("Frames are not synchronized!");
        return taken;
    }

private:
    py::object openQueue(const std::string &name, std::uint32_t maxSize) {
        // The false argument makes the queue non-blocking, so a full queue drops older messages
        // rather than stall the device.
        return device.attr("getOutputQueue")(streamName(name), py::int_(maxSize), py::bool_(false));
    }

    static bool allOfSequence(const Group &group) {
        for (const auto &frame : group.frames) {
            if (frame.second.message.attr("getSequenceNum")().cast<std::int64_t>() != group.sequenceNumber) return false;
        }
        for (const auto &features : group.features) {
            if (features.second.message.attr("getSequenceNum")().cast<std::int64_t>() != group.sequenceNumber) {
                return false;
            }
        }
        return true;
    }

    // The acceptance rule shared by frames and features; may restart the current group.
    bool accept(const py::object &message) {
        const double time = message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
        const std::int64_t sequence = message.attr("getSequenceNum")().cast<std::int64_t>();
        // Sequence mode: a newer number restarts the group and discards what was filed, e.g. group
        // 42 holding primary meets secondary 43, so primary must arrive again as 43.
        if (tolerance < 0) {
            if (sequence < current.sequenceNumber) return false;
            if (sequence > current.sequenceNumber) current = Group(sequence, time);
            return true;
        }
        // Time mode: the first message fixes the group time; the sequence number stays as set by
        // the last restart or takeGroup.
        if (!current.timeSet) {
            current.time = time;
            current.timeSet = true;
            return true;
        }
        const double difference = time - current.time;
        // With tolerance 0.01 and group time 5.000, a message at 4.985 is dropped, one at 5.008
        // joins, and one at 5.020 restarts the group at 5.020.
        if (difference < -tolerance) return false;
        if (difference > tolerance) current = Group(sequence, time);
        return true;
    }

    bool fileFrame(const std::string &name, const py::object &queue) {
        // A queue already filed in this group is left alone, so its next message waits for the
        // next group.
        if (current.frames.count(name) || !queue.attr("has")().cast<bool>()) return false;
        py::object message = queue.attr("get")();
        QUEUE_SYNC_CHECK(!message.is_none());
        // A rejected message was already taken from its queue and is lost.
        if (!accept(message)) return false;
        current.frames[name] = FrameEntry{true, std::move(message)};
        return true;
    }

    bool fileFeatures(const std::string &name, const py::object &queue) {
        if (current.features.count(name) || !queue.attr("has")().cast<bool>()) return false;
        py::object message = queue.attr("get")();
        QUEUE_SYNC_CHECK(!message.is_none());
        py::object list = message.attr("trackedFeatures");
        if (!accept(message)) return false;
        current.features[name] = FeatureEntry{true, std::move(message), std::move(list)};
        return true;
    }

    py::handle device;
    double tolerance;
    std::map<std::string, py::object> requiredFrameQueues;
    std::map<std::string, py::object> optionalFrameQueues;
    std::map<std::string, py::object> featureQueues;
    Group current;
};

} // namespace

QueueSync::Group::Group(std::int64_t sequenceNumber, double time)
    : sequenceNumber(sequenceNumber), time(time), timeSet(time != -1) {}

QueueSync::~QueueSync() = default;

std::unique_ptr<QueueSync> QueueSync::create(py::handle device, double tolerance) {
    return std::make_unique<QueueSyncImpl>(device, tolerance);
}

} // namespace internal
} // namespace daiPlugin
} // namespace murvex
