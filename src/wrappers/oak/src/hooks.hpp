#ifndef MURVEX_WRAPPERS_OAK_SRC_HOOKS_HPP
#define MURVEX_WRAPPERS_OAK_SRC_HOOKS_HPP

#include <pybind11/pybind11.h>

namespace murvex {
namespace daiPlugin {

// Python callables given the raw device message of their kind; an empty object is no hook.
// Copying and destroying need the interpreter lock.
struct Hooks {
    pybind11::object imu;
    pybind11::object monoPrimary;
    pybind11::object monoSecondary;
    pybind11::object depth;
    pybind11::object color;
    pybind11::object trackedFeatures;
};

} // namespace daiPlugin
} // namespace murvex

#endif
