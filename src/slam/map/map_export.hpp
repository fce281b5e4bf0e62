#ifndef MURVEX_SLAM_MAP_MAP_EXPORT_HPP
#define MURVEX_SLAM_MAP_MAP_EXPORT_HPP

#include <string>

#include <Eigen/Core>

namespace slam {

class Map;

enum class PointCloudFormat { pcd = 0, csv = 1, ply = 2 };

// Saves the map in the format its path ends with: ".csv", ".ply", ".pcd" (text point clouds;
// only the map points when the path ends in ".sparse.<3 characters>"), "._" (stem.pcd and
// stem.bin, the binary map without point clouds), anything else the binary map with point
// clouds. Throws std::invalid_argument "x:811" for an empty path, std::runtime_error "failed to
// open %s for writing" or "failed to write map".
void saveMap(const Map &map, const std::string &path);

// The key frames' point clouds in world coordinates (ascending key-frame id), or the committed
// map points when `sparse` is set or no cloud has a point. `format` 0 PCD, 1 CSV, 2 PLY, else
// std::invalid_argument "Unkown text format!". A column the header announces but a cloud lacks
// is written as zeros.
void writePointCloudText(const Map &map, const std::string &path, int format, bool sparse);

// One compact JSON line per committed key frame: its pose composed with `second` and the inverse
// of `first`, and the ids and switch-weight colours of its loop closures. Throws
// std::runtime_error "failed to open %s for writing" or, when a write fails (a full disk),
// "failed to write the trajectory to %s".
void writeTrajectoryJson(const Map &map, const Eigen::Matrix4d &first, const Eigen::Matrix4d &second,
    const std::string &path);

// "#rrggbb" in lower-case hex.
std::string colorToHex(int r, int g, int b);

} // namespace slam

#endif
