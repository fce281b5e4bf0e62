#include "recording/recorder.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <murvex/vio_output.hpp>

#include "parameters/parameters.hpp"
#include "recording/input_filter.hpp"
#include "recording/input_filters.hpp"
#include "recording/record_builder.hpp"
#include "recording/recorded_pictures.hpp"
#include "recording/run_program.hpp"
#include "recording/temp_folder.hpp"
#include "recording/video_recorder.hpp"
#include "support/allocation_counter.hpp"
#include "support/hang_guard.hpp"
#include "util/bitmap.hpp"

namespace {

using murvex::ColorFormat;
using recorder::RecordBuilder;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

odometry::Parameters videoSettings(bool raw, const std::string &codec = "ffv1") {
    odometry::Parameters parameters;
    parameters.odometry.recordingBinaryVideo = raw;
    parameters.odometry.recordingEncoderOptions = codec;
    return parameters;
}

// A grey image that moves with the frame index.
std::vector<std::uint8_t> grayImage(int index, int camera) {
    std::vector<std::uint8_t> pixels(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            pixels[y * kWidth + x] = static_cast<std::uint8_t>(x * 3 + y * 2 + index * 5 + camera * 40);
        }
    }
    return pixels;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class FixedOutput : public murvex::VioOutput {
public:
    explicit FixedOutput(std::string text) : text(std::move(text)) {}
    murvex::CameraPose getCameraPose(int) const override { return {}; }
    std::string asJson() const override { return text; }

private:
    std::string text;
};

// The synthetic session: IMU at 200 Hz, a stereo pair with intrinsics every sixth IMU sample, and
// one record of each other kind. Each record goes to the recorder and, as the line it should
// give, to `expected` (the line builders themselves are checked against literal lines elsewhere).
struct SyntheticSession {
    static constexpr int imuSamples = 600;

    std::vector<std::string> expected = {RecordBuilder::versionLine()};
    int stereoFrames = 0;
    std::vector<std::string> leftImages;

