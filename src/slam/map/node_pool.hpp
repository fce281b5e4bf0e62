#ifndef MURVEX_SLAM_MAP_NODE_POOL_HPP
#define MURVEX_SLAM_MAP_NODE_POOL_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Free nodes are poisoned so that AddressSanitizer still sees a record used after its removal.
#define MURVEX_POOL_POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define MURVEX_POOL_UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define MURVEX_POOL_POISON(at, bytes) ((void)(at), (void)(bytes))
#define MURVEX_POOL_UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace slam {

// Memory for the nodes of one map's tables. A map holds hundreds of thousands of small nodes
// that come and go together (a whole map is read or cleared at once), which a general-purpose
// heap serves slowly: here a node is taken from a free list of its size or cut from the current
// chunk, and once no node is in use every chunk is handed out again from the start, so that a
// map filled after a clear lies in memory in the order it was built. Chunks are kept until the
// pool is destroyed. Not thread-safe: the map is used by one thread at a time.
class NodePool {
public:
    static constexpr std::size_t kAlignment = alignof(std::max_align_t);
    static constexpr std::size_t kMaxNodeBytes = 256;

    NodePool() = default;
    NodePool(const NodePool &) = delete;
    NodePool &operator=(const NodePool &) = delete;
    ~NodePool() {
        for (const Chunk &chunk : chunks) {
            MURVEX_POOL_UNPOISON(chunk.memory, chunk.size);
            ::operator delete(chunk.memory);
        }
    }

    void *allocate(std::size_t bytes) {
        const std::size_t sizeClass = classOf(bytes);
        const std::size_t size = (sizeClass + 1) * kAlignment;
        if (FreeNode *node = freeLists[sizeClass]) {
            MURVEX_POOL_UNPOISON(node, size);
            freeLists[sizeClass] = node->next;
            ++inUse;
            return node;
        }
        if (static_cast<std::size_t>(end - next) < size) nextChunk(size); // may throw std::bad_alloc
        void *node = next;
        next += size;
        MURVEX_POOL_UNPOISON(node, size);
        ++inUse;
        return node;
    }

    void deallocate(void *node, std::size_t bytes) {
        const std::size_t sizeClass = classOf(bytes);
        --inUse;
        auto *free = ::new (node) FreeNode{freeLists[sizeClass]};
        freeLists[sizeClass] = free;
        MURVEX_POOL_POISON(node, (sizeClass + 1) * kAlignment);
    }

    // Starts handing out the chunks from the first again; no effect while a node is in use.
    void reuseAll() {
        if (inUse != 0 || chunks.empty()) return;
        for (const Chunk &chunk : chunks) MURVEX_POOL_POISON(chunk.memory, chunk.size);
        freeLists.fill(nullptr);
        current = 0;
        next = chunks[0].memory;
        end = next + chunks[0].size;
    }

    std::size_t nodesInUse() const { return inUse; }

private:
    struct FreeNode {
        FreeNode *next;
    };
    struct Chunk {
        char *memory;
        std::size_t size;
    };
    static constexpr std::size_t kFirstChunkBytes = 1024;
    static constexpr std::size_t kMaxChunkBytes = 256 * 1024;

    static std::size_t classOf(std::size_t bytes) { return (bytes + kAlignment - 1) / kAlignment - 1; }

    // Moves on to the next kept chunk or a new one; the rest of the current chunk stays unused
    // until reuseAll.
    void nextChunk(std::size_t nodeBytes) {
        while (!chunks.empty() && current + 1 < chunks.size()) {
            ++current;
            next = chunks[current].memory;
            end = next + chunks[current].size;
            if (static_cast<std::size_t>(end - next) >= nodeBytes) return;
        }
        // A quarter of what is held so far: a small map (or a short file being read) never
        // makes one large request, and a large one needs few chunks.
        const std::size_t grown = (chunkBytes / 4 + kAlignment - 1) / kAlignment * kAlignment;
        const std::size_t size = std::max(nodeBytes, std::min(std::max(grown, kFirstChunkBytes), kMaxChunkBytes));
        // Room first, so that push_back cannot throw and leak the chunk.
        if (chunks.size() == chunks.capacity()) chunks.reserve(2 * chunks.size() + 4);
        chunks.push_back({static_cast<char *>(::operator new(size)), size});
        MURVEX_POOL_POISON(chunks.back().memory, size);
        chunkBytes += size;
        current = chunks.size() - 1;
        next = chunks[current].memory;
        end = next + size;
    }

    std::array<FreeNode *, kMaxNodeBytes / kAlignment> freeLists{};
    std::vector<Chunk> chunks;
    std::size_t current = 0;
    char *next = nullptr;
    char *end = nullptr;
    std::size_t inUse = 0;
    std::size_t chunkBytes = 0;
};

// Standard allocator over a NodePool for node-based containers: single nodes come from the
// pool, anything larger (bucket arrays) from the heap.
template <class T> class PoolAllocator {
public:
    using value_type = T;

    explicit PoolAllocator(NodePool &pool) noexcept : pool(&pool) {}
    template <class U> PoolAllocator(const PoolAllocator<U> &other) noexcept : pool(other.pool) {}

    T *allocate(std::size_t n) {
        if (fromPool(n)) return static_cast<T *>(pool->allocate(sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, std::size_t n) {
        if (fromPool(n)) {
            pool->deallocate(p, sizeof(T));
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }

    template <class U> bool operator==(const PoolAllocator<U> &other) const { return pool == other.pool; }
    template <class U> bool operator!=(const PoolAllocator<U> &other) const { return pool != other.pool; }

private:
    template <class U> friend class PoolAllocator;

    static bool fromPool(std::size_t n) {
        return n == 1 && sizeof(T) <= NodePool::kMaxNodeBytes && alignof(T) <= NodePool::kAlignment;
    }

    NodePool *pool;
};

} // namespace slam

#undef MURVEX_POOL_POISON
#undef MURVEX_POOL_UNPOISON

#endif
