#ifndef MURVEX_UTIL_COLOR_ARRAY_HPP
#define MURVEX_UTIL_COLOR_ARRAY_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

// Colours of the points of a cloud: one byte per point (grey) or three (red, green, blue),
// the kind fixed by the first addition after construction or clear. Mixing kinds in one
// store is the user's error: it is not refused, each addition appends its own byte count.
// No lock.
class ColorArray {
public:
    void addGray(std::uint8_t gray);
    void addRgb(const std::uint8_t *rgb);
    // Each component becomes trunc(v * 255) in single precision, clamped to 0..255
    // (NaN gives 0).
    void addRgbFloat(const float *rgb);
    // Keeps the capacity.
    void clear();

    bool empty() const;
    std::size_t size() const;
    // 0 before the first addition, else 1 or 3.
    int channels() const { return channelCount; }

    // Writes colour i to rgb (a grey value three times) and returns rgb; leaves it untouched
    // when the store has no kind yet. Throws std::out_of_range "invalid vector subscript"
    // when colour i lies beyond the stored bytes.
    std::uint8_t *getRgb(std::uint8_t *rgb, std::size_t i) const;
    // Colour i as three floats in 0..1; (0, 0, 0) when the store has no kind yet.
    std::array<float, 3> getFloat(std::size_t i) const;

private:
    // Throws unless bytes i * channels .. i * channels + channels - 1 are stored.
    std::size_t checkedOffset(std::size_t i) const;

    int channelCount = 0;
    std::vector<std::uint8_t> bytes;
};

} // namespace util

#endif
