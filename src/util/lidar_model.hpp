#ifndef MURVEX_UTIL_LIDAR_MODEL_HPP
#define MURVEX_UTIL_LIDAR_MODEL_HPP

#include <string>

namespace util {

// Code of a supported lidar model, from its exact name (case and blanks matter):
// "Livox MID-70" 0, "Ouster OS0-64" 1, "Hesai PandarXT-32" 2, "RoboSense M1" 3,
// "RoboSense M1 XYZIRT" 4. Names come from calibration and recording files, so an unknown
// one throws std::invalid_argument "Unknown lidar model `NAME`.".
int parseLidarModel(const std::string &name);

} // namespace util

#endif
