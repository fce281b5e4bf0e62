/*
 * Opens the frame sources a replay reads. Encoded videos come through an ffmpeg child process
 * piped as raw pixels, numbered PNG folders are decoded with LodePNG, and raw frame files are laid
 * out by a JSON side file. createReader picks the reader from the options, refuses paths that are
 * not regular files, and throws when the result is not open, so any reader it returns can be read.
 * Every frame size taken from a header, a probe or a side file passes frameSizeUsable before
 * buffers are made. The probe helpers run ffprobe and parse its one-line text output; FFMpegReader
 * uses them when it is built and again for resolution and fps.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include <lodepng.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "recording/video_input.hpp"
#include "util/files.hpp"
#include "util/logging.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"

namespace recording {
namespace {

// ffmpeg would take "name:..." as a protocol; the prefix makes any path a plain file.
std::string fileUrl(const std::string &path) { return "file:" + path; }

// Sizes come from file headers that a few bytes can fake: a frame's buffers are only made for
// sizes up to this many pixels (8192 x 8192).
constexpr unsigned long long kMaxFramePixels = 1ull << 26;

// Each side is bounded before the multiplication, so width * height cannot overflow long long: two
// sides of at most 2^26 give at most 2^52. For example, 8192x8192 is exactly the limit and passes,
// 8193x8192 fails, and zero or negative sizes fail with the same warning.
bool frameSizeUsable(const std::string &path, long long width, long long height) {
    const auto most = static_cast<long long>(kMaxFramePixels);
    if (width > 0 && height > 0 && width <= most && height <= most && width * height <= most) return true;
    util::warn("%s claims a frame size of %lldx%lld; frames of 1 to %llu pixels are read.", path.c_str(), width,
        height, kMaxFramePixels);
    return false;
}

// Throws std::runtime_error naming a path that is there but no regular file (see util::regularFileProblem).
void requireRegularFile(const std::string &path) {
    const std::string problem = util::regularFileProblem(path);
    if (!problem.empty()) throw std::runtime_error("Could not open video: " + problem + ".");
}

class FFMpegReader : public Reader {
public:
    FFMpegReader(const std::string &path, const std::string &videoFilter) {
        // A size that cannot be read leaves the reader closed: "Could not open video".
        if (!probeResolution(path, width, height) || !frameSizeUsable(path, width, height)) return;
        // Both probes run before ffmpeg is started, so a file that ffprobe cannot describe never
        // spawns a decoder.
        if (!probePixelFormat(path, pixelFormatName)) return;
        // Any source format other than 16-bit or 8-bit grey is converted by ffmpeg to rgb24, which
        // matches the default matType CV_8UC3 and RGB. The three values must stay in step, because
        // read sizes each frame from matType.
        const char *outputFormat = "rgb24";
        if (pixelFormatName == "gray16le") {
            outputFormat = "gray16le";
            matType = CV_16UC1;
            colorFormat = murvex::ColorFormat::GRAY16;
        } else if (pixelFormatName == "gray") {
            outputFormat = "gray";
            matType = CV_8UC1;
            colorFormat = murvex::ColorFormat::GRAY;
        }
        // -vsync vfr passes frames through with their timestamps instead of duplicating them to
        // fill a constant rate. The raw pixels go to standard output ("-"), which read drains.
        std::vector<std::string> arguments{"ffmpeg", "-i", fileUrl(path), "-f", "rawvideo", "-vcodec",
            "rawvideo", "-vsync", "vfr"};
        // The filter is passed as a single argv entry, so a whole filter chain reaches ffmpeg as
        // one argument.
        if (!videoFilter.empty()) {
            arguments.push_back("-vf");
            arguments.push_back(videoFilter);
        }
        arguments.insert(arguments.end(), {"-pix_fmt", outputFormat, "-"});
        util::ignoreBrokenPipeSignal();
        // A failed start is a missing ffmpeg: no separate availability check needed.
        child = util::spawnWithOutputPipe(arguments);
        if (child.pid <= 0) throw std::runtime_error("This video input requires `ffmpeg` to be installed.");
        // path is stored only after a successful spawn; getResolution and getFps probe the file
        // again through it.
        this->path = path;
    }

    ~FFMpegReader() override {
        if (child.pid <= 0) return;
        ::close(child.readFd);
        // ffmpeg ends on the closed pipe; a stuck one is stopped.
        util::waitForChild(child.pid, std::chrono::seconds(2));
    }

    // Fills exactly one frame of width * height * elemSize bytes, looping because a pipe read may
    // return fewer bytes. For example, a 640x480 rgb24 frame needs 921600 bytes, possibly over
    // many reads. EINTR retries; end of stream or any other error returns false, so a last frame
    // cut short is never reported as read.
    bool read(cv::Mat &out) override {
        MURVEX_ASSERT(isOpen(), "x:1422");
        out.create(height, width, matType);
        MURVEX_ASSERT(out.isContinuous() && out.data, "x:1423");
        const std::size_t total = out.total() * out.elemSize();
        std::size_t filled = 0;
        auto *bytes = reinterpret_cast<char *>(out.data);
        while (filled < total) {
            const ssize_t count = ::read(child.readFd, bytes + filled, total - filled);
            if (count > 0) {
                filled += static_cast<std::size_t>(count);
            } else if (count == 0 || errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    bool isOpen() const override { return child.pid > 0; }

    // Runs ffprobe again on each call instead of using the size stored by the constructor, and
    // asserts that the probe gives a positive size.
    void getResolution(int &w, int &h) override {
        const bool probed = probeResolution(path, w, h);
        MURVEX_ASSERT(probed && w > 0 && h > 0, "x:1424");
    }

    // Always reports success; a probe that could not be parsed shows up as 0.
    bool getFps(double &fps) override {
        fps = probeFps(path);
        return true;
    }

    bool getColorFormat(murvex::ColorFormat &format) const override {
        format = colorFormat;
        return true;
    }

private:
    std::string path;
    int width = 0;
    int height = 0;
    std::string pixelFormatName;
    int matType = CV_8UC3;
    murvex::ColorFormat colorFormat = murvex::ColorFormat::RGB;
    util::PipedChild child;
};

constexpr unsigned kLoadFileError = 78; // LodePNG's code for a file that cannot be read

// A path that is not a regular file is refused with a warning before it is opened. An empty file
// returns true with bytes empty; pngHeader and the decoder then reject it.
bool readFileBytes(const std::string &path, std::vector<unsigned char> &bytes) {
    const std::string problem = util::regularFileProblem(path);
    if (!problem.empty()) {
        util::warn("%s.", problem.c_str());
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// A PNG's header chunk, read directly because the packaged library's decoder-state type does
// not match its header across builds. All zero when the bytes are no PNG.
struct PngHeader {
    unsigned long width = 0;
    unsigned long height = 0;
    unsigned bitDepth = 0;
};

unsigned long bigEndian32(const unsigned char *bytes) {
    return (static_cast<unsigned long>(bytes[0]) << 24) | (static_cast<unsigned long>(bytes[1]) << 16)
           | (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
}

// Needs the signature, then a first chunk of type IHDR at offset 12 and all 13 of its data bytes:
// 8 + 4 + 4 + 13 = 29. Width and height are big-endian at offsets 16 and 20, and the bit depth is
// at 24. Anything else gives the all-zero header, which load treats as having no size to check and
// leaves to the decoder to reject.
PngHeader pngHeader(const std::vector<unsigned char> &png) {
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 29 || std::memcmp(png.data(), signature, sizeof(signature)) != 0
        || std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
        return {};
    }
    return {bigEndian32(png.data() + 16), bigEndian32(png.data() + 20), png[24]};
}

class ImageReader : public Reader {
public:
    // Probing decodes frame 0 without advancing the counter, so the first read decodes
    // 00000000.png again.
    explicit ImageReader(const std::string &folder) : folder(folder) { opened = load(true); }

    // 8-bit files are decoded as RGBA and reduced to one grey channel. 16-bit files are decoded as
    // grey, and each byte pair is swapped, turning the PNG's big-endian samples into little-endian
    // 16-bit values.
    bool read(cv::Mat &out) override {
        if (!load(false)) return false;
        if (bitDepth == 8) {
            MURVEX_ASSERT(pixels.size() == std::size_t(width) * height * 4, "x:1425");
            out.create(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
            const cv::Mat rgba(static_cast<int>(height), static_cast<int>(width), CV_8UC4, pixels.data());
            cv::cvtColor(rgba, out, cv::COLOR_RGBA2GRAY);
            return true;
        }
        MURVEX_ASSERT(bitDepth == 16, "x:1426");
        MURVEX_ASSERT(pixels.size() == std::size_t(width) * height * 2, "x:1427");
        swapped.resize(pixels.size());
        for (std::size_t i = 0; i + 1 < pixels.size(); i += 2) {
            swapped[i] = pixels[i + 1];
            swapped[i + 1] = pixels[i];
        }
        out.create(static_cast<int>(height), static_cast<int>(width), CV_16UC1);
        std::memcpy(out.data, swapped.data(), swapped.size());
        return true;
    }

    bool isOpen() const override { return opened; }

    void getResolution(int &w, int &h) override {
        w = static_cast<int>(probedWidth);
        h = static_cast<int>(probedHeight);
    }

    // A PNG folder carries no frame rate.
    bool getFps(double &) override { return false; }

    bool getColorFormat(murvex::ColorFormat &format) const override {
        format = colorFormat;
        return opened;
    }

private:
    // Probing decodes frame 0 to learn its depth without advancing; a normal load takes the
    // next numbered file.
    bool load(bool probing) {
        // Files are named by an eight-digit zero-padded counter; for example, counter 12 reads
        // folder/00000012.png. The counter advances before the existence check, so numbering must
        // run without gaps from 0, and the first missing number ends the video.
        const std::string file = util::formatString("%s/%08zu.png", folder.c_str(), counter);
        if (!probing) ++counter;
        if (!util::fileExists(file)) {
            // A missing frame 0 is an error when the reader is opened; a later missing file is the
            // end of the video.
            if (probing) throw std::runtime_error("No such file " + file);
            return false;
        }
        // Only frame 0 can throw here. Later frames meet the same check inside readFileBytes,
        // which warns and ends the video instead.
        if (probing) requireRegularFile(file);
        // Read here: the packaged library's own file loader does not fill the vector it is given.
        unsigned error = readFileBytes(file, fileBytes) ? 0 : kLoadFileError;
        if (error) {
            std::cout << "load_file() error " << error << ": " << lodepng_error_text(error) << std::endl;
            return false;
        }
        pixels.clear();
        const PngHeader header = pngHeader(fileBytes);
        // The size is checked only when a header was found; a zero depth means the bytes are no
        // PNG, and decoding reports that.
        if (header.bitDepth != 0 && !frameSizeUsable(file, header.width, header.height)) return false;
        if (probing) {
            // The depth comes from the header; decoding with it then checks the whole file.
            // Palette and low-depth files (an encoder's choice for plain images) decode like
            // 8-bit ones; only 16-bit files stay 16-bit.
            bitDepth = header.bitDepth == 16 ? 16 : 8;
            if (bitDepth == 8) {
                colorType = LCT_RGBA;
                colorFormat = murvex::ColorFormat::GRAY;
            } else {
                colorType = LCT_GREY;
                colorFormat = murvex::ColorFormat::GRAY16;
            }
        }
        // Each frame is decoded with the colour type and depth chosen from frame 0, so a later
        // file of another depth is converted to frame 0's layout instead of changing the output
        // type.
        error = lodepng::decode(pixels, width, height, fileBytes, static_cast<LodePNGColorType>(colorType), bitDepth);
        // Only frame 0 sets the size that getResolution reports.
        if (probing && !error) {
            probedWidth = width;
            probedHeight = height;
        }
        if (error) {
            std::cout << "decode() error " << error << ": " << lodepng_error_text(error) << std::endl;
            return false;
        }
        return true;
    }

    bool opened = false;
    std::string folder;
    murvex::ColorFormat colorFormat = murvex::ColorFormat::NONE;
    std::size_t counter = 0;
    std::vector<unsigned char> fileBytes;
    std::vector<unsigned char> pixels;
    std::vector<unsigned char> swapped;
    unsigned width = 0;
    unsigned height = 0;
    unsigned probedWidth = 0;
    unsigned probedHeight = 0;
    unsigned bitDepth = 8;
    unsigned colorType = LCT_RGBA;
};

// The recorder's raw frame file: whole pictures one after another, described by its side file
// (the path plus ".json": size, pixel format, whole frames per second). A file the replay cannot
// read a picture from is refused at the start with the reason, never replayed as a stream of no
// pictures. A last picture cut short (a write that failed) is not read.
class RawFrameReader : public Reader {
public:
    // The side file is read first so that pictureBytes is known. A file shorter than one picture
    // is refused; for example, a 640x480 gray16le layout needs at least 614400 bytes.
    explicit RawFrameReader(const std::string &path) : path(path) {
        readSideFile();
        file.open(path, std::ios::binary);
        if (!file) refuse(std::string("it cannot be opened (") + std::strerror(errno) + ")");
        // If seeking fails, tellg returns -1, which would cast to a huge count. The stream state
        // is therefore checked together with the size.
        const auto bytes = static_cast<unsigned long long>(file.seekg(0, std::ios::end).tellg());
        file.seekg(0);
        if (!file || bytes < pictureBytes()) {
            refuse(util::formatString("it holds no whole %dx%d %s picture", width, height, pixelFormatName.c_str()));
        }
    }

    // Reads exactly one picture, so a last partial picture fails and is dropped. rgb32 pictures
    // are read into the four-channel buffer and then converted to three channels in out.
    bool read(cv::Mat &out) override {
        cv::Mat &target = dropAlpha ? fourChannels : out;
        target.create(height, width, fileType);
        MURVEX_ASSERT(target.isContinuous(), "x:1430");
        const auto size = static_cast<std::streamsize>(pictureBytes());
        if (!file.read(reinterpret_cast<char *>(target.data), size)) return false;
        if (dropAlpha) cv::cvtColor(fourChannels, out, cv::COLOR_RGBA2RGB);
        return true;
    }

    // Every failure in the constructor throws, so a built reader is always open.
    bool isOpen() const override { return true; }

    void getResolution(int &w, int &h) override {
        w = width;
        h = height;
    }

    // The frame rate is optional in the side file; it stays 0, and false is returned, when the
    // side file gives none.
    bool getFps(double &rate) override {
        rate = fps;
        return fps > 0;
    }

    bool getColorFormat(murvex::ColorFormat &format) const override {
        format = colorFormat;
        return true;
    }

private:
    [[noreturn]] void refuse(const std::string &reason) const {
        throw std::runtime_error("Could not open video: " + path + ": " + reason + ".");
    }

    // The layouts the raw recorder writes; four-channel pictures are read without their alpha.
    void readSideFile() {
        const std::string sidePath = path + ".json";
        std::string text;
        std::string problem;
        // A failure with no problem text goes on with empty text, and the check below reports the
        // side file as empty or missing.
        if (!util::readRegularFile(sidePath, util::kMaxMetadataFileBytes, text, problem) && !problem.empty()) {
            refuse("its side file " + problem);
        }
        // Parsing without exceptions turns bad JSON into a value that is not an object, so every
        // member reads as null and the check below refuses it.
        const auto value = nlohmann::json::parse(text, nullptr, false);
        const auto member = [&](const char *name) {
            return value.is_object() && value.contains(name) ? value[name] : nlohmann::json();
        };
        if (!member("width").is_number_integer() || !member("height").is_number_integer()
            || !member("pixelFormat").is_string()) {
            refuse("its side file " + sidePath + " gives no frame size and pixel format"
                + (text.empty() ? " (it is empty or missing; the recorder writes it as the recording ends)" : ""));
        }
        // The size is checked as long long before it is narrowed to int, so a huge value cannot
        // wrap into a small valid one.
        const long long w = member("width"), h = member("height");
        if (!frameSizeUsable(sidePath, w, h)) refuse(util::formatString("its side file gives %lldx%lld pixels", w, h));
        width = static_cast<int>(w);
        height = static_cast<int>(h);
        if (member("fps").is_number()) fps = member("fps");
        pixelFormatName = member("pixelFormat");
        if (pixelFormatName == "gray") {
            fileType = CV_8UC1;
            colorFormat = murvex::ColorFormat::GRAY;
        } else if (pixelFormatName == "gray16le") {
            fileType = CV_16UC1;
            colorFormat = murvex::ColorFormat::GRAY16;
        } else if (pixelFormatName == "rgb24") {
            fileType = CV_8UC3;
            colorFormat = murvex::ColorFormat::RGB;
        } else if (pixelFormatName == "rgb32") {
            fileType = CV_8UC4;
            colorFormat = murvex::ColorFormat::RGB;
            dropAlpha = true;
        } else {
            refuse("its side file gives the pixel format \"" + pixelFormatName + "\", which is not a raw recording's");
        }
    }

    // Computed as unsigned long long; frameSizeUsable has already bounded width * height, so it
    // cannot overflow.
    unsigned long long pictureBytes() const {
        return static_cast<unsigned long long>(width) * height * CV_ELEM_SIZE(fileType);
    }

    std::string path;
    std::ifstream file;
    int width = 0;
    int height = 0;
    double fps = 0;
    std::string pixelFormatName;
    int fileType = CV_8UC1; // the pixels as the file holds them
    bool dropAlpha = false;
    murvex::ColorFormat colorFormat = murvex::ColorFormat::GRAY;
    cv::Mat fourChannels;
};

// Only the ".bin" suffix selects the raw reader; the file's contents are not inspected.
bool isRawFrameFile(const std::string &path) {
    const std::string extension = ".bin";
    return path.size() >= extension.size()
        && path.compare(path.size() - extension.size(), extension.size(), extension) == 0;
}

} // namespace

// -v error keeps ffprobe's log to errors only, so the captured standard output holds just the
// requested fields.
std::string runProbe(const std::vector<std::string> &arguments, const std::string &path) {
    std::vector<std::string> command{"ffprobe", "-v", "error"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(fileUrl(path));
    bool started = false;
    std::string output = util::readProgramOutput(command, started);
    if (!started) throw std::runtime_error("`ffmpeg` must be installed.");
    return output;
}

// avg_frame_rate prints as a fraction; for example, "30000/1001" gives about 29.97.
double probeFps(const std::string &path) {
    const std::string text = runProbe({"-select_streams", "v", "-of", "default=noprint_wrappers=1:nokey=1",
                                          "-show_entries", "stream=avg_frame_rate"},
        path);
    int numerator = 0;
    int denominator = 0;
    if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) != 2) {
        util::warn("Failed to extract fps information from video. fpsText: %s", text.c_str());
        return 0.0;
    }
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

bool probePixelFormat(const std::string &path, std::string &name) {
    const std::string text = runProbe(
        {"-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of", "csv=s=x:p=0"}, path);
    // %127s takes the first whitespace-free word within the buffer, for example "yuv420p".
    char word[128] = {0};
    if (std::sscanf(text.c_str(), "%127s", word) != 1 || word[0] == '\0') {
        util::warn("Failed to extract pixel format information from video.");
        return false;
    }
    name = word;
    return true;
}

// csv=s=x:p=0 prints "WIDTHxHEIGHT", for example "1920x1080", which %dx%d splits.
bool probeResolution(const std::string &path, int &width, int &height) {
    const std::string text = runProbe(
        {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=s=x:p=0"}, path);
    if (std::sscanf(text.c_str(), "%dx%d", &width, &height) != 2) {
        util::warn("Failed to extract resolution information from video. resolutionText: %s", text.c_str());
        return false;
    }
    return true;
}

std::unique_ptr<Reader> createReader(const VideoInputOptions &options) {
    std::unique_ptr<Reader> reader;
    // A FIFO would keep the probe or the reader waiting for ever, a device never ends.
    if (!options.isImageFolder) requireRegularFile(options.path);
    // A folder skips the regular-file check above; ImageReader checks its first picture instead.
    if (options.isImageFolder) {
        reader = std::make_unique<ImageReader>(options.path);
    } else if (isRawFrameFile(options.path)) {
        // ffmpeg's filters cannot reach the pictures read here: no filter is better than one ignored.
        if (!options.videoFilter.empty()) {
            throw std::runtime_error("The video filter needs an encoded video; " + options.path + " holds raw frames.");
        }
        reader = std::make_unique<RawFrameReader>(options.path);
    } else if (!options.allowFfmpeg) {
        throw std::runtime_error("Only ImageReader is supported in this build.");
    } else {
        reader = std::make_unique<FFMpegReader>(options.path, options.videoFilter);
    }
    // Catches an FFMpegReader whose probes failed and an ImageReader whose first picture could not
    // be read or decoded.
    if (!reader->isOpen()) throw std::runtime_error("Could not open video: " + options.path);
    return reader;
}

} // namespace recording