    void play(recorder::Recorder &recorder) {
        RecordBuilder lines;
        const recorder::Intrinsics left{400, 401, 32, 24}, right{402, 403, 31, 23};
        for (int i = 0; i < imuSamples; ++i) {
            const double t = i * 0.005;
            const murvex::Vector3d w{0.1 * std::sin(t), 0.01 * i, -0.2};
            const murvex::Vector3d a{0.5 * std::cos(t), 9.81, 0.001 * i};
            recorder.recordGyro(t, w);
            expected.push_back(lines.gyroscope(t, {w.x, w.y, w.z}));
            recorder.recordAcc(t, a);
            expected.push_back(lines.accelerometer(t, {a.x, a.y, a.z}));
            if (i % 6 == 3) {
                const auto l = grayImage(stereoFrames, 0), r = grayImage(stereoFrames, 1);
                recorder.recordStereoFrame(
                    t, kWidth, kHeight, l.data(), r.data(), &left, &right, ColorFormat::GRAY, 30);
                expected.push_back(lines.stereoFrame(t, kWidth, kHeight, true, true, &left, &right, ColorFormat::GRAY));
                leftImages.emplace_back(l.begin(), l.end());
                ++stereoFrames;
            }
        }
        const double t = imuSamples * 0.005;
        const murvex::Matrix3d covariance{{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}};
        recorder.recordGnss(t, {60.1, 24.9, 10.5}, covariance, 1.5);
        expected.push_back(lines.gnss(t, {60.1, 24.9, 10.5}, {{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}}, 1.5));
        recorder.recordAltitude(t, 12.3f);
        expected.push_back(lines.altitude(t, 12.3f));
        recorder.recordVps(t, {{{0, 0, 1}, {1, 2, 3}}});
        expected.push_back(lines.vps(t, {{{0, 0, 1}, {1, 2, 3}}}));
        murvex::Pose pose;
        pose.time = t;
        pose.position = {1, 2, 3};
        pose.orientation = {0, 0, 0, 1};
        const recording::Pose recordedPose{t, {1, 2, 3}, {0, 0, 0, 1}};
        recorder.recordExternalPose(pose, covariance, 0.01);
        expected.push_back(lines.externalPose(recordedPose, {{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}}, 0.01));
        recorder.recordPose("groundTruth", pose);
        expected.push_back(lines.namedPose("groundTruth", recordedPose));
        recorder.recordPoseWithVelocity("output", pose, {0.5, 0, 0});
        expected.push_back(lines.namedPoseWithVelocity("output", recordedPose, {0.5, 0, 0}));
        recorder.recordJsonString(R"({"time":3.0,"trigger":{"tag":7}})");
        expected.push_back(R"({"time":3.0,"trigger":{"tag":7}})");
        recorder.recordJson(nlohmann::json{{"time", 3.5}, {"note", "free"}});
        expected.push_back(R"({"note":"free","time":3.5})");
        recorder.recordVioOutput(std::make_shared<FixedOutput>(R"({"output":{"status":"TRACKING"},"time":3.0})"));
        expected.push_back(R"({"output":{"status":"TRACKING"},"time":3.0})");
    }
};

// Every line queued before destruction is in data.jsonl, in call order; the copies and the raw
// streams are complete.
TEST(Recorder, SyntheticSessionRecordedExactly) {
    test_support::TempFolder folder;
    const std::string path = folder.file("session");
    {
        // The engine's builder writes the copies through a recorder of its own first.
        auto copies = recorder::Recorder::create(path, videoSettings(true));
        copies->recordCalibration(R"({"cameras":[]})");
        copies->recordVioConfig("useStereo: true");
        copies->recordConfiguration("{}");
    }
    SyntheticSession session;
    {
        auto recorder = recorder::Recorder::create(path, videoSettings(true));
        session.play(*recorder);
    }
    const std::vector<std::string> lines = linesOf(folder.read("session/data.jsonl"));
    EXPECT_EQ(lines.size(), session.expected.size());
    const auto mismatch = std::mismatch(lines.begin(), lines.end(), session.expected.begin(), session.expected.end());
    EXPECT_TRUE(mismatch.first == lines.end() && mismatch.second == session.expected.end())
        << "first difference at line " << (mismatch.first - lines.begin());
    EXPECT_EQ(folder.read("session/calibration.json"), "{\"cameras\":[]}\n");
    EXPECT_EQ(folder.read("session/vio_config.yaml"), "useStereo: true\n");
    EXPECT_EQ(folder.read("session/configuration.json"), "{}\n");

    const std::string left = folder.read("session/data.bin");
    ASSERT_EQ(left.size(), static_cast<std::size_t>(session.stereoFrames) * kWidth * kHeight);
    EXPECT_EQ(left.substr(0, kWidth * kHeight), session.leftImages.front());
    EXPECT_EQ(left.substr(left.size() - kWidth * kHeight), session.leftImages.back());
    EXPECT_EQ(folder.read("session/data2.bin").size(), left.size());
    EXPECT_EQ(
        folder.read("session/data.bin.json"), "{\"fps\":30,\"height\":48,\"pixelFormat\":\"gray\",\"width\":64}\n");
}

TEST(Recorder, FileCopiesEndWithOneLineEnd) {
    test_support::TempFolder folder;
    auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
    recorder->recordCalibration("abc");
    EXPECT_EQ(folder.read("calibration.json"), "abc\n");
    recorder->recordCalibrationFile("");
    EXPECT_EQ(folder.read("calibration.json"), "\n");
    recorder->recordVioConfig("a: 1\nb: 2");
    EXPECT_EQ(folder.read("vio_config.yaml"), "a: 1\nb: 2\n");
}

// Both encoder forms: ffprobe sees every frame at its size, the lossless one gives the pixels back,
// and the folder reads back as a recording with two cameras at 30 frames per second.
TEST(Recorder, StereoVideosInBothCodecForms) {
    for (const std::string codec : {"libx264 -crf 15", "ffv1"}) {
        test_support::TempFolder folder;
        std::string expectedRight;
        const int frames = 12;
        {
            auto recorder = recorder::Recorder::create(folder.path, videoSettings(false, codec));
            for (int i = 0; i < frames; ++i) {
                const auto l = grayImage(i, 0), r = grayImage(i, 1);
                expectedRight.append(r.begin(), r.end());
                recorder->recordStereoFrame(i / 30.0, kWidth, kHeight, l.data(), r.data(), nullptr, nullptr,
                    ColorFormat::GRAY, 30);
            }
        }
        EXPECT_EQ(test_support::probeVideo(folder.file("data.mkv")), "64,48,12") << codec;
        EXPECT_EQ(test_support::probeVideo(folder.file("data2.mkv")), "64,48,12") << codec;
        if (codec == "ffv1") {
            EXPECT_EQ(test_support::decodeVideo(folder.file("data2.mkv"), "gray"), expectedRight);
        }

        auto input = odometry::InputI::create(folder.path);
        EXPECT_EQ(input->getCameraCount(), 2);
        double fps = 0;
        EXPECT_TRUE(input->estimateFrameRate(fps));
        EXPECT_NEAR(fps, 30.0, 1e-6);
        int framesLines = 0;
        for (odometry::InputLine line; input->readLine(line); line = {}) framesLines += line.hasFrames;
        EXPECT_EQ(framesLines, frames);
    }
}

// Outside text never reaches a shell: a folder name full of shell syntax records normally, and
// codec text is only ever encoder arguments.
TEST(Recorder, ShellSyntaxInFolderAndCodecRunsNothing) {
    test_support::TempFolder folder;
    const auto savedDirectory = std::filesystem::current_path();
    std::filesystem::current_path(folder.path);
    const std::string path = folder.file("rec \"q\" 'a' $(touch MARK1) `touch MARK2`; touch MARK3 &");
    {
        auto recorder = recorder::Recorder::create(path, videoSettings(false, "ffv1"));
        for (int i = 0; i < 3; ++i) {
            const auto image = grayImage(i, 0);
            recorder->recordMonoFrame(i, kWidth, kHeight, image.data(), nullptr, ColorFormat::GRAY, 30);
        }
    }
    EXPECT_EQ(test_support::probeVideo(path + "/data.mkv"), "64,48,3");
    const std::string badCodec = folder.file("bad codec");
    {
        // More frames than the encoder's pipe holds, so some reach it after it has given up.
        auto recorder = recorder::Recorder::create(badCodec, videoSettings(false, "libx264 -crf 15 $(touch MARK4)"));
        const std::vector<std::uint8_t> image(640 * 480, 7);
        for (int i = 0; i < 20; ++i) {
            recorder->recordMonoFrame(i, 640, 480, image.data(), nullptr, ColorFormat::GRAY, 30);
        }
    }
    std::filesystem::current_path(savedDirectory);
    for (const char *mark : {"MARK1", "MARK2", "MARK3", "MARK4", "MARK4)"}) {
        EXPECT_FALSE(std::filesystem::exists(folder.file(mark))) << mark;
        EXPECT_FALSE(std::filesystem::exists(path + "/" + mark)) << mark;
    }
    EXPECT_THAT(folder.read("bad codec/data.jsonl"), testing::HasSubstr("{\"droppedFrame\":true,\"time\":19.0}"));
}

// An encoder that has gone never holds the caller: its frames become dropped-frame lines, each
// ahead of the frame's own line, which claims no picture; destruction returns.
TEST(Recorder, DeadEncoderGivesDroppedFramesAndNeverBlocks) {
    test_support::TempFolder folder;
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::Recorder::create(folder.path, videoSettings(false, "nosuchcodec"));
        const std::vector<std::uint8_t> image(640 * 480, 7);
        for (int i = 0; i < 20; ++i) {
            recorder->recordMonoFrame(i, 640, 480, image.data(), nullptr, ColorFormat::GRAY, 30);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, test_support::kHangGuard);
    // Reported once, naming the file (ffmpeg's own complaints come through as well).
    const std::string errors = testing::internal::GetCapturedStderr();
    std::vector<std::string> ours;
    for (const auto &line : linesOf(errors)) {
        if (line.rfind("Murvex ERROR", 0) == 0) ours.push_back(line);
    }
    ASSERT_EQ(ours.size(), 1u) << errors;
    EXPECT_THAT(ours[0], testing::HasSubstr(folder.file("data.mkv")));
    const auto lines = linesOf(folder.read("data.jsonl"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
        R"({"frames":[{"cameraInd":0,"height":480,"missingBitmap":true,"width":640}],"number":19,"time":19.0})");
    EXPECT_EQ(lines[lines.size() - 2], R"({"droppedFrame":true,"time":19.0})");
}

// A later image of another size is refused (a dropped frame), never read past its end.
TEST(Recorder, LaterImageOfAnotherSizeIsDropped) {
    test_support::TempFolder folder;
    {
        auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
        const auto image = grayImage(0, 0);
        const std::vector<std::uint8_t> small(32 * 24, 1);
        recorder->recordMonoFrame(1.0, kWidth, kHeight, image.data(), nullptr, ColorFormat::GRAY, 30);
        recorder->recordMonoFrame(2.0, 32, 24, small.data(), nullptr, ColorFormat::GRAY, 30);
        recorder->recordMonoFrame(3.0, kWidth, kHeight, small.data(), nullptr, ColorFormat::RGB, 30);
    }
    const auto lines = linesOf(folder.read("data.jsonl"));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], R"({"droppedFrame":true,"time":2.0})");
    EXPECT_EQ(lines[4], R"({"droppedFrame":true,"time":3.0})");
    EXPECT_EQ(folder.read("data.bin").size(), static_cast<std::size_t>(kWidth * kHeight));
}

