#include "recording/recording_pipe.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording/run_program.hpp"
#include "recording/temp_folder.hpp"
#include "support/hang_guard.hpp"

namespace {

using recorder::encoderArguments;
using Strings = std::vector<std::string>;

std::vector<std::uint8_t> ramp(std::size_t size, int seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed * 13) & 0xff);
    return bytes;
}

std::string asText(const std::vector<std::uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EncoderArguments, DefaultAndLosslessForms) {
    EXPECT_EQ(encoderArguments("/rec/data.mkv", 30, "rgb24", 640, 480, "libx264 -crf 15"),
        (Strings{"ffmpeg", "-y", "-f", "rawvideo", "-hide_banner", "-loglevel", "warning", "-stats", "-pix_fmt",
            "rgb24", "-s", "640x480", "-r", "30", "-i", "-", "-pix_fmt", "yuv420p", "-an", "-c:v", "libx264", "-crf",
            "15", "file:/rec/data.mkv"}));
    EXPECT_EQ(encoderArguments("/rec/data2.mkv", 30, "gray16le", 640, 400, "ffv1"),
        (Strings{"ffmpeg", "-y", "-f", "rawvideo", "-hide_banner", "-loglevel", "warning", "-stats", "-pix_fmt",
            "gray16le", "-s", "640x400", "-r", "30", "-i", "-", "-level", "3", "-context", "1", "-g", "1", "-coder",
            "1", "-slices", "24", "-slicecrc", "1", "-threads", "1", "-an", "-vcodec", "ffv1", "file:/rec/data2.mkv"}));
}

TEST(EncoderArguments, OutsideTextStaysInItsOwnArguments) {
    // A path with shell syntax is one argument; codec text is split at blanks and nothing else.
    const std::string path = "/r \"q\" $(touch x)/data.mkv";
    const Strings arguments = encoderArguments(path, 29.97, "gray", 64, 48, " libx264  -crf 15;rm\t-x ");
    EXPECT_EQ(arguments.back(), "file:" + path);
    const Strings codec(arguments.end() - 6, arguments.end() - 1);
    EXPECT_EQ(codec, (Strings{"-c:v", "libx264", "-crf", "15;rm", "-x"}));
    EXPECT_EQ(arguments[13], "29.97");
}

TEST(EncoderArguments, FrameRateText) {
    const struct {
        double rate;
        const char *text;
    } cases[] = {{30, "30"}, {29.97, "29.97"}, {59.94005994, "59.9401"}, {0.5, "0.5"}, {1e7, "1e+07"}};
    for (const auto &c : cases) EXPECT_EQ(recorder::frameRateText(c.rate), c.text) << c.rate;
}

TEST(BinaryRecordingPipe, RawFramesAndSideFile) {
    test_support::TempFolder folder;
    const auto frames = {ramp(64 * 48, 1), ramp(64 * 48, 2), ramp(64 * 48, 3)};
    {
        auto pipe = recorder::createBinaryRecordingPipe(folder.file("data.bin"), "gray", 64, 48, 0, 1, 29);
        for (const auto &frame : frames) EXPECT_TRUE(pipe->write(frame.data()));
        EXPECT_FALSE(folder.read("data.bin").empty()) << "frames are written as they come";
    }
    std::string expected;
    for (const auto &frame : frames) expected += asText(frame);
    EXPECT_EQ(folder.read("data.bin"), expected);
    EXPECT_EQ(folder.read("data.bin.json"), "{\"fps\":29,\"height\":48,\"pixelFormat\":\"gray\",\"width\":64}\n");
}

TEST(BinaryRecordingPipe, NoFrameNoFiles) {
    test_support::TempFolder folder;
    recorder::createBinaryRecordingPipe(folder.file("data.bin"), "rgb24", 4, 4, 0, 3, 30);
    EXPECT_FALSE(std::filesystem::exists(folder.file("data.bin")));
    EXPECT_FALSE(std::filesystem::exists(folder.file("data.bin.json")));
}

TEST(BinaryRecordingPipe, StridedRowsLoseTheirPadding) {
    test_support::TempFolder folder;
    const auto strided = ramp(3 * 10, 4); // 3 rows of 4 two-byte pixels, 10 bytes apart
    {
        auto pipe = recorder::createBinaryRecordingPipe(folder.file("data.bin"), "gray16le", 4, 3, 10, 2, 30);
        EXPECT_TRUE(pipe->write(strided.data()));
    }
    std::string expected;
    for (int row = 0; row < 3; ++row) expected += asText({strided.begin() + row * 10, strided.begin() + row * 10 + 8});
    EXPECT_EQ(folder.read("data.bin"), expected);
}

