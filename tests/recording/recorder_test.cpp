#include "recording/recorder.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <murvex/vio_output.hpp>

#include "parameters/parameters.hpp"
#include "recording/input_filter.hpp"
#include "recording/record_builder.hpp"
#include "recording/run_program.hpp"
#include "recording/temp_folder.hpp"
#include "support/allocation_counter.hpp"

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
// ahead of the frame's own line, and destruction returns.
TEST(Recorder, DeadEncoderGivesDroppedFramesAndNeverBlocks) {
    test_support::TempFolder folder;
    const auto start = std::chrono::steady_clock::now();
    {
        auto recorder = recorder::Recorder::create(folder.path, videoSettings(false, "nosuchcodec"));
        const std::vector<std::uint8_t> image(640 * 480, 7);
        for (int i = 0; i < 20; ++i) {
            recorder->recordMonoFrame(i, 640, 480, image.data(), nullptr, ColorFormat::GRAY, 30);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const auto lines = linesOf(folder.read("data.jsonl"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":480,"width":640}],"number":19,"time":19.0})");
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
        R"({"cameraInd":2,"colorFormat":"none"}],"number":0,"time":4.0})");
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
// (no dropped frame); an RGB-D frame that lacks one of its two images is dropped.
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
    EXPECT_EQ(lines[1], R"({"frames":[{"cameraInd":0,"height":48,"width":64}],"number":0,"time":0.5})");
    EXPECT_EQ(lines[2], R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthScale":1.0,)"
                        R"("features":[{"id":1,"point":[10.0,20.0]}],"hasDepth":false,"height":48,"number":1,)"
                        R"("type":"depth","width":64}],"number":1,"time":1.0})");
    EXPECT_EQ(lines[3], R"({"droppedFrame":true,"time":1.5})");
    EXPECT_THAT(lines[4], testing::StartsWith(R"({"frames":[{"cameraInd":0,"colorFormat":"gray")"));
    EXPECT_FALSE(std::filesystem::exists(folder.file("data.bin")));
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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = folder.read("data.jsonl");
            if (std::count(text.begin(), text.end(), '\n') >= written) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(allocations, 0u);
}

} // namespace
