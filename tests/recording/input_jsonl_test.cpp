/*
 * Tests the data.jsonl reader that InputI::create opens on a recording folder. Each test writes a
 * log into the fixture's temporary folder, opens it and checks what readLine puts into an
 * InputLine, which errors and stderr warnings it gives, and the side queries: frame-rate estimate,
 * camera count, video lookup and cameras with pictures. readLine goes forward one record at a time
 * and returns false at the end, and rewind starts it over. The tests rely on each write replacing
 * data.jsonl, so reopening the folder reads only the lines just written.
 */
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording/input_filter.hpp"
#include "recording/record_builder.hpp"
#include "recording/temp_folder.hpp"

namespace {

using murvex::ColorFormat;
using odometry::InputI;
using odometry::InputLine;
using testing::HasSubstr;

// Reads the lines of a data.jsonl written from `lines`.
class InputJsonl : public testing::Test {
protected:
    // Writes `lines` as the folder's data.jsonl and opens a fresh reader on the folder, so every
    // call starts reading at the first line.
    std::unique_ptr<InputI> open(const std::vector<std::string> &lines) {
        folder.writeLines(lines);
        return InputI::create(folder.path);
    }

    // The record of a log holding the single line `text`.
    InputLine readOne(const std::string &text) {
        // A failed first read is reported by EXPECT_TRUE but does not stop the test, which then
        // checks a default-constructed line.
        auto input = open({text});
        InputLine line;
        EXPECT_TRUE(input->readLine(line));
        return line;
    }

    // True when the line carries anything: a has-flag, or a trigger tag or frame number other than
    // -1, the value these tests treat as absent.
    static bool anyPart(const InputLine &l) {
        return l.hasAccelerometer || l.hasGyroscope || l.hasAltitude || l.hasVps || l.hasFrames || l.hasGnss ||
               l.hasLidar || l.hasExternalPose || l.hasJsonLine || l.triggerTag != -1 || l.frameNumber != -1;
    }

