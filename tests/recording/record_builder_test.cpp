/*
 * Checks that RecordBuilder turns each record kind into one JSON line whose members are sorted by
 * name, with numbers in a fixed shortest form and non-finite values written as null. Frame lines
 * take their "number" from a counter the builder keeps across calls, so the order of calls within
 * a test matters. A builder given a folder also writes the FREAK descriptors of frame-set lines
 * into binary files beside a layout file, and reports a failed write once. The last test checks
 * that JsonlFile starts data.jsonl with the version line and that each line can be read back while
 * the file is still open.
 */
#include "recording/record_builder.hpp"
#include "recording/jsonl_file.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording/temp_folder.hpp"

namespace {

using murvex::ColorFormat;
using recorder::RecordBuilder;

// The shared pose of the pose-line cases; its time becomes the line's "time" member, not a member
// of the pose object.
recording::Pose samplePose() {
    recording::Pose pose;
    pose.time = 5.0;
    pose.position = {1.0, 2.0, 3.0};
    pose.orientation = {0.1, 0.2, 0.3, 0.9};
    return pose;
}

// samplePose as written: keys sort alphabetically, so "w" (0.9, the fourth orientation value
// given) comes before "x", "y" and "z".
constexpr const char *kPoseJson =
    R"({"orientation":{"w":0.9,"x":0.1,"y":0.2,"z":0.3},"position":{"x":1.0,"y":2.0,"z":3.0}})";

// All cases use one builder, and no case is a frame line, so the frame counter must still read 0
// afterwards.
TEST(RecordBuilder, LinesOfEveryNonFrameKind) {
    RecordBuilder b;
    const recording::Matrix3 covariance{{{1.0, 0.5, 0.0}, {0.5, 2.0, 0.0}, {0.0, 0.0, 3.0}}};
    const recording::Matrix3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    // The first vector of each match is written under "rays" and the second under "points", as two
    // parallel arrays; an empty list gives two empty arrays.
    const std::vector<recording::VpsMatch> matches = {
        {{0, 0, 1}, {1, 2, 3}}, {{0.5, 0.5, 0.7}, {-1, 0, 2}}};
    // The line and its expected text are held side by side so a failure shows both strings.
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {RecordBuilder::versionLine(), R"({"version":"1.0.0"})"},
        {b.gyroscope(1.0, {0, 0, 0}), R"({"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]},"time":1.0})"},
        {b.accelerometer(12.5, {0.01, -0.002, 9.81}),
            R"({"sensor":{"type":"accelerometer","values":[0.01,-0.002,9.81]},"time":12.5})"},
        {b.altitude(2.0, 12.3f), R"({"sensor":{"type":"altitude","values":[12.300000190734863]},"time":2.0})"},
        {b.gnss(3.0, {60.1, 24.5, 12.0}, covariance, 2.5),
            R"({"gps":{"accuracy":2.5,"altitude":12.0,"enuPositionCovariance":[[1.0,0.5,0.0],[0.5,2.0,0.0],[0.0,0.0,3.0]],)"
            R"("latitude":60.1,"longitude":24.5},"time":3.0})"},
        {b.vps(4.0, matches),
            R"({"time":4.0,"vps":{"points":[[1.0,2.0,3.0],[-1.0,0.0,2.0]],"rays":[[0.0,0.0,1.0],[0.5,0.5,0.7]]}})"},
        {b.vps(4.5, {}), R"({"time":4.5,"vps":{"points":[],"rays":[]}})"},
        {b.externalPose(samplePose(), identity, 0.01),
            R"({"externalPose":{"orientation":{"w":0.9,"x":0.1,"y":0.2,"z":0.3},"orientationVariance":0.01,)"
            R"("position":{"x":1.0,"y":2.0,"z":3.0},"positionCovariance":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]},)"
            R"("time":5.0})"},
        // The pose member sorts around "time" by its name.
        {b.namedPose("groundTruth", samplePose()), std::string(R"({"groundTruth":)") + kPoseJson + R"(,"time":5.0})"},
        {b.namedPose("vioPose", samplePose()), std::string(R"({"time":5.0,"vioPose":)") + kPoseJson + "}"},
        {b.namedPoseWithVelocity("output", samplePose(), {0.5, 0, -0.5}),
            R"({"output":{"orientation":{"w":0.9,"x":0.1,"y":0.2,"z":0.3},"position":{"x":1.0,"y":2.0,"z":3.0},)"
            R"("velocity":{"x":0.5,"y":0.0,"z":-0.5}},"time":5.0})"},
        {b.droppedFrame(6.0), R"({"droppedFrame":true,"time":6.0})"},
        {b.trigger(7.0, 3), R"({"time":7.0,"trigger":{"tag":3}})"},
        {b.lidar(8.0, "Livox MID-70", "lidar/0001.bin"),
            R"({"lidar":{"dataFile":"lidar/0001.bin","model":"Livox MID-70"},"time":8.0})"},
    };
    // Each built line must equal its literal exactly; here 12.3f comes out as 12.300000190734863
    // because the float is written at double precision.
    for (const auto &c : cases) EXPECT_EQ(c.line, c.expected);
    // Only frame lines advance the counter.
    EXPECT_EQ(b.frameCounter(), 0u);
}

