#include "support/allocation_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t count = 0;

void *allocate(std::size_t size) {
    ++count;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
} // namespace

namespace test_support {
std::size_t allocationCount() { return count; }
} // namespace test_support

// Every form that frees with the replaced delete, nothrow included (std::stable_sort's buffer):
// under AddressSanitizer a forgotten form pairs the runtime's new with this free.
void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    ++count;
    return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
