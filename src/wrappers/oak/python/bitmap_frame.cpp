#include "wrappers/oak/python/bindings.hpp"

namespace python {

void registerBitmapAndFrame(pybind11::module_ &) {}

} // namespace python