    // One temporary recording folder per test, shared by open, readOne and the tests that write
    // files into it directly.
    test_support::TempFolder folder;
};

TEST_F(InputJsonl, LinesWithoutParts) {
    // Lines that parse as JSON but give no record: a version line, a frame number without frames,
    // a bare array, a depth object, a magnetometer sensor, a trigger without tag and an unknown
    // member.
    for (const char *text : {R"({"version":"1.0.0"})", R"({"number":3})", R"([1,2])", R"({"time":1.5,"depth":{}})",
             R"({"time":1.5,"sensor":{"type":"magnetometer","values":[1,2,3]}})", R"({"time":1.5,"trigger":{}})",
             R"({"time":1.5,"unknown":{"a":1}})"}) {
        const InputLine line = readOne(text);
        EXPECT_FALSE(anyPart(line)) << text;
        // Only lines that hold "time":1.5 carry a time; the others, such as {"number":3}, keep
        // 0.0.
        EXPECT_EQ(line.time, std::string(text).find("1.5") != std::string::npos ? 1.5 : 0.0) << text;
    }
}

TEST_F(InputJsonl, SensorLines) {
    // The three values map to x, y, z, so [0,0,9] gives z = 9, and no other sensor flag is set.
    InputLine line = readOne(R"({"time":2,"sensor":{"type":"accelerometer","values":[0,0,9]}})");
    ASSERT_TRUE(line.hasAccelerometer);
    EXPECT_FALSE(line.hasGyroscope);
    EXPECT_EQ(line.time, 2.0);
    EXPECT_EQ(line.accelerometer.z, 9.0);
    // Member order does not matter: "sensor" comes before "time" here.
    line = readOne(R"({"sensor":{"type":"gyroscope","values":[0.01,-0.002,0.5]},"time":12.5})");
    ASSERT_TRUE(line.hasGyroscope);
    EXPECT_EQ(line.gyroscope.y, -0.002);
    // Altitude takes one value and is stored as a float, hence the comparison with 12.3f.
    line = readOne(R"({"sensor":{"type":"altitude","values":[12.3]},"time":1})");
    ASSERT_TRUE(line.hasAltitude);
    EXPECT_EQ(line.altitude, 12.3f);
    // "sensor" wins over every other member.
    line = readOne(R"({"time":1,"gps":{"latitude":1,"longitude":2,"altitude":3,"accuracy":1},)"
                   R"("sensor":{"type":"gyroscope","values":[1,2,3]}})");
    // With both "gps" and "sensor" present, only the sensor reading is taken.
    EXPECT_TRUE(line.hasGyroscope);
    EXPECT_FALSE(line.hasGnss);
}

TEST_F(InputJsonl, FramesEntries) {
    // One entry for camera 2 makes the reader produce frames 0 and 1 as well, so the vector is
    // indexed by camera.
    InputLine line = readOne(R"({"time":4,"number":9,"frames":[{"cameraInd":2,"width":640,"height":480,)"
                             R"("colorFormat":"gray","time":4.25,"cameraParameters":{"focalLength":500,)"
                             R"("principalPointX":320,"principalPointY":240},"aligned":false,"depthScale":0.001,)"
                             R"("features":[{"id":3,"point":[1.5,2.5]}],"missingBitmap":true,)"
                             R"("descriptorPath":"freak3/00000009.bin"}]})");
    ASSERT_TRUE(line.hasFrames);
    EXPECT_EQ(line.frameNumber, 9);
    ASSERT_EQ(line.frames.size(), 3u);
    // Cameras without an entry keep defaults: the line time, -1 for sizes, scale and fx, BGR, and
    // aligned.
    for (int i = 0; i < 2; ++i) {
        const odometry::InputLineFrame &fresh = line.frames[i];
        EXPECT_EQ(fresh.time, 4.0);
        EXPECT_EQ(fresh.width, -1);
        EXPECT_EQ(fresh.depthWidth, -1);
        EXPECT_EQ(fresh.depthScale, -1.0);
        EXPECT_EQ(fresh.colorFormat, ColorFormat::BGR);
        EXPECT_EQ(fresh.cameraParameters.fx, -1.0);
        EXPECT_FALSE(fresh.unaligned);
    }
    // The entry's own time 4.25 replaces the line time 4.0 for its frame only.
    const odometry::InputLineFrame &f = line.frames[2];
    EXPECT_EQ(f.time, 4.25);
    // A single "focalLength" of 500 fills both fx and fy.
    EXPECT_EQ(f.cameraParameters.fx, 500.0);
    EXPECT_EQ(f.cameraParameters.fy, 500.0);
    EXPECT_EQ(f.cameraParameters.cx, 320.0);
    EXPECT_EQ(f.cameraParameters.cy, 240.0);
    // "aligned":false is stored inverted, as unaligned = true.
    EXPECT_TRUE(f.unaligned);
    EXPECT_TRUE(f.hasDepthScale);
    EXPECT_EQ(f.depthScale, 0.001);
    EXPECT_EQ(f.colorFormat, ColorFormat::GRAY);
    EXPECT_EQ(f.width, 640);
    // With no depth size given, the depth size copies the picture size, 640 x 480.
    EXPECT_EQ(f.depthWidth, 640);
    EXPECT_EQ(f.depthHeight, 480);
    EXPECT_TRUE(f.missingBitmap);
    EXPECT_EQ(f.descriptorPath, "freak3/00000009.bin");
    ASSERT_EQ(f.features.size(), 1u);
    EXPECT_EQ(f.features[0].id, 3);
    EXPECT_EQ(f.features[0].y, 2.5f);

    // A later entry of the same camera replaces the earlier one; "focalLength" does not override
    // focal lengths that are given.
    line = readOne(R"({"time":1,"number":0,"frames":[{"cameraInd":0,"width":1},{"cameraInd":0,"width":2,)"
                   R"("depthWidth":320,"aligned":true,"cameraParameters":{"focalLengthX":400,"focalLengthY":410,)"
                   R"("focalLength":1}}]})");
    // Two entries for camera 0 leave one frame holding the second entry's values.
    ASSERT_EQ(line.frames.size(), 1u);
    EXPECT_EQ(line.frames[0].width, 2);
    EXPECT_EQ(line.frames[0].depthWidth, 320);
    // The second entry sets "aligned":true, so unaligned is false even though no entry cleared it
    // explicitly.
    EXPECT_FALSE(line.frames[0].unaligned);
    EXPECT_EQ(line.frames[0].cameraParameters.fx, 400.0);
    EXPECT_EQ(line.frames[0].cameraParameters.fy, 410.0);
}

TEST_F(InputJsonl, ColorNames) {
    // Accepted color names; "rgba" reads as RGB, not as a separate format.
    const struct {
        const char *name;
        ColorFormat format;
    } cases[] = {{"gray", ColorFormat::GRAY}, {"rgb", ColorFormat::RGB}, {"rgba", ColorFormat::RGB},
        {"gray16", ColorFormat::GRAY16}, {"none", ColorFormat::NONE}};
    for (const auto &c : cases) {
        const InputLine line = readOne(std::string(R"({"time":1,"number":0,"frames":[{"cameraInd":0,"colorFormat":")") +
                                       c.name + "\"}]}");
        EXPECT_EQ(line.frames.at(0).colorFormat, c.format) << c.name;
    }
    // Names are case-sensitive, so "GRAY" fails like the unknown "bgr" and the empty name.
    for (const char *bad : {"GRAY", "bgr", ""}) {
        auto input = open({std::string(R"({"time":1,"number":0,"frames":[{"cameraInd":0,"colorFormat":")") + bad + "\"}]}"});
        InputLine line;
        try {
            input->readLine(line);
            // Reached only when readLine did not throw.
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error &e) {
            // The message is the fixed text followed by the name exactly as written.
            EXPECT_EQ(std::string(e.what()), std::string("Unsupported recorder color format ") + bad);
        }
    }
}

TEST_F(InputJsonl, Gnss) {
    // The covariance is rebuilt from "accuracy" alone: 2 gives a diagonal of 2² = 4, and the given
    // all-9 matrix is ignored.
    InputLine line = readOne(R"({"time":3,"gps":{"latitude":60,"longitude":24,"altitude":10,"accuracy":2,)"
                             R"("enuPositionCovariance":[[9,9,9],[9,9,9],[9,9,9]]}})");
    ASSERT_TRUE(line.hasGnss);
    EXPECT_EQ(line.gnss.time, 3.0);
    EXPECT_EQ(line.gnss.coordinates.latitude, 60.0);
    EXPECT_EQ(line.gnss.coordinates.altitude, 10.0);
    const recording::Matrix3 diag4{{{4, 0, 0}, {0, 4, 0}, {0, 0, 4}}};
    EXPECT_EQ(line.gnss.positionCovariance, diag4);
    // "rtkgps" is read as GNSS too; "verticalAccuracy" 5 sets the vertical variance to 25 while
    // the horizontal one stays 2² = 4.
    line = readOne(R"({"time":3,"rtkgps":{"latitude":60,"longitude":24,"altitude":10,"accuracy":2,"verticalAccuracy":5}})");
    ASSERT_TRUE(line.hasGnss);
    EXPECT_EQ(line.gnss.positionCovariance[1][1], 4.0);
    EXPECT_EQ(line.gnss.positionCovariance[2][2], 25.0);
}

TEST_F(InputJsonl, ExternalPoseAndVps) {
    // Warnings go to stderr and are checked once all five lines have been read.
    testing::internal::CaptureStderr();
    auto input = open({
        R"({"time":1,"externalPose":{"position":{"x":1,"y":2,"z":3},"orientation":{"w":1,"x":0,"y":0,"z":0},)"
        R"("positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]}})",
        R"({"time":2,"externalPose":{"orientation":{"w":1,"x":0,"y":0,"z":0},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]}})",
        R"({"time":3,"externalPose":{"position":{"y":1},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]}})",
        R"({"time":4,"vps":{"rays":[[0,0,1],[0,1,0]],"points":[[1,2,3]],"pose":{"position":{"x":5,"y":6,"z":7},)"
        R"("orientation":{"x":0,"y":0,"z":0,"w":1}}}})",
        R"({"time":5,"externalPose":{"position":{"x":1,"y":2,"z":3},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]}})",
    });
    InputLine line;
    // A full external pose; with no orientation variance given, it reads as -1.
    ASSERT_TRUE(input->readLine(line));
    ASSERT_TRUE(line.hasExternalPose);
    EXPECT_EQ(line.externalPose.orientationVariance, -1.0);
    EXPECT_EQ(line.externalPose.pose.time, 1.0);
    EXPECT_EQ(line.externalPose.pose.position.z, 3.0);
    EXPECT_EQ(line.externalPose.pose.orientation.w, 1.0);

    ASSERT_TRUE(input->readLine(line));
    EXPECT_TRUE(line.hasExternalPose); // missing position: kept at zero, with a warning
    EXPECT_EQ(line.externalPose.pose.position.x, 0.0);
    // A position lacking "x" makes the whole pose rejected, with an "Invalid position" warning.
    ASSERT_TRUE(input->readLine(line));
    EXPECT_FALSE(line.hasExternalPose); // position without "x"

    // The VPS line also yields an external pose from its "pose", with orientation variance 1 and
    // an identity position covariance.
    ASSERT_TRUE(input->readLine(line));
    ASSERT_TRUE(line.hasVps);
    // Two rays but one point give one entry, because rays and points are paired by index.
    ASSERT_EQ(line.vps.size(), 1u); // rays and points walked in step
    EXPECT_EQ(line.vps[0].point.z, 3.0);
    ASSERT_TRUE(line.hasExternalPose);
    EXPECT_EQ(line.externalPose.pose.position.y, 6.0);
    EXPECT_EQ(line.externalPose.orientationVariance, 1.0);
    const recording::Matrix3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    EXPECT_EQ(line.externalPose.positionCovariance, identity);

    // Once a VPS pose was seen, external poses are no longer read, also after rewinding.
    ASSERT_TRUE(input->readLine(line));
    // The fifth line holds a valid external pose, yet it is dropped because a VPS pose came before
    // it.
    EXPECT_FALSE(line.hasExternalPose);
    input->rewind();
    ASSERT_TRUE(input->readLine(line));
    // The rewound reader returns the first line again, but its external pose stays off, so the VPS
    // state outlives rewind.
    EXPECT_EQ(line.time, 1.0);
    EXPECT_FALSE(line.hasExternalPose);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_THAT(warnings, HasSubstr("Murvex WARN: Missing position in `externalPose` pose.\n"));
    EXPECT_THAT(warnings, HasSubstr("Murvex WARN: Invalid position in `externalPose` pose.\n"));

    testing::internal::CaptureStderr();
    // An orientation with only "w" is invalid: the VPS data is kept and no external pose is made.
    line = readOne(R"({"time":1,"vps":{"rays":[],"points":[],"pose":{"position":{"x":1,"y":2,"z":3},"orientation":{"w":1}}}})");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Murvex WARN: Invalid orientation in `pose` pose.\n"));
    EXPECT_TRUE(line.hasVps);
    EXPECT_FALSE(line.hasExternalPose);
}

