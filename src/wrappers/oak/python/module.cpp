// The `murvex` extension module: no state, threads or module-level functions of its own, only
// the classes registered below. PYBIND11_MODULE gives the interpreter-version check and turns a
// failing body into ImportError.
#include "wrappers/oak/python/bindings.hpp"

PYBIND11_MODULE(murvex, module) {
    python::registerValueTypes(module);
    python::registerOutputTypes(module);
    python::registerBitmapAndFrame(module);
    python::registerReplay(module);
    python::registerMapping(module);
    python::registerDepthai(module);
}
