#include "wrappers/oak/python/mapper_output_conversion.hpp"

#include <stdexcept>

namespace python {

// The mapping output record and its Python classes come with the mapping submodule; until then
// a mapping output cannot reach Python, and the mapper callback reports that instead of a call.
pybind11::object toPython(const std::shared_ptr<const murvex::mapping::MapperOutput> &) {
    throw std::runtime_error("Murvex mapping outputs are not available in Python yet");
}

} // namespace python
