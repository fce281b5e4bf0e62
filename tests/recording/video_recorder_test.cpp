/*
 * Checks the recorder through its factory and write calls on raw (uncompressed) files, where each
 * file's size shows which images reached which stream. It covers stream file names, stream numbers
 * per record kind, format errors thrown at a stream's first image, records that throw without
 * writing any image, and later images refused when they don't match the stream's first.
 */
#include "recording/video_recorder.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/temp_folder.hpp"

namespace {

using murvex::ColorFormat;

// Uses the error_code overload, so a file that was never opened reads as size 0 instead of
// throwing.
std::uintmax_t sizeOf(const test_support::TempFolder &folder, const std::string &name) {
    std::error_code error;
    const auto size = std::filesystem::file_size(folder.file(name), error);
    return error ? 0 : size;
}

// Stream 0 gets no number and stream n gets suffix n+1, so index 1 names data2.
TEST(VideoRecorder, FileNames) {
    EXPECT_EQ(recorder::recordingFileName("/rec/data", 0, "mkv"), "/rec/data.mkv");
    EXPECT_EQ(recorder::recordingFileName("/rec/data", 1, "mkv"), "/rec/data2.mkv");
    EXPECT_EQ(recorder::recordingFileName("/rec/data", 2, "bin"), "/rec/data3.bin");
}

// Stream numbers and results of the per-kind operations, on raw files (sizes show what went where).
TEST(VideoRecorder, StreamsOfEachKind) {
    // Byte sizes: one gray image is 8*4 = 32, one 16-bit depth image 4*2*2 = 16, one RGB image
    // 8*4*3 = 96.
    const std::vector<std::uint8_t> gray(8 * 4, 1), depth16(4 * 2 * 2, 2), rgb(8 * 4 * 3, 3);
    test_support::TempFolder folder;
    {
        std::filesystem::create_directories(folder.file("stereo"));
        auto video = recorder::createVideoRecorder(folder.file("stereo"), "", "", true);
        EXPECT_TRUE(video->writeStereoFrame(8, 4, gray.data(), gray.data(), ColorFormat::GRAY, 30));
        EXPECT_TRUE(video->writeStereoFrame(8, 4, nullptr, gray.data(), ColorFormat::GRAY, 30));
        EXPECT_FALSE(video->writeStereoFrame(8, 4, nullptr, nullptr, ColorFormat::GRAY, 30));
        EXPECT_FALSE(video->writeMonoFrame(8, 4, nullptr, ColorFormat::GRAY, 30));
    }
    // The first call writes one left image to stream 0 (32 bytes). Stream 1 gets the right image
    // from each of the two accepted calls (2*32 = 64), because a null left image skips only stream
    // 0 and the refused calls write nothing.
    EXPECT_EQ(sizeOf(folder, "stereo/data.bin"), 32u);
    EXPECT_EQ(sizeOf(folder, "stereo/data2.bin"), 64u);
    {
        std::filesystem::create_directories(folder.file("rgbd"));
        auto video = recorder::createVideoRecorder(folder.file("rgbd"), "", "", true);
        EXPECT_TRUE(video->writeRGBDFrame(8, 4, 4, 2, rgb.data(), depth16.data(), ColorFormat::RGB,
            ColorFormat::GRAY16, 30));
        EXPECT_FALSE(video->writeRGBDFrame(8, 4, 4, 2, rgb.data(), nullptr, ColorFormat::RGB, ColorFormat::GRAY16, 30));
    }
    // Colour goes to stream 0 and depth to stream 1. The refused call with null depth adds no
    // colour, so data.bin keeps exactly one 96-byte image.
    EXPECT_EQ(sizeOf(folder, "rgbd/data.bin"), 96u);
    EXPECT_EQ(sizeOf(folder, "rgbd/data2.bin"), 16u);
    EXPECT_EQ(folder.read("rgbd/data2.bin.json"),
        "{\"fps\":30,\"height\":2,\"pixelFormat\":\"gray16le\",\"width\":4}\n");
    {
        std::filesystem::create_directories(folder.file("depth"));
        auto video = recorder::createVideoRecorder(folder.file("depth"), "", "", true);
        // Depth only, no images: accepted exactly when depth was given.
        EXPECT_TRUE(video->writeMonoDepthFrame(8, 4, 4, 2, depth16.data(), ColorFormat::GRAY16, nullptr, nullptr,
            ColorFormat::NONE, 30));
        EXPECT_FALSE(video->writeMonoDepthFrame(
            8, 4, 4, 2, nullptr, ColorFormat::GRAY16, nullptr, nullptr, ColorFormat::NONE, 30));
        // With an image format: true, images to streams 1 and 2.
        EXPECT_TRUE(video->writeMonoDepthFrame(8, 4, 4, 2, depth16.data(), ColorFormat::GRAY16, gray.data(),
            gray.data(), ColorFormat::GRAY, 30));
    }
    // Depth is written by both accepted calls (2*16 = 32). Each image stream holds one gray image
    // of 32 bytes.
    EXPECT_EQ(sizeOf(folder, "depth/data.bin"), 32u);
    EXPECT_EQ(sizeOf(folder, "depth/data2.bin"), 32u);
    EXPECT_EQ(sizeOf(folder, "depth/data3.bin"), 32u);
    {
        std::filesystem::create_directories(folder.file("pair"));
        auto video = recorder::createVideoRecorder(folder.file("pair"), "", "", true);
        // Depth A alone is written, yet the record is not accepted.
        EXPECT_FALSE(video->writeStereoPairDepthFrame(8, 4, 4, 2, depth16.data(), nullptr, ColorFormat::GRAY16,
            nullptr, nullptr, nullptr, nullptr, ColorFormat::NONE, 30));
        EXPECT_TRUE(video->writeStereoPairDepthFrame(8, 4, 4, 2, depth16.data(), depth16.data(), ColorFormat::GRAY16,
            gray.data(), nullptr, gray.data(), gray.data(), ColorFormat::GRAY, 30));
    }
    // Depth A is written by both calls (2*16 = 32), even though the first returns false. Depth B
    // lands in data4.bin once (16), each given image in its own 32-byte stream, and the null image
    // leaves data3.bin unopened.
    EXPECT_EQ(sizeOf(folder, "pair/data.bin"), 32u);
    EXPECT_EQ(sizeOf(folder, "pair/data2.bin"), 32u);
    EXPECT_FALSE(std::filesystem::exists(folder.file("pair/data3.bin")));
    EXPECT_EQ(sizeOf(folder, "pair/data4.bin"), 16u);
    EXPECT_EQ(sizeOf(folder, "pair/data5.bin"), 32u);
    EXPECT_EQ(sizeOf(folder, "pair/data6.bin"), 32u);
}

// The message carries the format's enumerator value, and the same formats are tried against both
// raw and encoded (raw flag false) output.
TEST(VideoRecorder, UnsupportedFormatsThrowAtTheStreamsFirstImage) {
    test_support::TempFolder folder;
    const std::vector<std::uint8_t> pixels(4 * 4 * 4);
    const struct {
        bool raw;
        bool depth;
        ColorFormat format;
        const char *message;
    } cases[] = {
        {true, false, ColorFormat::BGR, "Unsupported recorder color format 5"},
        {true, false, ColorFormat::GRAY16, "Unsupported recorder color format 7"},
        {false, false, ColorFormat::FLOAT32, "Unsupported recorder color format 8"},
        {false, false, ColorFormat::RGBA_ALT, "Unsupported recorder color format 4"},
        {true, true, ColorFormat::RGB, "Unsupported recorder depth format 2"},
        {false, true, ColorFormat::RGBA, "Unsupported recorder depth format 3"},
    };
    for (const auto &c : cases) {
        // Each case makes a fresh recorder over the same folder, so one case's files would show up
        // in the final checks.
        auto video = recorder::createVideoRecorder(folder.path, "ffv1", "mkv", c.raw);
        try {
            video->writeStream(4, 4, pixels.data(), c.format, c.depth, 30, 0, 0);
            // Reached only when writeStream returns without throwing.
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument &error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Neither the raw nor the encoded stream file may exist, so each throw came before its stream
    // was opened.
    EXPECT_FALSE(std::filesystem::exists(folder.file("data.bin")));
    EXPECT_FALSE(std::filesystem::exists(folder.file("data.mkv")));
}

// A record whose later image cannot open its stream throws before any of its images is written.
TEST(VideoRecorder, ARecordThatThrowsWritesNoneOfItsImages) {
    // The depth buffer holds 8*4 16-bit values (64 bytes), matching the 8x4 depth geometry each
    // case passes.
    const std::vector<std::uint8_t> depth(8 * 4 * 2, 2), bgr(8 * 4 * 3, 3);
    const struct {
        const char *name;
        std::function<void(recorder::VideoRecorder &)> write;
    } cases[] = {
        {"depth with images",
            [&](recorder::VideoRecorder &v) {
                v.writeMonoDepthFrame(
                    8, 4, 8, 4, depth.data(), ColorFormat::GRAY16, bgr.data(), nullptr, ColorFormat::BGR, 30);
            }},
        {"colour with depth",
            [&](recorder::VideoRecorder &v) {
                v.writeRGBDFrame(8, 4, 8, 4, bgr.data(), depth.data(), ColorFormat::BGR, ColorFormat::GRAY16, 30);
            }},
        {"stereo pair with depth",
            [&](recorder::VideoRecorder &v) {
                v.writeStereoPairDepthFrame(8, 4, 8, 4, depth.data(), depth.data(), ColorFormat::GRAY16, bgr.data(),
                    nullptr, bgr.data(), nullptr, ColorFormat::BGR, 30);
            }},
    };
    for (const auto &c : cases) {
        test_support::TempFolder folder;
        {
            // Raw files take no blue-first images.
            auto video = recorder::createVideoRecorder(folder.path, "", "", true);
            // The depth image alone would be accepted, but the blue-first image of the same record
            // throws.
            EXPECT_THROW(c.write(*video), std::invalid_argument) << c.name;
        }
        // An empty folder shows the depth stream was not opened before the throw, so the record is
        // checked as a whole first.
        EXPECT_TRUE(std::filesystem::is_empty(folder.path)) << c.name;
    }
}

// A later image that differs from the stream's first is refused before a byte of it is read:
// each buffer here is exactly as large as its own image, so a read past it shows under ASan.
TEST(VideoRecorder, LaterImagesOfAnotherGeometryAreRefused) {
    test_support::TempFolder folder;
    {
        auto video = recorder::createVideoRecorder(folder.path, "", "", true);
        const std::vector<std::uint8_t> first(16 * 8 * 3, 9);
        // This first image fixes stream 0 as 16x8 RGB colour with rows of 48 bytes (384 bytes in
        // all).
        ASSERT_TRUE(video->writeStream(16, 8, first.data(), ColorFormat::RGB, false, 30, 0, 0));
        const struct {
            int width;
            int height;
            ColorFormat format;
            bool depth;
            int stride;
        } later[] = {
            {8, 8, ColorFormat::RGB, false, 0},
            {16, 4, ColorFormat::RGB, false, 0},
            {16, 8, ColorFormat::GRAY, false, 0},
            {16, 8, ColorFormat::GRAY, true, 0},
            {16, 8, ColorFormat::RGB, false, 64},
        };
        for (const auto &image : later) {
            // The row length is the stride when it is positive, else width times bytes per pixel.
            // For example, 8x8 RGB gives 24-byte rows and a 192-byte buffer, half of what a read
            // with the first image's geometry would need.
            const int row = image.stride > 0 ? image.stride : image.width * (image.format == ColorFormat::RGB ? 3 : 1);
            const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(row) * image.height);
            EXPECT_FALSE(video->writeStream(
                image.width, image.height, pixels.data(), image.format, image.depth, 30, 0, image.stride))
                << image.width << "x" << image.height;
        }
        // A stride shorter than a row is refused when it would open a stream.
        EXPECT_FALSE(video->writeStream(16, 8, first.data(), ColorFormat::RGB, false, 30, 1, 40));
        // An explicit stride equal to the row length matches the first image, so it is accepted
        // into stream 0.
        EXPECT_TRUE(video->writeStream(16, 8, first.data(), ColorFormat::RGB, false, 30, 0, 48));
    }
    // Only the two accepted images reached stream 0 (2*384 bytes), and the refused stream 1 never
    // created data2.bin.
    EXPECT_EQ(sizeOf(folder, "data.bin"), 2u * 16 * 8 * 3);
    EXPECT_FALSE(std::filesystem::exists(folder.file("data2.bin")));
}

} // namespace
