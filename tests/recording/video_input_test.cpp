#include "recording/video_input.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "recording/recording_folder.hpp"
#include "recording/temp_folder.hpp"
#include "recording/video_recorder.hpp"
#include "util/bitmap.hpp"

namespace {

using murvex::ColorFormat;
using recording::VideoInputOptions;

constexpr int kVideoWidth = 32;
constexpr int kVideoHeight = 24;
constexpr int kFrames = 5;

// A folder name that a shell would take apart and run.
const char *kHostileName = "rec \"q\" 'a b' $(touch pwned) `touch pwned2`; touch pwned3";

int matType(ColorFormat format) {
    if (format == ColorFormat::GRAY16) return CV_16UC1;
    if (format == ColorFormat::RGB) return CV_8UC3;
    return CV_8UC1;
}

std::vector<cv::Mat> randomFrames(ColorFormat format) {
    cv::RNG rng(static_cast<int>(format) + 7);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat frame(kVideoHeight, kVideoWidth, matType(format));
        rng.fill(frame, cv::RNG::UNIFORM, 0, format == ColorFormat::GRAY16 ? 65536 : 256);
        frames.push_back(frame);
    }
    return frames;
}

// data.mkv in `folder`, encoded losslessly by the recorder.
void recordVideo(const std::string &folder, ColorFormat format, const std::vector<cv::Mat> &frames) {
    std::filesystem::create_directories(folder);
    auto video = recorder::createVideoRecorder(folder, "ffv1", "mkv", false);
    const bool depth = format == ColorFormat::GRAY16;
    for (const cv::Mat &frame : frames) {
        ASSERT_TRUE(video->writeStream(kVideoWidth, kVideoHeight, frame.data, format, depth, 30, 0, 0));
    }
}

