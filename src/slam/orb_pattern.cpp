#include "slam/orb_pattern.hpp"

#include <algorithm>
#include <cstdint>

namespace slam {
namespace {

// splitmix64: integer-only, so the pattern is the same on every platform and compiler.
std::uint64_t nextRandom(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Sum of two uniform integers in [-6, 6]: a triangular spread about the centre with a standard
// deviation near a sixth of the 31-pixel patch, as the Gaussian pairs of binary tests want,
// clamped into the pattern's range.
int patternOffset(std::uint64_t &state) {
    const int a = static_cast<int>(nextRandom(state) % 13) - 6;
    const int b = static_cast<int>(nextRandom(state) % 13) - 6;
    return std::clamp(a + b, kOrbPatternMin, kOrbPatternMax);
}

std::array<OrbTest, kOrbTestCount> makePattern() {
    std::array<OrbTest, kOrbTestCount> pattern{};
    std::uint64_t state = 0x6F72622D70617474ull;
    std::size_t count = 0;
    while (count < pattern.size()) {
        OrbTest t{};
        t.x1 = patternOffset(state);
        t.y1 = patternOffset(state);
        t.x2 = patternOffset(state);
        t.y2 = patternOffset(state);
        // A test of a point against itself carries no information, a repeated one none extra.
        const bool samePoint = t.x1 == t.x2 && t.y1 == t.y2;
        const bool repeated = std::any_of(pattern.begin(), pattern.begin() + static_cast<long>(count),
            [&](const OrbTest &o) {
                return (o.x1 == t.x1 && o.y1 == t.y1 && o.x2 == t.x2 && o.y2 == t.y2) ||
                       (o.x1 == t.x2 && o.y1 == t.y2 && o.x2 == t.x1 && o.y2 == t.y1);
            });
        if (!samePoint && !repeated) pattern[count++] = t;
    }
    return pattern;
}

} // namespace

const std::array<OrbTest, kOrbTestCount> &orbPattern() {
    static const std::array<OrbTest, kOrbTestCount> pattern = makePattern();
    return pattern;
}

} // namespace slam
