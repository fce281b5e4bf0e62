/*
 * Turns frame records into per-stream image files. Each record entry point maps its images onto
 * numbered streams and sends them through writeStream, whose helper streamFor opens a stream at
 * its first image and afterwards takes only images that match it. Opening a stream chooses a pixel
 * layout (throwing for a format that kind of stream cannot store), works out the row size, builds
 * the file name from the folder prefix and stream index, and asks the concrete recorder for a
 * pipe. Records with several images run three passes (check every format, open every stream, then
 * write), so a throw writes nothing. The two concrete recorders differ only in blue-first support,
 * extension and pipe kind.
 */
#include "recording/video_recorder.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <stdexcept>

#include "recording/recording_pipe.hpp"
#include "util/files.hpp"

namespace recorder {
namespace {

using murvex::ColorFormat;

// The pixel format name handed to the pipe, and the byte size of one pixel, which gives the packed
// row size.
struct PixelLayout {
    const char *name;
    int bytesPerPixel;
};

// The message carries the stream kind and the enum's integer value; callers depend on this never
// returning.
[[noreturn]] void unsupported(const char *kind, ColorFormat format) {
    throw std::invalid_argument(
        std::string("Unsupported recorder ") + kind + " format " + std::to_string(static_cast<int>(format)));
}

// Depth streams take only GRAY and GRAY16; any other format throws.
PixelLayout depthLayout(ColorFormat format) {
    if (format == ColorFormat::GRAY) return {"gray", 1};
    if (format == ColorFormat::GRAY16) return {"gray16le", 2};
    unsupported("depth", format);
}

// Blue-first layouts only where the output can say so (the encoder's input formats).
PixelLayout colorLayout(ColorFormat format, bool blueFirstAllowed) {
    // BGR and BGRA break out to the throw when blue-first is not allowed, the same as an unknown
    // format.
    switch (format) {
    case ColorFormat::GRAY: return {"gray", 1};
    case ColorFormat::RGB: return {"rgb24", 3};
    case ColorFormat::RGBA: return {"rgb32", 4};
    case ColorFormat::BGR:
        if (blueFirstAllowed) return {"bgr24", 3};
        break;
    case ColorFormat::BGRA:
        if (blueFirstAllowed) return {"bgr32", 4};
        break;
    default: break;
    }
    unsupported("color", format);
}

// What a stream took from its first image; every later image must match it.
struct Stream {
    int width;
    int height;
    ColorFormat format;
    bool depth;
    int bytesPerPixel;
    int rowBytes; // the row stride, or the packed row

    // A packed image (stride 0 or less) is compared by its computed row size. A 640-wide RGB
    // stream opened packed has rowBytes 1920, so it also takes an image with explicit stride 1920
    // but refuses stride 2048.
    bool accepts(int w, int h, ColorFormat f, bool d, int stride) const {
        return w == width && h == height && f == format && d == depth
            && (stride > 0 ? stride : width * bytesPerPixel) == rowBytes;
    }

    std::unique_ptr<RecordingPipe> pipe;
    // Raised only after the pipe's write succeeds, so it counts the images the file took.
    std::size_t pictures = 0;
};

// Implements every record entry point on top of writeStream and leaves pixel-format policy,
// extension and pipe construction to subclasses.
class VideoRecorderBase : public VideoRecorder {
public:
    // File names start from this prefix: the folder joined with data, followed by the stream
    // suffix and extension.
    explicit VideoRecorderBase(std::string folder) : prefix(util::joinPath(folder, "data")) {}

    // A stream that has not been opened reports 0 rather than failing.
    std::size_t pictureCount(std::size_t stream) const override {
        const auto it = streams.find(static_cast<int>(stream));
        return it == streams.end() ? 0 : it->second.pictures;
    }

    // Only an unopened stream is checked. An open stream's format is already fixed, and an image
    // that does not match it is refused later instead of throwing.
    void checkFormat(ColorFormat format, bool depth, std::size_t stream) const override {
        if (streams.count(static_cast<int>(stream)) == 0) layoutOf(format, depth);
    }

    // The same path a write takes, without the pixels; a refused image (null result) is dropped
    // without notice.
    void openStream(int width, int height, ColorFormat format, bool depth, double fps, std::size_t stream,
        int rowStride) override {
        streamFor(width, height, format, depth, fps, stream, rowStride);
    }

    bool writeStream(int width, int height, const std::uint8_t *pixels, ColorFormat format, bool depth, double fps,
        std::size_t stream, int rowStride) override {
        // A missing image is refused before streamFor runs, so it never opens a stream.
        if (!pixels) return false;
        Stream *open = streamFor(width, height, format, depth, fps, stream, rowStride);
        if (!open || !open->pipe->write(pixels)) return false;
        ++open->pictures;
        return true;
    }

    bool writeMonoFrame(int width, int height, const std::uint8_t *pixels, ColorFormat format, double fps) override {
        return writeStream(width, height, pixels, format, false, fps, 0, 0);
    }