bool equal(const cv::Mat &a, const cv::Mat &b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

std::string videoPath(const std::string &folder) {
    bool isImageFolder = true;
    const std::string path = recording::findVideoFile(folder, 0, isImageFolder);
    EXPECT_FALSE(isImageFolder);
    return path;
}

std::string errorOf(const VideoInputOptions &options) {
    try {
        recording::createVideoInput(options);
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "no error";
}

std::string findOnPath(const std::string &program) {
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    std::string directory;
    while (std::getline(path, directory, ':')) {
        const std::string candidate = directory + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return program;
}

// Sets PATH for one scope.
class PathOverride {
public:
    explicit PathOverride(const std::string &path) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathOverride() { ::setenv("PATH", saved.c_str(), 1); }

private:
    std::string saved;
};

// The input's size, reported format and frame rate, then `frames` twice (with a reset between):
// each frame as given, then no more.
void expectFramesTwice(recording::VideoInput &input, ColorFormat reportedFormat, const std::vector<cv::Mat> &frames) {
    int width = 0, height = 0;
    input.getResolution(width, height);
    EXPECT_EQ(width, kVideoWidth);
    EXPECT_EQ(height, kVideoHeight);
    ColorFormat reported = ColorFormat::NONE;
    ASSERT_TRUE(input.getColorFormat(reported));
    EXPECT_EQ(reported, reportedFormat);
    double fps = 0;
    ASSERT_TRUE(input.getFps(fps));
    EXPECT_DOUBLE_EQ(fps, 30.0);
    std::shared_ptr<util::Bitmap> frame;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            input.getFrame(frame);
            ASSERT_TRUE(frame);
            EXPECT_TRUE(equal(frame->getMat(), frames[i])) << "frame " << i << " pass " << pass;
        }
        input.getFrame(frame);
        EXPECT_TRUE(frame->isEmpty());
        input.getFrame(frame);
        EXPECT_TRUE(frame->isEmpty());
        if (pass == 0) input.reset();
    }
}

// gray, gray16le and rgb24 videos come back frame-exact, in order, with and without decoding ahead; after
// the end every frame is 0 x 0, and a reset starts again at the first frame. The recording folder's name
// holds shell syntax that must run nothing.
TEST(VideoInput, LosslessVideosDecodeFrameExact) {
    test_support::TempFolder temp;
    for (ColorFormat format : {ColorFormat::GRAY, ColorFormat::GRAY16, ColorFormat::RGB}) {
        const std::string folder = temp.file(std::string(kHostileName) + std::to_string(int(format)));
        const auto frames = randomFrames(format);
        recordVideo(folder, format, frames);
        // Decoding in step is the same producer without the worker: one format shows it.
        for (bool decodeAhead : {true, false}) {
            if (!decodeAhead && format != ColorFormat::GRAY) continue;
            SCOPED_TRACE(std::to_string(int(format)) + (decodeAhead ? " ahead" : " in step"));
            VideoInputOptions options;
            options.path = videoPath(folder);
            options.decodeAhead = decodeAhead;
            expectFramesTwice(*recording::createVideoInput(options), format, frames);
        }
    }
    for (const char *name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(std::filesystem::exists(name));
        EXPECT_FALSE(std::filesystem::exists(temp.file(name)));
    }
}

// Grey conversion weighs the channels as they really are (ffmpeg delivers red first); 16-bit video is never
// converted; an output size resizes (nearest neighbour for 16 bit) but the resolution stays the source's.
TEST(VideoInput, GrayConversionAndOutputSize) {
    test_support::TempFolder temp;
    const auto colour = randomFrames(ColorFormat::RGB);
    recordVideo(temp.file("rgb"), ColorFormat::RGB, colour);
    const auto deep = randomFrames(ColorFormat::GRAY16);
    recordVideo(temp.file("deep"), ColorFormat::GRAY16, deep);

    VideoInputOptions options;
    options.convertToGray = true;
    options.path = videoPath(temp.file("rgb"));
    auto input = recording::createVideoInput(options);
    ColorFormat format = ColorFormat::NONE;
    ASSERT_TRUE(input->getColorFormat(format));
    EXPECT_EQ(format, ColorFormat::GRAY);
    std::shared_ptr<util::Bitmap> frame;
    input->getFrame(frame);
    cv::Mat expected;
    cv::cvtColor(colour[0], expected, cv::COLOR_RGB2GRAY);
    EXPECT_TRUE(equal(frame->getMat(), expected));

    input->setOutputSize(16, 12);
    input->reset();
    input->getFrame(frame);
    cv::Mat resized;
    cv::resize(expected, resized, cv::Size(16, 12), 0, 0, cv::INTER_CUBIC);
    EXPECT_TRUE(equal(frame->getMat(), resized));
    int width = 0, height = 0;
    input->getResolution(width, height);
    EXPECT_EQ(width, kVideoWidth);

    options.path = videoPath(temp.file("deep"));
    auto deepInput = recording::createVideoInput(options);
    ASSERT_TRUE(deepInput->getColorFormat(format));
    EXPECT_EQ(format, ColorFormat::GRAY16);
    deepInput->setOutputSize(16, 12);
    deepInput->reset();
    deepInput->getFrame(frame);
    cv::resize(deep[0], resized, cv::Size(16, 12), 0, 0, cv::INTER_NEAREST);
    EXPECT_TRUE(equal(frame->getMat(), resized));
}

// The video filter is one ffmpeg argument: a valid one applies, text with shell syntax runs nothing and
// simply gives no frames.
TEST(VideoInput, VideoFilterIsOneArgument) {
    test_support::TempFolder temp;
    const auto frames = randomFrames(ColorFormat::GRAY);
    recordVideo(temp.path, ColorFormat::GRAY, frames);
    VideoInputOptions options;
    options.path = videoPath(temp.path);
    options.videoFilter = "vflip";
    auto input = recording::createVideoInput(options);
    std::shared_ptr<util::Bitmap> frame;
    input->getFrame(frame);
    cv::Mat flipped;
    cv::flip(frames[0], flipped, 0);
    EXPECT_TRUE(equal(frame->getMat(), flipped));

    const std::string marker = temp.file("filter-ran");
    options.videoFilter = "vflip\" ; touch " + marker + " ; echo \"";
    input = recording::createVideoInput(options);
    input->getFrame(frame);
    EXPECT_TRUE(frame->isEmpty());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The grey picture the engine makes of one it is given (colour ones are red first).
cv::Mat engineGray(const cv::Mat &picture) {
    if (picture.channels() == 1) return picture.clone();
    cv::Mat gray;
    cv::cvtColor(picture, gray, cv::COLOR_RGB2GRAY);
    return gray;
}

// A preloaded input hands out its frames in order, as the queued one does (a reset starts again at
// the first); frames past the limit are decoded when asked for. It keeps grey pictures, and they are
// the ones the engine makes of the queued input's pictures, resized or not, colour or grey.
TEST(VideoInput, PreloadedFramesComeInOrder) {
    test_support::TempFolder temp;
    const auto recorded = randomFrames(ColorFormat::RGB);
    recordVideo(temp.path, ColorFormat::RGB, recorded);
    const struct {
        int limit;
        bool convertToGray;
        cv::Size outputSize; // empty: the source size
    } cases[] = {{0, false, {}}, {2, false, {13, 9}}, {0, true, {13, 9}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << (c.convertToGray ? " grey " : " colour ")
                                          << c.outputSize);
        VideoInputOptions options;
        options.path = videoPath(temp.path);
        options.convertToGray = c.convertToGray;
        // What the queued input hands out (the recorded pictures when not resized: lossless video).
        std::vector<cv::Mat> expected;
        if (c.outputSize.empty()) {
            for (const cv::Mat &picture : recorded) expected.push_back(engineGray(picture));
        } else {
            auto queued = recording::createVideoInput(options);
            queued->setOutputSize(c.outputSize.width, c.outputSize.height);
            std::shared_ptr<util::Bitmap> frame;
            for (int i = 0; i < kFrames; ++i) {
                queued->getFrame(frame);
                expected.push_back(engineGray(frame->getMat()));
            }
        }
        options.preload = true;
        options.frameLimit = c.limit;
        auto input = recording::createVideoInput(options);
        if (!c.outputSize.empty()) input->setOutputSize(c.outputSize.width, c.outputSize.height);
        input->preload();
        ColorFormat format = ColorFormat::NONE;
        ASSERT_TRUE(input->getColorFormat(format));
        EXPECT_EQ(format, ColorFormat::GRAY);
        std::shared_ptr<util::Bitmap> frame;
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < kFrames; ++i) {
                input->getFrame(frame);
                EXPECT_TRUE(equal(frame->getMat(), expected[i])) << i << " pass " << pass;
            }
            input->getFrame(frame);
            EXPECT_TRUE(frame->isEmpty());
            input->reset();
        }
    }
}