TEST_F(InputJsonl, TriggersAndNamedPoses) {
    // A trigger's integer tag lands in triggerTag.
    EXPECT_EQ(readOne(R"({"time":7,"trigger":{"tag":3}})").triggerTag, 3);
    // A line with "output" is handed on as raw JSON text, with only that member's name changed to
    // "outputPrevious".
    const std::string output = R"({"time":4,"output":{"position":{"x":1}},"outputs":1})";
    InputLine line = readOne(output);
    ASSERT_TRUE(line.hasJsonLine);
    EXPECT_EQ(line.jsonLine, R"({"time":4,"outputPrevious":{"position":{"x":1}},"outputs":1})");
    const std::string groundTruth = R"({"groundTruth":{"position":{"x":1}},"output":{},"time":4})";
    // The trailing carriage return is stripped, and this line, which has "groundTruth" next to an
    // empty "output", comes back unchanged.
    line = readOne(groundTruth + "\r");
    ASSERT_TRUE(line.hasJsonLine);
    EXPECT_EQ(line.jsonLine, groundTruth);
    // A name written with escapes is the same member; its text cannot be found to replace.
    line = readOne(R"({"\u006futput":{"position":{"x":1}},"time":4})");
    ASSERT_TRUE(line.hasJsonLine);
    // The text is compared as parsed JSON because the escaped name cannot be matched as plain
    // text.
    EXPECT_EQ(nlohmann::json::parse(line.jsonLine), nlohmann::json::parse(R"({"outputPrevious":{"position":{"x":1}},"time":4})"));
}

