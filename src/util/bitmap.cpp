/*
 * Wraps OpenCV matrices behind the Bitmap interfaces. Helpers turn DataType and ColorFormat values
 * into OpenCV depth and type codes. The factories check the size, channel count and stride before
 * building a BitmapImpl around a cv::Mat that either owns its pixels or points into a caller's
 * buffer. The murvex functions reuse the same format table, and asOpenCV returns either a header
 * over the bitmap's pixels or a separate BGR-ordered copy.
 */
#include "util/bitmap.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

namespace util {
namespace {

using murvex::ColorFormat;

// Each DataType maps to one OpenCV depth; a value outside the enum, such as one cast from a stray
// integer, falls out of the switch and throws.
int matrixDepth(Bitmap::DataType type) {
    switch (type) {
    case Bitmap::DataType::FLOAT32: return CV_32F;
    case Bitmap::DataType::UINT8: return CV_8U;
    case Bitmap::DataType::INT8: return CV_8S;
    case Bitmap::DataType::UINT16: return CV_16U;
    case Bitmap::DataType::INT16: return CV_16S;
    case Bitmap::DataType::INT32: return CV_32S;
    }
    throw std::invalid_argument("Unsupported datatype");
}

struct FormatLayout {
    int channels;
    Bitmap::DataType type;
};

// RGB and BGR give the same layout, and so do RGBA and BGRA, so the matrix alone no longer tells
// them apart. NONE and RGBA_ALT fall through to the throw.
FormatLayout formatLayout(ColorFormat format) {
    switch (format) {
    case ColorFormat::GRAY: return {1, Bitmap::DataType::UINT8};
    case ColorFormat::RGB:
    case ColorFormat::BGR: return {3, Bitmap::DataType::UINT8};
    case ColorFormat::RGBA:
    case ColorFormat::BGRA: return {4, Bitmap::DataType::UINT8};
    case ColorFormat::GRAY16: return {1, Bitmap::DataType::UINT16};
    case ColorFormat::FLOAT32: return {1, Bitmap::DataType::FLOAT32};
    case ColorFormat::NONE:
    case ColorFormat::RGBA_ALT: break;
    }
    throw std::invalid_argument("unsupported colorFormat");
}

// The channel count is checked here so the error names it; for example 3 channels of UINT8 gives
// CV_8UC3.
int matrixType(int channels, Bitmap::DataType type) {
    if (channels < 1 || channels > CV_CN_MAX) {
        throw std::invalid_argument("unsupported channel count " + std::to_string(channels));
    }
    return CV_MAKETYPE(matrixDepth(type), channels);
}

// A zero width or height passes and yields an empty matrix; only negative sizes throw.
void checkSize(int width, int height) {
    if (width < 0 || height < 0) {
        throw std::invalid_argument(
            "invalid bitmap size " + std::to_string(width) + "x" + std::to_string(height));
    }
}

// Every query reads the held matrix's rows, columns, depth or channels, so a bitmap's format is
// whatever its matrix currently is.
class BitmapImpl : public Bitmap {
public:
    explicit BitmapImpl(cv::Mat mat) : mat(std::move(mat)) {}

    int getWidth() const override { return mat.cols; }
    int getHeight() const override { return mat.rows; }

    // A matrix carries no byte order, so 8-bit 3- and 4-channel bitmaps report RGB and RGBA even
    // when made from BGR or BGRA. Any CV_32F matrix reports FLOAT32 whatever its channel count,
    // and other combinations throw.
    ColorFormat getColorFormat() const override {
        switch (mat.depth()) {
        case CV_8U:
            if (mat.channels() == 1) return ColorFormat::GRAY;
            if (mat.channels() == 3) return ColorFormat::RGB;
            if (mat.channels() == 4) return ColorFormat::RGBA;
            break;
        case CV_16U:
            if (mat.channels() == 1) return ColorFormat::GRAY16;
            break;
        case CV_32F: return ColorFormat::FLOAT32;
        default: break;
        }
        throw std::invalid_argument("unsupported image type");
    }

    // Throws rather than handing out a null pointer for an empty bitmap.
    std::uint8_t *getData() override {
        if (mat.empty()) throw std::runtime_error("Bitmap is empty");
        return mat.data;
    }

    const std::uint8_t *getConstData() const override {
        if (mat.empty()) throw std::runtime_error("Bitmap is empty");
        return mat.data;
    }

    // Drops only this bitmap's hold on the pixels; a caller's buffer behind a reference bitmap is
    // left as it is.
    void release() override { mat = cv::Mat(); }
    bool isEmpty() const override { return mat.empty(); }
    // A deep copy, so the clone owns its pixels even when this bitmap refers to a caller's buffer.
    std::unique_ptr<Bitmap> clone() const override {
        return std::make_unique<BitmapImpl>(mat.clone());
    }
    int getChannelCount() const override { return mat.channels(); }

    DataType getDataType() const override {
        switch (mat.depth()) {
        case CV_32F: return DataType::FLOAT32;
        case CV_8U: return DataType::UINT8;
        case CV_8S: return DataType::INT8;
        case CV_16U: return DataType::UINT16;
        case CV_16S: return DataType::INT16;
        case CV_32S: return DataType::INT32;
        default: break;
        }
        throw std::invalid_argument("Unsupported datatype");
    }

    cv::Mat &getMat() override { return mat; }
    const cv::Mat &getMat() const override { return mat; }

    // Half-open bounds: with width 640, x from 0 to 639 is inside.
    bool contains(int x, int y) const override {
        return x >= 0 && x < mat.cols && y >= 0 && y < mat.rows;
    }

