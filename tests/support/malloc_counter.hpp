#ifndef MURVEX_TESTS_SUPPORT_MALLOC_COUNTER_HPP
#define MURVEX_TESTS_SUPPORT_MALLOC_COUNTER_HPP

#include <cstddef>

namespace test_support {

// Number of malloc, calloc and realloc calls so far in the process (Eigen allocates with
// malloc, and operator new reaches it too). Link malloc_counter.cpp into the binary to count;
// it interposes malloc, so not in sanitizer builds.
long mallocCount();

} // namespace test_support

#endif
