#ifndef MURVEX_ODOMETRY_SAMPLE_QUEUES_HPP
#define MURVEX_ODOMETRY_SAMPLE_QUEUES_HPP

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

// Containers of the input chain. Both keep their storage when emptied, so once they have grown
// to their working size, pushing and popping allocate nothing (a std::deque would allocate a
// block every few hundred samples, a std::priority_queue cannot be reserved or cleared).
namespace odometry {

// Min-heap by time. TimeOf(element) gives the time; equal times leave the order unspecified.
template <class T, class TimeOf> class TimeHeap {
public:
    void reserve(std::size_t capacity) { items.reserve(capacity); }
    bool empty() const { return items.empty(); }
    std::size_t size() const { return items.size(); }
    // The oldest element; the heap must not be empty.
    const T &top() const { return items.front(); }
    double topTime() const { return TimeOf()(items.front()); }

    void push(T item) {
        items.push_back(std::move(item));
        std::push_heap(items.begin(), items.end(), Later());
    }

    // Removes the oldest element and returns it.
    T pop() {
        std::pop_heap(items.begin(), items.end(), Later());
        T item = std::move(items.back());
        items.pop_back();
        return item;
    }

    void clear() { items.clear(); }

private:
    struct Later {
        bool operator()(const T &a, const T &b) const { return TimeOf()(a) > TimeOf()(b); }
    };
    std::vector<T> items;
};

// FIFO on a ring of slots that doubles when full.
template <class T> class RingQueue {
public:
    explicit RingQueue(std::size_t capacity = 16) : slots(std::max<std::size_t>(capacity, 1)) {}

    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    // Element i from the oldest (0); i < size().
    const T &operator[](std::size_t i) const { return slots[(head + i) % slots.size()]; }
    T &operator[](std::size_t i) { return slots[(head + i) % slots.size()]; }
    const T &front() const { return slots[head]; }

    void push(T item) {
        if (count == slots.size()) grow();
        slots[(head + count) % slots.size()] = std::move(item);
        ++count;
    }

    // Removes the oldest element and returns it; the slot is reset so no reference lingers.
    T pop() {
        T item = std::move(slots[head]);
        slots[head] = T();
        head = (head + 1) % slots.size();
        --count;
        return item;
    }

    void clear() {
        while (count > 0) pop();
        head = 0;
    }

private:
    void grow() {
        std::vector<T> larger(slots.size() * 2);
        for (std::size_t i = 0; i < count; ++i) larger[i] = std::move((*this)[i]);
        slots.swap(larger);
        head = 0;
    }

    std::vector<T> slots;
    std::size_t head = 0;
    std::size_t count = 0;
};

} // namespace odometry

#endif
