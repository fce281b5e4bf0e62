#include "wrappers/oak/python/bitmap_array.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "util/logging.hpp"

namespace py = pybind11;

namespace python {
namespace {

struct ArrayLayout {
    int channels; // 0: two dimensions
    py::dtype dtype;
    std::size_t elementSize;
};

ArrayLayout arrayLayout(murvex::ColorFormat format) {
    switch (format) {
    case murvex::ColorFormat::RGB: return {3, py::dtype::of<std::uint8_t>(), 1};
    case murvex::ColorFormat::RGBA: return {4, py::dtype::of<std::uint8_t>(), 1};
    case murvex::ColorFormat::GRAY: return {0, py::dtype::of<std::uint8_t>(), 1};
    case murvex::ColorFormat::GRAY16: return {0, py::dtype::of<std::uint16_t>(), 2};
    default: break;
    }
    util::raiseError("Unsupported color format: %d", static_cast<int>(format));
}

} // namespace

py::array bitmapToArray(const murvex::Bitmap &bitmap) {
    const ArrayLayout layout = arrayLayout(bitmap.getColorFormat());
    const auto height = static_cast<py::ssize_t>(bitmap.getHeight());
    const auto width = static_cast<py::ssize_t>(bitmap.getWidth());
    const py::ssize_t pixelBytes = static_cast<py::ssize_t>(layout.elementSize) *
        (layout.channels > 0 ? layout.channels : 1);
    std::vector<py::ssize_t> shape{height, width};
    if (layout.channels > 0) shape.push_back(layout.channels);

    // An image without pixels has no data pointer to copy from.
    if (height == 0 || width == 0) return py::array(layout.dtype, shape);

    // The header keeps the bitmap's own row step: rows of reference bitmaps may be padded.
    const cv::Mat pixels = const_cast<murvex::Bitmap &>(bitmap).asOpenCV(false);
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(pixels.step[0]), pixelBytes};
    if (layout.channels > 0) strides.push_back(static_cast<py::ssize_t>(layout.elementSize));
    // Without a base object NumPy copies the pixels into a new, C-contiguous array.
    return py::array(layout.dtype, shape, strides, pixels.data);
}

} // namespace python
