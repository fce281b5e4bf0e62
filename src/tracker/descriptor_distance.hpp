#ifndef MURVEX_TRACKER_DESCRIPTOR_DISTANCE_HPP
#define MURVEX_TRACKER_DESCRIPTOR_DISTANCE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tracker {

namespace detail {
constexpr std::array<std::uint8_t, 256> makeBitCounts() {
    std::array<std::uint8_t, 256> counts{};
    for (int v = 0; v < 256; ++v) {
        int c = 0;
        for (int b = v; b; b >>= 1) c += b & 1;
        counts[v] = static_cast<std::uint8_t>(c);
    }
    return counts;
}
inline constexpr std::array<std::uint8_t, 256> kBitCounts = makeBitCounts();
} // namespace detail

// Number of differing bits of two N-byte binary descriptors (N a multiple of 8), by 64-bit
// XOR and a byte bit-count table.
template <std::size_t N> int descriptorBitDistance(const std::uint8_t *a, const std::uint8_t *b) {
    static_assert(N % 8 == 0, "descriptors are whole 64-bit words");
    int bits = 0;
    for (std::size_t w = 0; w < N; w += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + w, 8);
        std::memcpy(&y, b + w, 8);
        std::uint64_t d = x ^ y;
        for (int k = 0; k < 8; ++k, d >>= 8) bits += detail::kBitCounts[d & 0xff];
    }
    return bits;
}

// Differing bits as a fraction of all bits: 0 equal, 1 every bit differs.
template <std::size_t N> float descriptorDistance(const std::uint8_t *a, const std::uint8_t *b) {
    return static_cast<float>(descriptorBitDistance<N>(a, b)) / static_cast<float>(8 * N);
}

} // namespace tracker

#endif
