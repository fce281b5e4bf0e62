#ifndef MURVEX_WRAPPERS_OAK_PYTHON_PYTHON_CALLABLE_HPP
#define MURVEX_WRAPPERS_OAK_PYTHON_PYTHON_CALLABLE_HPP

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace python {

// Engine threads enter Python only inside a pass. When the interpreter begins to exit, a thread
// that asks for the interpreter lock is ended on the spot (native frames and all), so passes are
// refused from then on: callbacks are skipped and their references left to the exiting process.
class InterpreterPass {
public:
    InterpreterPass();
    ~InterpreterPass();
    InterpreterPass(const InterpreterPass &) = delete;
    InterpreterPass &operator=(const InterpreterPass &) = delete;

    bool granted() const { return isGranted; }

    // Refuses further passes and waits for those in progress; called once the interpreter
    // exits, without the interpreter lock.
    static void refuseAll();

private:
    bool isGranted;
};

// Marks the calling thread, while it lives, as one inside a call from the engine into Python.
class EngineCallbackScope {
public:
    EngineCallbackScope();
    ~EngineCallbackScope();
    EngineCallbackScope(const EngineCallbackScope &) = delete;
    EngineCallbackScope &operator=(const EngineCallbackScope &) = delete;

    static bool active();
};

// Engine records are published as shared pointers to const and never changed afterwards; Python
// shares them through the classes' shared holders, whose properties are read-only.
template <class Value> pybind11::object toPython(const std::shared_ptr<const Value> &value) {
    return pybind11::cast(std::const_pointer_cast<Value>(value));
}

template <class Value> pybind11::object toPython(const std::vector<Value> &values) {
    pybind11::list list;
    for (const Value &value : values) list.append(toPython(value));
    return std::move(list);
}

// A Python callable that engine threads call. Copies share one reference; every call and the
// release of that reference take the interpreter lock, so the last copy may go on any thread.
// Arguments become Python objects inside the call (outputs and frames are shared, not copied).
// What the call raises goes to sys.unraisablehook (printed with its traceback by default) and
// never reaches the calling thread: the engine goes on with the next output.
class PythonCallable {
public:
    explicit PythonCallable(pybind11::function function)
        : function(new pybind11::function(std::move(function)), [](pybind11::function *held) {
              InterpreterPass pass;
              if (pass.granted()) {
                  pybind11::gil_scoped_acquire lock;
                  delete held;
              } else {
                  held->release();
                  delete held;
              }
          }) {}

    template <class... Arguments> void operator()(const Arguments &...arguments) const {
        InterpreterPass pass;
        if (!pass.granted()) return;
        pybind11::gil_scoped_acquire lock;
        EngineCallbackScope scope;
        try {
            (*function)(toPython(arguments)...);
        } catch (pybind11::error_already_set &error) {
            error.discard_as_unraisable(*function);
        } catch (const std::exception &error) {
            PyErr_SetString(PyExc_RuntimeError, error.what());
            PyErr_WriteUnraisable(function->ptr());
        }
    }

private:
    std::shared_ptr<pybind11::function> function;
};

} // namespace python

#endif
