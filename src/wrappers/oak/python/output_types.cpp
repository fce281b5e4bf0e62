#include "wrappers/oak/python/bindings.hpp"

namespace python {

void registerOutputTypes(pybind11::module_ &) {}

} // namespace python