// A line is read whole only up to a bound (32 MiB): a file that is one endless line is an error,
// not an allocation of its size.
TEST_F(InputJsonl, OverlongLinesAreErrors) {
    const std::string first = R"({"time":1,"trigger":{"tag":1}})";
    // The middle line is one byte over 32 << 20 = 33554432 bytes.
    folder.write("data.jsonl", first + "\n" + std::string((32u << 20) + 1, ' ') + "\n" + first + "\n");
    auto input = InputI::create(folder.path);
    InputLine line;
    // The line before the long one reads normally, so the error comes only when the long line is
    // reached.
    ASSERT_TRUE(input->readLine(line));
    // The message gives the 1-based line number and the full file path.
    const std::string message = "Line 2 of " + folder.file("data.jsonl") + " is longer than 33554432 bytes.";
    try {
        input->readLine(line);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(error.what(), message);
    }
    double fps = 0;
    // The frame-rate estimate reads the same file and meets the same bound.
    EXPECT_THROW(input->estimateFrameRate(fps), std::runtime_error);

    // Exactly 32 << 20 spaces are accepted, and the last line has no newline.
    folder.write("data.jsonl", first + "\n" + std::string(32u << 20, ' ') + "\n" + first); // at the bound
    input = InputI::create(folder.path);
    std::vector<int> tags;
    // Whatever the blank long line prints is captured and discarded; only the two tags are
    // checked.
    testing::internal::CaptureStderr();
    while (input->readLine(line)) tags.push_back(line.triggerTag);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tags, (std::vector<int>{1, 1}));
}