// Every number format case goes through gyroscope values, so only the "values" array differs from
// case to case.
TEST(RecordBuilder, NumberFormat) {
    RecordBuilder b;
    // Infinity of either sign, like NaN, has no JSON form and is expected as null.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        recording::Vector3 values;
        const char *expected;
    } cases[] = {
        {{0.0, 640.0, -3.0}, "[0.0,640.0,-3.0]"},
        {{0.1 + 0.2, 1.0 / 3.0, 123456.789}, "[0.30000000000000004,0.3333333333333333,123456.789]"},
        // Positional from 1e-4 up to below 1e15, exponent form outside with sign and two digits.
        {{1e-4, 1e14, 99999999999999.9}, "[0.0001,100000000000000.0,99999999999999.9]"},
        {{1e-5, 1e15, -2.5e-7}, "[1e-05,1e+15,-2.5e-07]"},
        {{1.5e300, 5e-324, -1e100}, "[1.5e+300,5e-324,-1e+100]"},
        {{std::nan(""), inf, -inf}, "[null,null,null]"},
    };
    // Each expected line is the fixed gyroscope wrapper around the case's array text.
    for (const auto &c : cases) {
        EXPECT_EQ(b.gyroscope(1.0, c.values),
            std::string(R"({"sensor":{"type":"gyroscope","values":)") + c.expected + R"(},"time":1.0})");
    }
}

// A mono line with intrinsics nests them as "cameraParameters" in its single entry, and the line
// number starts at 0.
TEST(RecordBuilder, MonoAndRgbdFramesAsDocumented) {
    RecordBuilder mono;
    const recorder::Intrinsics intrinsics{500, 500, 320, 240};
    EXPECT_EQ(mono.monoFrame(0.5, 640, 480, true, &intrinsics, ColorFormat::GRAY),
        R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":500.0,"focalLengthY":500.0,)"
        R"("principalPointX":320.0,"principalPointY":240.0},"colorFormat":"gray","height":480,"width":640}],)"
        R"("number":0,"time":0.5})");

    // A separate builder, so its counter starts again at 0; its second rgbdFrame gets number 1
    // both on the line and on the depth entry.
    RecordBuilder rgbd;
    EXPECT_EQ(rgbd.rgbdFrame(1.0, 640, 480, 640, 480, true, true, ColorFormat::RGB, ColorFormat::GRAY16, 0.001, true),
        R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":480,"width":640},{"aligned":true,"cameraInd":1,)"
        R"("colorFormat":"gray16","depthScale":0.001,"features":[],"hasDepth":true,"height":480,"number":0,)"
        R"("type":"depth","width":640}],"number":0,"time":1.0})");
    // The colour entry names its format also when it is NONE; the depth entry carries the line number.
    EXPECT_EQ(rgbd.rgbdFrame(1.1, 640, 480, 320, 240, true, true, ColorFormat::NONE, ColorFormat::GRAY16, 0.001, false),
        R"({"frames":[{"cameraInd":0,"colorFormat":"none","height":480,"width":640},{"aligned":false,"cameraInd":1,)"
        R"("colorFormat":"gray16","depthScale":0.001,"features":[],"hasDepth":true,"height":240,"number":1,)"
        R"("type":"depth","width":320}],"number":1,"time":1.1})");
}