// Lines that cannot be built are skipped with a warning; the recording goes on.
TEST(Recorder, WriterErrorsAreSkippedWithAWarning) {
    test_support::TempFolder folder;
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
        recorder->recordJsonString("{\"time\": 1.0, ");
        murvex::Pose pose;
        pose.time = 2.0;
        recorder->recordPose("\xff\xfe", pose);
        recorder->recordGyro(3.0, {1, 2, 3});
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(folder.read("data.jsonl"),
        "{\"version\":\"1.0.0\"}\n{\"sensor\":{\"type\":\"gyroscope\",\"values\":[1.0,2.0,3.0]},\"time\":3.0}\n");
    EXPECT_THAT(
        errors, testing::HasSubstr("Murvex WARN: Recording skipped a line: Recorded JSON text is not valid JSON."));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
}

TEST(Recorder, UnopenableLogIsReportedAndVideosGoOn) {
    test_support::TempFolder folder;
    std::filesystem::create_directories(folder.file("data.jsonl"));
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
        const auto image = grayImage(0, 0);
        recorder->recordMonoFrame(1.0, kWidth, kHeight, image.data(), nullptr, ColorFormat::GRAY, 30);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex ERROR: Couldn't open file in " + folder.path + "\n");
    EXPECT_EQ(folder.read("data.bin").size(), static_cast<std::size_t>(kWidth * kHeight));
}

// Frame i of a set goes to stream i with its own stride and depth flag; FREAK records land in the
// descriptor folder with the layout file that tells a replay how to read them.
TEST(Recorder, FrameSetStreamsAndDescriptorFiles) {
    test_support::TempFolder folder;
    std::vector<murvex::FreakDescriptorRecord> records(3);
    for (std::size_t i = 0; i < records.size(); ++i) {
        for (int b = 0; b < 64; ++b) records[i].descriptor[b] = static_cast<std::uint8_t>(b * 3 + i);
        records[i].values[0] = 10.5f + i;
        records[i].values[1] = 20.25f;
        records[i].values[2] = -1.0f;
        records[i].unused = 0x11223344u;
        records[i].size = static_cast<std::int32_t>(7 + i);
    }
    const murvex::FreakDescriptorList descriptors{records.data(), records.size()};
    const int stride = kWidth + 16;
    std::vector<std::uint8_t> strided(static_cast<std::size_t>(stride) * kHeight);
    for (std::size_t i = 0; i < strided.size(); ++i) {
        strided[i] = static_cast<std::uint8_t>(i % stride < kWidth ? i % 200 : 0xEE);
    }
    const std::vector<std::uint16_t> depth(kWidth * kHeight, 1234);
    const murvex::MonocularFeature features[] = {{5, 1.5f, 2.5f}};

    murvex::InputFrame frames[3];
    frames[0].data = strided.data();
    frames[0].width = kWidth;
    frames[0].height = kHeight;
    frames[0].strideBytes = stride;
    frames[0].colorFormat = ColorFormat::GRAY;
    frames[0].extraData = &descriptors;
    frames[0].extraDataType = murvex::InputFrame::kFreakDescriptors;
    frames[1].data = reinterpret_cast<const std::uint8_t *>(depth.data());
    frames[1].width = kWidth;
    frames[1].height = kHeight;
    frames[1].colorFormat = ColorFormat::GRAY16;
    frames[1].depth = true;
    frames[1].depthScale = 0.001f;
    frames[1].features = features;
    frames[1].featureCount = 1;
    frames[2].width = kWidth;
    frames[2].height = kHeight;
    frames[2].colorFormat = ColorFormat::RGB;
    {
        auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
        recorder->recordFrameSet({frames, 3, 4.0, 0}, 30);
    }
    EXPECT_EQ(linesOf(folder.read("data.jsonl")).at(1),
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","descriptorPath":"freak1/00000000.bin","height":48,"width":64},)"
        R"({"aligned":true,"cameraInd":1,"colorFormat":"gray16","depthScale":0.0010000000474974513,)"
        R"("features":[{"id":5,"point":[1.5,2.5]}],"hasDepth":true,"height":48,"width":64},)"
        R"({"cameraInd":2,"colorFormat":"none","missingBitmap":true}],"number":0,"time":4.0})");
    const std::string gray = folder.read("data.bin");
    ASSERT_EQ(gray.size(), static_cast<std::size_t>(kWidth * kHeight));
    EXPECT_EQ(gray.find('\xEE'), std::string::npos) << "row padding is not recorded";
    EXPECT_EQ(folder.read("data2.bin").size(), depth.size() * 2);
    EXPECT_EQ(folder.read("data2.bin.json"), "{\"fps\":30,\"height\":48,\"pixelFormat\":\"gray16le\",\"width\":64}\n");
    EXPECT_FALSE(std::filesystem::exists(folder.file("data3.bin")));

    // The descriptor file holds each record in the announced 78-byte layout: descriptor, x, y,
    // third value, then the low bytes of the two last fields.
    EXPECT_EQ(folder.read("info.json"), "{\"data\":[{\"binary layout\":\"64BfffBB\",\"name\":\"freak1/\"}]}\n");
    const std::string file = folder.read("freak1/00000000.bin");
    ASSERT_EQ(file.size(), records.size() * 78);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const char *entry = file.data() + i * 78;
        EXPECT_EQ(std::memcmp(entry, records[i].descriptor, 64), 0);
        float values[3];
        std::memcpy(values, entry + 64, sizeof(values));
        EXPECT_EQ(values[0], records[i].values[0]);
        EXPECT_EQ(values[1], records[i].values[1]);
        EXPECT_EQ(values[2], records[i].values[2]);
        EXPECT_EQ(static_cast<std::uint8_t>(entry[76]), 0x44);
        EXPECT_EQ(static_cast<std::uint8_t>(entry[77]), 7 + i);
    }
}