void writePng(const std::string &path, const std::vector<unsigned char> &pixels, LodePNGColorType type, unsigned depth) {
    ASSERT_EQ(lodepng::encode(path, pixels, kVideoWidth, kVideoHeight, type, depth), 0u);
}

// 8-bit colour PNG folders become grey frames; 16-bit ones keep their samples (big-endian in the file).
TEST(VideoInput, PngFolders) {
    test_support::TempFolder temp;
    std::filesystem::create_directories(temp.file("frames1"));
    std::filesystem::create_directories(temp.file("frames2"));
    cv::Mat rgb(kVideoHeight, kVideoWidth, CV_8UC3), deep(kVideoHeight, kVideoWidth, CV_16UC1);
    cv::randu(rgb, 0, 256);
    cv::randu(deep, 0, 65536);
    for (int i = 0; i < 2; ++i) {
        std::vector<unsigned char> bytes(rgb.data, rgb.data + rgb.total() * 3);
        writePng(temp.file("frames1/0000000" + std::to_string(i) + ".png"), bytes, LCT_RGB, 8);
        std::vector<unsigned char> bigEndian;
        for (std::size_t k = 0; k < deep.total(); ++k) {
            const auto value = deep.at<std::uint16_t>(static_cast<int>(k));
            bigEndian.push_back(static_cast<unsigned char>(value >> 8));
            bigEndian.push_back(static_cast<unsigned char>(value & 0xff));
        }
        writePng(temp.file("frames2/0000000" + std::to_string(i) + ".png"), bigEndian, LCT_GREY, 16);
    }
    cv::Mat gray;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    const struct {
        int camera;
        ColorFormat format;
        cv::Mat expected;
    } cases[] = {{0, ColorFormat::GRAY, gray}, {1, ColorFormat::GRAY16, deep}};
    for (const auto &c : cases) {
        VideoInputOptions options;
        options.path = recording::findVideoFile(temp.path, c.camera, options.isImageFolder);
        ASSERT_TRUE(options.isImageFolder);
        options.allowFfmpeg = false;
        auto input = recording::createVideoInput(options);
        ColorFormat format = ColorFormat::NONE;
        ASSERT_TRUE(input->getColorFormat(format));
        EXPECT_EQ(format, c.format);
        std::shared_ptr<util::Bitmap> frame;
        for (int i = 0; i < 2; ++i) {
            input->getFrame(frame);
            EXPECT_TRUE(equal(frame->getMat(), c.expected)) << c.camera << " " << i;
        }
        input->getFrame(frame);
        EXPECT_TRUE(frame->isEmpty());
    }
}

