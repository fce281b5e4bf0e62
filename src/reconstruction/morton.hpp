/*
 * Packs three 21-bit grid coordinates into one 64-bit key by interleaving their bits, and unpacks
 * such a key. spread moves a coordinate's low 21 bits apart to every third bit, and compact
 * gathers them back, so decoding an encoded key returns the coordinates exactly.
 */
#ifndef MURVEX_RECONSTRUCTION_MORTON_HPP
#define MURVEX_RECONSTRUCTION_MORTON_HPP

#include <array>
#include <cstdint>

namespace reconstruction {

namespace morton_detail {

inline std::uint64_t spread(std::uint64_t v) {
    // Bits above the 21st are discarded, so larger coordinates wrap.
    v &= 0x1fffff;
    v = (v | v << 32) & 0x1f00000000ffffULL;
    v = (v | v << 16) & 0x1f0000ff0000ffULL;
    v = (v | v << 8) & 0x100f00f00f00f00fULL;
    v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
    v = (v | v << 2) & 0x1249249249249249ULL;
    return v;
}

inline std::uint32_t compact(std::uint64_t v) {
    v &= 0x1249249249249249ULL;
    v = (v ^ (v >> 2)) & 0x10c30c30c30c30c3ULL;
    v = (v ^ (v >> 4)) & 0x100f00f00f00f00fULL;
    v = (v ^ (v >> 8)) & 0x1f0000ff0000ffULL;
    v = (v ^ (v >> 16)) & 0x1f00000000ffffULL;
    v = (v ^ (v >> 32)) & 0x1fffffULL;
    return static_cast<std::uint32_t>(v);
}

} // namespace morton_detail

// Interleaves three 21-bit coordinates: bit j of x goes to bit 3j, of y to 3j + 1, of z to 3j + 2.
inline std::uint64_t mortonEncode(const std::array<std::uint32_t, 3> &c) {
    return morton_detail::spread(c[0]) | morton_detail::spread(c[1]) << 1 | morton_detail::spread(c[2]) << 2;
}

inline std::array<std::uint32_t, 3> mortonDecode(std::uint64_t key) {
    // Shifting by one or two aligns y's or z's bits with compact's mask.
    return {morton_detail::compact(key), morton_detail::compact(key >> 1), morton_detail::compact(key >> 2)};
}

} // namespace reconstruction

#endif
