/*
 * Maps a lidar model name to its code, the index of its exact match in a fixed table; a name
 * matching no entry throws std::invalid_argument.
 */
#include "util/lidar_model.hpp"

#include <iterator>
#include <stdexcept>

namespace util {

int parseLidarModel(const std::string &name) {
    static const char *const kNames[] = {
        "Livox MID-70", "Ouster OS0-64", "Hesai PandarXT-32", "RoboSense M1", "RoboSense M1 XYZIRT"};
    for (int code = 0; code < static_cast<int>(std::size(kNames)); ++code) {
        if (name == kNames[code]) return code;
    }
    throw std::invalid_argument("Unknown lidar model `" + name + "`.");
}

} // namespace util
