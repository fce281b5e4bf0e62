#include "wrappers/oak/python/bindings.hpp"

namespace python {

void registerValueTypes(pybind11::module_ &) {}

} // namespace python
