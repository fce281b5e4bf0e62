#ifndef MURVEX_RECORDING_RECORDING_PIPE_HPP
#define MURVEX_RECORDING_RECORDING_PIPE_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace recorder {

// Writes the images of one camera stream to one file. Every image has the geometry the pipe
// was made with; the video recorder checks that before it calls `write`. Used by one thread at
// a time.
class RecordingPipe {
public:
    virtual ~RecordingPipe() = default;
    // Writes one image (non-null, rows `rowStride` bytes apart, or packed when the stride is 0
    // or less). False when the image could not be written: the first failure prints one
    // "Murvex ERROR" line naming the file, and every later write returns false at once.
    virtual bool write(const std::uint8_t *data) = 0;
    // Does now what the first `write` would otherwise start with and may throw for (starting the
    // encoder), so that a caller with several streams can fail before any of them takes an image.
    // Once it has returned, `write` throws nothing. Later calls do nothing.
    virtual void open() = 0;
};

// Encodes the stream through an ffmpeg process started (without a shell) at the first image and
// fed raw frames through a pipe that holds a few frames. A missing ffmpeg throws std::runtime_error
// "Recording requires `ffmpeg` to be installed." from `open` or the first `write` (once; after it
// every `write` returns false), a pipe that cannot be made std::system_error (tried again at the
// next call). Once the encoder has gone (a bad codec option, an unwritable output) or has not
// taken a frame for a long time, every `write` returns false at once. Destruction ends the
// encoder's input and waits (bounded) for it to finish the file; an encoder that ends with a
// failure status (it could not write the file) is reported then, unless a failed `write` already
// reported the stream.
class FfmpegRecordingPipe : public RecordingPipe {};

// Appends the raw rows to a file created at the first image; destruction then writes the side
// file (the path plus ".json") with the frame rate, size and pixel format. A file that cannot be
// created takes no image (`write` returns false) and is tried again at the next one; a write that
// fails ends the file's images; a side file that cannot be written is reported at destruction.
// Each failure prints one "Murvex ERROR" line naming the file.
class BinaryRecordingPipe : public RecordingPipe {};

// `pixelFormat` is ffmpeg's name of the input layout ("gray", "gray16le", "rgb24", "rgb32",
// "bgr24", "bgr32"); four-channel input is passed on without its alpha bytes. `codec` is the
// text after "-c:v", split at blanks into arguments; exactly "ffv1" selects the lossless form.
std::unique_ptr<FfmpegRecordingPipe> createFfmpegRecordingPipe(const std::string &path, double frameRate,
    const std::string &pixelFormat, int width, int height, int rowStride, const std::string &codec,
    int bytesPerPixel);

// Rows with a stride larger than the packed row are written without their padding.
std::unique_ptr<BinaryRecordingPipe> createBinaryRecordingPipe(const std::string &path,
    const std::string &pixelFormat, int width, int height, int rowStride, int bytesPerPixel, int frameRate);

// The encoder's argument vector, program name first, the output as "file:" and the path.
// `pixelFormat` as ffmpeg receives it.
std::vector<std::string> encoderArguments(const std::string &path, double frameRate,
    const std::string &pixelFormat, int width, int height, const std::string &codec);

// Six significant digits, no trailing zeros: 30 -> "30", 29.97 -> "29.97".
std::string frameRateText(double frameRate);

} // namespace recorder

#endif
