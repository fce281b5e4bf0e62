#ifndef MURVEX_TESTS_RECONSTRUCTION_CALLER_BITMAP_HPP
#define MURVEX_TESTS_RECONSTRUCTION_CALLER_BITMAP_HPP

// A bitmap of the caller's own making: it can say blue-first, which the library's bitmaps never
// do, and it counts how often its pixels were read.

#include <cstdint>
#include <utility>

#include <murvex/bitmap.hpp>
#include <opencv2/core.hpp>

namespace box_scene {

class CallerBitmap final : public murvex::Bitmap {
public:
    CallerBitmap(const cv::Mat &pixels, murvex::ColorFormat format) : pixels(pixels.clone()), format(format) {}

    int getWidth() const override { return pixels.cols; }
    int getHeight() const override { return pixels.rows; }
    murvex::ColorFormat getColorFormat() const override { return format; }
    std::uint8_t *getData() override {
        ++reads;
        return pixels.data;
    }
    const std::uint8_t *getConstData() const override {
        ++reads;
        return pixels.data;
    }

    mutable int reads = 0;

private:
    cv::Mat pixels;
    murvex::ColorFormat format;
};

} // namespace box_scene

#endif