// RGBA, BGR and BGRA are all expected under the name "rgb"; only RGBA_ALT is named "rgba".
TEST(RecordBuilder, ColorFormatNames) {
    const struct {
        ColorFormat format;
        const char *name;
    } cases[] = {{ColorFormat::GRAY, "gray"}, {ColorFormat::RGB, "rgb"}, {ColorFormat::RGBA, "rgb"},
        {ColorFormat::BGR, "rgb"}, {ColorFormat::BGRA, "rgb"}, {ColorFormat::RGBA_ALT, "rgba"},
        {ColorFormat::GRAY16, "gray16"}};
    // Each case makes two frame lines from the same builder; only the colorFormat member is
    // checked, not the numbers.
    RecordBuilder b;
    for (const auto &c : cases) {
        EXPECT_THAT(b.monoFrame(0, 4, 2, true, nullptr, c.format),
            testing::HasSubstr(std::string(R"("colorFormat":")") + c.name + "\""));
        // Without pixels the entry names no format.
        EXPECT_THAT(b.monoFrame(0, 4, 2, false, nullptr, c.format), testing::Not(testing::HasSubstr("colorFormat")));
    }
    // FLOAT32 and a value outside the enumeration must both throw invalid_argument.
    for (const ColorFormat bad : {ColorFormat::FLOAT32, static_cast<ColorFormat>(42)}) {
        // A try block instead of EXPECT_THROW, so the message, which gives the format as its
        // number, can be compared too.
        try {
            b.monoFrame(0, 4, 2, true, nullptr, bad);
            ADD_FAILURE() << "format " << static_cast<int>(bad) << " accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported recorder color format " + std::to_string(static_cast<int>(bad)));
        }
    }
}

// Each record starts from a fresh template: nothing of an earlier record carries over.
TEST(RecordBuilder, NoMemberLeaksIntoLaterRecords) {
    // Every frame kind advances the same counter: the calls below get numbers 0 to 5 in turn,
    // including the unchecked first and fifth calls.
    RecordBuilder b;
    const recorder::Intrinsics intrinsics{500, 501, 320, 240};
    const recorder::Intrinsics zero{0, 0, 0, 0};
    // Gives the builder a cameraParameters member that the next line must not repeat.
    b.monoFrame(0.5, 640, 480, true, &intrinsics, ColorFormat::GRAY);
    // A features line names no colour format and has no cameraParameters, even right after a frame
    // that had both.
    EXPECT_EQ(b.monoFeatures(0.55, 640, 480, {{7, 1.5f, 2.25f}}),
        R"({"frames":[{"cameraInd":0,"features":[{"id":7,"point":[1.5,2.25]}],"height":480,"width":640}],)"
        R"("number":1,"time":0.55})");
    EXPECT_EQ(b.monoFrame(0.6, 640, 480, true, nullptr, ColorFormat::GRAY),
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":480,"width":640}],"number":2,"time":0.6})");
    // With zero size, all-zero intrinsics and NONE, the entry keeps only cameraInd.
    EXPECT_EQ(b.monoFrame(0.7, 0, 0, true, &zero, ColorFormat::NONE), R"({"frames":[{"cameraInd":0}],"number":3,"time":0.7})");
    // Its result is not checked; it only takes number 4, so the rgbdFrame below is number 5.
    b.depthWithFeatures(
        0.8, {320, 200, {{1, 2, 3}}, true, ColorFormat::GRAY16, ColorFormat::GRAY, 0.5, {true, true, true}}, 0);
    // A colour picture of size 0 by 0 loses width and height but keeps its colorFormat; the depth
    // entry keeps its own 8 by 6 size.
    EXPECT_EQ(b.rgbdFrame(0.9, 0, 0, 8, 6, true, true, ColorFormat::RGB, ColorFormat::GRAY16, 0.25, false),
        R"({"frames":[{"cameraInd":0,"colorFormat":"rgb"},{"aligned":false,"cameraInd":1,"colorFormat":"gray16",)"
        R"("depthScale":0.25,"features":[],"hasDepth":true,"height":6,"number":5,"type":"depth","width":8}],)"
        R"("number":5,"time":0.9})");
    // A default Pose writes every position and orientation value and the time as 0.0.
    EXPECT_EQ(b.namedPose("groundTruth", recording::Pose()),
        R"({"groundTruth":{"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":0.0,"y":0.0,"z":0.0}},)"
        R"("time":0.0})");
}