// Records without images: a mono frame without pixels and features alone have nothing to refuse
// (no dropped frame); an RGB-D frame that lacks one of its two images is dropped. None of their
// entries claims a picture.
TEST(Recorder, RecordsWithoutImages) {
    test_support::TempFolder folder;
    {
        auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
        recorder->recordMonoFrame(0.5, kWidth, kHeight, nullptr, nullptr, ColorFormat::GRAY, 30);
        const murvex::MonocularFeature features[] = {{1, 10.0f, 20.0f}};
        recorder->recordMonoDepthFeatures(1.0, kWidth, kHeight, features, 1, nullptr, ColorFormat::NONE, nullptr,
            nullptr, ColorFormat::NONE, 1.0, 30);
        const auto color = grayImage(0, 0);
        recorder->recordRGBDFrame(1.5, kWidth, kHeight, kWidth, kHeight, color.data(), nullptr, ColorFormat::GRAY,
            ColorFormat::GRAY16, 0.001, 30, true);
    }
    const auto lines = linesOf(folder.read("data.jsonl"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(
        lines[1], R"({"frames":[{"cameraInd":0,"height":48,"missingBitmap":true,"width":64}],"number":0,"time":0.5})");
    EXPECT_EQ(lines[2], R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthScale":1.0,)"
                        R"("features":[{"id":1,"point":[10.0,20.0]}],"hasDepth":false,"height":48,)"
                        R"("missingBitmap":true,"number":1,"type":"depth","width":64}],"number":1,"time":1.0})");
    EXPECT_EQ(lines[3], R"({"droppedFrame":true,"time":1.5})");
    EXPECT_EQ(lines[4], R"({"frames":[{"cameraInd":0,"colorFormat":"none","height":48,"missingBitmap":true,)"
                        R"("width":64},{"aligned":true,"cameraInd":1,"colorFormat":"none","depthScale":0.001,)"
                        R"("features":[],"hasDepth":true,"height":48,"missingBitmap":true,"number":2,"type":"depth",)"
                        R"("width":64}],"number":2,"time":1.5})");
    EXPECT_FALSE(std::filesystem::exists(folder.file("data.bin")));
}

// Pictures tagged by their record: every pixel of record r's picture of camera (or stream) c
// holds tagOf(r, c). A blank picture, which a replay fills in for an entry marked missingBitmap,
// reads 0.
constexpr int kRecords = 8;

int tagOf(int record, int camera) { return 1 + record + 20 * camera; }

std::vector<std::uint8_t> taggedPicture(int record, int camera, int bytesPerPixel = 1) {
    return std::vector<std::uint8_t>(
        static_cast<std::size_t>(kWidth * kHeight * bytesPerPixel), static_cast<std::uint8_t>(tagOf(record, camera)));
}

std::vector<std::uint16_t> taggedDepth(int record, int camera) {
    return std::vector<std::uint16_t>(kWidth * kHeight, static_cast<std::uint16_t>(tagOf(record, camera)));
}

const std::uint8_t *bytesOf(const std::vector<std::uint16_t> &depth) {
    return reinterpret_cast<const std::uint8_t *>(depth.data());
}

// The pictures the replay's image stage attaches to each frames line of an encoded recording,
// decoded as the lines ask for them or all at once first.
using test_support::CopyingEncoder;
using test_support::rawPairing;
using test_support::TagRows;

TagRows replayPairing(const std::string &folder, bool preload) {
    std::shared_ptr<odometry::InputI> input = odometry::InputI::create(folder);
    auto cameras = std::make_shared<std::vector<int>>();
    odometry::ReplayVideoSet videos;
    videos.cameras.resize(input->getCameraCount());
    for (int c = 0; c < input->getCameraCount(); ++c) {
        recording::VideoInputOptions options;
        options.path = input->findVideoFile(c, options.isImageFolder);
        options.convertToGray = true;
        options.preload = preload;
        odometry::ReplayVideoSet::Camera &camera = videos.cameras[c];
        camera.input = recording::createVideoInput(options);
        camera.input->getResolution(camera.width, camera.height);
        camera.input->preload();
        cameras->push_back(c);
    }
    const auto images = odometry::createReadImagesFilter(input, cameras, std::move(videos), true, false);
    TagRows rows;
    for (odometry::InputLine line; images->readLine(line); line = {}) {
        if (!line.hasFrames) continue;
        std::vector<int> row;
        for (int c : *cameras) {
            const auto image = line.images.find(c);
            if (image == line.images.end() || !image->second) break;
            const cv::Mat &m = image->second->getMat();
            row.push_back(m.depth() == CV_16U ? m.at<std::uint16_t>(0, 0) : m.at<std::uint8_t>(0, 0));
        }
        rows.push_back(row);
    }
    return rows;
}

double recordTime(int record) { return 0.1 * (record + 1); }

// Two grey cameras; `spoil` may change the frames before they are recorded.
void recordGreyFrameSet(
    recorder::Recorder &recorder, int record, const std::function<void(murvex::InputFrame *)> &spoil = nullptr) {
    const auto left = taggedPicture(record, 0), right = taggedPicture(record, 1);
    murvex::InputFrame frames[2];
    const std::uint8_t *pixels[2] = {left.data(), right.data()};
    for (int c = 0; c < 2; ++c) {
        frames[c].data = pixels[c];
        frames[c].width = kWidth;
        frames[c].height = kHeight;
        frames[c].colorFormat = ColorFormat::GRAY;
    }
    if (spoil) spoil(frames);
    recorder.recordFrameSet({frames, 2, recordTime(record), record}, 30);
}

// A grey frame set whose second picture is in a float format when `bad`.
void recordFloatSecondPicture(recorder::Recorder &recorder, int record, bool bad) {
    const auto floats = taggedPicture(record, 1, 4);
    recordGreyFrameSet(recorder, record, [&](murvex::InputFrame *frames) {
        if (!bad) return;
        frames[1].data = floats.data();
        frames[1].colorFormat = ColorFormat::FLOAT32;
    });
}

// A session of kRecords frame records of one kind in which one record has a picture (or more) that
// its stream does not take.
struct RefusedPictureCase {
    const char *name;
    int streams;
    int badRecord;
    std::vector<int> refused; // streams that do not take the bad record's picture
    bool throws;              // the bad record is refused as a whole, leaving no trace
    bool alsoEncoded;         // checked through encoded videos as well
    std::function<void(recorder::Recorder &, int record, bool bad)> record;
    // -1, or the bad record has descriptors for this many encoders only and throws as its next one
    // starts; recorded through the stand-in encoder then (raw streams start no encoder).
    int encoderStarts = -1;
};

// Leaves `free` file descriptors and no more. The soft limit is lowered so that filling it is
// quick; the held descriptors close on exec, so encoders do not inherit them.
class DescriptorShortage {
public:
    explicit DescriptorShortage(int free) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        for (int i = 0; i < free && !held.empty(); ++i) {
            ::close(held.back());
            held.pop_back();
        }
    }
    ~DescriptorShortage() {
        for (int fd : held) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

private:
    rlimit saved{};
    std::vector<int> held;
};

std::vector<RefusedPictureCase> refusedPictureCases() {
    return {
        {"stereo frame in colour among grey ones", 2, 3, {0, 1}, false, true,
            [](recorder::Recorder &r, int i, bool bad) {
                const auto left = taggedPicture(i, 0, bad ? 3 : 1), right = taggedPicture(i, 1, bad ? 3 : 1);
                r.recordStereoFrame(recordTime(i), kWidth, kHeight, left.data(), right.data(), nullptr, nullptr,
                    bad ? ColorFormat::RGB : ColorFormat::GRAY, 30);
            }},
        {"frame-set picture with a larger row stride", 2, 3, {1}, false, false,
            [](recorder::Recorder &r, int i, bool bad) {
                const std::vector<std::uint8_t> strided((kWidth + 8) * kHeight, static_cast<std::uint8_t>(tagOf(i, 1)));
                recordGreyFrameSet(r, i, [&](murvex::InputFrame *frames) {
                    if (!bad) return;
                    frames[1].data = strided.data();
                    frames[1].strideBytes = kWidth + 8;
                });
            }},
        {"frame-set picture of another size", 2, 3, {0}, false, false,
            [](recorder::Recorder &r, int i, bool bad) {
                recordGreyFrameSet(r, i, [&](murvex::InputFrame *frames) {
                    if (bad) frames[0].width = kWidth / 2;
                });
            }},
        {"frame-set frame without a picture", 2, 3, {1}, false, true,
            [](recorder::Recorder &r, int i, bool bad) {
                recordGreyFrameSet(r, i, [&](murvex::InputFrame *frames) {
                    if (bad) frames[1].data = nullptr;
                });
            }},
        {"frame-set picture in a float format, first of its stream", 2, 0, {}, true, false,
            recordFloatSecondPicture},
        {"frame-set picture in a float format, stream open", 2, 3, {1}, false, false,
            recordFloatSecondPicture},
        {"mono frame of another size", 1, 3, {0}, false, false,
            [](recorder::Recorder &r, int i, bool bad) {
                const auto picture = taggedPicture(i, 0);
                r.recordMonoFrame(recordTime(i), bad ? kWidth / 2 : kWidth, kHeight, picture.data(), nullptr,
                    ColorFormat::GRAY, 30);
            }},
        {"RGB-D colour of another size", 2, 3, {0}, false, false,
            [](recorder::Recorder &r, int i, bool bad) {
                const auto colour = taggedPicture(i, 0);
                const auto depth = taggedDepth(i, 1);
                r.recordRGBDFrame(recordTime(i), bad ? kWidth / 2 : kWidth, kHeight, kWidth, kHeight, colour.data(),
                    bytesOf(depth), ColorFormat::GRAY, ColorFormat::GRAY16, 0.001, 30, true);
            }},
        {"depth with features lacking its second image", 3, 3, {2}, false, false,
            [](recorder::Recorder &r, int i, bool bad) {
                const auto depth = taggedDepth(i, 0);
                const auto first = taggedPicture(i, 1), second = taggedPicture(i, 2);
                r.recordMonoDepthFeatures(recordTime(i), kWidth, kHeight, nullptr, 0, bytesOf(depth),
                    ColorFormat::GRAY16, first.data(), bad ? nullptr : second.data(), ColorFormat::GRAY, 0.001, 30);
            }},
        {"unaligned depth with an image in another format", 2, 3, {1}, false, false,
            [](recorder::Recorder &r, int i, bool bad) {
                const auto depth = taggedDepth(i, 0);
                const auto image = taggedPicture(i, 1, bad ? 3 : 1);
                const ColorFormat format = bad ? ColorFormat::RGB : ColorFormat::GRAY;
                r.recordUnalignedStereoDepth(recordTime(i), kWidth, kHeight, nullptr, 0, kWidth, kHeight,
                    bytesOf(depth), ColorFormat::GRAY16, 0.001, image.data(), format, 30);
            }},
        // An encoder that cannot start after others of its record have started: the record throws
        // and none of its pictures stays in a stream.
        {"stereo frame whose second encoder cannot start", 2, 0, {}, true, false,
            [](recorder::Recorder &r, int i, bool) {
                const auto left = taggedPicture(i, 0), right = taggedPicture(i, 1);
                r.recordStereoFrame(recordTime(i), kWidth, kHeight, left.data(), right.data(), nullptr, nullptr,
                    ColorFormat::GRAY, 30);
            },
            1},
        {"frame set whose second encoder cannot start", 2, 0, {}, true, false,
            [](recorder::Recorder &r, int i, bool) { recordGreyFrameSet(r, i); }, 1},
        {"RGB-D frame whose colour encoder cannot start", 2, 0, {}, true, false,
            [](recorder::Recorder &r, int i, bool) {
                const auto colour = taggedPicture(i, 0);
                const auto depth = taggedDepth(i, 1);
                r.recordRGBDFrame(recordTime(i), kWidth, kHeight, kWidth, kHeight, colour.data(), bytesOf(depth),
                    ColorFormat::GRAY, ColorFormat::GRAY16, 0.001, 30, true);
            },
            1},
        {"depth with features whose third encoder cannot start", 3, 0, {}, true, false,
            [](recorder::Recorder &r, int i, bool) {
                const auto depth = taggedDepth(i, 0);
                const auto first = taggedPicture(i, 1), second = taggedPicture(i, 2);
                r.recordMonoDepthFeatures(recordTime(i), kWidth, kHeight, nullptr, 0, bytesOf(depth),
                    ColorFormat::GRAY16, first.data(), second.data(), ColorFormat::GRAY, 0.001, 30);
            },
            2},
        {"unaligned depth whose image encoder cannot start", 2, 0, {}, true, false,
            [](recorder::Recorder &r, int i, bool) {
                const auto depth = taggedDepth(i, 0);
                const auto image = taggedPicture(i, 1);
                r.recordUnalignedStereoDepth(recordTime(i), kWidth, kHeight, nullptr, 0, kWidth, kHeight,
                    bytesOf(depth), ColorFormat::GRAY16, 0.001, image.data(), ColorFormat::GRAY, 30);
            },
            1},
    };
}

void recordSession(const std::string &folder, const odometry::Parameters &settings, const RefusedPictureCase &c) {
    auto recorder = recorder::Recorder::create(folder, settings);
    for (int i = 0; i < kRecords; ++i) {
        if (i == c.badRecord && c.encoderStarts >= 0) {
            // Each encoder takes a pipe's two descriptors while it starts and keeps one.
            DescriptorShortage shortage(c.encoderStarts + 1);
            EXPECT_THROW(c.record(*recorder, i, true), std::system_error);
        } else if (i == c.badRecord && c.throws) {
            EXPECT_THROW(c.record(*recorder, i, true), std::invalid_argument);
        } else {
            c.record(*recorder, i, i == c.badRecord);
        }
    }
}

// Each record's own pictures, blank where its stream did not take one; no line for a record
// refused as a whole.
TagRows expectedTags(const RefusedPictureCase &c) {
    TagRows rows;
    for (int i = 0; i < kRecords; ++i) {
        if (i == c.badRecord && c.throws) continue;
        std::vector<int> row;
        for (int s = 0; s < c.streams; ++s) {
            const bool refused = i == c.badRecord && std::count(c.refused.begin(), c.refused.end(), s) > 0;
            row.push_back(refused ? 0 : tagOf(i, s));
        }
        rows.push_back(row);
    }
    return rows;
}

// A picture that its stream does not take is never claimed by its record's line, so every later
// picture stays paired with its own frame.
TEST(Recorder, ARefusedPictureIsNeverClaimedByItsLine) {
    for (const RefusedPictureCase &c : refusedPictureCases()) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer build checks the thrown exception's type through a pipe of its own, for which
        // the descriptor shortage leaves no room: it would report the shortage, not a fault.
        if (c.encoderStarts >= 0) continue;
#endif
        test_support::TempFolder folder;
        const bool encoded = c.encoderStarts >= 0;
        std::unique_ptr<CopyingEncoder> encoder = encoded ? std::make_unique<CopyingEncoder>() : nullptr;
        recordSession(folder.path, videoSettings(!encoded), c);
        std::vector<long> unclaimed;
        EXPECT_EQ(rawPairing(folder, unclaimed, encoded), expectedTags(c));
        EXPECT_EQ(unclaimed, std::vector<long>(c.streams, 0));
    }
}

// The same through encoded videos and the replay's own image stage, whether it decodes the
// pictures as the lines ask for them or preloads them.
TEST(Recorder, ReplayPairsEveryPictureWithItsOwnFrame) {
    for (const RefusedPictureCase &c : refusedPictureCases()) {
        if (!c.alsoEncoded) continue;
        SCOPED_TRACE(c.name);
        test_support::TempFolder folder;
        recordSession(folder.path, videoSettings(false), c);
        for (const bool preload : {false, true}) {
            EXPECT_EQ(replayPairing(folder.path, preload), expectedTags(c)) << (preload ? "preloaded" : "queued");
        }
    }
}

// A raw session of kRecords frame records of one kind, some recorded while the process has (almost)
// no file descriptor left, as a process near its limit has.
struct ShortageCase {
    const char *name;
    int streams;
    std::function<void(recorder::Recorder &, int record)> record;
    int shortageFrom; // records [shortageFrom, shortageTo) are recorded in the shortage
    int shortageTo;
    int free;                   // descriptors left in it
    std::vector<int> uncreated; // streams whose file cannot be created in it
    std::vector<int> firstRecord = {}; // per stream, its first record; empty: all from record 0
};

std::vector<ShortageCase> shortageCases() {
    return {
        {"mono frames, no descriptor", 1,
            [](recorder::Recorder &r, int i) {
                const auto picture = taggedPicture(i, 0);
                r.recordMonoFrame(recordTime(i), kWidth, kHeight, picture.data(), nullptr, ColorFormat::GRAY, 30);
            },
            0, 2, 0, {0}},
        {"stereo frames, room for one file", 2,
            [](recorder::Recorder &r, int i) {
                const auto left = taggedPicture(i, 0), right = taggedPicture(i, 1);
                r.recordStereoFrame(recordTime(i), kWidth, kHeight, left.data(), right.data(), nullptr, nullptr,
                    ColorFormat::GRAY, 30);
            },
            0, 2, 1, {1}},
        // Depth is written first.
        {"RGB-D frames, room for one file", 2,
            [](recorder::Recorder &r, int i) {
                const auto colour = taggedPicture(i, 0);
                const auto depth = taggedDepth(i, 1);
                r.recordRGBDFrame(recordTime(i), kWidth, kHeight, kWidth, kHeight, colour.data(), bytesOf(depth),
                    ColorFormat::GRAY, ColorFormat::GRAY16, 0.001, 30, true);
            },
            0, 2, 1, {0}},
        {"depth with features and two images, room for one file", 3,
            [](recorder::Recorder &r, int i) {
                const auto depth = taggedDepth(i, 0);
                const auto first = taggedPicture(i, 1), second = taggedPicture(i, 2);
                r.recordMonoDepthFeatures(recordTime(i), kWidth, kHeight, nullptr, 0, bytesOf(depth),
                    ColorFormat::GRAY16, first.data(), second.data(), ColorFormat::GRAY, 0.001, 30);
            },
            0, 2, 1, {1, 2}},
        {"frame sets whose third camera starts in a shortage", 3,
            [](recorder::Recorder &r, int i) {
                const std::vector<std::uint8_t> pictures[3] = {
                    taggedPicture(i, 0), taggedPicture(i, 1), taggedPicture(i, 2)};
                murvex::InputFrame frames[3];
                for (int c = 0; c < 3; ++c) {
                    frames[c].data = pictures[c].data();
                    frames[c].width = kWidth;
                    frames[c].height = kHeight;
                    frames[c].colorFormat = ColorFormat::GRAY;
                }
                r.recordFrameSet({frames, i < 3 ? 2u : 3u, recordTime(i), i}, 30);
            },
            3, 5, 0, {2}, {0, 0, 3}},
    };
}

// Each record's own pictures, blank where its stream's file could not be created.
TagRows expectedTags(const ShortageCase &c) {
    TagRows rows;
    for (int i = 0; i < kRecords; ++i) {
        std::vector<int> row;
        for (int s = 0; s < c.streams; ++s) {
            if (!c.firstRecord.empty() && i < c.firstRecord[s]) break;
            const bool lost = i >= c.shortageFrom && i < c.shortageTo
                && std::count(c.uncreated.begin(), c.uncreated.end(), s) > 0;
            row.push_back(lost ? 0 : tagOf(i, s));
        }
        rows.push_back(row);
    }
    return rows;
}

// A raw stream whose file cannot be created (no descriptor left) is reported once, its pictures are
// marked missing on their lines, and its file is created at its next picture once a descriptor is
// free; the replay pairs every picture with its own line, decoding in step or preloading.
TEST(Recorder, RawStreamsAreCreatedAgainAfterADescriptorShortage) {
    for (const ShortageCase &c : shortageCases()) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder folder;
        testing::internal::CaptureStderr();
        {
            auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
            std::optional<DescriptorShortage> shortage;
            for (int i = 0; i < kRecords; ++i) {
                if (i == c.shortageFrom) shortage.emplace(c.free);
                if (i == c.shortageTo) shortage.reset();
                c.record(*recorder, i);
            }
        }
        const std::vector<std::string> errors = linesOf(testing::internal::GetCapturedStderr());
        std::vector<std::string> expectedErrors;
        for (int s : c.uncreated) {
            expectedErrors.push_back("Murvex ERROR: Could not create "
                + folder.file(recorder::recordingFileName("data", s, "bin"))
                + " (Too many open files); its frames are dropped until it can be created.");
        }
        EXPECT_EQ(errors, expectedErrors);
        std::vector<long> unclaimed;
        EXPECT_EQ(rawPairing(folder, unclaimed), expectedTags(c));
        EXPECT_EQ(unclaimed, std::vector<long>(c.streams, 0));
        for (const bool preload : {false, true}) {
            EXPECT_EQ(replayPairing(folder.path, preload), expectedTags(c)) << (preload ? "preloaded" : "queued");
        }
    }
}

