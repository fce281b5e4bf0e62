#ifndef MURVEX_RECORDING_LIDAR_FILE_HPP
#define MURVEX_RECORDING_LIDAR_FILE_HPP

#include <cstddef>
#include <cstdint>

#include "recording/lidar_scan.hpp"

namespace odometry {

// Size in bytes of one point record of a lidar model (util::parseLidarModel codes 0-4).
std::size_t lidarRecordSize(int model);

// Turns the point records of a lidar data file (little-endian, back to back; a trailing partial
// record is ignored) into `scan`, for the scan line at `lineTime`. `scan.model` selects the
// layout; the rest of `scan` is overwritten. `lidarTimeOffset` (seconds) shifts the scans of
// model 4 only.
void decodeLidarRecords(
    const std::uint8_t *data, std::size_t size, double lineTime, double lidarTimeOffset, LidarScan &scan);

} // namespace odometry

#endif
