#ifndef MURVEX_UTIL_BITMAP_HPP
#define MURVEX_UTIL_BITMAP_HPP

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include <murvex/bitmap.hpp>

namespace util {

// The system's image type: one OpenCV matrix that owns its pixels or refers to a caller's.
// Formats and types that the tables below do not list are refused with std::invalid_argument.
class Bitmap : public murvex::Bitmap {
public:
    enum class DataType : std::int32_t {
        FLOAT32 = 1,
        UINT8 = 2,
        INT8 = 3,
        UINT16 = 4,
        INT16 = 5,
        INT32 = 6,
    };

    virtual void release() = 0;
    virtual bool isEmpty() const = 0;
    virtual std::unique_ptr<Bitmap> clone() const = 0;
    virtual int getChannelCount() const = 0;
    // Throws std::invalid_argument ("Unsupported datatype") for depths outside DataType.
    virtual DataType getDataType() const = 0;
    virtual cv::Mat &getMat() = 0;
    virtual const cv::Mat &getMat() const = 0;
    virtual bool contains(int x, int y) const = 0;
    // The 16-bit value at column x, row y of a one-channel GRAY16 bitmap. Outside the image it
    // gives 0 when outsideMode is 1 and throws std::out_of_range ("Out of bounds!") otherwise.
    virtual float getDepth(int x, int y, int outsideMode) const = 0;

    // Element size in bytes (UINT8, INT8 1; UINT16, INT16 2; FLOAT32, INT32 4).
    static int bytesPerElement(DataType type);

    static std::unique_ptr<Bitmap> create(int width, int height, int channels, DataType type);
    static std::unique_ptr<Bitmap> createFilled(int width, int height, int channels, DataType type);
    static std::unique_ptr<Bitmap> createFilled(int width, int height, murvex::ColorFormat format);
    static std::unique_ptr<Bitmap> createEmpty();
    static std::unique_ptr<Bitmap> createLike(const cv::Mat &mat);
    // Over the caller's buffer; a stride <= 0 means packed rows.
    static std::unique_ptr<Bitmap> createReference(int width, int height, int channels,
        DataType type, void *data, int strideBytes);
    static std::unique_ptr<Bitmap> createReference(int width, int height,
        murvex::ColorFormat format, void *data, int strideBytes);
    static std::unique_ptr<Bitmap> createReference(cv::Mat &mat);
};

} // namespace util

#endif