// The replay's error for a recording, or "" when it pairs the recording's pictures as `expected`.
std::string replayError(const std::string &folder, const TagRows &expected) {
    try {
        EXPECT_EQ(replayPairing(folder, false), expected);
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "";
}

// A side file or copy that cannot be written as the recording closes (a full disk, here /dev/full)
// is reported, naming it. A replay of a stream whose side file the disk left empty fails, saying
// why, instead of replaying no picture.
TEST(Recorder, UnwritableSideFilesAreReportedAndTheirStreamsRefusedByTheReplay) {
    const std::string emptySideFile = " gives no frame size and pixel format (it is empty or missing; the recorder "
                                      "writes it as the recording ends).";
    const struct {
        const char *name;
        int streams;
        const char *unwritable;
        const char *refusedStream; // null: the replay pairs every picture
    } cases[] = {
        {"mono, its side file", 1, "data.bin.json", "data.bin"},
        {"stereo, the second side file", 2, "data2.bin.json", "data2.bin"},
        {"stereo, the calibration copy", 2, "calibration.json", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder folder;
        std::filesystem::create_symlink("/dev/full", folder.file(c.unwritable));
        testing::internal::CaptureStderr();
        {
            auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
            recorder->recordCalibration(R"({"cameras":[]})");
            for (int i = 0; i < kRecords; ++i) {
                const auto left = taggedPicture(i, 0), right = taggedPicture(i, 1);
                if (c.streams == 1) {
                    recorder->recordMonoFrame(
                        recordTime(i), kWidth, kHeight, left.data(), nullptr, ColorFormat::GRAY, 30);
                } else {
                    recorder->recordStereoFrame(recordTime(i), kWidth, kHeight, left.data(), right.data(), nullptr,
                        nullptr, ColorFormat::GRAY, 30);
                }
            }
        }
        EXPECT_THAT(linesOf(testing::internal::GetCapturedStderr()),
            testing::ElementsAre(testing::StartsWith(
                "Murvex ERROR: Could not write " + folder.file(c.unwritable) + " (No space left on device)")));

        // What the full disk left.
        std::filesystem::remove(folder.file(c.unwritable));
        folder.write(c.unwritable, "");
        TagRows all;
        for (int i = 0; i < kRecords; ++i) {
            all.push_back({tagOf(i, 0)});
            if (c.streams == 2) all.back().push_back(tagOf(i, 1));
        }
        const std::string error = replayError(folder.path, all);
        if (c.refusedStream) {
            const std::string stream = folder.file(c.refusedStream);
            EXPECT_EQ(error, "Could not open video: " + stream + ": its side file " + stream + ".json" + emptySideFile);
        } else {
            EXPECT_EQ(error, "");
        }
    }
}

// A full disk (here the process's file-size limit, with its signal ignored as Python has it): the
// first failed write of data.jsonl and of each stream prints one error naming the file, that file
// gets nothing more, and the session's calls go on. Lines written before stay paired.
TEST(Recorder, FailedWritesAreReportedOncePerFile) {
    test_support::TempFolder folder;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 8192;
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
        ::setrlimit(RLIMIT_FSIZE, &limited);
        for (int i = 0; i < 40; ++i) {
            const auto picture = taggedPicture(i, 0);
            recorder->recordMonoFrame(recordTime(i), kWidth, kHeight, picture.data(), nullptr, ColorFormat::GRAY, 30);
            for (int k = 0; k < 4; ++k) recorder->recordGyro(recordTime(i) + 0.01 * k, {0.1, 0.2, 0.3});
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    const std::string errors = testing::internal::GetCapturedStderr();

    const auto lines = linesOf(errors);
    ASSERT_EQ(lines.size(), 2u) << errors;
    EXPECT_THAT(lines, testing::UnorderedElementsAre(
        testing::StartsWith("Murvex ERROR: Could not write " + folder.file("data.bin")),
        testing::StartsWith("Murvex ERROR: Could not write " + folder.file("data.jsonl"))));
    EXPECT_LE(folder.read("data.jsonl").size(), 8192u);
    // Two whole pictures fit: the lines after them claim none.
    std::vector<long> unclaimed;
    const TagRows rows = rawPairing(folder, unclaimed);
    ASSERT_GT(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], std::vector<int>{i < 2 ? tagOf(static_cast<int>(i), 0) : 0}) << i;
    }
    EXPECT_EQ(unclaimed, std::vector<long>{0});
}

// Frame records from several threads: each frame's images and line stay together, every line of
// every thread is written, and each thread's lines keep its call order.
TEST(Recorder, FrameRecordsFromSeveralThreads) {
    test_support::TempFolder folder;
    constexpr int threads = 4, framesPerThread = 40;
    {
        auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
        std::vector<std::thread> workers;
        for (int thread = 0; thread < threads; ++thread) {
            workers.emplace_back([&, thread] {
                const auto image = grayImage(thread, 0);
                for (int i = 0; i < framesPerThread; ++i) {
                    const double t = thread * 1000 + i;
                    recorder->recordStereoFrame(t, kWidth, kHeight, image.data(), image.data(), nullptr, nullptr,
                        ColorFormat::GRAY, 30);
                    recorder->recordGyro(t, {0, 0, 0});
                }
            });
        }
        for (auto &worker : workers) worker.join();
    }
    const auto lines = linesOf(folder.read("data.jsonl"));
    ASSERT_EQ(lines.size(), 1u + threads * framesPerThread * 2);
    std::vector<double> last(threads, -1);
    int frameLines = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = nlohmann::json::parse(lines[i]);
        const double t = line.at("time").get<double>();
        const int thread = static_cast<int>(t / 1000);
        if (line.contains("frames")) {
            EXPECT_EQ(line.at("number").get<int>(), frameLines++);
            EXPECT_GT(t, last[thread]);
            last[thread] = t;
        }
    }
    const std::string left = folder.read("data.bin");
    ASSERT_EQ(left.size(), static_cast<std::size_t>(threads * framesPerThread * kWidth * kHeight));
    EXPECT_EQ(folder.read("data2.bin"), left);
}

