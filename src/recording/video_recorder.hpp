#ifndef MURVEX_RECORDING_VIDEO_RECORDER_HPP
#define MURVEX_RECORDING_VIDEO_RECORDER_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <murvex/color_format.hpp>

namespace recorder {

// Writes the images of frame records as one file per numbered stream in the recording folder:
// stream 0 in data.<ext>, stream n in data<n+1>.<ext>. A stream opens on its first image, whose
// size, format, depth flag and row stride it keeps; a later image that differs in any of them is
// refused, as is a missing image. A first image of a format the stream kind cannot take throws
// std::invalid_argument ("Unsupported recorder color format N" / "... depth format N").
// False results mean the record's images were not accepted (a dropped frame). A raw file that
// cannot be created takes no image and is created at its stream's next image (see
// BinaryRecordingPipe); pictureCount counts only the images a stream's file took. A record of
// several images that throws writes none of them: it checks every format, then opens every stream
// it needs (starting the encoder, which may throw), before any takes an image; writing throws
// nothing after that. Not thread-safe: the session recorder serialises its calls.
class VideoRecorder {
public:
    virtual ~VideoRecorder() = default;

    // Images stream `stream` has taken so far (0 before it opens). Compared around a record, the
    // counts tell which of the record's images are in their streams.
    virtual std::size_t pictureCount(std::size_t stream) const = 0;
    // Throws, writing nothing, when `stream` is not open and cannot be opened in `format` (where
    // writeStream would throw): a caller with several images refuses them all before opening any.
    virtual void checkFormat(murvex::ColorFormat format, bool depth, std::size_t stream) const = 0;
    // Opens `stream` for an image of this kind, as writeStream would at its first image, without
    // writing it: throws where writeStream would (a format the stream cannot store, an encoder
    // that cannot be started), and opens nothing for an image writeStream would refuse. A caller
    // with several images opens all their streams first; its writes then throw nothing.
    virtual void openStream(int width, int height, murvex::ColorFormat format, bool depth, double fps,
        std::size_t stream, int rowStride) = 0;

    // One image to stream `stream`; `rowStride` 0 or less: packed rows.
    virtual bool writeStream(int width, int height, const std::uint8_t *pixels, murvex::ColorFormat format,
        bool depth, double fps, std::size_t stream, int rowStride) = 0;
    // Stream 0.
    virtual bool writeMonoFrame(
        int width, int height, const std::uint8_t *pixels, murvex::ColorFormat format, double fps) = 0;
    // Streams 0 and 1, both attempted; true when either was written.
    virtual bool writeStereoFrame(int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        murvex::ColorFormat format, double fps) = 0;
    // Depth to stream 0 (when given), images 0 and 1 to streams 1, 2 (when the format is not NONE).
    virtual bool writeMonoDepthFrame(int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *depth, murvex::ColorFormat depthFormat, const std::uint8_t *image0,
        const std::uint8_t *image1, murvex::ColorFormat imageFormat, double fps) = 0;
    // Only with both images: depth to stream 1, colour to stream 0.
    virtual bool writeRGBDFrame(int width, int height, int depthWidth, int depthHeight, const std::uint8_t *color,
        const std::uint8_t *depth, murvex::ColorFormat colorFormat, murvex::ColorFormat depthFormat,
        double fps) = 0;
    virtual bool writeDepth(int width, int height, const std::uint8_t *pixels, murvex::ColorFormat depthFormat,
        int stream, double fps) = 0;
    // Depth A, A0, A1 to streams 0-2; depth B, B0, B1 to streams 3-5.
    virtual bool writeStereoPairDepthFrame(int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *depthA, const std::uint8_t *depthB, murvex::ColorFormat depthFormat,
        const std::uint8_t *imageA0, const std::uint8_t *imageA1, const std::uint8_t *imageB0,
        const std::uint8_t *imageB1, murvex::ColorFormat imageFormat, double fps) = 0;
};

// Raw frame files (data.bin and side files) when `raw`, else ffmpeg videos encoded with `codec`
// into files with the extension `extension`. Nothing is opened here.
std::unique_ptr<VideoRecorder> createVideoRecorder(
    const std::string &folder, const std::string &codec, const std::string &extension, bool raw);

// prefix + (index + 1 unless index is 0) + "." + extension: data.mkv, data2.mkv, ...
std::string recordingFileName(const std::string &prefix, int index, const std::string &extension);

} // namespace recorder

#endif