// Entries of stereo lines carry their own picture counter, apart from the line number.
TEST(RecordBuilder, StereoLinesCountStreamsApartFromLines) {
    RecordBuilder b;
    EXPECT_EQ(b.stereoFeatures(1.0, 320, 200, {{5, 1, 2, 3, 4}}),
        R"({"frames":[{"cameraInd":0,"features":[{"id":5,"point":[1.0,2.0]}],"height":200,"width":320},)"
        R"({"cameraInd":1,"features":[{"id":5,"point":[3.0,4.0]}],"height":200,"width":320}],"number":0,"time":1.0})");
    const recorder::Intrinsics left{200, 201, 160, 100};
    for (int i = 0; i < 3; ++i) b.stereoFrame(1.0 + i, 320, 200, true, true, &left, &left, ColorFormat::GRAY);
    // The right camera has no pixels and no intrinsics: its entry is marked missingBitmap and
    // names no format.
    EXPECT_EQ(b.stereoFrame(5.0, 320, 200, true, false, &left, nullptr, ColorFormat::GRAY),
        R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":200.0,"focalLengthY":201.0,)"
        R"("principalPointX":160.0,"principalPointY":100.0},"colorFormat":"gray","height":200,"number":3,"width":320},)"
        R"({"cameraInd":1,"height":200,"missingBitmap":true,"number":3,"width":320}],"number":4,"time":5.0})");
}

// Depth lines: a depth entry plus one entry for each further image the frame puts in a stream.
TEST(RecordBuilder, DepthLines) {
    RecordBuilder b;
    recorder::DepthFeaturesFrame frame{
        320, 200, {{1, 10.5f, 20.25f}}, true, ColorFormat::GRAY16, ColorFormat::GRAY, 0.001, {true, true, true}};
    // With all three streams in use the line has entries for cameras 0, 1 and 2, each numbered 0.
    EXPECT_EQ(b.depthWithFeatures(1.0, frame, 0),
        R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,)"
        R"("features":[{"id":1,"point":[10.5,20.25]}],"hasDepth":true,"height":200,"number":0,"type":"depth",)"
        R"("width":320},{"cameraInd":1,"colorFormat":"gray","height":200,"number":0,"width":320},)"
        R"({"cameraInd":2,"colorFormat":"gray","height":200,"number":0,"width":320}],"number":0,"time":1.0})");
    // Features alone: no depth picture in stream 3 for this line.
    frame.hasDepth = false;
    frame.inStream[0] = false;
    frame.imageFormat = ColorFormat::NONE;
    EXPECT_EQ(b.depthWithFeatures(1.0, frame, 3),
        R"({"frames":[{"aligned":true,"cameraInd":3,"colorFormat":"none","depthScale":0.001,)"
        R"("features":[{"id":1,"point":[10.5,20.25]}],"hasDepth":false,"height":200,"missingBitmap":true,)"
        R"("number":1,"type":"depth","width":320}],"number":1,"time":1.0})");

    // The third stream is unused, so only a depth entry and one image entry are expected.
    const recorder::DepthFeaturesFrame unaligned{
        640, 480, {}, true, ColorFormat::GRAY16, ColorFormat::RGB, 0.001, {true, true, false}};
    // The depth size 320 by 240 is written as depthWidth and depthHeight apart from the 640 by 480
    // picture size; the image entry is number 1 because its stream took one earlier picture, while
    // the line is number 2.
    EXPECT_EQ(b.unalignedDepth(1.5, unaligned, 320, 240),
        R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","depthHeight":240,"depthScale":0.001,)"
        R"("depthWidth":320,"features":[],"hasDepth":true,"height":480,"number":2,"type":"depth","width":640},)"
        R"({"cameraInd":1,"colorFormat":"rgb","height":480,"number":1,"width":640}],"number":2,"time":1.5})");
}