    // The type check comes first, so a bitmap of the wrong type throws even for a point outside
    // the image. Any outsideMode other than 1 makes an outside point throw.
    float getDepth(int x, int y, int outsideMode) const override {
        if (mat.type() != CV_16UC1) {
            throw std::invalid_argument("depth lookup needs a one-channel 16-bit bitmap");
        }
        if (!contains(x, y)) {
            if (outsideMode == 1) return 0;
            throw std::out_of_range("Out of bounds!");
        }
        return mat.at<std::uint16_t>(y, x);
    }

private:
    cv::Mat mat;
};

} // namespace

int Bitmap::bytesPerElement(DataType type) {
    switch (type) {
    case DataType::UINT8:
    case DataType::INT8: return 1;
    case DataType::UINT16:
    case DataType::INT16: return 2;
    case DataType::FLOAT32:
    case DataType::INT32: return 4;
    }
    throw std::invalid_argument("Invalid data type");
}

// The pixels are left uninitialised; createFilled gives zeros instead.
std::unique_ptr<Bitmap> Bitmap::create(int width, int height, int channels, DataType type) {
    checkSize(width, height);
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, matrixType(channels, type)));
}

std::unique_ptr<Bitmap> Bitmap::createFilled(int width, int height, int channels, DataType type) {
    checkSize(width, height);
    return std::make_unique<BitmapImpl>(cv::Mat::zeros(height, width, matrixType(channels, type)));
}

std::unique_ptr<Bitmap> Bitmap::createFilled(int width, int height, ColorFormat format) {
    const FormatLayout layout = formatLayout(format);
    return createFilled(width, height, layout.channels, layout.type);
}

// isEmpty is true for the result, and getData on it throws.
std::unique_ptr<Bitmap> Bitmap::createEmpty() { return std::make_unique<BitmapImpl>(cv::Mat()); }

// Copies only the size and type of mat, not its pixels; the new storage is uninitialised.
std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat &mat) {
    return std::make_unique<BitmapImpl>(cv::Mat(mat.size(), mat.type()));
}

// Copies nothing: the caller's buffer must outlive the bitmap. For example, width 100 with 3 UINT8
// channels needs rows of 300 bytes, so a stride of 320 is accepted and 299 is refused. For UINT16
// the stride must also be even.
std::unique_ptr<Bitmap> Bitmap::createReference(
    int width, int height, int channels, DataType type, void *data, int strideBytes) {
    checkSize(width, height);
    const int matType = matrixType(channels, type);
    if (strideBytes <= 0) return std::make_unique<BitmapImpl>(cv::Mat(height, width, matType, data));
    // Checked here: OpenCV would refuse these rows with its own exception type.
    const int element = bytesPerElement(type);
    // Computed in 64 bits so that a large width times channels times element size cannot overflow
    // an int before the comparison.
    const std::int64_t row = static_cast<std::int64_t>(width) * channels * element;
    if (strideBytes < row || strideBytes % element != 0) {
        throw std::invalid_argument("invalid bitmap row stride " + std::to_string(strideBytes) +
            ": rows of " + std::to_string(width) + " pixels need at least " + std::to_string(row) +
            " bytes, in whole multiples of " + std::to_string(element));
    }
    return std::make_unique<BitmapImpl>(
        cv::Mat(height, width, matType, data, static_cast<size_t>(strideBytes)));
}

std::unique_ptr<Bitmap> Bitmap::createReference(
    int width, int height, ColorFormat format, void *data, int strideBytes) {
    const FormatLayout layout = formatLayout(format);
    return createReference(width, height, layout.channels, layout.type, data, strideBytes);
}

// Copying the cv::Mat header shares its reference-counted pixel buffer, so writes through either
// object show in both.
std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &mat) {
    return std::make_unique<BitmapImpl>(mat);
}

} // namespace util

namespace murvex {

Bitmap::~Bitmap() = default;

// Pixels are uninitialised, as in util::Bitmap::create.
std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
    const util::FormatLayout layout = util::formatLayout(colorFormat);
    return util::Bitmap::create(width, height, layout.channels, layout.type);
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat &mat) {
    return util::Bitmap::createReference(mat);
}

// Without convertToBGR the result aliases this bitmap's pixels. With it, every format except
// FLOAT32 is returned as a fresh matrix: RGB and RGBA are reordered, and the others are cloned.
cv::Mat Bitmap::asOpenCV(bool convertToBGR) {
    const ColorFormat format = getColorFormat();
    // Keep the bitmap's own row stride: reference bitmaps may have padded rows.
    const auto *self = dynamic_cast<const util::Bitmap *>(this);
    // Bitmaps not implemented by util::Bitmap are assumed to have packed rows.
    const size_t step = self ? self->getMat().step[0] : static_cast<size_t>(cv::Mat::AUTO_STEP);
    const int width = getWidth(), height = getHeight();
    // FLOAT32 is always returned as a one-channel header over the pixels, even when convertToBGR
    // is set.
    if (format == ColorFormat::FLOAT32) {
        return cv::Mat(height, width, CV_32FC1, getData(), step);
    }
    // GRAY16 is 16-bit; every other accepted format is 8-bit with the format table's channel
    // count.
    const int type = format == ColorFormat::GRAY16
        ? CV_16UC1
        : CV_8UC(util::formatLayout(format).channels);
    cv::Mat header(height, width, type, getData(), step);
    if (!convertToBGR) return header;
    cv::Mat out;
    if (format == ColorFormat::RGB) {
        cv::cvtColor(header, out, cv::COLOR_RGB2BGR);
    } else if (format == ColorFormat::RGBA) {
        cv::cvtColor(header, out, cv::COLOR_RGBA2BGRA);
    } else {
        // Cloned so that, with convertToBGR set, callers get storage independent of the bitmap for
        // these formats too.
        out = header.clone();
    }
    return out;
}

} // namespace murvex
