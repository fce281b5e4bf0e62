/*
 * Tests util::Bitmap. It checks which colour formats and element types are accepted, how each maps
 * to an OpenCV matrix type, and which bad inputs throw and with which message. It also covers
 * depth reads from 16-bit images, and how references to caller memory keep row padding and leave
 * the caller's pixels alone. Most checks go through getMat or asOpenCV, so the expected OpenCV
 * types fix the stored layout.
 */
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "util/bitmap.hpp"

namespace {

using murvex::ColorFormat;
using util::Bitmap;
using DataType = util::Bitmap::DataType;

// Requires f to throw invalid_argument with exactly this message. A normal return fails, and any
// other exception type propagates out of the test.
template <class F> void expectInvalid(F f, const char *message) {
    try {
        f();
        ADD_FAILURE() << "accepted; expected " << message;
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(Bitmap, EveryColorFormat) {
    struct Case {
        ColorFormat format;
        int channels;
        DataType type;
        ColorFormat reported;
        int matType;
    };
    // BGR and BGRA are reported as RGB and RGBA, with the same matrix types as those formats.
    const std::vector<Case> cases = {
        {ColorFormat::GRAY, 1, DataType::UINT8, ColorFormat::GRAY, CV_8UC1},
        {ColorFormat::RGB, 3, DataType::UINT8, ColorFormat::RGB, CV_8UC3},
        {ColorFormat::RGBA, 4, DataType::UINT8, ColorFormat::RGBA, CV_8UC4},
        {ColorFormat::BGR, 3, DataType::UINT8, ColorFormat::RGB, CV_8UC3},
        {ColorFormat::BGRA, 4, DataType::UINT8, ColorFormat::RGBA, CV_8UC4},
        {ColorFormat::GRAY16, 1, DataType::UINT16, ColorFormat::GRAY16, CV_16UC1},
        {ColorFormat::FLOAT32, 1, DataType::FLOAT32, ColorFormat::FLOAT32, CV_32FC1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        // createFilled zero-fills: after reshape(1) every channel value is counted, and none is
        // nonzero.
        const auto filled = Bitmap::createFilled(5, 3, c.format);
        EXPECT_EQ(filled->getChannelCount(), c.channels);
        EXPECT_EQ(filled->getDataType(), c.type);
        EXPECT_EQ(filled->getColorFormat(), c.reported);
        EXPECT_EQ(filled->getMat().type(), c.matType);
        EXPECT_EQ(cv::countNonZero(filled->getMat().reshape(1)), 0);
        // The create that takes a colour format gives the same size and reported format.
        const auto created = murvex::Bitmap::create(5, 3, c.format);
        EXPECT_EQ(created->getWidth(), 5);
        EXPECT_EQ(created->getHeight(), 3);
        EXPECT_EQ(created->getColorFormat(), c.reported);
        // The buffer holds width × height × channels × bytes per element, for example 5×3×1×2 = 30
        // bytes for GRAY16.
        std::vector<std::uint8_t> pixels(5 * 3 * c.channels * Bitmap::bytesPerElement(c.type));
        const auto reference = Bitmap::createReference(5, 3, c.format, pixels.data(), 0);
        // A reference wraps the caller's buffer without copying it: its data pointer is the buffer
        // itself.
        EXPECT_EQ(reference->getConstData(), pixels.data());
        EXPECT_EQ(reference->getMat().type(), c.matType);
    }
}

TEST(Bitmap, EveryDataType) {
    struct Case {
        DataType type;
        int bytes;
        int depth;
    };
    // Six element types, each built with 1 to 4 channels.
    for (const Case &c : {Case{DataType::FLOAT32, 4, CV_32F}, Case{DataType::UINT8, 1, CV_8U},
             Case{DataType::INT8, 1, CV_8S}, Case{DataType::UINT16, 2, CV_16U},
             Case{DataType::INT16, 2, CV_16S}, Case{DataType::INT32, 4, CV_32S}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(Bitmap::bytesPerElement(c.type), c.bytes);
        for (int channels : {1, 2, 3, 4}) {
            const auto b = Bitmap::create(7, 2, channels, c.type);
            EXPECT_EQ(b->getDataType(), c.type);
            EXPECT_EQ(b->getChannelCount(), channels);
            EXPECT_EQ(b->getMat().depth(), c.depth);
            // elemSize1 is the byte size of one channel value, so it must equal bytesPerElement.
            EXPECT_EQ(b->getMat().elemSize1(), static_cast<size_t>(c.bytes));
        }
    }
}

TEST(Bitmap, UnsupportedFormatsAndTypesAreExceptions) {
    // The cast values 9 and −1 are rejected, like NONE and RGBA_ALT, with one message from all
    // three factories.
    for (ColorFormat f : {ColorFormat::NONE, ColorFormat::RGBA_ALT, static_cast<ColorFormat>(9),
             static_cast<ColorFormat>(-1)}) {
        expectInvalid([f] { murvex::Bitmap::create(4, 4, f); }, "unsupported colorFormat");
        expectInvalid([f] { Bitmap::createFilled(4, 4, f); }, "unsupported colorFormat");
        std::uint8_t pixels[64];
        expectInvalid([&] { Bitmap::createReference(4, 4, f, pixels, 0); }, "unsupported colorFormat");
    }
    // The DataType casts 0 and 7 get one message from create and createFilled, and another from
    // bytesPerElement.
    for (DataType t : {static_cast<DataType>(0), static_cast<DataType>(7)}) {
        expectInvalid([t] { Bitmap::create(4, 4, 1, t); }, "Unsupported datatype");
        expectInvalid([t] { Bitmap::createFilled(4, 4, 1, t); }, "Unsupported datatype");
        expectInvalid([t] { Bitmap::bytesPerElement(t); }, "Invalid data type");
    }
    cv::Mat doubles(3, 3, CV_64FC1), rgb16(3, 3, CV_16UC3);
    // Double-valued matrices and three-channel 16-bit matrices have no matching type or format.
    expectInvalid([&] { Bitmap::createReference(doubles)->getDataType(); }, "Unsupported datatype");
    expectInvalid([&] { Bitmap::createReference(rgb16)->getColorFormat(); }, "unsupported image type");
    EXPECT_THROW(Bitmap::create(-1, 4, 1, DataType::UINT8), std::invalid_argument);
    EXPECT_THROW(Bitmap::create(4, 4, 0, DataType::UINT8), std::invalid_argument);
}

TEST(Bitmap, DepthLookup) {
    const auto depth = Bitmap::createFilled(4, 3, ColorFormat::GRAY16);
    depth->getMat().at<std::uint16_t>(2, 3) = 1234;
    // at takes row then column, while getDepth takes x then y, so row 2, column 3 is getDepth(3,
    // 2, ...).
    EXPECT_EQ(depth->getDepth(3, 2, 0), 1234.0f);
    // x = 4 and x = −1 fall outside the 4-pixel width. With a nonzero last argument they read as
    // 0.
    EXPECT_EQ(depth->getDepth(4, 0, 1), 0.0f);
    EXPECT_EQ(depth->getDepth(-1, 0, 1), 0.0f);
    // With 0 as the last argument, the same out-of-range point throws out_of_range.
    EXPECT_THROW(depth->getDepth(4, 0, 0), std::out_of_range);
    EXPECT_TRUE(depth->contains(3, 2));
    EXPECT_FALSE(depth->contains(3, 3));
    // An 8-bit grey image has no depth to read, so it throws invalid_argument.
    EXPECT_THROW(Bitmap::createFilled(4, 3, ColorFormat::GRAY)->getDepth(0, 0, 1), std::invalid_argument);
}

TEST(Bitmap, ReferencesStridesAndOpenCVViews) {
    // Two RGB pixels per row, rows padded to 8 bytes.
    std::vector<std::uint8_t> padded = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    // Row stride is 8 bytes, so row 1 starts at index 8 and pixel (0, 1) is 7, 8, 9.
    const auto rgb = Bitmap::createReference(2, 2, ColorFormat::RGB, padded.data(), 8);
    EXPECT_EQ(rgb->getMat().at<cv::Vec3b>(1, 0), cv::Vec3b(7, 8, 9));
    // asOpenCV(false) shares the caller's buffer and its row step.
    const cv::Mat view = rgb->asOpenCV(false);
    EXPECT_EQ(view.data, padded.data());
    EXPECT_EQ(view.at<cv::Vec3b>(1, 1), cv::Vec3b(10, 11, 12));
    // asOpenCV(true) copies into a new buffer with the first and third channels swapped.
    const cv::Mat bgr = rgb->asOpenCV(true);
    EXPECT_NE(bgr.data, padded.data());
    EXPECT_EQ(bgr.at<cv::Vec3b>(1, 1), cv::Vec3b(12, 11, 10));
    // Made as BGR it still reports RGB, so the flag swaps it the same way.
    const auto bgrMade = Bitmap::createReference(2, 2, ColorFormat::BGR, padded.data(), 8);
    // The stored bytes 1, 2, 3 come back as 3, 2, 1.
    EXPECT_EQ(bgrMade->asOpenCV(true).at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));

    std::vector<std::uint8_t> packed = {1, 2, 3, 4, 5, 6};
    const auto a = Bitmap::createReference(3, 2, ColorFormat::GRAY, packed.data(), 0);
    const auto b = Bitmap::createReference(3, 2, ColorFormat::GRAY, packed.data(), 3);
    // Stride 3 equals the packed row length, so it reads the same as stride 0.
    EXPECT_EQ(cv::norm(a->getMat(), b->getMat(), cv::NORM_INF), 0);
    // Rows shorter than the pixels, or not made of whole elements, are the caller's error.
    std::vector<std::uint16_t> wide(16);
    // A GRAY16 row of 3 pixels needs 6 bytes. 2 is too short, and 5 and 7 are not whole 2-byte
    // elements.
    for (int stride : {2, 5, 7}) {
        SCOPED_TRACE(stride);
        EXPECT_THROW(Bitmap::createReference(3, 2, ColorFormat::GRAY16, wide.data(), stride),
            std::invalid_argument);
    }
    // Two RGB pixels need 6 bytes per row, so 5 is too short.
    EXPECT_THROW(Bitmap::createReference(2, 2, ColorFormat::RGB, padded.data(), 5), std::invalid_argument);
    // A valid stride becomes the matrix row step as given.
    EXPECT_EQ(Bitmap::createReference(3, 2, ColorFormat::GRAY16, wide.data(), 8)->getMat().step[0], 8u);

    const auto gray16 = Bitmap::createFilled(6, 5, ColorFormat::GRAY16);
    // A single-channel 16-bit image has no channel order to swap, so its type and size are kept.
    const cv::Mat g = gray16->asOpenCV(true);
    EXPECT_EQ(g.type(), CV_16UC1);
    EXPECT_EQ(g.size(), cv::Size(6, 5));
    const auto floats = Bitmap::createFilled(6, 5, ColorFormat::FLOAT32);
    // For single-channel float data, asOpenCV(true) returns the same data pointer.
    EXPECT_EQ(floats->asOpenCV(true).data, floats->getData());
}

TEST(Bitmap, CloneAndRelease) {
    std::vector<std::uint8_t> pixels = {1, 2, 3, 4};
    const auto reference = Bitmap::createReference(2, 2, ColorFormat::GRAY, pixels.data(), 0);
    // clone copies the pixels, so changing the caller's buffer afterwards leaves the copy
    // unchanged.
    const auto copy = reference->clone();
    pixels[0] = 9;
    EXPECT_EQ(copy->getMat().at<std::uint8_t>(0, 0), 1);
    reference->release();
    EXPECT_TRUE(reference->isEmpty());
    // After release the bitmap is empty and getData throws runtime_error.
    EXPECT_THROW(reference->getData(), std::runtime_error);
    EXPECT_EQ(pixels[0], 9); // a reference never frees the caller's pixels
    EXPECT_TRUE(Bitmap::createEmpty()->isEmpty());
    // createLike takes the matrix's type and size, so its 5 columns become the width.
    const auto like = Bitmap::createLike(cv::Mat(4, 5, CV_16SC2));
    EXPECT_EQ(like->getMat().type(), CV_16SC2);
    EXPECT_EQ(like->getWidth(), 5);
}

} // namespace

namespace {

// A region of a larger matrix has padded rows; the public reference and its OpenCV view keep
// that row step instead of assuming packed rows.
TEST(Bitmap, RegionReferenceKeepsRowStep) {
    // Each pixel stores its own x and y in the first two channels, so every read shows which pixel
    // it came from.
    cv::Mat whole(6, 8, CV_8UC4);
    for (int y = 0; y < whole.rows; ++y) {
        for (int x = 0; x < whole.cols; ++x) whole.at<cv::Vec4b>(y, x) = cv::Vec4b(x, y, 100, 200);
    }
    // The region starts at column 2, row 1, and is 3 wide and 4 high. Its rows keep the whole
    // matrix's step of 32 bytes.
    cv::Mat region = whole(cv::Rect(2, 1, 3, 4));
    const auto reference = murvex::Bitmap::createReference(region);
    EXPECT_EQ(reference->getWidth(), 3);
    EXPECT_EQ(reference->getColorFormat(), ColorFormat::RGBA);
    const cv::Mat view = reference->asOpenCV(false);
    EXPECT_EQ(view.step[0], whole.step[0]);
    EXPECT_EQ(view.data, region.data);
    // Region point x 2, y 3 is column 4, row 4 of the whole matrix, so both channels read 4.
    EXPECT_EQ(view.at<cv::Vec4b>(3, 2), cv::Vec4b(4, 4, 100, 200));
    // RGBA to blue-first order keeps alpha; the copy is packed.
    const cv::Mat bgra = reference->asOpenCV(true);
    EXPECT_EQ(bgra.type(), CV_8UC4);
    EXPECT_TRUE(bgra.isContinuous());
    // Channels 0 and 2 swap, so (4, 4, 100, 200) becomes (100, 4, 4, 200).
    EXPECT_EQ(bgra.at<cv::Vec4b>(3, 2), cv::Vec4b(100, 4, 4, 200));
    // The last pixel of a padded 16-bit reference through getDepth.
    std::vector<std::uint16_t> depth = {1, 2, 0, 3, 4, 0}; // 2x2, rows padded to 3 values
    // The stride of 6 bytes is three 16-bit values, and the third value of each row is padding.
    const auto d = Bitmap::createReference(2, 2, ColorFormat::GRAY16, depth.data(), 6);
    // Pixel (1, 1) is at value index 3 + 1 = 4, which holds 4.
    EXPECT_EQ(d->getDepth(1, 1, 0), 4.0f);
    EXPECT_EQ(d->asOpenCV(false).at<std::uint16_t>(1, 1), 4);
}

} // namespace