    bool writeStereoFrame(int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        ColorFormat format, double fps) override {
        // Both formats are checked before either stream opens, so an unsupported format on the
        // right throws with the left stream untouched.
        if (left) checkFormat(format, false, 0);
        if (right) checkFormat(format, false, 1);
        if (left) openStream(width, height, format, false, fps, 0, 0);
        if (right) openStream(width, height, format, false, fps, 1, 0);
        // Both writes run even when one fails; a null side only returns false.
        const bool leftWritten = writeStream(width, height, left, format, false, fps, 0, 0);
        const bool rightWritten = writeStream(width, height, right, format, false, fps, 1, 0);
        return leftWritten || rightWritten;
    }

    bool writeMonoDepthFrame(int width, int height, int depthWidth, int depthHeight, const std::uint8_t *depth,
        ColorFormat depthFormat, const std::uint8_t *image0, const std::uint8_t *image1, ColorFormat imageFormat,
        double fps) override {
        // NONE means no camera images: only depth is recorded, and the result is whether depth was
        // given.
        const bool images = imageFormat != ColorFormat::NONE;
        if (depth) checkFormat(depthFormat, true, 0);
        if (images && image0) checkFormat(imageFormat, false, 1);
        if (images && image1) checkFormat(imageFormat, false, 2);
        if (depth) openStream(depthWidth, depthHeight, depthFormat, true, fps, 0, 0);
        if (images && image0) openStream(width, height, imageFormat, false, fps, 1, 0);
        if (images && image1) openStream(width, height, imageFormat, false, fps, 2, 0);
        // writeDepth's result is not used. The return below reports only whether images were
        // requested; pictureCount tells which images were taken.
        if (depth) writeDepth(depthWidth, depthHeight, depth, depthFormat, 0, fps);
        if (!images) return depth != nullptr;
        // A null image0 is still passed on and refused by writeStream, while image1 is written
        // only when present.
        writeStream(width, height, image0, imageFormat, false, fps, 1, 0);
        if (image1) writeStream(width, height, image1, imageFormat, false, fps, 2, 0);
        return true;
    }

    bool writeRGBDFrame(int width, int height, int depthWidth, int depthHeight, const std::uint8_t *color,
        const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat, double fps) override {
        // Unlike the other records, a missing half drops the whole record before any stream opens.
        if (!color || !depth) return false;
        checkFormat(depthFormat, true, 1);
        checkFormat(colorFormat, false, 0);
        openStream(depthWidth, depthHeight, depthFormat, true, fps, 1, 0);
        openStream(width, height, colorFormat, false, fps, 0, 0);
        writeDepth(depthWidth, depthHeight, depth, depthFormat, 1, fps);
        writeStream(width, height, color, colorFormat, false, fps, 0, 0);
        return true;
    }

    // The stream index arrives as an int and is cast; depth is always written with packed rows.
    bool writeDepth(int width, int height, const std::uint8_t *pixels, ColorFormat depthFormat, int stream,
        double fps) override {
        return writeStream(width, height, pixels, depthFormat, true, fps, static_cast<std::size_t>(stream), 0);
    }

    bool writeStereoPairDepthFrame(int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *depthA, const std::uint8_t *depthB, ColorFormat depthFormat,
        const std::uint8_t *imageA0, const std::uint8_t *imageA1, const std::uint8_t *imageB0,
        const std::uint8_t *imageB1, ColorFormat imageFormat, double fps) override {
        const bool images = imageFormat != ColorFormat::NONE;
        const std::uint8_t *depths[2] = {depthA, depthB};
        const std::uint8_t *firstImages[2] = {imageA0, imageB0};
        const std::uint8_t *secondImages[2] = {imageA1, imageB1};
        // Side 0 uses streams 0 to 2 and side 1 uses streams 3 to 5. For example, imageB1 goes to
        // stream 5, which is file data6 with the recorder's extension.
        for (std::size_t side = 0; side < 2; ++side) {
            if (depths[side]) checkFormat(depthFormat, true, 3 * side);
            if (images && firstImages[side]) checkFormat(imageFormat, false, 3 * side + 1);
            if (images && secondImages[side]) checkFormat(imageFormat, false, 3 * side + 2);
        }
        // This second pass runs only after every format has passed, so a throw here comes from
        // opening a stream.
        for (std::size_t side = 0; side < 2; ++side) {
            if (depths[side]) openStream(depthWidth, depthHeight, depthFormat, true, fps, 3 * side, 0);
            if (images && firstImages[side]) openStream(width, height, imageFormat, false, fps, 3 * side + 1, 0);
            if (images && secondImages[side]) openStream(width, height, imageFormat, false, fps, 3 * side + 2, 0);
        }
        // The loop index is an int because writeDepth takes its stream as an int.
        for (int side = 0; side < 2; ++side) {
            const int stream = 3 * side;
            if (depths[side]) writeDepth(depthWidth, depthHeight, depths[side], depthFormat, stream, fps);
            if (!images) continue;
            writeStream(width, height, firstImages[side], imageFormat, false, fps, stream + 1, 0);
            if (secondImages[side]) {
                writeStream(width, height, secondImages[side], imageFormat, false, fps, stream + 2, 0);
            }
        }
        // True when images were requested, or when both depths were given. A single depth with no
        // images reports false even if it was written.
        return images || (depthA && depthB);
    }

protected:
    // Returning true lets BGR and BGRA through colorLayout.
    virtual bool blueFirstAllowed() const = 0;
    virtual std::string extension() const = 0;
    // Called once per stream, at its first image. rowStride is the caller's value, 0 or less for
    // packed rows.
    virtual std::unique_ptr<RecordingPipe> createPipe(const std::string &path, const PixelLayout &layout, int width,
        int height, int rowStride, bool depth, double fps) const = 0;

private:
    // The stream that takes an image of this kind, opened (encoder started) at its first image;
    // null when it refuses the image. Throws, taking nothing, where the stream cannot be opened.
    Stream *streamFor(int width, int height, ColorFormat format, bool depth, double fps, std::size_t stream,
        int rowStride) {
        // Non-positive sizes are refused before any lookup, so they never open a stream.
        if (width <= 0 || height <= 0) return nullptr;
        const int key = static_cast<int>(stream);
        auto it = streams.find(key);
        if (it == streams.end()) {
            // Throws here, before anything is stored, for a format the stream kind cannot store.
            const PixelLayout layout = layoutOf(format, depth);
            // A stride shorter than a row would read rows over each other and past the buffer.
            if (rowStride > 0 && rowStride < width * layout.bytesPerPixel) return nullptr;
            // If createPipe throws, created is never stored and the stream stays unopened, so the
            // next image for that index starts again from scratch.
            Stream created{width, height, format, depth, layout.bytesPerPixel,
                rowStride > 0 ? rowStride : width * layout.bytesPerPixel,
                createPipe(recordingFileName(prefix, key, extension()), layout, width, height, rowStride, depth, fps)};
            it = streams.emplace(key, std::move(created)).first;
        } else if (!it->second.accepts(width, height, format, depth, rowStride)) {
            return nullptr;
        }
        // Kept when this throws: the next image tries again, or is refused once the encoder has gone.
        it->second.pipe->open();
        return &it->second;
    }

