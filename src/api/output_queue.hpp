#ifndef MURVEX_API_OUTPUT_QUEUE_HPP
#define MURVEX_API_OUTPUT_QUEUE_HPP

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace api {

// Bounded ring of outputs between one producer side and one delivery thread. The slots are
// allocated once; push and pop only move the items (shared pointers). In drop-oldest mode a
// full ring overwrites its oldest item; otherwise the producer waits for a free slot.
template <class Item> class OutputQueue {
public:
    // capacity >= 1 (checked by the output processor's factory).
    OutputQueue(int capacity, bool dropOldest) : slots(capacity), dropOldest(dropOldest) {}

    // Stores the item. Returns true when an older item was discarded to make room; that item is
    // moved into `displaced`. On a closed queue the item is released and false returned.
    bool push(Item item, Item &displaced) {
        std::unique_lock<std::mutex> lock(mutex);
        if (closed) return false;
        const int capacity = static_cast<int>(slots.size());
        bool discarded = false;
        if (dropOldest) {
            if (count == capacity) {
                displaced = std::move(slots[readIndex]);
                readIndex = (readIndex + 1) % capacity;
                discarded = true;
            } else {
                ++count;
            }
        } else {
            changed.wait(lock, [&] { return closed || count < capacity; });
            if (closed) return false;
            ++count;
        }
        slots[writeIndex] = std::move(item);
        writeIndex = (writeIndex + 1) % capacity;
        lock.unlock();
        changed.notify_one();
        return discarded;
    }

    // Waits for an item. Returns false once the queue is closed (items still queued then are
    // never handed out). Each item handed out counts as in delivery until `delivered`.
    bool pop(Item &item) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return closed || count > 0; });
        if (closed) return false;
        item = std::move(slots[readIndex]);
        readIndex = (readIndex + 1) % static_cast<int>(slots.size());
        --count;
        ++inDelivery;
        lock.unlock();
        // A producer may wait for this slot (blocking mode).
        changed.notify_one();
        return true;
    }

    // An item is waiting or the queue is closed: a pop would not wait.
    bool ready() const {
        std::lock_guard<std::mutex> lock(mutex);
        return closed || count > 0;
    }

    // The consumer finished with an item from `pop`.
    void delivered() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --inDelivery;
        }
        changed.notify_all();
    }

    // Returns once every item pushed before the call was delivered or discarded, or the queue
    // was closed.
    void waitUntilEmpty() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return closed || (count == 0 && inDelivery == 0); });
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }

private:
    std::vector<Item> slots;
    int writeIndex = 0;
    int readIndex = 0;
    int count = 0;
    int inDelivery = 0;
    bool closed = false;
    mutable std::mutex mutex;
    std::condition_variable changed;
    const bool dropOldest;
};

} // namespace api

#endif
