#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <murvex/replay.hpp>
#include <murvex/vio.hpp>

#include "recording/internal_replay.hpp"
#include "wrappers/oak/python/configuration_yaml.hpp"
#include "wrappers/oak/python/deferred_destruction.hpp"
#include "wrappers/oak/python/python_callable.hpp"

namespace py = pybind11;

namespace python {
namespace {

// The native replay joins its threads when it goes; an output callback may be waiting for the
// interpreter lock at that moment, so the last owner lets go of the lock first. Dropped inside
// one of its callbacks, it would wait for that very callback to return.
void destroyWithoutInterpreterLock(murvex::Replay *replay) {
    if (EngineCallbackScope::active()) {
        destroyOnOwnThread([replay] { delete replay; });
    } else if (PyGILState_Check()) {
        py::gil_scoped_release release;
        delete replay;
    } else {
        delete replay;
    }
}

// Replays Python still holds when the interpreter exits would otherwise keep feeding the engine
// while the process tears down the libraries under it.
std::mutex liveReplaysMutex;
std::vector<std::weak_ptr<murvex::Replay>> liveReplays;

void keepTrackOf(const std::shared_ptr<murvex::Replay> &replay) {
    std::lock_guard<std::mutex> lock(liveReplaysMutex);
    liveReplays.erase(std::remove_if(liveReplays.begin(), liveReplays.end(),
                          [](const std::weak_ptr<murvex::Replay> &entry) { return entry.expired(); }),
        liveReplays.end());
    liveReplays.push_back(replay);
}

// At interpreter exit, with the lock released: close the replays still alive (their callbacks may
// still run while the queued lines drain), then let no engine thread into Python again.
void closeAtInterpreterExit() {
    py::gil_scoped_release release;
    waitForDeferredDestructions();
    std::vector<std::shared_ptr<murvex::Replay>> replays;
    {
        std::lock_guard<std::mutex> lock(liveReplaysMutex);
        for (const auto &entry : liveReplays) {
            if (auto replay = entry.lock()) replays.push_back(std::move(replay));
        }
    }
    for (const auto &replay : replays) replay->close();
    waitForDeferredDestructions();
    InterpreterPass::refuseAll();
}

std::shared_ptr<murvex::Replay> replayFromFolder(
    const std::string &folder, const std::optional<py::function> &mapperCallback, const py::dict &configuration) {
    // Before anything is built, so that a refused key or value leaves nothing behind.
    const std::string yaml = configurationYaml(configuration);
    murvex::Vio::Builder builder = murvex::Vio::builder();
    if (mapperCallback) builder.setMapperCallback(PythonCallable(*mapperCallback));
    if (!configuration.empty()) builder.setConfigurationYAML(yaml);
    std::unique_ptr<murvex::Replay> replay = murvex::Replay::builder(folder, builder).build();
    std::shared_ptr<murvex::Replay> shared(replay.release(), destroyWithoutInterpreterLock);
    keepTrackOf(shared);
    return shared;
}

// Runs `call` with the interpreter lock released. The lock is taken back in plain calls, not in a
// destructor: when the interpreter exits meanwhile, taking it back on a daemon thread ends that
// thread by unwinding its stack, and an unwinding that starts in a destructor aborts the process.
template <class Call> void withoutInterpreterLock(const Call &call) {
    PyThreadState *state = PyEval_SaveThread();
    try {
        call();
    } catch (...) {
        PyEval_RestoreThread(state);
        throw;
    }
    PyEval_RestoreThread(state);
}

void runReplay(murvex::Replay &replay) {
    bool more = true;
    while (more) {
        withoutInterpreterLock([&] { more = replay.replayOneLine(); });
        if (more && PyErr_CheckSignals() != 0) {
            // Interrupted: the lines read so far are still processed, and any thread may go on.
            dynamic_cast<recording::InternalReplay &>(replay).endRun();
            throw py::error_already_set();
        }
    }
}

void closeReplay(murvex::Replay &replay) {
    withoutInterpreterLock([&] { replay.close(); });
}

// The engine waits for a running output callback before it replaces it, and that callback may be
// waiting for the interpreter lock: replace it with the lock released. `None` removes it.
void setOutputCallback(murvex::Replay &replay, const std::optional<py::function> &callback) {
    murvex::Replay::OutputCallback native;
    if (callback) native = PythonCallable(*callback);
    py::gil_scoped_release release;
    replay.setOutputCallback(std::move(native));
}

void setExtendedOutputCallback(murvex::Replay &replay, const std::optional<py::function> &callback) {
    murvex::Replay::ExtendedOutputCallback native;
    if (callback) native = PythonCallable(*callback);
    py::gil_scoped_release release;
    replay.setExtendedOutputCallback(std::move(native));
}

} // namespace

void registerReplay(py::module_ &module) {
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeAtInterpreterExit));
    py::class_<murvex::Replay, std::shared_ptr<murvex::Replay>>(module, "Replay", "Replay previously recorded data")
        .def(py::init(&replayFromFolder), py::arg("folder"), py::arg("mapperCallback") = py::none(),
            py::arg("configuration") = py::dict(), "Build a replay from a given folder containing the dataset")
        .def(py::init(&replayFromFolder), py::arg("folder"), py::arg("mapperCallback"),
            py::arg("configuration") = py::dict(),
            "Build a replay from a given folder containing the dataset with a mapping callback")
        .def("setPlaybackSpeed", &murvex::Replay::setPlaybackSpeed,
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
            "unlimited. Defaults to 1.0.")
        .def("startReplay", &murvex::Replay::startReplay,
            "Starts replaying the data in the background until close() is called or entire session has been played.")
        .def("runReplay", &runReplay,
            "Starts replaying the data and blocks until close() is called or the entire session has played out")
        .def("close", &closeReplay, "Closes replay.")
        .def("setOutputCallback", &setOutputCallback, "Set a callback that's called for new output")
        .def("setExtendedOutputCallback", &setExtendedOutputCallback, "Set a callback that's called for new output");
}

} // namespace python
