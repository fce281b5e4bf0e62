#ifndef MURVEX_FRAME_HPP
#define MURVEX_FRAME_HPP

#include <memory>

#include <murvex/bitmap.hpp>
#include <murvex/camera.hpp>

namespace murvex {

// One camera image of an extended output: which camera (0 primary, 1 secondary or depth, 2 the
// RGB camera of a replay), where it was and what it saw. Immutable once handed out; the image may
// be empty when no picture was available for that camera.
struct Frame {
    int index = 0;
    CameraPose cameraPose;
    std::shared_ptr<const Bitmap> image;
};

} // namespace murvex

#endif