// A builder with a folder writes descriptor files into it.
TEST(RecordBuilder, FrameSetWithDescriptorFiles) {
    test_support::TempFolder folder;
    RecordBuilder b(folder.path);
    // Seven lines without pixels raise the counter to 7, which names the descriptor file
    // freak1/00000007.bin, zero-padded to eight digits.
    for (int i = 0; i < 7; ++i) b.monoFrame(i, 4, 2, false, nullptr, ColorFormat::NONE);

    // Distinct bytes in every field, so any misplaced byte in the packed record shows.
    murvex::FreakDescriptorRecord record{};
    for (int i = 0; i < 64; ++i) record.descriptor[i] = static_cast<std::uint8_t>(i + 1);
    record.values[0] = 1.5f;
    record.values[1] = 2.5f;
    record.values[2] = 3.5f;
    record.unused = 0xAABBCCDDu;
    record.size = 9;
    // The packed record has 78 bytes: the first 76 match the record's own (64 descriptor bytes and
    // three floats), byte 76 is the low byte of the unused field and byte 77 is the size.
    const recorder::PackedFreakRecord packed = recorder::packFreakRecord(record);
    EXPECT_EQ(std::memcmp(packed.data(), &record, 76), 0);
    EXPECT_EQ(packed[76], 0xDD);
    EXPECT_EQ(packed[77], 9);

    // One entry for each camera, with its pixels flag, depth flag, depth scale, features and
    // descriptors.
    std::vector<recorder::FrameSetEntry> frames(3);
    frames[0] = {640, 480, ColorFormat::GRAY, true, false, 1.0f, {}, {packed, packed}};
    frames[1] = {640, 480, ColorFormat::GRAY16, true, true, 0.001f, {{4, 1, 2}}, {}};
    // No pixels here, so this entry is written with format "none", missingBitmap and no size.
    frames[2] = {640, 480, ColorFormat::RGB, false, false, 1.0f, {}, {}};
    // The depth scale 0.001f appears widened to double; only the first entry has descriptors, so
    // only it gets a descriptorPath.
    EXPECT_EQ(b.frameSet(3.0, frames),
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","descriptorPath":"freak1/00000007.bin","height":480,)"
        R"("width":640},{"aligned":true,"cameraInd":1,"colorFormat":"gray16","depthScale":0.0010000000474974513,)"
        R"("features":[{"id":4,"point":[1.0,2.0]}],"hasDepth":true,"height":480,"width":640},)"
        R"({"cameraInd":2,"colorFormat":"none","missingBitmap":true}],"number":7,"time":3.0})");
    const std::string file = folder.read("freak1/00000007.bin");
    // Both records of the first entry go to the one file, back to back.
    ASSERT_EQ(file.size(), 2 * 78u);
    EXPECT_EQ(std::memcmp(file.data() + 78, packed.data(), 78), 0);
    // The descriptor files announce their layout, so a replay reads them as written.
    EXPECT_EQ(folder.read("info.json"), "{\"data\":[{\"binary layout\":\"64BfffBB\",\"name\":\"freak1/\"}]}\n");
}