TEST_F(InputJsonl, LineEndsAndMalformedLines) {
    // CRLF endings, an empty line, a non-JSON line and a last line without a newline, all in one
    // log.
    folder.write("data.jsonl", "{\"version\":\"1.0.0\"}\r\n{\"time\":1,\"trigger\":{\"tag\":1}}\r\n\n"
                               "not json\n{\"time\":2,\"trigger\":{\"tag\":2}}\n{\"time\":3,\"trigger\":{\"tag\":3}}");
    auto input = InputI::create(folder.path);
    testing::internal::CaptureStderr();
    std::vector<int> tags;
    InputLine line;
    while (input->readLine(line)) tags.push_back(line.triggerTag);
    EXPECT_FALSE(input->readLine(line));
    // Four records come out: the version line as -1, then tags 1, 2 and 3. The empty line and "not
    // json" produce none.
    EXPECT_EQ(tags, (std::vector<int>{-1, 1, 2, 3}));
    // Exactly one warning is printed for these lines, and its quoted text is empty.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex WARN: Malformed JSON line: \n");

    // A recording cut by a crash: its last line is incomplete.
    folder.write("data.jsonl", "{\"time\":1,\"trigger\":{\"tag\":1}}\n{\"time\":2,\"sensor\":{\"type\":\"gyro");
    input = InputI::create(folder.path);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(input->readLine(line));
    EXPECT_EQ(line.triggerTag, 1);
    // The incomplete last line ends the reading instead of throwing, and its partial text is
    // quoted in the warning.
    EXPECT_FALSE(input->readLine(line));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: Malformed JSON line: {\"time\":2,\"sensor\":{\"type\":\"gyro\n");
}

