/*
 * Hands camera pictures to the recorder. The public record calls turn focal lengths or intrinsics
 * into recorder intrinsics. recordFrameImages checks that the engine is recording, that each
 * bitmap's matrix type matches the colour format, and that a stereo pair shares one size. It packs
 * padded rows, then passes a mono or stereo frame on at the fixed recorded frame rate.
 */
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "api/engine_implementation.hpp"
#include "api/frame_input_checks.hpp"
#include "recording/recorder.hpp"

namespace api {
namespace {

// The matrix type of a picture in `format`; -1 for formats the recorder cannot take.
int matrixTypeOf(murvex::ColorFormat format) {
    // Besides the 8-bit formats, the recorder also takes 16-bit grey and 32-bit float pictures.
    switch (format) {
    case murvex::ColorFormat::GRAY: return CV_8UC1;
    case murvex::ColorFormat::RGB:
    case murvex::ColorFormat::BGR: return CV_8UC3;
    case murvex::ColorFormat::RGBA:
    case murvex::ColorFormat::BGRA: return CV_8UC4;
    case murvex::ColorFormat::GRAY16: return CV_16UC1;
    case murvex::ColorFormat::FLOAT32: return CV_32FC1;
    default: return -1;
    }
}

// The recorder reads width × height pixels of the format's size, rows packed: a bitmap of
// another layout would be read out of bounds, and padded rows are packed into `packed` first.
const std::uint8_t *packedPixels(const util::Bitmap &bitmap, murvex::ColorFormat format, cv::Mat &packed) {
    const cv::Mat &mat = bitmap.getMat();
    if (mat.empty() || mat.type() != matrixTypeOf(format)) {
        throw std::invalid_argument("recordFrames: a bitmap does not hold pixels of color format " +
            std::to_string(static_cast<int>(format)) + ".");
    }
    // A continuous matrix is read in place. Only a padded one, such as a view with a row step
    // wider than its pixels, is cloned, and `packed` must outlive every use of the returned
    // pointer.
    if (mat.isContinuous()) return mat.ptr<std::uint8_t>();
    packed = mat.clone();
    return packed.ptr<std::uint8_t>();
}

} // namespace

void InternalAPIImplementation::recordFrames(double time, double, const recorder::Intrinsics *intrinsics0,
    const recorder::Intrinsics *intrinsics1, murvex::ColorFormat colorFormat, const util::Bitmap *bitmap0,
    const util::Bitmap *bitmap1) {
    recordFrameImages(time, intrinsics0, intrinsics1, colorFormat, bitmap0, bitmap1);
}

void InternalAPIImplementation::recordFramesWithFocalLength(double time, double, double focalLength0,
    double focalLength1, murvex::ColorFormat colorFormat, const util::Bitmap *bitmap0, const util::Bitmap *bitmap1) {
    // The principal point is set to -1 in both, and each camera's focal length serves as both fx
    // and fy.
    const recorder::Intrinsics intrinsics0{focalLength0, focalLength0, -1, -1};
    const recorder::Intrinsics intrinsics1{focalLength1, focalLength1, -1, -1};
    recordFrameImages(time, &intrinsics0, &intrinsics1, colorFormat, bitmap0, bitmap1);
}

void InternalAPIImplementation::recordFrameImages(double time, const recorder::Intrinsics *intrinsics0,
    const recorder::Intrinsics *intrinsics1, murvex::ColorFormat format, const util::Bitmap *bitmap0,
    const util::Bitmap *bitmap1) {
    if (!recorder) throw std::logic_error("recordFrames: the engine is not recording.");
    if (!intrinsics0) throw std::invalid_argument("recordFrames: the intrinsics of camera 0 are missing.");
    // With no first bitmap the size is 0x0, and a mono frame reaches the recorder with a null
    // pixel pointer.
    const int width = bitmap0 ? bitmap0->getWidth() : 0;
    const int height = bitmap0 ? bitmap0->getHeight() : 0;
    cv::Mat packed0, packed1;
    const std::uint8_t *pixels0 = bitmap0 ? packedPixels(*bitmap0, format, packed0) : nullptr;
    // Without a second bitmap the frame is recorded as mono, and intrinsics1 is not needed.
    if (!bitmap1) {
        recorder->recordMonoFrame(time, width, height, pixels0, intrinsics0, format, kRecordedFramesPerSecond);
        return;
    }
    if (!bitmap0 || !intrinsics1) {
        throw std::invalid_argument("recordFrames: a second bitmap needs the first one and the intrinsics of camera 1.");
    }
    // Both pictures are recorded under one width and height, so a second bitmap of another size
    // would be read with the wrong layout.
    if (bitmap1->getWidth() != width || bitmap1->getHeight() != height) {
        throw std::invalid_argument("recordFrames: the second bitmap must have the first one's size.");
    }
    const std::uint8_t *pixels1 = packedPixels(*bitmap1, format, packed1);
    recorder->recordStereoFrame(
        time, width, height, pixels0, pixels1, intrinsics0, intrinsics1, format, kRecordedFramesPerSecond);
}

} // namespace api
