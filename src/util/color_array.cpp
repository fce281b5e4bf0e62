/*
 * Stores point colours as one flat byte vector, whose stride (channelCount) is fixed by the first
 * addition. Reads check the index against the stored bytes, find colour i at offset i *
 * channelCount, and spread a grey byte over three components. Float input is clamped and truncated
 * to bytes on the way in, and getFloat scales the bytes back by 1/255.
 */
#include "util/color_array.hpp"

#include <stdexcept>

namespace util {
namespace {

std::uint8_t floatToByte(float v) {
    const float n = v * 255.0f;
    // Compare before converting: NaN and values outside the int range have no defined cast.
    if (!(n > 0.0f)) return 0;
    if (n >= 255.0f) return 255;
    return static_cast<std::uint8_t>(n);
}

} // namespace

void ColorArray::addGray(std::uint8_t gray) {
    if (channelCount == 0) channelCount = 1;
    bytes.push_back(gray);
}

void ColorArray::addRgb(const std::uint8_t *rgb) {
    if (channelCount == 0) channelCount = 3;
    bytes.insert(bytes.end(), rgb, rgb + 3);
}

void ColorArray::addRgbFloat(const float *rgb) {
    if (channelCount == 0) channelCount = 3;
    for (int k = 0; k < 3; ++k) bytes.push_back(floatToByte(rgb[k]));
}

void ColorArray::clear() {
    bytes.clear();
    channelCount = 0;
}

bool ColorArray::empty() const {
    // True also when fewer bytes than one whole colour are stored, which mixed kinds can leave
    // behind.
    return channelCount == 0 || bytes.size() < static_cast<std::size_t>(channelCount);
}

std::size_t ColorArray::size() const {
    return channelCount == 0 ? 0 : bytes.size() / static_cast<std::size_t>(channelCount);
}

std::size_t ColorArray::checkedOffset(std::size_t i) const {
    const auto c = static_cast<std::size_t>(channelCount);
    // i < size() without computing i * c, which could wrap for a huge i.
    if (i >= bytes.size() / c) throw std::out_of_range("invalid vector subscript");
    return i * c;
}

std::uint8_t *ColorArray::getRgb(std::uint8_t *rgb, std::size_t i) const {
    if (channelCount == 0) return rgb;
    const std::size_t at = checkedOffset(i);
    if (channelCount == 1) {
        rgb[0] = rgb[1] = rgb[2] = bytes[at];
    } else {
        for (int k = 0; k < 3; ++k) rgb[k] = bytes[at + k];
    }
    return rgb;
}

std::array<float, 3> ColorArray::getFloat(std::size_t i) const {
    std::uint8_t rgb[3] = {0, 0, 0};
    getRgb(rgb, i);
    // For example, byte 255 gives 1.0 and byte 51 gives 0.2.
    return {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f};
}

} // namespace util