TEST_F(InputJsonl, InvalidMembersAreClearErrors) {
    // Each case pairs an invalid line with the member path the error must name; camera indices run
    // 0-4, and 4294967296 is rejected as too large for an integer before the 0-4 check.
    const struct {
        const char *line;
        const char *member;
    } cases[] = {
        {R"({"time":"1"})", "`time` must be a number"},
        {R"({"time":1,"sensor":{"type":"gyroscope","values":[1,2]}})", "`sensor.values` must be an array of at least 3"},
        {R"({"time":1,"sensor":{"type":"gyroscope","values":[1,"2",3]}})", "`sensor.values[1]` must be a number"},
        {R"({"time":1,"sensor":{"type":7,"values":[1,2,3]}})", "`sensor.type` must be a string"},
        {R"({"time":1,"sensor":[1]})", "`sensor` must be an object"},
        {R"({"time":1,"frames":[]})", "`number` must be present"},
        {R"({"time":1,"number":0.5,"frames":[]})", "`number` must be an integer"},
        {R"({"time":1,"number":0,"frames":{}})", "`frames` must be an array"},
        {R"({"time":1,"number":0,"frames":[{"width":2}]})", "`frames[0].cameraInd` must be present"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":5}]})", "`frames[0].cameraInd` must be a camera index 0-4"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":-1}]})", "`frames[0].cameraInd` must be a camera index 0-4"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":4294967296}]})", "`frames[0].cameraInd` must be an integer in range"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":0,"aligned":1}]})", "`frames[0].aligned` must be a boolean"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":0,"colorFormat":1}]})", "`frames[0].colorFormat` must be a string"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":0,"features":[{"id":1,"point":[1]}]}]})",
            "`frames[0].features[0].point` must be an array of at least 2"},
        {R"({"time":1,"number":0,"frames":[{"cameraInd":0,"descriptorPath":3}]})",
            "`frames[0].descriptorPath` must be a string"},
        {R"({"time":1,"gps":{"latitude":1,"longitude":2,"altitude":3}})", "`gps.accuracy` must be present"},
        {R"({"time":1,"vps":{"rays":[]}})", "`vps.points` must be present"},
        {R"({"time":1,"vps":{"rays":[[1,2]],"points":[[1,2,3]]}})", "`vps.rays[0]` must be an array of at least 3"},
        {R"({"time":1,"externalPose":{"position":{"x":1,"y":2,"z":3}}})", "`externalPose.positionCovariance` must be present"},
        {R"({"time":1,"externalPose":{"position":{"x":1,"y":2},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]}})",
            "`externalPose.position.z` must be present"},
        {R"({"time":1,"externalPose":{"positionCovariance":[[1,0,0],[0,1],[0,0,1]]}})",
            "`externalPose.positionCovariance[1]` must be an array of at least 3"},
        {R"({"time":1,"trigger":{"tag":"a"}})", "`trigger.tag` must be an integer"},
        {R"({"time":1,"lidar":{"model":"Livox MID-70"}})", "`lidar.dataFile` must be present"},
    };
    for (const auto &c : cases) {
        auto input = open({R"({"version":"1.0.0"})", c.line});
        InputLine line;
        ASSERT_TRUE(input->readLine(line));
        try {
            input->readLine(line);
            ADD_FAILURE() << "accepted: " << c.line;
        } catch (const std::runtime_error &e) {
            // The message has to contain both the member path and the whole offending line.
            EXPECT_THAT(e.what(), HasSubstr(std::string("Invalid data.jsonl line 2: ") + c.member)) << c.line;
            EXPECT_THAT(e.what(), HasSubstr(c.line));
        }
    }
}

TEST_F(InputJsonl, MissingLog) {
    try {
        // Creating a reader on a folder without data.jsonl throws at once, before any read.
        InputI::create(folder.path);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Could not open " + folder.path + "/data.jsonl.");
    }
}

TEST_F(InputJsonl, FrameRateEstimate) {
    std::vector<std::string> lines = {R"({"version":"1.0.0"})"};
    for (int i = 0; i <= 30; ++i) {
        lines.push_back(R"({"frames":[],"number":)" + std::to_string(i) + R"(,"time":)" + std::to_string(0.1 * i) + "}");
        lines.push_back(R"({"sensor":{"type":"gyroscope","values":[0,0,0]},"time":1})");
    }
    auto input = open(lines);
    double fps = 0;
    // The estimate returns true and writes the rate into its out parameter.
    EXPECT_TRUE(input->estimateFrameRate(fps));
    EXPECT_EQ(fps, 10.0);
    // The reader's own position is untouched.
    InputLine line;
    ASSERT_TRUE(input->readLine(line));
    // The second read gives frame 0 after the version line, which shows the estimate did not move
    // the reader.
    ASSERT_TRUE(input->readLine(line));
    EXPECT_EQ(line.frameNumber, 0);

    // The second frames line is cut: the third one stands in for it.
    lines[3] = R"({"frames":[],"number":1,"ti)";
    EXPECT_TRUE(open(lines)->estimateFrameRate(fps));
    EXPECT_EQ(fps, 10.0);

    // Only frame 0 and the cut line remain, so no rate can be formed: false, with fps set to -1.
    input = open({lines[0], lines[1], lines[3]});
    EXPECT_FALSE(input->estimateFrameRate(fps));
    EXPECT_EQ(fps, -1.0);
    // Three frames at the same time also give false.
    input = open({R"({"frames":[],"number":0,"time":0})", R"({"frames":[],"number":1,"time":0})",
        R"({"frames":[],"number":2,"time":0})"});
    EXPECT_FALSE(input->estimateFrameRate(fps));
}

