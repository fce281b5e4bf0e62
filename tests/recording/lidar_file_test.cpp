/*
 * Tests decoding of binary lidar scan files and the data.jsonl lidar lines that point to them.
 * Records builds byte buffers: record() starts a record filled with 0xEE, at() writes a value's
 * bytes at an offset in the last record started, and tail() appends an incomplete record. decode
 * sends the buffer through decodeLidarRecords for model indices 0-4, whose record sizes are 19,
 * 48, 48, 32 and 23. The log tests then check how lidar lines are resolved to files inside the
 * recording folder, plus warnings, errors and the replay time offset.
 */
#include "recording/lidar_file.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parameters/command_line_parameters.hpp"
#include "recording/input_filter.hpp"
#include "recording/temp_folder.hpp"

namespace {

using odometry::LidarScan;

// Little-endian records put together field by field.
class Records {
public:
    explicit Records(std::size_t recordSize) : recordSize(recordSize) {}

    Records &record() {
        // Each record is pre-filled, so any field the decoder reads but a test did not set holds
        // 0xEE bytes instead of zero.
        bytes.resize(bytes.size() + recordSize, 0xEE); // bytes not read hold noise
        return *this;
    }
    template <class T> Records &at(std::size_t offset, T value) {
        // Writes into the last record started, so record() must come before at(); the value's
        // bytes are copied as the host stores them.
        std::memcpy(bytes.data() + bytes.size() - recordSize + offset, &value, sizeof(T));
        return *this;
    }
    Records &xyz(float x, float y, float z) { return at(0, x).at(4, y).at(8, z); }
    Records &tail(std::size_t count) {
        // Appends fewer bytes than a record, giving a buffer that ends partway through a record.
        bytes.resize(bytes.size() + count, 0x11);
        return *this;
    }

    LidarScan decode(int model, double lineTime, double offset = 0.0) const {
        LidarScan scan;
        scan.model = model;
        // Starting with three points checks that decoding replaces the points rather than adding
        // to them.
        scan.points.resize(3); // overwritten
        odometry::decodeLidarRecords(bytes.data(), bytes.size(), lineTime, offset, scan);
        return scan;
    }

    std::vector<std::uint8_t> bytes;

private:
    std::size_t recordSize;
};

TEST(LidarFile, RecordSizes) {
    // Record size in bytes for model indices 0-4.
    const std::size_t expected[] = {19, 48, 48, 32, 23};
    for (int model = 0; model < 5; ++model) EXPECT_EQ(odometry::lidarRecordSize(model), expected[model]);
}

TEST(LidarFile, LivoxKeepsEveryRecordAndIgnoresAPartialOne) {
    Records r(19);
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Time offsets in nanoseconds at byte 12: 750, 500 and 250 ms, so point 1 lands at 10 +
        // 0.5 = 10.5 and the end time at 10.75.
        r.record().xyz(1.0f + i, 2, 3).at<std::uint32_t>(12, 250000000u * (3 - i)).at<std::uint8_t>(16, 10 + i);
    }
    // The 5 trailing bytes are too few for a 19-byte record and give no point.
    r.tail(5);
    const LidarScan scan = r.decode(0, 10.0);
    ASSERT_EQ(scan.points.size(), 3u);
    EXPECT_EQ(scan.time, 10.0);
    EXPECT_DOUBLE_EQ(scan.endTime, 10.75);
    EXPECT_EQ(scan.points[1].x, 2.0f);
    EXPECT_DOUBLE_EQ(scan.points[1].time, 10.5);
    EXPECT_EQ(scan.points[2].reflectivity, 12.0f);
    // This model's byte 16 fills reflectivity, and intensity stays 0.
    EXPECT_EQ(scan.points[2].intensity, 0.0f);
    EXPECT_TRUE(scan.points[0].valid);
}

TEST(LidarFile, OusterDropsPointsAtTheOrigin) {
    Records r(48);
    // A point at the origin is dropped even though it has a time.
    r.record().xyz(0, 0, 0).at<std::uint32_t>(20, 1000u);
    // Intensity is a float at byte 16, the time offset a uint32 of nanoseconds at 20, and
    // reflectivity a uint16 at 24; 2000000 ns gives 3 + 0.002.
    r.record().xyz(0, 0, 1).at(16, 7.5f).at<std::uint32_t>(20, 2000000u).at<std::uint16_t>(24, 40000);
    const LidarScan scan = r.decode(1, 3.0);
    ASSERT_EQ(scan.points.size(), 1u);
    EXPECT_EQ(scan.points[0].z, 1.0f);
    EXPECT_EQ(scan.points[0].intensity, 7.5f);
    EXPECT_EQ(scan.points[0].reflectivity, 40000.0f);
    EXPECT_DOUBLE_EQ(scan.points[0].time, 3.002);
    EXPECT_DOUBLE_EQ(scan.endTime, 3.002);
}

