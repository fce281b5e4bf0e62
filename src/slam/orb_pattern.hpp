#ifndef MURVEX_SLAM_ORB_PATTERN_HPP
#define MURVEX_SLAM_ORB_PATTERN_HPP

#include <array>
#include <cstddef>

namespace slam {

// One binary test of the ORB descriptor: bit set when I(x1, y1) < I(x2, y2), offsets in pixels
// from the key point before rotation.
struct OrbTest {
    int x1, y1, x2, y2;
};

constexpr std::size_t kOrbTestCount = 256;
constexpr int kOrbPatternMin = -13;
constexpr int kOrbPatternMax = 12;

// The learned test pattern, test k giving bit k % 8 of byte k / 8. Stored map descriptors depend on
// it: never change it.
const std::array<OrbTest, kOrbTestCount> &orbPattern();

} // namespace slam

#endif