TEST_F(InputJsonl, VideoFilesAndCameraCount) {
    folder.writeLines({R"({"version":"1.0.0"})"});
    // A log with no video files counts zero cameras.
    EXPECT_EQ(InputI::create(folder.path)->getCameraCount(), 0);
    folder.write("data.mkv", "x");
    folder.write("data.mp4", "x");
    // File names run "data" for camera 0 and "data<i+1>" or "frames<i+1>" for camera i, so frames2
    // belongs to camera 1 and data4.avi to camera 3.
    folder.write("frames2/00000000.png", "x");
    folder.write("data4.avi", "x");
    auto input = InputI::create(folder.path);
    EXPECT_EQ(input->getCameraCount(), 2); // counting stops at the first camera without one
    EXPECT_EQ(input->getPath(), folder.path + "/data.jsonl");
    bool isImageFolder = true;
    // When both data.mkv and data.mp4 exist for camera 0, data.mp4 is returned.
    EXPECT_EQ(input->findVideoFile(0, isImageFolder), folder.path + "/data.mp4");
    EXPECT_FALSE(isImageFolder);
    EXPECT_EQ(input->findVideoFile(1, isImageFolder), folder.path + "/frames2");
    EXPECT_TRUE(isImageFolder);
    // Camera 2 has nothing, so the result is an empty path and isImageFolder is reset to false.
    EXPECT_EQ(input->findVideoFile(2, isImageFolder), "");
    EXPECT_FALSE(isImageFolder);
    // A file beyond the counted cameras is still found when asked for by index.
    EXPECT_EQ(input->findVideoFile(3, isImageFolder), folder.path + "/data4.avi");
}

// Something else in a video's place is that camera's video: opening it refuses it, naming it.
TEST_F(InputJsonl, DirectoriesAndFifosInAVideosPlaceAreItsVideo) {
    folder.writeLines({R"({"version":"1.0.0"})"});
    // A directory named like camera 0's video and a FIFO named like camera 1's both count as that
    // camera's video.
    std::filesystem::create_directories(folder.file("data.bin"));
    ASSERT_EQ(::mkfifo(folder.file("data2.mkv").c_str(), 0600), 0);
    auto input = InputI::create(folder.path);
    EXPECT_EQ(input->getCameraCount(), 2);
    bool isImageFolder = true;
    EXPECT_EQ(input->findVideoFile(0, isImageFolder), folder.path + "/data.bin");
    EXPECT_EQ(input->findVideoFile(1, isImageFolder), folder.path + "/data2.mkv");
}

// The cameras the first frames line has pictures of: those with a picture format that are not
// marked missing.
TEST_F(InputJsonl, CamerasWithPictures) {
    const std::string imu = R"({"sensor":{"type":"gyroscope","values":[0,0,1]},"time":1})";
    const struct {
        std::vector<std::string> lines;
        std::vector<int> cameras;
    } cases[] = {
        {{imu}, {}},
        {{imu, R"({"frames":[{"cameraInd":1,"colorFormat":"gray"},{"cameraInd":0,"colorFormat":"rgb"}],"number":0,"time":1})"},
            {1, 0}},
        {{R"({"frames":[{"cameraInd":0,"colorFormat":"none"},{"cameraInd":1}],"number":0,"time":1})",
             R"({"frames":[{"cameraInd":0,"colorFormat":"gray"}],"number":1,"time":2})"},
            {}},
        {{R"({"frames":[{"cameraInd":0,"colorFormat":"gray","missingBitmap":true},{"cameraInd":2,"colorFormat":"gray16"}],"number":0,"time":1})"},
            {2}},
        // Lines the reader does not take as frames lines.
        {{R"({"version":"1.0.0","frames":[{"cameraInd":0,"colorFormat":"gray"}]})",
             R"({"sensor":{"type":"gyroscope","values":[0,0,1]},"frames":[{"cameraInd":0,"colorFormat":"gray"}],"time":1})",
             R"({"frames":[{"cameraInd":3,"colorFormat":"gray"}],"number":0,"time":1})"},
            {3}},
    };
    for (const auto &c : cases) {
        // Names the failing case by its last line.
        SCOPED_TRACE(c.lines.back());
        EXPECT_EQ(open(c.lines)->camerasWithPictures(), c.cameras);
    }
}