TEST(FfmpegRecordingPipe, LosslessFramesDecodeToWhatWasWritten) {
    test_support::TempFolder folder;
    const int width = 64, height = 48;
    std::string expected;
    {
        auto pipe = recorder::createFfmpegRecordingPipe(
            folder.file("data.mkv"), 30, "gray16le", width, height, 0, "ffv1", 2);
        for (int i = 0; i < 5; ++i) {
            const auto frame = ramp(width * height * 2, i);
            expected += asText(frame);
            ASSERT_TRUE(pipe->write(frame.data()));
        }
    }
    // Destruction waited for the encoder: the file is complete.
    EXPECT_EQ(test_support::probeVideo(folder.file("data.mkv")), "64,48,5");
    EXPECT_EQ(test_support::decodeVideo(folder.file("data.mkv"), "gray16le"), expected);
}

TEST(FfmpegRecordingPipe, FourChannelInputLosesAlphaPackedOrStrided) {
    const int width = 16, height = 8;
    for (const int stride : {0, 72}) {
        test_support::TempFolder folder;
        const int inputRow = stride > 0 ? stride : width * 4;
        std::string expected;
        {
            auto pipe = recorder::createFfmpegRecordingPipe(
                folder.file("data.mkv"), 30, "rgb32", width, height, stride, "ffv1", 4);
            for (int i = 0; i < 3; ++i) {
                const auto frame = ramp(static_cast<std::size_t>(inputRow) * height, i);
                for (int row = 0; row < height; ++row) {
                    for (int x = 0; x < width; ++x) expected += asText({frame.begin() + row * inputRow + 4 * x,
                        frame.begin() + row * inputRow + 4 * x + 3});
                }
                ASSERT_TRUE(pipe->write(frame.data()));
            }
        }
        EXPECT_EQ(test_support::decodeVideo(folder.file("data.mkv"), "rgb24"), expected) << "stride " << stride;
    }
}

// The encoder ends at once (unknown codec, or an output it cannot open): frames are refused and
// destruction returns (the time bound only tells a hang).
TEST(FfmpegRecordingPipe, DeadEncoderNeverBlocks) {
    test_support::TempFolder folder;
    std::filesystem::create_directories(folder.file("taken.mkv")); // a directory where the file should go
    const struct {
        std::string path;
        std::string codec;
    } cases[] = {{folder.file("data.mkv"), "nosuchcodec"}, {folder.file("taken.mkv"), "ffv1"},
        {folder.file("missing/folder/data.mkv"), "libx264 -crf 15"}};
    for (const auto &c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto frame = ramp(320 * 240, 0);
        bool refused = false;
        {
            auto pipe = recorder::createFfmpegRecordingPipe(c.path, 30, "gray", 320, 240, 0, c.codec, 1);
            for (int i = 0; i < 30 && !refused; ++i) refused = !pipe->write(frame.data());
        }
        EXPECT_TRUE(refused) << c.path << " " << c.codec;
        EXPECT_LT(std::chrono::steady_clock::now() - start, test_support::kHangGuard) << c.codec;
    }
}

// Puts a stand-in "ffmpeg" first on PATH for the object's life: it saves its arguments, one per
// line, and the bytes it reads, and ends with `exitStatus`.
class StandInEncoder {
public:
    explicit StandInEncoder(int exitStatus = 0) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        folder.write("bin/ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + folder.file("arguments") + "\"\ncat > \""
                + folder.file("input") + "\"\nexit " + std::to_string(exitStatus) + "\n");
        std::filesystem::permissions(folder.file("bin/ffmpeg"), std::filesystem::perms::owner_all);
        ::setenv("PATH", (folder.file("bin") + ":" + saved).c_str(), 1);
    }
    ~StandInEncoder() { ::setenv("PATH", saved.c_str(), 1); }

    std::string arguments() const { return folder.read("arguments"); }
    std::string input() const { return folder.read("input"); }

private:
    test_support::TempFolder folder;
    std::string saved;
};

// The encoder gets its arguments as they are, with no shell between: a path full of shell syntax
// is one argument. Strided rows reach it without their padding.
TEST(FfmpegRecordingPipe, EncoderReceivesArgumentsAndRowsAsGiven) {
    StandInEncoder encoder;
    const std::string path = "/tmp/rec \"q\" 'a' $(touch X) `id` ;|&/data.mkv";
    const int width = 6, height = 4, stride = 8;
    const auto frame = ramp(static_cast<std::size_t>(stride) * height, 5);
    {
        auto pipe = recorder::createFfmpegRecordingPipe(path, 30, "gray", width, height, stride, "libx264 -crf 15", 1);
        ASSERT_TRUE(pipe->write(frame.data()));
        ASSERT_TRUE(pipe->write(frame.data()));
    }
    std::string expectedArguments;
    const Strings arguments = encoderArguments(path, 30, "gray", width, height, "libx264 -crf 15");
    for (std::size_t i = 1; i < arguments.size(); ++i) expectedArguments += arguments[i] + "\n";
    EXPECT_EQ(encoder.arguments(), expectedArguments);
    std::string rows;
    for (int row = 0; row < height; ++row) {
        rows += asText({frame.begin() + row * stride, frame.begin() + row * stride + width});
    }
    EXPECT_EQ(encoder.input(), rows + rows);
}

