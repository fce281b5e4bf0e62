#ifndef MURVEX_WRAPPERS_OAK_PYTHON_MAPPER_OUTPUT_CONVERSION_HPP
#define MURVEX_WRAPPERS_OAK_PYTHON_MAPPER_OUTPUT_CONVERSION_HPP

#include <memory>

#include <pybind11/pybind11.h>

namespace murvex::mapping {
class MapperOutput;
}

namespace python {

// The `murvex.mapping.MapperOutput` object that shares `output`; called with the interpreter lock.
pybind11::object toPython(const std::shared_ptr<const murvex::mapping::MapperOutput> &output);

} // namespace python

#endif