// A descriptor file or the layout file that cannot be written (a full disk, here /dev/full) is
// reported once, naming it; the layout file is written with a later descriptor file.
TEST(RecordBuilder, UnwritableDescriptorFilesAreReportedOnce) {
    // Each case makes some files unwritable and names the one whose failure must be reported.
    const struct {
        std::vector<std::string> unwritable;
        std::string reported;
        bool layoutWritten;
    } cases[] = {
        {{"info.json"}, "info.json", false},
        {{"freak1/00000000.bin", "freak1/00000001.bin"}, "freak1/00000000.bin", true},
    };
    std::vector<recorder::FrameSetEntry> frames(1);
    // One camera with a single empty descriptor record, so each frame set writes one descriptor
    // file.
    frames[0] = {640, 480, ColorFormat::GRAY, true, false, 1.0f, {}, {recorder::PackedFreakRecord{}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reported);
        test_support::TempFolder folder;
        std::filesystem::create_directories(folder.file("freak1"));
        // A link to /dev/full makes every write to that name fail with "No space left on device".
        for (const auto &name : c.unwritable) std::filesystem::create_symlink("/dev/full", folder.file(name));
        RecordBuilder b(folder.path);
        testing::internal::CaptureStderr();
        // Frame sets 0 to 2 write files 00000000 to 00000002; in the second case the first two
        // fail, yet only the first is reported, and the third must still hold its 78 bytes.
        for (int i = 0; i < 3; ++i) b.frameSet(i, frames);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex ERROR: Could not write " + folder.file(c.reported)
                + " (No space left on device); later such failures are not reported.\n");
        EXPECT_EQ(folder.read("freak1/00000002.bin").size(), 78u);
        // In the first case info.json itself is the unwritable link, so its content is checked
        // only in the second case.
        if (c.layoutWritten) {
            EXPECT_FALSE(folder.read("info.json").empty());
        }
    }
}

// Free JSON text: one-line input is kept as typed, spaces included, with one line end appended.
TEST(RecordBuilder, FreeJsonText) {
    EXPECT_EQ(RecordBuilder::freeJsonText(R"({"time":1, "x": [1, 2]})"), "{\"time\":1, \"x\": [1, 2]}\n");
    // Text that already ends in a line end does not get a second one.
    EXPECT_EQ(RecordBuilder::freeJsonText("{\"a\": 1}\n"), "{\"a\": 1}\n");
    // Text over several lines is parsed and written again on one line, with sorted keys and no
    // spaces.
    EXPECT_EQ(RecordBuilder::freeJsonText("{\n  \"b\": 2.0,\n  \"a\": [1]\n}\n"), "{\"a\":[1],\"b\":2.0}\n");
    // Unparsable, unfinished and empty text all throw invalid_argument.
    for (const char *bad : {"{bad", "{\"a\":\n", ""}) {
        EXPECT_THROW(RecordBuilder::freeJsonText(bad), std::invalid_argument) << bad;
    }
}

TEST(JsonlFile, VersionLineFirstAndEveryLineFlushed) {
    test_support::TempFolder folder;
    {
        recorder::JsonlFile file(folder.path);
        EXPECT_TRUE(file.opened());
        // The version line is written when the file opens, before any other line.
        EXPECT_EQ(folder.read("data.jsonl"), "{\"version\":\"1.0.0\"}\n");
        RecordBuilder b;
        file.writeLine(b.droppedFrame(1.0));
        // writeText takes text that already ends its line, unlike writeLine.
        file.writeText(RecordBuilder::freeJsonText(R"({"time":2,"trigger":{"tag":1}})"));
        // Readable while the file is still open.
        EXPECT_EQ(folder.read("data.jsonl"),
            "{\"version\":\"1.0.0\"}\n{\"droppedFrame\":true,\"time\":1.0}\n{\"time\":2,\"trigger\":{\"tag\":1}}\n");
    }
    // A folder that does not exist gives a file that reports it is not open, instead of throwing.
    EXPECT_FALSE(recorder::JsonlFile(folder.path + "/missing/folder").opened());
}

} // namespace
