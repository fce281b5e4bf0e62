/*
 * Defines malloc, calloc and realloc with C linkage so calls reach these instead of the C
 * library's; each adds one to a process-wide atomic counter, which mallocCount reads, and forwards
 * to the glibc __libc_ entry point.
 */
#include "support/malloc_counter.hpp"

#include <atomic>

extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_calloc(std::size_t count, std::size_t size);
extern "C" void *__libc_realloc(void *pointer, std::size_t size);

namespace {
std::atomic<long> count{0};
} // namespace

namespace test_support {
long mallocCount() { return count.load(); }
} // namespace test_support

extern "C" void *malloc(std::size_t size) {
    // Relaxed order is enough: only the running total is read.
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void *calloc(std::size_t n, std::size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *pointer, std::size_t size) {
    count.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
