#include "recording/recording_pipe.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <locale>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "util/process.hpp"

namespace recorder {
namespace {

// An encoder that takes no byte for this long is taken as hung; its stream then refuses frames.
constexpr int kEncoderStallMilliseconds = 10000;
// Frames the encoder's input pipe holds, so that the caller does not wait while the encoder
// works through a slow frame.
constexpr std::size_t kPipeFrames = 4;
// How long destruction waits for an encoder to finish its file before stopping it.
constexpr std::chrono::milliseconds kEncoderFinishTimeout(30000);

// Writes all bytes to a non-blocking pipe, waiting while it is full. False when the reader has
// gone or stalled.
bool writeAll(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) return false;
        pollfd ready{fd, POLLOUT, 0};
        int polled;
        do {
            polled = ::poll(&ready, 1, kEncoderStallMilliseconds);
        } while (polled < 0 && errno == EINTR);
        if (polled <= 0 || (ready.revents & (POLLERR | POLLNVAL))) return false;
    }
    return true;
}

bool isFourChannel(const std::string &format) { return format == "rgb32" || format == "bgr32"; }

class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
public:
    FfmpegRecordingPipeImpl(const std::string &path, double frameRate, const std::string &pixelFormat, int width,
        int height, int rowStride, const std::string &codec, int bytesPerPixel)
        : path(path), frameRate(frameRate), pixelFormat(pixelFormat), width(width), height(height),
          rowStride(rowStride), codec(codec), bytesPerPixel(bytesPerPixel) {
        // ffmpeg reads "rgb32"/"bgr32" as native-endian words, not as the caller's byte order, so
        // four-channel input always goes out as three bytes per pixel.
        if (isFourChannel(pixelFormat)) {
            this->pixelFormat = pixelFormat == "rgb32" ? "rgb24" : "bgr24";
            dropAlpha = true;
            this->bytesPerPixel = 3;
            converted.resize(static_cast<std::size_t>(width) * height * 3);
        }
    }

    ~FfmpegRecordingPipeImpl() override {
        if (child.writeFd >= 0) ::close(child.writeFd);
        const int status = util::waitForChild(child.pid, kEncoderFinishTimeout);
        // An encoder that cannot write its file (a full disk, say) goes on taking frames and says
        // so only by its exit status.
        if (status > 0 && !failed) {
            std::fprintf(stderr, "Murvex ERROR: The encoder of %s ended with status %d; the file may be incomplete.\n",
                path.c_str(), status);
        }
    }

    void open() override {
        if (!failed && child.pid < 0) start();
    }

    bool write(const std::uint8_t *data) override {
        if (failed) return false;
        if (child.pid < 0) start();
        const std::size_t packedRow = static_cast<std::size_t>(width) * bytesPerPixel;
        bool ok = true;
        if (dropAlpha) {
            const std::size_t inputRow = rowStride > 0 ? static_cast<std::size_t>(rowStride) : width * 4u;
            std::uint8_t *out = converted.data();
            for (int row = 0; row < height; ++row) {
                const std::uint8_t *in = data + row * inputRow;
                for (int x = 0; x < width; ++x, in += 4, out += 3) std::memcpy(out, in, 3);
            }
            ok = writeAll(child.writeFd, converted.data(), converted.size());
        } else if (rowStride > 0 && static_cast<std::size_t>(rowStride) != packedRow) {
            for (int row = 0; ok && row < height; ++row) {
                ok = writeAll(child.writeFd, data + static_cast<std::size_t>(row) * rowStride, packedRow);
            }
        } else {
            ok = writeAll(child.writeFd, data, packedRow * height);
        }
        if (!ok) stop();
        return ok;
    }

private:
    void start() {
        util::ignoreBrokenPipeSignal();
        child = util::spawnWithInputPipe(encoderArguments(path, frameRate, pixelFormat, width, height, codec),
            kPipeFrames * width * height * bytesPerPixel);
        if (child.pid < 0) {
            failed = true;
            throw std::runtime_error("Recording requires `ffmpeg` to be installed.");
        }
    }

    // The encoder is gone or hung: its input is closed, and it is reaped at destruction.
    void stop() {
        std::fprintf(stderr, "Murvex ERROR: The encoder of %s stopped taking frames; later frames of it are dropped.\n",
            path.c_str());
        failed = true;
        ::close(child.writeFd);
        child.writeFd = -1;
    }

    std::string path;
    double frameRate;
    std::string pixelFormat;
    int width;
    int height;
    int rowStride;
    std::string codec;
    int bytesPerPixel;
    bool dropAlpha = false;
    std::vector<std::uint8_t> converted;
    util::PipedChild child;
    bool failed = false;
};