    // Throws for a format a stream of this kind cannot store.
    PixelLayout layoutOf(ColorFormat format, bool depth) const {
        return depth ? depthLayout(format) : colorLayout(format, blueFirstAllowed());
    }

    std::string prefix;
    // Keyed by stream index. std::map nodes do not move, so the Stream pointer that streamFor
    // returns stays valid as other streams are added.
    std::map<int, Stream> streams;
};

class FfmpegRecorderImpl : public VideoRecorderBase {
public:
    FfmpegRecorderImpl(std::string folder, std::string codec, std::string extension)
        : VideoRecorderBase(std::move(folder)), codec(std::move(codec)), fileExtension(std::move(extension)) {}

protected:
    bool blueFirstAllowed() const override { return true; }
    std::string extension() const override { return fileExtension; }
    // Depth ignores the configured codec; only colour streams use it.
    std::unique_ptr<RecordingPipe> createPipe(const std::string &path, const PixelLayout &layout, int width,
        int height, int rowStride, bool depth, double fps) const override {
        // Depth is always kept lossless.
        return createFfmpegRecordingPipe(
            path, fps, layout.name, width, height, rowStride, depth ? "ffv1" : codec, layout.bytesPerPixel);
    }

private:
    std::string codec;
    std::string fileExtension;
};

// The side file's frame rate: truncated; 0 for a rate no int holds.
int wholeFrames(double fps) { return std::isfinite(fps) && std::fabs(fps) < INT_MAX ? static_cast<int>(fps) : 0; }

// Raw recorder: blue-first formats throw, the extension is always bin, and the frame rate reaches
// the pipe as a truncated int (29.97 becomes 29, NaN becomes 0).
class BinaryRecorderImpl : public VideoRecorderBase {
public:
    using VideoRecorderBase::VideoRecorderBase;

protected:
    bool blueFirstAllowed() const override { return false; }
    std::string extension() const override { return "bin"; }
    // The depth flag is unused: raw depth and colour streams are written the same way and differ
    // only by layout.
    std::unique_ptr<RecordingPipe> createPipe(const std::string &path, const PixelLayout &layout, int width,
        int height, int rowStride, bool, double fps) const override {
        return createBinaryRecordingPipe(
            path, layout.name, width, height, rowStride, layout.bytesPerPixel, wholeFrames(fps));
    }
};

} // namespace

std::string recordingFileName(const std::string &prefix, int index, const std::string &extension) {
    // Example: stream 5 with prefix folder/data and extension bin gives folder/data6.bin; stream 0
    // gets no number.
    return prefix + (index != 0 ? std::to_string(index + 1) : std::string()) + "." + extension;
}

std::unique_ptr<VideoRecorder> createVideoRecorder(
    const std::string &folder, const std::string &codec, const std::string &extension, bool raw) {
    // A raw recorder ignores codec and extension.
    if (raw) return std::make_unique<BinaryRecorderImpl>(folder);
    return std::make_unique<FfmpegRecorderImpl>(folder, codec, extension);
}

} // namespace recorder