// Lines from the record builders read back as the values they were built from.
TEST_F(InputJsonl, BuiltRecordsReadBack) {
    // The builder numbers the frames lines it makes, so the mono frame is 0 and the RGB-D frame 1.
    recorder::RecordBuilder b;
    const recorder::Intrinsics intrinsics{500, 501, 320, 240};
    const recording::Matrix3 covariance{{{1, 0.5, 0}, {0.5, 2, 0}, {0, 0, 3}}};
    recording::Pose pose;
    pose.time = 5.5;
    pose.position = {1, 2, 3};
    pose.orientation = {0.1, 0.2, 0.3, 0.9};
    auto input = open({recorder::RecordBuilder::versionLine(), b.gyroscope(1.0, {0.1, 0.2, 0.3}),
        b.altitude(1.5, 12.3f), b.gnss(2.0, {60.1, 24.5, 12.0}, covariance, 2.5),
        b.monoFrame(3.0, 640, 480, true, &intrinsics, ColorFormat::RGBA),
        b.rgbdFrame(3.5, 640, 480, 320, 240, true, true, ColorFormat::RGB, ColorFormat::GRAY16, 0.001, false),
        b.externalPose(pose, covariance, 0.25), b.vps(6.0, {{{0, 0, 1}, {4, 5, 6}}}), b.trigger(7.0, 12),
        b.namedPose("groundTruth", pose)});
    InputLine line;
    ASSERT_TRUE(input->readLine(line));
    ASSERT_TRUE(input->readLine(line));
    EXPECT_EQ(line.time, 1.0);
    EXPECT_EQ(line.gyroscope.z, 0.3);
    ASSERT_TRUE(input->readLine(line));
    EXPECT_EQ(line.altitude, 12.3f);
    ASSERT_TRUE(input->readLine(line));
    EXPECT_EQ(line.gnss.coordinates.longitude, 24.5);
    // The GNSS covariance is rebuilt from accuracy 2.5: 2.5² = 6.25, not the 3 of the built
    // matrix.
    EXPECT_EQ(line.gnss.positionCovariance[2][2], 6.25); // rebuilt from the accuracy
    ASSERT_TRUE(input->readLine(line));
    EXPECT_EQ(line.frameNumber, 0);
    ASSERT_EQ(line.frames.size(), 1u);
    EXPECT_EQ(line.frames[0].cameraParameters.fy, 501.0);
    // A frame built as RGBA reads back as RGB.
    EXPECT_EQ(line.frames[0].colorFormat, ColorFormat::RGB);
    EXPECT_EQ(line.frames[0].width, 640);
    ASSERT_TRUE(input->readLine(line));
    EXPECT_EQ(line.frameNumber, 1);
    // The RGB-D line gives two frames; the second holds the depth picture at 320 wide, in GRAY16.
    ASSERT_EQ(line.frames.size(), 2u);
    EXPECT_TRUE(line.frames[1].unaligned);
    EXPECT_EQ(line.frames[1].depthScale, 0.001);
    EXPECT_EQ(line.frames[1].width, 320);
    EXPECT_EQ(line.frames[1].colorFormat, ColorFormat::GRAY16);
    ASSERT_TRUE(input->readLine(line));
    ASSERT_TRUE(line.hasExternalPose);
    EXPECT_EQ(line.externalPose.pose.time, 5.5);
    EXPECT_EQ(line.externalPose.pose.orientation.x, 0.1);
    EXPECT_EQ(line.externalPose.positionCovariance, covariance);
    EXPECT_EQ(line.externalPose.orientationVariance, 0.25);
    ASSERT_TRUE(input->readLine(line));
    ASSERT_EQ(line.vps.size(), 1u);
    EXPECT_EQ(line.vps[0].point.y, 5.0);
    ASSERT_TRUE(input->readLine(line));
    EXPECT_EQ(line.triggerTag, 12);
    ASSERT_TRUE(input->readLine(line));
    // The named pose comes back as a raw JSON line, and nothing follows it.
    EXPECT_TRUE(line.hasJsonLine);
    EXPECT_FALSE(input->readLine(line));
}

} // namespace
