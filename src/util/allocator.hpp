#ifndef MURVEX_UTIL_ALLOCATOR_HPP
#define MURVEX_UTIL_ALLOCATOR_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/logging.hpp"

namespace util {

// Named pool of reusable heap objects handed out as shared pointers. An object is free again
// once only the pool holds it (use count 1); it comes back as its last user left it. The pool
// grows by 5 objects up to 100. When all 100 are in use it warns once and allocate() hands out
// fresh objects that the pool does not keep, so callers may hold outputs as long as they like;
// allocateWithinCapacity() hands out none.
//
// allocate() must not run concurrently on one pool; holders on any thread may drop their
// pointers at any time. A factory that returns an empty pointer makes the constructor or
// allocate() throw std::runtime_error; the factory's own exceptions pass through. Not copyable;
// owners keep it by value or std::unique_ptr.
template <class T> class Allocator {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    Allocator(Factory factory, std::string name, std::size_t initialCount)
        : factory(std::move(factory)), name(std::move(name)) {
        MURVEX_ASSERT(static_cast<bool>(this->factory), "x:55");
        items.reserve(initialCount);
        while (items.size() < initialCount) items.push_back(make());
    }

    explicit Allocator(std::string name)
        : Allocator([] { return std::make_unique<T>(); }, std::move(name), 0) {}

    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    // Never returns an empty pointer.
    std::shared_ptr<T> allocate() {
        if (std::shared_ptr<T> item = allocateWithinCapacity()) return item;
        return make();
    }

    // An empty pointer, in place of an object the pool does not keep, when all 100 are in use:
    // for callers that must bound what they hold.
    std::shared_ptr<T> allocateWithinCapacity() {
        if (items.empty()) grow();
        for (;;) {
            const std::size_t n = items.size();
            for (std::size_t probe = 0; probe < n; ++probe) {
                cursor = (cursor + 1) % n;
                if (items[cursor].use_count() == 1) {
                    // The last outside holder released it on another thread: order its
                    // writes to the object before our reuse.
                    std::atomic_thread_fence(std::memory_order_acquire);
                    return items[cursor];
                }
            }
            if (items.size() >= kMaximum) break;
            grow();
        }
        if (!reachedMaximum) {
            reachedMaximum = true;
            warn("Allocator `%s` reached max capacity: %zu.", name.c_str(), kMaximum);
        }
        return nullptr;
    }

private:
    static constexpr std::size_t kGrowthStep = 5;
    static constexpr std::size_t kMaximum = 100;

    std::shared_ptr<T> make() {
        std::shared_ptr<T> item = factory();
        if (!item) {
            throw std::runtime_error("Allocator `" + name + "`: the factory returned no object.");
        }
        return item;
    }

    // Never past the maximum (a pool started with a count that is no multiple of 5 stops
    // growing exactly there).
    void grow() {
        const std::size_t target = std::min(items.size() + kGrowthStep, kMaximum);
        items.reserve(target);
        while (items.size() < target) items.push_back(make());
    }

    Factory factory;
    std::vector<std::shared_ptr<T>> items;
    std::size_t cursor = 0;
    std::string name;
    bool reachedMaximum = false;
};

} // namespace util

#endif
