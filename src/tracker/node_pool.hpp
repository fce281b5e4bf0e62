#ifndef MURVEX_TRACKER_NODE_POOL_HPP
#define MURVEX_TRACKER_NODE_POOL_HPP

#include <cstddef>
#include <new>
#include <vector>

namespace tracker {

// Recycles the equally sized nodes of node-based containers (std::map) so that containers
// that are emptied and refilled every frame stop allocating once they reached their largest
// size. The first request fixes the block size; other sizes go to the global heap. Must
// outlive every container using it. One owner thread.
class NodePool {
public:
    NodePool() = default;
    NodePool(const NodePool &) = delete;
    NodePool &operator=(const NodePool &) = delete;
    ~NodePool() {
        for (void *p : freeBlocks) ::operator delete(p);
    }

    void *take(std::size_t bytes) {
        if (blockSize == 0) blockSize = bytes;
        if (bytes == blockSize && !freeBlocks.empty()) {
            void *p = freeBlocks.back();
            freeBlocks.pop_back();
            return p;
        }
        return ::operator new(bytes);
    }

    void give(void *p, std::size_t bytes) noexcept {
        if (bytes == blockSize) {
            try {
                freeBlocks.push_back(p);
                return;
            } catch (const std::bad_alloc &) {
            }
        }
        ::operator delete(p);
    }

private:
    std::size_t blockSize = 0;
    std::vector<void *> freeBlocks;
};

// Standard allocator over a NodePool; without a pool it uses the global heap.
template <class T> struct PoolAllocator {
    using value_type = T;

    PoolAllocator() noexcept = default;
    explicit PoolAllocator(NodePool *pool) noexcept : pool(pool) {}
    template <class U> PoolAllocator(const PoolAllocator<U> &other) noexcept : pool(other.pool) {}

    T *allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        return static_cast<T *>(pool ? pool->take(bytes) : ::operator new(bytes));
    }
    void deallocate(T *p, std::size_t n) noexcept {
        if (pool) {
            pool->give(p, n * sizeof(T));
        } else {
            ::operator delete(p);
        }
    }

    template <class U> bool operator==(const PoolAllocator<U> &other) const noexcept { return pool == other.pool; }
    template <class U> bool operator!=(const PoolAllocator<U> &other) const noexcept { return pool != other.pool; }

    NodePool *pool = nullptr;
};

} // namespace tracker

#endif