TEST(VideoInput, OpeningErrors) {
    test_support::TempFolder temp;
    recordVideo(temp.path, ColorFormat::GRAY, randomFrames(ColorFormat::GRAY));
    VideoInputOptions options;
    options.path = videoPath(temp.path);

    options.allowFfmpeg = false;
    EXPECT_EQ(errorOf(options), "Only ImageReader is supported in this build.");
    options.allowFfmpeg = true;
    {
        PathOverride path(temp.file("nothing-here"));
        EXPECT_EQ(errorOf(options), "`ffmpeg` must be installed.");
    }
    {
        // ffprobe present, ffmpeg not.
        std::filesystem::create_directories(temp.file("bin"));
        std::filesystem::create_symlink(findOnPath("ffprobe"), temp.file("bin/ffprobe"));
        PathOverride path(temp.file("bin"));
        EXPECT_EQ(errorOf(options), "This video input requires `ffmpeg` to be installed.");
    }
    testing::internal::CaptureStderr();
    options.path = "";
    EXPECT_EQ(errorOf(options), "Could not open video: ");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Murvex WARN: Failed to extract resolution information from video."),
        std::string::npos);

    options.path = temp.file("frames1");
    options.isImageFolder = true;
    EXPECT_EQ(errorOf(options), "No such file " + temp.file("frames1") + "/00000000.png");
}

// data.bin in `folder`, as the recorder writes raw frames; RGBA frames are written with their alpha.
void recordRawFrames(const std::string &folder, ColorFormat format, const std::vector<cv::Mat> &frames) {
    std::filesystem::create_directories(folder);
    auto video = recorder::createVideoRecorder(folder, "", "", true);
    for (const cv::Mat &frame : frames) {
        ASSERT_TRUE(video->writeStream(kVideoWidth, kVideoHeight, frame.data, format,
            format == ColorFormat::GRAY16, 30, 0, 0));
    }
}

// The recorder's raw frame files read back frame-exact through their side files, found as camera
// 0's video, without ffmpeg: RGBA frames come back as RGB; a last frame cut short (a write that
// failed) is not a frame; a reset starts again at the first frame.
TEST(VideoInput, RawFrameFilesReadBackAsRecorded) {
    test_support::TempFolder temp;
    for (ColorFormat format : {ColorFormat::GRAY, ColorFormat::GRAY16, ColorFormat::RGB, ColorFormat::RGBA}) {
        SCOPED_TRACE(static_cast<int>(format));
        const std::string folder = temp.file(std::to_string(static_cast<int>(format)));
        std::vector<cv::Mat> frames;
        if (format == ColorFormat::RGBA) {
            cv::RNG rng(3);
            for (int i = 0; i < kFrames; ++i) {
                frames.emplace_back(kVideoHeight, kVideoWidth, CV_8UC4);
                rng.fill(frames.back(), cv::RNG::UNIFORM, 0, 256);
            }
        } else {
            frames = randomFrames(format);
        }
        recordRawFrames(folder, format, frames);
        {
            std::ofstream cut(folder + "/data.bin", std::ios::binary | std::ios::app);
            cut << std::string(7, 'x');
        }
        VideoInputOptions options;
        options.path = videoPath(folder);
        EXPECT_EQ(options.path, folder + "/data.bin");
        options.allowFfmpeg = false;
        std::vector<cv::Mat> expected = frames;
        if (format == ColorFormat::RGBA) {
            for (cv::Mat &picture : expected) cv::cvtColor(picture, picture, cv::COLOR_RGBA2RGB);
        }
        expectFramesTwice(*recording::createVideoInput(options),
            format == ColorFormat::RGBA ? ColorFormat::RGB : format, expected);
    }
}

