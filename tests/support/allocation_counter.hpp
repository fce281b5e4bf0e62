#ifndef MURVEX_TESTS_SUPPORT_ALLOCATION_COUNTER_HPP
#define MURVEX_TESTS_SUPPORT_ALLOCATION_COUNTER_HPP

#include <cstddef>

namespace test_support {

// Number of global operator new calls so far on this thread. Link allocation_counter.cpp into
// the test binary to count; compare two readings around the code under test.
std::size_t allocationCount();

} // namespace test_support

#endif
