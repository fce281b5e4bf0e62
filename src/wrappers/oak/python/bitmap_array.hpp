#ifndef MURVEX_WRAPPERS_OAK_PYTHON_BITMAP_ARRAY_HPP
#define MURVEX_WRAPPERS_OAK_PYTHON_BITMAP_ARRAY_HPP

#include <pybind11/numpy.h>

#include <murvex/bitmap.hpp>

namespace python {

// The pixels as a new NumPy array that owns its memory: (height, width, channels) uint8 for RGB
// and RGBA, (height, width) uint8 for GRAY and uint16 for GRAY16. Throws std::runtime_error
// ("Murvex Unsupported color format: N", after printing the error line) for other formats.
pybind11::array bitmapToArray(const murvex::Bitmap &bitmap);

} // namespace python

#endif
