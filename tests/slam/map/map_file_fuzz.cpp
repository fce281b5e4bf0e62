// libFuzzer target for the map-file reader: any input must give true or false (or the version
// error), never a crash, an abort or a huge allocation; a map it reads must be written and read
// back. Run with -rss_limit_mb and -malloc_limit_mb set small; the seed corpus is best a few
// files written by writeMap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "slam/map/map.hpp"
#include "slam/map/map_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const auto map = slam::Map::create();
    static const auto again = slam::Map::create();
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size), std::ios::binary);
    try {
        if (!slam::readMap(*map, in)) return 0;
    } catch (const std::runtime_error &) {
        return 0; // another version
    }
    std::ostringstream out(std::ios::binary);
    if (!slam::writeMap(*map, out, true)) std::abort();
    std::istringstream written(out.str(), std::ios::binary);
    if (!slam::readMap(*again, written)) std::abort();
    return 0;
}