TEST(LidarFile, HesaiFillsMissingRings) {
    Records r(48);
    const auto add = [&r](std::uint16_t ring, double time) {
        // Intensity is a float at 16, an absolute time a double at 24, and the ring a uint16 at
        // 32; x = ring + 1 makes each point recognisable.
        r.record().xyz(ring + 1.0f, 0, 0).at(16, 0.5f).at(24, time).at<std::uint16_t>(32, ring);
    };
    add(0, 100.0);
    add(1, 100.1);
    add(4, 100.4);
    add(40, 100.5); // no such ring: skipped
    add(0, 101.0);
    testing::internal::CaptureStderr();
    const LidarScan scan = r.decode(2, 7.0);
    // Ring 40 is outside the 32 rings, so it gives a warning naming it and no point.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("ring 40"));
    // Rings 0, 1, placeholders 2-3, ring 4, placeholders 5-31, ring 0.
    ASSERT_EQ(scan.points.size(), 3u + 2u + 27u + 1u);
    // The scan time is the line time, while the end time is the latest absolute point time.
    EXPECT_EQ(scan.time, 7.0);
    EXPECT_DOUBLE_EQ(scan.endTime, 101.0);
    for (int i : {2, 3}) {
        EXPECT_FALSE(scan.points[i].valid);
        EXPECT_EQ(scan.points[i].x, 0.0f);
        // Placeholders are invalid, at x = 0, and carry the time of the point before them.
        EXPECT_EQ(scan.points[i].time, 100.1);
    }
    EXPECT_TRUE(scan.points[4].valid);
    EXPECT_EQ(scan.points[4].x, 5.0f);
    EXPECT_EQ(scan.points[4].intensity, 0.5f);
    EXPECT_EQ(scan.points[5].time, 100.4);
    EXPECT_FALSE(scan.points[31].valid);
    EXPECT_TRUE(scan.points[32].valid);
    EXPECT_EQ(scan.points[32].time, 101.0);
}

TEST(LidarFile, RoboSenseTimesStartAtTheLineTime) {
    Records r(32);
    // A point with zero intensity is dropped, and it is not used as the time reference either.
    r.record().xyz(1, 0, 0).at(16, 0.0f).at(24, 99.0); // no intensity: skipped
    r.record().xyz(1, 1, 0).at(16, 3.0f).at(24, 100.0);
    r.record().xyz(1, 2, 0).at(16, 4.0f).at(24, 100.1);
    const LidarScan scan = r.decode(3, 5.0);
    ASSERT_EQ(scan.points.size(), 2u);
    EXPECT_EQ(scan.time, 5.0);
    // Times are shifted so the first kept point, at 100.0, lands on the line time 5.0; 100.1 then
    // becomes 5.1.
    EXPECT_DOUBLE_EQ(scan.points[0].time, 5.0);
    EXPECT_NEAR(scan.points[1].time, 5.1, 1e-12);
    EXPECT_NEAR(scan.endTime, 5.1, 1e-12);
    EXPECT_EQ(scan.points[1].intensity, 4.0f);
}

TEST(LidarFile, RoboSenseXyzirtTakesTheEarliestPointTime) {
    Records r(23);
    // Intensity is a uint8 at byte 12 and the time a double at byte 15, so that field is not
    // aligned.
    r.record().xyz(1, 0, 0).at<std::uint8_t>(12, 9).at(15, 100.2);
    r.record().xyz(2, 0, 0).at<std::uint8_t>(12, 0).at(15, 50.0); // no intensity: skipped
    r.record().xyz(3, 0, 0).at<std::uint8_t>(12, 8).at(15, 100.1);
    LidarScan scan = r.decode(4, 5.0);
    ASSERT_EQ(scan.points.size(), 2u);
    // The scan time is the earliest kept point, 100.1, not the line time; the dropped point at
    // 50.0 does not count.
    EXPECT_EQ(scan.time, 100.1);
    EXPECT_EQ(scan.endTime, 100.2);
    EXPECT_EQ(scan.points[1].intensity, 8.0f);
    // A 0.5 offset is added to every time: 100.1 becomes 100.6, and point 0, at 100.2, becomes
    // 100.7.
    scan = r.decode(4, 5.0, 0.5);
    EXPECT_DOUBLE_EQ(scan.time, 100.6);
    EXPECT_DOUBLE_EQ(scan.endTime, 100.7);
    EXPECT_DOUBLE_EQ(scan.points[0].time, 100.7);
}