// Whatever fails, the file holds whole pictures in order, each one a write that returned true,
// and every failure is reported once:
// - a file that cannot be created (no descriptor left, say) takes no picture, is reported, and is
//   tried again at the next picture;
// - a write that fails (a full disk) is reported, and the file takes nothing more (a last picture
//   cut short is not a picture to a reader);
// - a side file that cannot be written is reported at destruction.
class BinaryRecordingPipeImpl : public BinaryRecordingPipe {
public:
    BinaryRecordingPipeImpl(const std::string &path, const std::string &pixelFormat, int width, int height,
        int rowStride, int bytesPerPixel, int frameRate)
        : path(path), pixelFormat(pixelFormat), width(width), height(height), rowStride(rowStride),
          bytesPerPixel(bytesPerPixel), frameRate(frameRate) {}

    ~BinaryRecordingPipeImpl() override {
        if (!written) return;
        if (out.is_open()) {
            out.close();
            if (!out && !failed) report("Could not write", path, "the file may be incomplete");
        }
        writeSideFile();
    }

    // Creating the file cannot throw: it stays with the first image, so that a stream without
    // one leaves no file.
    void open() override {}

    bool write(const std::uint8_t *data) override {
        if (failed) return false;
        written = true;
        if (!out.is_open() && !openFile()) return false;
        errno = 0;
        const std::size_t packedRow = static_cast<std::size_t>(width) * bytesPerPixel;
        if (rowStride > 0 && static_cast<std::size_t>(rowStride) != packedRow) {
            for (int row = 0; row < height; ++row) {
                out.write(reinterpret_cast<const char *>(data) + static_cast<std::size_t>(row) * rowStride,
                    static_cast<std::streamsize>(packedRow));
            }
        } else {
            out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(packedRow * height));
        }
        // Flushed, so that the result says whether this image reached the file.
        out.flush();
        if (out) return true;
        report("Could not write", path, "later frames of it are dropped");
        failed = true;
        return false;
    }

private:
    bool openFile() {
        errno = 0;
        out.clear();
        out.open(path, std::ios::binary | std::ios::trunc);
        if (out.is_open()) return true;
        if (!openReported) report("Could not create", path, "its frames are dropped until it can be created");
        openReported = true;
        return false;
    }

    void writeSideFile() const {
        const std::string sidePath = path + ".json";
        char text[160];
        std::snprintf(text, sizeof(text), R"({"fps":%d,"height":%d,"pixelFormat":"%s","width":%d})", frameRate,
            height, pixelFormat.c_str(), width);
        errno = 0;
        std::ofstream side(sidePath, std::ios::trunc);
        side << text << '\n';
        side.close();
        if (!side) report("Could not write", sidePath, "a replay cannot read the frames without it");
    }

    // One "Murvex ERROR" line naming the file, with the system's reason when it gave one.
    static void report(const char *what, const std::string &file, const char *consequence) {
        std::fprintf(stderr, "Murvex ERROR: %s %s (%s); %s.\n", what, file.c_str(),
            errno != 0 ? std::strerror(errno) : "write failed", consequence);
    }

    std::string path;
    std::string pixelFormat;
    int width;
    int height;
    int rowStride;
    int bytesPerPixel;
    int frameRate;
    std::ofstream out;
    bool written = false; // a picture was given: the side file is due
    bool openReported = false;
    bool failed = false;
};

} // namespace

std::string frameRateText(double frameRate) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << frameRate;
    return text.str();
}

std::vector<std::string> encoderArguments(const std::string &path, double frameRate,
    const std::string &pixelFormat, int width, int height, const std::string &codec) {
    std::vector<std::string> arguments = {"ffmpeg", "-y", "-f", "rawvideo", "-hide_banner", "-loglevel", "warning",
        "-stats", "-pix_fmt", pixelFormat, "-s", std::to_string(width) + "x" + std::to_string(height), "-r",
        frameRateText(frameRate), "-i", "-"};
    if (codec == "ffv1") {
        arguments.insert(arguments.end(), {"-level", "3", "-context", "1", "-g", "1", "-coder", "1", "-slices", "24",
                                              "-slicecrc", "1", "-threads", "1", "-an", "-vcodec", "ffv1"});
    } else {
        arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p", "-an", "-c:v"});
        // Options travel as separate arguments, never through a command line.
        std::istringstream words(codec);
        for (std::string word; words >> word;) arguments.push_back(word);
    }
    // The file protocol by name: a folder such as "-x" or "pipe:1" is then still a file path.
    arguments.push_back("file:" + path);
    return arguments;
}

std::unique_ptr<FfmpegRecordingPipe> createFfmpegRecordingPipe(const std::string &path, double frameRate,
    const std::string &pixelFormat, int width, int height, int rowStride, const std::string &codec,
    int bytesPerPixel) {
    return std::make_unique<FfmpegRecordingPipeImpl>(
        path, frameRate, pixelFormat, width, height, rowStride, codec, bytesPerPixel);
}

std::unique_ptr<BinaryRecordingPipe> createBinaryRecordingPipe(const std::string &path,
    const std::string &pixelFormat, int width, int height, int rowStride, int bytesPerPixel, int frameRate) {
    return std::make_unique<BinaryRecordingPipeImpl>(
        path, pixelFormat, width, height, rowStride, bytesPerPixel, frameRate);
}

} // namespace recorder
