#ifndef MURVEX_SLAM_MAP_IDS_HPP
#define MURVEX_SLAM_MAP_IDS_HPP

#include <limits>
#include <string>

#include "slam/slam.hpp"

namespace slam {

// Hands out `next` and moves it on. Ids stay below INT_MAX and the counter stops at INT_MAX, so
// that every id handed out is one a map file holds; after the last one SLAM stops (SlamStopped).
// `kind` names the ids in the message ("key-frame", "map-point").
inline int takeId(int &next, const char *kind) {
    if (next >= std::numeric_limits<int>::max()) {
        throw SlamStopped(std::string("no ") + kind + " id left: the map already uses the largest one (" +
            std::to_string(std::numeric_limits<int>::max() - 1) + ")");
    }
    return next++;
}

} // namespace slam

#endif
