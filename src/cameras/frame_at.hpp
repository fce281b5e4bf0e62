#ifndef MURVEX_CAMERAS_FRAME_AT_HPP
#define MURVEX_CAMERAS_FRAME_AT_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include "cameras/frame_set.hpp"
#include "util/checked_index.hpp"

namespace tracker {

// Frame i of a frame set's owned frames; std::out_of_range when there is none.
inline Frame &frameAt(const std::vector<std::unique_ptr<Frame>> &frames, std::size_t i) {
    return *util::checkedAt(frames, i);
}

} // namespace tracker

#endif