// A raw frame file the replay can read no picture from is refused when it is opened, with the
// reason, instead of giving a stream without pictures.
TEST(VideoInput, RawFrameFilesWithoutAReadablePictureAreRefused) {
    const std::string gray = R"({"fps":30,"height":24,"pixelFormat":"gray","width":32})";
    const std::string picture(kVideoWidth * kVideoHeight, 'p');
    const struct {
        const char *name;
        const char *sideFile; // null: none
        std::string frames;
        std::string reason;
        std::string filter = "";
    } cases[] = {
        {"no side file", nullptr, picture,
            "its side file PATH.json gives no frame size and pixel format (it is empty or missing; the recorder "
            "writes it as the recording ends)"},
        {"empty side file", "", picture,
            "its side file PATH.json gives no frame size and pixel format (it is empty or missing; the recorder "
            "writes it as the recording ends)"},
        {"side file cut short", R"({"fps":30,"height":24,"pix)", picture,
            "its side file PATH.json gives no frame size and pixel format"},
        {"no size", R"({"fps":30,"pixelFormat":"gray"})", picture,
            "its side file PATH.json gives no frame size and pixel format"},
        {"no pixels", R"({"fps":30,"height":0,"pixelFormat":"gray","width":32})", picture,
            "its side file gives 32x0 pixels"},
        {"a layout the recorder never writes", R"({"fps":30,"height":24,"pixelFormat":"bgr24","width":32})",
            picture, "its side file gives the pixel format \"bgr24\", which is not a raw recording's"},
        {"no frame", gray.c_str(), "", "it holds no whole 32x24 gray picture"},
        {"a frame cut short", gray.c_str(), picture.substr(1), "it holds no whole 32x24 gray picture"},
        {"a video filter", gray.c_str(), picture, "", "vflip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder temp;
        temp.write("data.bin", c.frames);
        if (c.sideFile) temp.write("data.bin.json", c.sideFile);
        VideoInputOptions options;
        options.path = temp.file("data.bin");
        options.videoFilter = c.filter;
        std::string reason = c.reason;
        if (reason.find("PATH") != std::string::npos) reason.replace(reason.find("PATH"), 4, options.path);
        testing::internal::CaptureStderr();
        const std::string error = errorOf(options);
        testing::internal::GetCapturedStderr();
        if (c.filter.empty()) {
            EXPECT_EQ(error, "Could not open video: " + options.path + ": " + reason + ".");
        } else {
            EXPECT_EQ(error, "The video filter needs an encoded video; " + options.path + " holds raw frames.");
        }
    }
}

// Frame sizes come from file headers that a few bytes can fake: a size of no pixels or of more
// than a frame may have leaves the video unopened, with a warning naming the size.
TEST(VideoInput, ImpossibleFrameSizesAreNotOpened) {
    test_support::TempFolder temp;
    {
        // ffprobe reports 0x0 for the file.
        std::filesystem::create_directories(temp.file("bin"));
        temp.write("bin/ffprobe", "#!/bin/sh\necho 0x0\n");
        std::filesystem::permissions(temp.file("bin/ffprobe"), std::filesystem::perms::owner_all);
        temp.write("data.mkv", "not a video");
        VideoInputOptions options;
        options.path = temp.file("data.mkv");
        PathOverride path(temp.file("bin"));
        testing::internal::CaptureStderr();
        EXPECT_EQ(errorOf(options), "Could not open video: " + options.path);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("claims a frame size of 0x0"), std::string::npos);
    }
    {
        // A 2 x 2 PNG whose header claims 60000 x 60000 pixels (14 GB to decode into).
        std::vector<unsigned char> png;
        ASSERT_EQ(lodepng::encode(png, std::vector<unsigned char>(4, 0), 2, 2, LCT_GREY, 8), 0u);
        const unsigned char size[] = {0, 0, 0xea, 0x60};
        std::copy(size, size + 4, png.begin() + 16);
        std::copy(size, size + 4, png.begin() + 20);
        lodepng_chunk_generate_crc(png.data() + 8);
        std::filesystem::create_directories(temp.file("frames1"));
        temp.write("frames1/00000000.png", std::string(png.begin(), png.end()));
        VideoInputOptions options;
        options.path = temp.file("frames1");
        options.isImageFolder = true;
        testing::internal::CaptureStderr();
        EXPECT_EQ(errorOf(options), "Could not open video: " + options.path);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("claims a frame size of 60000x60000"), std::string::npos);
    }
}

} // namespace
