#ifndef MURVEX_SLAM_MAP_MAP_FILE_HPP
#define MURVEX_SLAM_MAP_MAP_FILE_HPP

#include <iosfwd>
#include <string>

namespace slam {

class Map;

// The binary map file: little-endian, unpadded, version "1.24.1". It holds the descriptors,
// map points, cameras and key frames (with their odometry link to the previous key frame,
// observations, loop closures, optional point clouds and kind-1 pose prior); landmarks, other
// links and priors, loop-closure weights and the pending key frame are not saved.
constexpr const char *kMapFileVersion = "1.24.1";

// True when everything was written and the stream is still good. Without point clouds every
// key frame gets zero point, normal and colour counts. Key frames go in ascending id order, a
// previous key frame of a higher id before its successor. Throws std::invalid_argument for a
// map of 64-byte descriptors (the format holds 32 bytes and would silently lose half of each)
// or of previous links in a cycle.
bool writeMap(const Map &map, std::ostream &out, bool withPointClouds);

// Clears the map and reads a file into it. False for a short or inconsistent file (the map
// keeps what was read so far): no count in the file is trusted beyond the bytes it has left,
// poses, positions, uncertainties and camera parameters must be finite, and key-frame ids lie
// in 1 .. INT_MAX - 1 and map-point ids below INT_MAX, as SLAM hands them out (SLAM continuing
// such a map numbers after them until none is left). An
// observation the map cannot use (a key point of a camera the file does not hold, a depth
// without a key point) is dropped with a warning. Throws std::runtime_error "Binary map
// version (%s) must be the same as the SDK version (%s)" for a file of another version.
// Camera ids from 0 to 999 999 (also those of key points) get 1 000 000 added.
bool readMap(Map &map, std::istream &in);

// readMap from a file; throws std::runtime_error "failed to open %s for reading" or "failed to
// read map from %s" (also for a file with bytes after the map).
void loadMap(Map &map, const std::string &path);

} // namespace slam

#endif
