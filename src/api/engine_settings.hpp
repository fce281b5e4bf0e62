#ifndef MURVEX_API_ENGINE_SETTINGS_HPP
#define MURVEX_API_ENGINE_SETTINGS_HPP

#include <string>
#include <vector>

#include "util/auto_exposure.hpp"

namespace odometry {
struct Parameters;
}

namespace api {

// The auto-exposure controller's settings from the "ae" keys.
util::AutoExposure::Settings autoExposureSettings(const odometry::Parameters &parameters);

// Runs, when the engine is built, the checks of settings that lower layers read only later
// (the feature detector's name, a negative imageLibraryThreads, stereo depth without rectified
// pictures, counts, sizes and gaps without meaning), so that a bad configuration
// fails the build, not a frame.
// Throws std::invalid_argument.
void checkLowerLayerSettings(const odometry::Parameters &parameters);

// Keys of the SLAM files and outputs that the settings name while SLAM is off, in the order
// mapSavePath, trajectoryPath, reconstructionMeshOutputPath, mapLoadPath, aprilTagPath: the
// engine neither reads nor writes them.
std::vector<std::string> slamFilesWithoutSlam(const odometry::Parameters &parameters);
// "KEY needs SLAM, which is off", or "KEY1, KEY2 need ..." for more keys.
std::string needSlamText(const std::vector<std::string> &keys);
// Warns once, naming the keys of slamFilesWithoutSlam. Not an error: a configuration may name them
// for runs with SLAM, and a recording keeps the configuration it was made with.
void warnSlamFilesWithoutSlam(const odometry::Parameters &parameters);

} // namespace api

#endif
