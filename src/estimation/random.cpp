/*
 * Draws integers and vectors from one thread-local Mersenne Twister per thread. The constructors
 * only reseed the calling thread's engine, so other threads keep their own sequences.
 */
#include "estimation/random.hpp"

#include <chrono>
#include <random>

namespace theia {
namespace {

std::mt19937 &engine() {
    // Default-constructed: the standard seed 5489.
    thread_local std::mt19937 threadEngine;
    return threadEngine;
}

std::uint32_t clockSeed() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto ticks = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    // Keeps only the low 32 bits of the 64-bit tick count.
    return static_cast<std::uint32_t>(ticks.count());
}

} // namespace

RandomNumberGenerator::RandomNumberGenerator() { engine().seed(clockSeed()); }

RandomNumberGenerator::RandomNumberGenerator(std::uint32_t seed) { engine().seed(seed); }

int RandomNumberGenerator::randInt(int lower, int upper) const {
    // Drawn before the bound check, so every call consumes one output, even when upper < lower.
    const std::uint32_t r = static_cast<std::uint32_t>(engine()());
    if (upper < lower) return lower;
    const std::uint32_t low = static_cast<std::uint32_t>(lower);
    // Wraps to 0 exactly when the range holds all 2^32 values.
    const std::uint32_t range = static_cast<std::uint32_t>(upper) - low + 1u;
    // Unsigned wraparound handles negative bounds. For example, lower −1 and upper 1 give range 3,
    // so r = 10 yields offset 1 and result 0.
    const std::uint32_t offset = range == 0 ? r : r % range;
    return static_cast<int>(low + offset);
}

Eigen::Vector4d RandomNumberGenerator::randomVector4() const {
    constexpr double kTwoPow32 = 4294967296.0;
    constexpr double kTwoPow64 = 18446744073709551616.0;
    Eigen::Vector4d v;
    for (int i = 3; i >= 0; --i) {
        const double a = static_cast<double>(engine()());
        const double b = static_cast<double>(engine()());
        // a + b·2^32 spans 64 bits. Dividing by 2^64 gives [0, 1] after rounding, then this scales
        // it to [−1, 1].
        v(i) = 2.0 * ((a + b * kTwoPow32) / kTwoPow64) - 1.0;
    }
    return v;
}

} // namespace theia
