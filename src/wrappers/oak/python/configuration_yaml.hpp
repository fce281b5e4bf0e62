#ifndef MURVEX_WRAPPERS_OAK_PYTHON_CONFIGURATION_YAML_HPP
#define MURVEX_WRAPPERS_OAK_PYTHON_CONFIGURATION_YAML_HPP

#include <string>

#include <pybind11/pybind11.h>

namespace python {

// Engine configuration text from a Python dictionary: one line "key: str(value)" per item, in
// the dictionary's order, nothing quoted. Keys are `str` or `bytes` (another type throws
// pybind11::cast_error); what `str` of a value raises propagates. Engine keys are plain names,
// so a key with any other character (a line break, ": ", "#", an anchor) or a value text with a
// line break would let the caller set keys other than the one it names: both throw
// std::invalid_argument. Items are all converted and checked before anything is returned.
std::string configurationYaml(const pybind11::dict &configuration);

} // namespace python

#endif