// Lidar lines of data.jsonl name their data file inside the recording folder.
TEST(LidarFile, LidarLinesOfTheLog) {
    test_support::TempFolder folder;
    Records r(19);
    r.record().xyz(1, 2, 3).at<std::uint32_t>(12, 0u);
    folder.write("scans/0001.bin", std::string(r.bytes.begin(), r.bytes.end()));
    folder.write("scans/short.bin", "abc");
    folder.writeLines({
        R"({"lidar":{"dataFile":"scans/0001.bin","model":"Livox MID-70"},"time":2.5})",
        R"({"lidar":{"dataFile":"scans/short.bin","model":"Livox MID-70"},"time":3})",
        R"({"lidar":{"dataFile":"scans/missing.bin","model":"Livox MID-70"},"time":4})",
        R"({"lidar":{"dataFile":"scans/gone.bin","model":"Livox MID-70"},"time":5})",
    });
    auto input = odometry::InputI::create(folder.path);
    odometry::InputLine line;
    ASSERT_TRUE(input->readLine(line));
    ASSERT_TRUE(line.hasLidar);
    // The model name in the line resolves to model index 0.
    EXPECT_EQ(line.lidar.model, 0);
    ASSERT_EQ(line.lidar.points.size(), 1u);
    // The raw time offset is 0, so the point takes the line time 2.5.
    EXPECT_EQ(line.lidar.points[0].time, 2.5);
    ASSERT_TRUE(input->readLine(line));
    EXPECT_TRUE(line.hasLidar);
    // A file shorter than one record still gives a lidar line, with no points.
    EXPECT_TRUE(line.lidar.points.empty());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(input->readLine(line));
    EXPECT_FALSE(line.hasLidar);
    // A line whose file is missing keeps its time but gets no lidar data.
    EXPECT_EQ(line.time, 4.0);
    ASSERT_TRUE(input->readLine(line));
    EXPECT_FALSE(line.hasLidar);
    // Only missing.bin appears in the warning; the second missing file prints nothing further.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: Lidar data file(s) not found: " + folder.path + "/scans/missing.bin\n");

    // A file read to its end must be a regular one: a device never ends.
    std::filesystem::create_symlink("/dev/zero", folder.file("scans/zero.bin"));
    folder.writeLines({R"({"lidar":{"dataFile":"scans/zero.bin","model":"Livox MID-70"},"time":6})"});
    input = odometry::InputI::create(folder.path);
    try {
        input->readLine(line);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        // The message names the path and its file type.
        EXPECT_EQ(std::string(e.what()), folder.path + "/scans/zero.bin is a character device, not a regular file.");
    }
}

// The replay's lidar time offset reaches the decoding of the log's lidar lines.
TEST(LidarFile, TimeOffsetFromTheReplaySettings) {
    test_support::TempFolder folder;
    Records r(23);
    r.record().xyz(1, 0, 0).at<std::uint8_t>(12, 9).at(15, 100.0);
    folder.write("scan.bin", std::string(r.bytes.begin(), r.bytes.end()));
    folder.writeLines({R"({"lidar":{"dataFile":"scan.bin","model":"RoboSense M1 XYZIRT"},"time":1})"});
    CommandLineParameters settings(0, nullptr, true);
    settings.parameters.odometry.lidarTimeOffset = 0.25;
    // The settings' lidarTimeOffset reaches decoding: the point at 100.0 reads as 100.25.
    auto input = odometry::InputI::create(folder.path, settings);
    odometry::InputLine line;
    ASSERT_TRUE(input->readLine(line));
    ASSERT_TRUE(line.hasLidar);
    EXPECT_EQ(line.lidar.model, 4);
    EXPECT_EQ(line.lidar.time, 100.25);
    EXPECT_EQ(line.lidar.points.at(0).time, 100.25);
}

TEST(LidarFile, DataFilesOutsideTheFolderAndUnknownModels) {
    test_support::TempFolder folder;
    folder.write("inside.bin", std::string(19, '\0'));
    // Parent-directory steps, an absolute path, "a/.." and an empty name are all rejected, with
    // the name quoted in the error.
    for (const char *name : {"../inside.bin", "/etc/passwd", "scans/../../x.bin", "a/..", ""}) {
        folder.writeLines({std::string(R"({"lidar":{"dataFile":")") + name + R"(","model":"Livox MID-70"},"time":1})"});
        auto input = odometry::InputI::create(folder.path);
        odometry::InputLine line;
        try {
            input->readLine(line);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                std::string("Lidar data file must be a path inside the recording folder, not `") + name + "`.");
        }
    }
    folder.writeLines({R"({"lidar":{"dataFile":"inside.bin","model":"Livox MID-71"},"time":1})"});
    auto input = odometry::InputI::create(folder.path);
    odometry::InputLine line;
    // An unknown model name throws std::invalid_argument, not std::runtime_error.
    EXPECT_THROW(input->readLine(line), std::invalid_argument);
}

} // namespace