// Standard error's lines while `run` runs.
std::vector<std::string> errorLines(const std::function<void()> &run) {
    testing::internal::CaptureStderr();
    run();
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every failure of a raw stream is reported once, naming its file, and the file holds exactly the
// frames whose write returned true: a file that cannot be written (a full disk, here /dev/full)
// takes nothing more; one that cannot be created (here its folder is missing, as a descriptor
// shortage would leave it) is created at the next frame; a side file that cannot be written is
// reported when the stream ends.
TEST(BinaryRecordingPipe, EveryFailureIsReportedOnce) {
    const struct {
        const char *name;
        std::string stream;       // in the folder
        const char *unwritable;   // linked to /dev/full, or null
        std::vector<bool> writes; // write i's result
        std::vector<int> kept;    // the frames data.bin holds
        std::string error;        // the one error line's start, PATH for the folder
    } cases[] = {
        {"frames to a full disk", "data.bin", "data.bin", {false, false, false}, {},
            "Murvex ERROR: Could not write PATH/data.bin (No space left on device); later frames of it are dropped."},
        {"a file that cannot be created at first", "later/data.bin", nullptr, {false, false, true, true}, {2, 3},
            "Murvex ERROR: Could not create PATH/later/data.bin (No such file or directory); its frames are dropped "
            "until it can be created."},
        {"its side file to a full disk", "data.bin", "data.bin.json", {true, true, true}, {0, 1, 2},
            "Murvex ERROR: Could not write PATH/data.bin.json (No space left on device); a replay cannot read the "
            "frames without it."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder folder;
        if (c.unwritable) std::filesystem::create_symlink("/dev/full", folder.file(c.unwritable));
        const std::string path = folder.file(c.stream);
        const auto errors = errorLines([&] {
            auto pipe = recorder::createBinaryRecordingPipe(path, "gray", 64, 48, 0, 1, 30);
            for (std::size_t i = 0; i < c.writes.size(); ++i) {
                // The missing folder appears once two frames have found it missing.
                if (i == 2) std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                EXPECT_EQ(pipe->write(ramp(64 * 48, static_cast<int>(i)).data()), c.writes[i]) << i;
            }
        });
        std::string error = c.error;
        error.replace(error.find("PATH"), 4, folder.path);
        EXPECT_THAT(errors, testing::ElementsAre(error));
        if (c.unwritable && std::string(c.unwritable) == "data.bin") continue;
        std::string expected;
        for (int i : c.kept) expected += asText(ramp(64 * 48, i));
        EXPECT_EQ(folder.read(c.stream), expected);
    }
}

// An encoder that cannot write its file goes on reading frames; its failing exit is reported once,
// naming the file.
TEST(FfmpegRecordingPipe, AnEncoderThatFailsIsReportedWhenItEnds) {
    test_support::TempFolder folder;
    const auto frame = ramp(64 * 48, 0);
    const auto errors = errorLines([&] {
        StandInEncoder failing(1);
        auto pipe = recorder::createFfmpegRecordingPipe(folder.file("data.mkv"), 30, "gray", 64, 48, 0, "ffv1", 1);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(pipe->write(frame.data())) << i;
    });
    EXPECT_THAT(errors, testing::ElementsAre("Murvex ERROR: The encoder of " + folder.file("data.mkv")
                                             + " ended with status 1; the file may be incomplete."));
}

TEST(FfmpegRecordingPipe, MissingEncoderThrowsAtTheFirstFrame) {
    const char *path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", "/nonexistent", 1);
    test_support::TempFolder folder;
    auto pipe = recorder::createFfmpegRecordingPipe(folder.file("data.mkv"), 30, "gray", 4, 4, 0, "ffv1", 1);
    const std::vector<std::uint8_t> frame(16);
    EXPECT_THROW(
        {
            try {
                pipe->write(frame.data());
            } catch (const std::runtime_error &error) {
                EXPECT_STREQ(error.what(), "Recording requires `ffmpeg` to be installed.");
                throw;
            }
        },
        std::runtime_error);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(pipe->write(frame.data()));
}

} // namespace
