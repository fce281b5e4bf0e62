#ifndef MURVEX_UTIL_MATH_HPP
#define MURVEX_UTIL_MATH_HPP

#include <cstdint>

namespace util {

// a mod b in 0 .. b-1 for b > 0 (-1 mod 4 = 3); b must be positive.
inline std::int32_t positiveModulo(std::int32_t a, std::int32_t b) {
    const std::int32_t r = a % b;
    return r < 0 ? r + b : r;
}

} // namespace util

#endif
