/*
 * Encodes an OpenCV image as a PNG file with lodepng. Each supported image type is first copied
 * into a tightly packed byte buffer in the sample order PNG expects, then written in one call. The
 * two-argument form prints any collected errors to stderr, while the three-argument form only
 * appends them to the caller's list.
 */
#include "reconstruction/mesh.hpp"

#include <cstdio>

#include <lodepng.h>

namespace reconstruction {
namespace {

// Pixel rows packed without padding, channels reordered from blue-first to red-first.
std::vector<unsigned char> packedRedFirst(const cv::Mat &image) {
    // Serves both three- and four-channel images: the first and third bytes of each pixel are
    // swapped, and a fourth byte stays in place. Rows are read through ptr, so a padded matrix or
    // a region of interest still packs without gaps.
    const int channels = image.channels();
    std::vector<unsigned char> out(image.total() * static_cast<std::size_t>(channels));
    unsigned char *to = out.data();
    for (int r = 0; r < image.rows; ++r) {
        const unsigned char *from = image.ptr<unsigned char>(r);
        for (int c = 0; c < image.cols; ++c, from += channels, to += channels) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            if (channels == 4) to[3] = from[3];
        }
    }
    return out;
}

// PNG stores 16-bit samples most significant byte first.
std::vector<unsigned char> packedBigEndian16(const cv::Mat &image) {
    // Each 16-bit sample becomes two bytes with the high byte first, whatever the host byte order;
    // for example, 0x1234 is written as 0x12 then 0x34.
    std::vector<unsigned char> out(image.total() * 2);
    unsigned char *to = out.data();
    for (int r = 0; r < image.rows; ++r) {
        const std::uint16_t *from = image.ptr<std::uint16_t>(r);
        for (int c = 0; c < image.cols; ++c) {
            *to++ = static_cast<unsigned char>(from[c] >> 8);
            *to++ = static_cast<unsigned char>(from[c] & 0xff);
        }
    }
    return out;
}

std::vector<unsigned char> packedGrey8(const cv::Mat &image) {
    std::vector<unsigned char> out(image.total());
    for (int r = 0; r < image.rows; ++r) {
        const unsigned char *from = image.ptr<unsigned char>(r);
        // Row r of a possibly padded matrix lands at offset r * cols of the packed buffer.
        std::copy(from, from + image.cols, out.begin() + static_cast<std::ptrdiff_t>(r) * image.cols);
    }
    return out;
}

} // namespace

bool saveTextureImage(const cv::Mat &image, const std::string &path) {
    std::vector<std::string> errors;
    const bool saved = saveTextureImage(image, path, errors);
    for (const std::string &error : errors) std::fprintf(stderr, "Murvex ERROR: %s\n", error.c_str());
    return saved;
}

bool saveTextureImage(const cv::Mat &image, const std::string &path, std::vector<std::string> &errors) {
    std::vector<unsigned char> pixels;
    LodePNGColorType colorType;
    unsigned bitDepth = 8;
    // Only these four types are written. The width and height handed to the encoder come from cols
    // and rows, matching the size of each packed buffer.
    switch (image.type()) {
    case CV_8UC1:
        pixels = packedGrey8(image);
        colorType = LCT_GREY;
        break;
    case CV_16UC1:
        pixels = packedBigEndian16(image);
        colorType = LCT_GREY;
        bitDepth = 16;
        break;
    case CV_8UC3:
        pixels = packedRedFirst(image);
        colorType = LCT_RGB;
        break;
    case CV_8UC4:
        pixels = packedRedFirst(image);
        colorType = LCT_RGBA;
        break;
    default:
        errors.push_back("unsupported image type");
        return false;
    }
    const unsigned error = lodepng::encode(path, pixels.data(), static_cast<unsigned>(image.cols),
        static_cast<unsigned>(image.rows), colorType, bitDepth);
    // Any nonzero lodepng code is reduced to one message naming the path; the code itself is not
    // reported.
    if (error != 0) {
        errors.push_back("Failed to save image " + path + ".");
        return false;
    }
    return true;
}

} // namespace reconstruction