// Once the queue has its slots, IMU samples and frames cost the caller no allocation.
TEST(Recorder, SteadyStateRecordsAllocateNothingOnTheCallersThread) {
    test_support::TempFolder folder;
    auto recorder = recorder::Recorder::create(folder.path, videoSettings(true));
    const auto image = grayImage(0, 0);
    const recorder::Intrinsics intrinsics{400, 400, 32, 24};
    std::size_t allocations = 0;
    for (int round = 0; round < 30; ++round) {
        const std::size_t before = test_support::allocationCount();
        for (int i = 0; i < 10; ++i) {
            const double t = round + i * 0.01;
            recorder->recordGyro(t, {0.1, 0.2, 0.3});
            recorder->recordAcc(t, {0.0, 9.8, 0.0});
            recorder->recordStereoFrame(t, kWidth, kHeight, image.data(), image.data(), &intrinsics, &intrinsics,
                ColorFormat::GRAY, 30);
        }
        if (round >= 5) allocations += test_support::allocationCount() - before;
        // The writer catches up between rounds, as it does between the frames of a live session.
        const auto written = static_cast<std::ptrdiff_t>(1 + 30 * (round + 1));
        test_support::waitUntil([&] {
            const std::string text = folder.read("data.jsonl");
            return std::count(text.begin(), text.end(), '\n') >= written;
        });
    }
    EXPECT_EQ(allocations, 0u);
}

} // namespace
