/*
 * Checks that positiveModulo lands in [0, b) for negative a too, including INT_MIN: -2147483648 =
 * -715827883 * 3 + 1, which gives 1.
 */
#include "util/math.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PositiveModulo, ResultLiesInZeroToDivisor) {
    struct Case {
        int a, b, expected;
    };
    for (const Case &c : {Case{-1, 4, 3}, Case{5, 4, 1}, Case{-4, 4, 0}, Case{-5, 4, 3},
             Case{0, 4, 0}, Case{7, 1, 0}, Case{-2147483647 - 1, 3, 1}}) {
        EXPECT_EQ(util::positiveModulo(c.a, c.b), c.expected) << c.a << " mod " << c.b;
    }
}

} // namespace
