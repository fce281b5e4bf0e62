#ifndef MURVEX_COLOR_FORMAT_HPP
#define MURVEX_COLOR_FORMAT_HPP

#include <cstdint>

namespace murvex {

// Pixel layout of an image handed to or by the engine. Codes are part of the interface
// (recordings and the Python module store them as integers).
enum class ColorFormat : std::int32_t {
    NONE = 0,
    GRAY = 1,     // 1 byte per pixel
    RGB = 2,      // 3 bytes: red, green, blue
    RGBA = 3,     // 4 bytes: red, green, blue, alpha
    RGBA_ALT = 4, // a further four-channel kind; bitmaps refuse it
    BGR = 5,      // 3 bytes, blue first
    BGRA = 6,     // 4 bytes, blue first
    GRAY16 = 7,   // one 16-bit channel
    FLOAT32 = 8,  // one 32-bit float channel
};

} // namespace murvex

#endif
