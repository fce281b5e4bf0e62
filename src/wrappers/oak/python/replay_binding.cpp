// Placeholder until the replay binding lands: registers nothing.
#include "wrappers/oak/python/bindings.hpp"

namespace python {

void registerReplay(pybind11::module_ &) {}

} // namespace python
