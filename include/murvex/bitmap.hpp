#ifndef MURVEX_BITMAP_HPP
#define MURVEX_BITMAP_HPP

#include <cstdint>
#include <memory>

#include <murvex/color_format.hpp>

namespace cv {
class Mat;
}

namespace murvex {

// An image: width, height, colour format and pixels. A bitmap either owns its pixels or refers
// to pixels that someone else keeps alive.
class Bitmap {
public:
    virtual ~Bitmap();
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    // Derived from the element type: a bitmap made as BGR reports RGB (the order is not stored).
    virtual ColorFormat getColorFormat() const = 0;
    // Throw std::runtime_error on an empty bitmap.
    virtual std::uint8_t *getData() = 0;
    virtual const std::uint8_t *getConstData() const = 0;

    // New owning bitmap, pixels not initialised. Throws std::invalid_argument for NONE, RGBA_ALT
    // and values outside the enumeration ("unsupported colorFormat").
    static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);
    // Shares the matrix's pixels; the caller keeps them alive.
    static std::unique_ptr<Bitmap> createReference(cv::Mat &mat);

    // Without conversion a header over the same pixels; with it, RGB and RGBA are copied into
    // blue-first order and other formats deep-copied. FLOAT32 is always a header.
    cv::Mat asOpenCV(bool convertToBGR = false);
};

} // namespace murvex

#endif
