/*
 * Tests the FREAK parser and detector stages. A small in-memory source feeds frame lines, and the
 * records helper writes binary feature records of a chosen size into a temporary recording folder.
 * The stage under test reads those records for each camera that has an image entry. Without
 * info.json, files are found by a count of frame lines with images; with a valid info.json, by the
 * paths in the frame entries. The tests check how records are split and decoded, and which paths,
 * layouts and file kinds make the stage throw.
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording/input_filters.hpp"
#include "recording/temp_folder.hpp"

namespace {

using odometry::InputLine;

// Frame lines handed out one after another.
class Lines : public odometry::InputFilter {
public:
    explicit Lines(std::vector<InputLine> lines) : lines(std::move(lines)) {}
    // Overwrites the caller's line whole with the next stored one and returns false once every
    // line has been handed out.
    bool readLine(InputLine &line) override {
        if (next == lines.size()) return false;
        line = lines[next++];
        return true;
    }

private:
    std::vector<InputLine> lines;
    // Index of the next line to hand out; it only grows, so the source cannot be rewound.
    std::size_t next = 0;
};

// A frames line of two cameras with images for `cameras`.
InputLine frameLine(std::vector<int> cameras, std::vector<std::string> descriptorPaths = {"", ""}) {
    InputLine line;
    line.hasFrames = true;
    line.hasImages = true;
    line.frameNumber = 0;
    line.frames.resize(2);
    // descriptorPaths needs one entry per frame entry, so at least two; an empty path gives that
    // camera no features.
    for (int i = 0; i < 2; ++i) line.frames[i].descriptorPath = descriptorPaths[i];
    // Each listed camera gets an images entry without a bitmap; these tests depend only on which
    // cameras have an entry.
    for (int c : cameras) line.images[c] = nullptr;
    return line;
}

// Records of `size` bytes: descriptor bytes = index, x = index, y = 2 index, then the layout's values.
std::string records(std::size_t size, const std::vector<float> &xs) {
    std::string bytes;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        // Zero-filled, so any byte past the written fields stays 0.
        std::string record(size, '\0');
        // Descriptor bytes are i + 1: the third record's bytes are 3.
        std::memset(&record[0], static_cast<int>(i + 1), 64);
        const float y = 2.0f * xs[i];
        // x at offset 64 and y = 2 x at offset 68, each as a raw 4-byte float.
        std::memcpy(&record[64], &xs[i], 4);
        std::memcpy(&record[68], &y, 4);
        const float values[] = {5.0f, 6.0f, 7.0f};
        // Writes 5, 6, 7 at offsets 72, 76, 80 only while they fit: a 78-byte record gets just the
        // 5 (76 <= 78, 80 > 78), and 84- and 96-byte records get all three.
        for (std::size_t k = 0; k < 3 && 72 + 4 * k + 4 <= size; ++k) std::memcpy(&record[72 + 4 * k], &values[k], 4);
        // The last byte of a 78-byte record is 9.
        if (size == 78) record[77] = 9;
        bytes += record;
    }
    return bytes;
}

std::vector<InputLine> readLines(const odometry::InputFilterPtr &filter) {
    std::vector<InputLine> lines;
    InputLine line;
    while (filter->readLine(line)) lines.push_back(line);
    return lines;
}

// Without info.json files are named by the count of frame lines with images, records are 96 bytes (a
// trailing partial record is ignored) and non-finite points are skipped with a warning.
TEST(FreakParser, CounterNaming) {
    test_support::TempFolder folder;
    // Three 96-byte records plus 4 stray bytes. 00000004 is the fifth frame line with images,
    // counting from 0, which is lines[8] below.
    folder.write("freak1/00000004.bin", records(96, {1, NAN, 3}) + std::string(4, '\0'));
    folder.write("freak2/00000004.bin", records(78, {1, 2, 3})); // a recorder's file read as 96-byte records
    std::vector<InputLine> input;
    for (int i = 0; i < 5; ++i) {
        input.push_back(frameLine({0, 1}));
        InputLine imu;
        imu.hasAccelerometer = true;
        input.push_back(imu); // no frames: not counted
    }
    // y = 2 x is NaN too, so the NaN record yields one warning naming both coordinates.
    testing::internal::CaptureStderr();
    const auto lines = readLines(odometry::createFreakParserFilter(std::make_shared<Lines>(input), folder.path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex WARN: Non-finite point coordinates: [nan, nan].\n");
    // The IMU lines pass through: 5 frame lines plus 5 IMU lines.
    ASSERT_EQ(lines.size(), 10u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(lines[2 * i].frames[0].freakFeatures.empty());
    const auto &first = lines[8].frames[0].freakFeatures;
    // The NaN record is dropped, leaving records 0 and 2.
    ASSERT_EQ(first.size(), 2u);
    // The second kept feature is record 2: descriptor bytes 3, x = 3, y = 6.
    EXPECT_EQ(first[1].descriptor[63], 3);
    EXPECT_EQ(first[1].x, 3.0f);
    EXPECT_EQ(first[1].y, 6.0f);
    // third and size come from the floats 5 and 6 at offsets 72 and 76; fifth stays -1 although
    // the record holds 7 at offset 80.
    EXPECT_EQ(first[1].third, 5.0f);
    EXPECT_EQ(first[1].size, 6.0f);
    EXPECT_EQ(first[1].fifth, -1.0f);
    // 234 bytes of 78-byte records: two 96-byte records, garbage in their second half.
    EXPECT_EQ(lines[8].frames[1].freakFeatures.size(), 2u);
}

// An info.json naming the recorder's layout switches to the frame entries' descriptor paths, which must
// stay inside the recording.
TEST(FreakParser, DescriptorPaths) {
    test_support::TempFolder folder;
    // Only the freak1/ entry carries a layout; the other entry is passed over.
    folder.write("info.json", R"({"data":[{"name":"other/"},{"name":"freak1/","binary layout":"64BfffBB"}]})");
    // Numbered 7 while the counter would give 0, so finding features proves the path came from the
    // frame entry.
    folder.write("freak1/00000007.bin", records(78, {1, 2}));
    const auto lines = readLines(odometry::createFreakParserFilter(
        std::make_shared<Lines>(std::vector<InputLine>{frameLine({0, 1}, {"freak1/00000007.bin", ""})}), folder.path));
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].frames[0].freakFeatures.size(), 2u);
    EXPECT_EQ(lines[0].frames[0].freakFeatures[1].x, 2.0f);
    EXPECT_EQ(lines[0].frames[0].freakFeatures[1].third, 5.0f);
    // size is the byte 9 at offset 77; third is the float at 72.
    EXPECT_EQ(lines[0].frames[0].freakFeatures[1].size, 9.0f);
    EXPECT_TRUE(lines[0].frames[1].freakFeatures.empty());

    // A relative path leading out, an absolute path, and a path that leaves through .. part-way
    // each throw when the line is read.
    for (const std::string bad : {"../outside.bin", "/etc/passwd", "freak1/../../x.bin"}) {
        auto filter = odometry::createFreakParserFilter(
            std::make_shared<Lines>(std::vector<InputLine>{frameLine({0}, {bad, ""})}), folder.path);
        InputLine line;
        EXPECT_THROW(filter->readLine(line), std::runtime_error) << bad;
    }

    // An unsupported layout, a non-string layout and a data entry that is not an object each throw
    // when the filter is built.
    for (const char *info : {R"({"data":[{"name":"freak1/","binary layout":"32B"}]})",
             R"({"data":[{"name":"freak1/","binary layout":7}]})", R"({"data":["freak1/"]})"}) {
        folder.write("info.json", info);
        EXPECT_THROW(odometry::createFreakParserFilter(std::make_shared<Lines>(std::vector<InputLine>{}), folder.path),
            std::runtime_error)
            << info;
    }
    // Unparseable info.json is not an error: the filter is still created.
    folder.write("info.json", "{not json");
    EXPECT_NO_THROW(odometry::createFreakParserFilter(std::make_shared<Lines>(std::vector<InputLine>{}), folder.path));

    // Files read to their end must be regular ones: a device never ends.
    folder.write("info.json", R"({"data":[{"name":"freak1/","binary layout":"64BfffBB"}]})");
    // The check looks at the link's target: the message names the link path but reports the
    // device's kind.
    std::filesystem::create_symlink("/dev/zero", folder.file("freak1/zero.bin"));
    auto filter = odometry::createFreakParserFilter(
        std::make_shared<Lines>(std::vector<InputLine>{frameLine({0}, {"freak1/zero.bin", ""})}), folder.path);
    InputLine line;
    EXPECT_THAT([&] { filter->readLine(line); },
        testing::ThrowsMessage<std::runtime_error>(
            testing::StrEq(folder.path + "/freak1/zero.bin is a character device, not a regular file.")));
    // info.json gets the same check, with its own prefix, when the filter is built.
    std::filesystem::remove(folder.file("info.json"));
    std::filesystem::create_symlink("/dev/zero", folder.file("info.json"));
    EXPECT_THAT([&] { odometry::createFreakParserFilter(std::make_shared<Lines>(std::vector<InputLine>{}), folder.path); },
        testing::ThrowsMessage<std::runtime_error>(
            testing::StrEq("FREAK info.json: " + folder.path + "/info.json is a character device, not a regular file.")));
}

// Detector files replace the features of cameras with an image only; a missing file is an error.
TEST(FreakDetector, ReadsCamerasWithImages) {
    test_support::TempFolder folder;
    // 84-byte records for the first frame line with images, camera 0.
    folder.write("freak-bin1/00000000.bin", records(84, {4, 5}));
    InputLine line = frameLine({0});
    // Camera 1 has no image, so its three existing features must survive.
    line.frames[1].freakFeatures.resize(3);
    const auto lines = readLines(odometry::createFreakDetectorFilter(
        std::make_shared<Lines>(std::vector<InputLine>{line}), folder.path));
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].frames[0].freakFeatures.size(), 2u);
    // For 84-byte records the float at 72 is third and the one at 80 is fifth, while size stays
    // -1.
    EXPECT_EQ(lines[0].frames[0].freakFeatures[0].x, 4.0f);
    EXPECT_EQ(lines[0].frames[0].freakFeatures[0].third, 5.0f);
    EXPECT_EQ(lines[0].frames[0].freakFeatures[0].size, -1.0f);
    EXPECT_EQ(lines[0].frames[0].freakFeatures[0].fifth, 7.0f);
    EXPECT_EQ(lines[0].frames[1].freakFeatures.size(), 3u);

    // A folder without files; the error expected is the one for a build without detector support.
    auto missing = odometry::createFreakDetectorFilter(
        std::make_shared<Lines>(std::vector<InputLine>{frameLine({0})}), folder.path + "/nowhere");
    InputLine next;
    try {
        missing->readLine(next);
        ADD_FAILURE();
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Built without FREAK detector support.");
    }
}

} // namespace
