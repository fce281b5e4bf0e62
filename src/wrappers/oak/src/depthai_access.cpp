/*
 * Helpers that reach into the Python depthai package from C++. They resolve dotted attribute
 * paths, read matrix results into fixed 4x4 matrices, and map resolution names to pixel sizes and
 * the package's sensor-resolution values. The resolution helpers resolve those values through
 * depthaiValue. The device calibration code uses all of them.
 */
#include "wrappers/oak/src/depthai_access.hpp"

#include <algorithm>

#include "util/logging.hpp"
#include "util/logging.hpp"

namespace py = pybind11;

namespace murvex {
namespace daiPlugin {

py::object depthaiValue(const std::string &path) {
    py::object value = py::module_::import("depthai");
    std::size_t start = 0;
    // The <= test makes the segment after the last dot get read too. For "A.B", find gives 1, so
    // "A" is read; then npos clamps end to 3, so "B" is read, and start becomes 4, ending the
    // loop.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('.', start), path.size());
        value = value.attr(path.substr(start, end - start).c_str());
        start = end + 1;
    }
    return value;
}

murvex::Matrix4d readDepthaiMatrix(const py::handle &result, int rows, double translationScale) {
    murvex::Matrix4d matrix{};
    // Identity is filled first, so for a 3-row result the fourth row and column stay identity.
    for (int i = 0; i < 4; ++i) matrix[i][i] = 1.0;
    for (int i = 0; i < rows; ++i) {
        const py::object row = result[py::int_(i)];
        for (int j = 0; j < rows; ++j) {
            // py::float_ converts integer entries as well as floats.
            const double value = static_cast<float>(py::float_(row[py::int_(j)]).cast<double>());
            // Only the last column above the last row is scaled. For rows 4 and scale 0.01,
            // entries [0..2][3] are scaled and [3][3] stays as read. For rows 3, the last column
            // of rows 0 and 1 would be scaled, which is why the 3x3 callers here pass 1.0.
            matrix[i][j] = (j == rows - 1 && i < rows - 1) ? value * translationScale : value;
        }
    }
    return matrix;
}

MonoResolution monoResolution(const std::string &text) {
    if (text == "400p") return {640, 400, depthaiValue("MonoCameraProperties.SensorResolution.THE_400_P")};
    if (text == "800p") return {1280, 800, depthaiValue("MonoCameraProperties.SensorResolution.THE_800_P")};
    util::raiseError("invalid or unsupported mono input resolution %s", text.c_str());
}

ColorResolution colorResolution(int monoHeight, const std::string &text) {
    ColorResolution resolution;
    // The name decides the sensor size and enum value. The output size fields keep 0 until the
    // mono height sets them below.
    if (text == "4K") {
        resolution = {3840, 2160, depthaiValue("ColorCameraProperties.SensorResolution.THE_4_K"), 0, 0};
    } else if (text == "1080p") {
        resolution = {1920, 1080, depthaiValue("ColorCameraProperties.SensorResolution.THE_1080_P"), 0, 0};
    } else if (text == "720p") {
        resolution = {1280, 720, depthaiValue("ColorCameraProperties.SensorResolution.THE_720_P"), 0, 0};
    } else {
        util::raiseError("invalid or unsupported color input resolution %s", text.c_str());
    }
    // The output keeps 16:9 at the mono image width: 640x360 for 400p and 1280x720 for 800p.
    if (monoHeight == 400) {
        resolution.outputWidth = 640;
        resolution.outputHeight = 360;
    } else if (monoHeight == 800) {
        resolution.outputWidth = 1280;
        resolution.outputHeight = 720;
    } else {
        util::warn("unsuitable mono height %d", monoHeight);
        util::raiseError("cannot find suitable color resolution");
    }
    return resolution;
}

} // namespace daiPlugin
} // namespace murvex
