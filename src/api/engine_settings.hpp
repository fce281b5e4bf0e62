#ifndef MURVEX_API_ENGINE_SETTINGS_HPP
#define MURVEX_API_ENGINE_SETTINGS_HPP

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

} // namespace api

#endif
