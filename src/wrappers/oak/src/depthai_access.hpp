#ifndef MURVEX_WRAPPERS_OAK_SRC_DEPTHAI_ACCESS_HPP
#define MURVEX_WRAPPERS_OAK_SRC_DEPTHAI_ACCESS_HPP

#include <string>

#include <pybind11/pybind11.h>

#include <murvex/types.hpp>

// Reaching the `depthai` package; every call needs the interpreter lock, and a Python exception
// raised by the package propagates as pybind11::error_already_set.
namespace murvex {
namespace daiPlugin {

// A value of the package by its dotted path below the module, e.g. "CameraBoardSocket.CAM_A";
// the module is imported at each look-up.
pybind11::object depthaiValue(const std::string &path);

// A depthai matrix result of `rows` rows as a 4x4 matrix: each value read in single precision,
// the last column of the first rows - 1 rows multiplied by `translationScale`, the rest identity.
murvex::Matrix4d readDepthaiMatrix(const pybind11::handle &result, int rows, double translationScale);

struct MonoResolution {
    int width = 0;
    int height = 0;
    pybind11::object sensorResolution;
};

struct ColorResolution {
    int sensorWidth = 0;
    int sensorHeight = 0;
    pybind11::object sensorResolution;
    int outputWidth = 0;
    int outputHeight = 0;
};

// "400p" or "800p"; anything else is a plugin error.
MonoResolution monoResolution(const std::string &text);

// "4K", "1080p" or "720p" (the RAE colour camera); the output size follows the mono height
// (400 or 800). Anything else is a plugin error.
ColorResolution colorResolution(int monoHeight, const std::string &text);

} // namespace daiPlugin
} // namespace murvex

#endif
