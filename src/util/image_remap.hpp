#ifndef MURVEX_UTIL_IMAGE_REMAP_HPP
#define MURVEX_UTIL_IMAGE_REMAP_HPP

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

// Resamples 8-bit images through a mapping fixed at construction: for every output pixel
// the mapping gives the source point to take it from. The mapping is evaluated once into a
// table of 2x2 source neighbourhoods and fixed-point bilinear weights, so a remap is table
// look-ups and integer arithmetic only, without allocation. remap only reads the object and
// may run on several threads at once.
struct ImageRemap {
    // Source position in pixels: x to the right, y down, pixel (c, r) at (c, r).
    struct Point {
        float x;
        float y;
    };
    // (output column, output row) -> source position.
    using Mapping = std::function<Point(int, int)>;

    virtual ~ImageRemap() = default;

    // source: sourceWidth x sourceHeight pixels; output: outputWidth x outputHeight pixels;
    // rows tightly packed, channels * bytesPerChannel (1 to 4) bytes per pixel, each byte
    // resampled on its own. interpolate: bilinear (one byte per channel only), else the
    // upper-left pixel of the neighbourhood. Output pixels without a source (outside the
    // source, or in its last column or row) become 0. Throws std::invalid_argument for other
    // pixel sizes, for interpolation of wider channels and for null images.
    virtual void remap(const std::uint8_t *source, int channels, int bytesPerChannel, bool interpolate,
        std::uint8_t *output) const = 0;

    // Calls mapping once per output pixel, row by row. Throws std::bad_function_call for an
    // empty mapping and std::invalid_argument for negative sizes or a source side above
    // 65535 pixels (the table stores 16-bit source positions).
    static std::unique_ptr<ImageRemap> create(
        int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, const Mapping &mapping);
};

} // namespace util

#endif
