/*
 * Decodes the packed point records of a lidar data file into a LidarScan. lidarRecordSize gives
 * each model code's fixed record length, and decodeLidarRecords walks the buffer one record at a
 * time, reading little-endian fields through the byte helpers. Depending on the model, records are
 * dropped, gaps are padded with placeholder points, or times are shifted after the loop, while
 * endTime follows the latest time added.
 */
#include "recording/lidar_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/logging.hpp"

namespace odometry {
namespace {

constexpr int kHesaiRings = 32;

// Bytes are assembled least significant first, so the result does not depend on the host's byte
// order.
std::uint32_t readU32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t readU16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The assembled bits are copied into the float with memcpy instead of reading the integer through
// a float pointer.
float readF32(const std::uint8_t *p) {
    const std::uint32_t bits = readU32(p);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

double readF64(const std::uint8_t *p) {
    const std::uint64_t bits = static_cast<std::uint64_t>(readU32(p)) | static_cast<std::uint64_t>(readU32(p + 4)) << 32;
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Every model keeps x, y and z as the floats at byte offsets 0, 4 and 8; valid marks a decoded
// point, unlike model 2's default-constructed placeholders.
LidarScan::Point pointAt(const std::uint8_t *record, double time) {
    LidarScan::Point point;
    point.x = readF32(record);
    point.y = readF32(record + 4);
    point.z = readF32(record + 8);
    point.time = time;
    point.valid = true;
    return point;
}

void shiftTimes(LidarScan &scan, double shift) {
    for (auto &point : scan.points) point.time += shift;
    scan.endTime += shift;
}

} // namespace

// Indexed by model code; a code outside 0-4 gives 0, and decodeLidarRecords then returns an empty
// scan.
std::size_t lidarRecordSize(int model) {
    static constexpr std::size_t kSizes[] = {19, 48, 48, 32, 23};
    return model >= 0 && model < 5 ? kSizes[model] : 0;
}

void decodeLidarRecords(
    const std::uint8_t *data, std::size_t size, double lineTime, double lidarTimeOffset, LidarScan &scan) {
    const std::size_t recordSize = lidarRecordSize(scan.model);
    scan.time = lineTime;
    scan.endTime = 0;
    scan.points.clear();
    // An unknown model leaves the scan empty, with time = lineTime and endTime = 0.
    if (recordSize == 0) return;
    // Integer division drops a trailing partial record, e.g. 100 bytes of 48-byte records give 2.
    const std::size_t count = size / recordSize;
    scan.points.reserve(count);

    int expectedRing = 0;
    double previousTime = lineTime;
    double smallestTime = std::numeric_limits<double>::infinity();
    bool ringWarned = false;
    const auto add = [&scan](const LidarScan::Point &point) {
        scan.points.push_back(point);
        scan.endTime = std::max(scan.endTime, point.time);
    };

    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t *record = data + i * recordSize;
        switch (scan.model) {
        case 0: {
            // Model 0 adds a 32-bit count at offset 12, divided by 1e9, to lineTime; reflectivity
            // is the byte at 16.
            LidarScan::Point point = pointAt(record, lineTime + readU32(record + 12) / 1e9);
            point.reflectivity = record[16];
            add(point);
            break;
        }
        case 1: {
            LidarScan::Point point = pointAt(record, lineTime + readU32(record + 20) / 1e9);
            if (point.x == 0 && point.y == 0 && point.z == 0) break;
            point.intensity = readF32(record + 16);
            point.reflectivity = readU16(record + 24);
            add(point);
            break;
        }
        case 2: {
            const int ring = readU16(record + 32);
            if (ring >= kHesaiRings) {
                // No expected ring ever matches it: waiting for one would never end.
                if (!ringWarned) util::warn("Skipping lidar records with ring %d (rings are 0-31).", ring);
                ringWarned = true;
                break;
            }
            // Each ring skipped since the last record gets a placeholder at the previous point's
            // time, e.g. expecting 30 and reading ring 1 adds placeholders for 30, 31 and 0.
            while (expectedRing != ring) {
                LidarScan::Point placeholder;
                placeholder.time = previousTime;
                add(placeholder);
                expectedRing = (expectedRing + 1) % kHesaiRings;
            }
            // Model 2 times are absolute (the double at offset 24), not offsets from lineTime.
            LidarScan::Point point = pointAt(record, readF64(record + 24));
            point.intensity = readF32(record + 16);
            add(point);
            expectedRing = (expectedRing + 1) % kHesaiRings;
            previousTime = point.time;
            break;
        }
        case 3: {
            const float intensity = readF32(record + 16);
            if (intensity == 0) break;
            LidarScan::Point point = pointAt(record, readF64(record + 24));
            point.intensity = intensity;
            add(point);
            break;
        }
        case 4: {
            // Model 4 drops records whose intensity byte at 12 is 0; its time is the double at
            // offset 15.
            if (record[12] == 0) break;
            LidarScan::Point point = pointAt(record, readF64(record + 15));
            point.intensity = record[12];
            smallestTime = std::min(smallestTime, point.time);
            add(point);
            break;
        }
        }
    }

    if (scan.points.empty()) return;
    // Model 3 times are rebased so the first kept point lands on lineTime, e.g. a first point at
    // 100.2 with lineTime 5.0 shifts every time and endTime by -95.2.
    if (scan.model == 3) shiftTimes(scan, lineTime - scan.points.front().time);
    if (scan.model == 4) {
        // Model 4 scans take their earliest point's time instead of lineTime, and only they apply
        // lidarTimeOffset.
        scan.time = smallestTime;
        if (lidarTimeOffset != 0) {
            scan.time += lidarTimeOffset;
            shiftTimes(scan, lidarTimeOffset);
        }
    }
}

} // namespace odometry
