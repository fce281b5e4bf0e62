#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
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

// Where interpreter exit stands, for the deleter below. The deleter runs inside a destructor,
// where a thread ended by the exiting interpreter (a daemon thread taking the interpreter lock
// back) would abort the process.
enum class ExitStage {
    running,    // deletions let go of the lock; exit waits until they have taken it back
    closing,    // replays are being closed at exit: deletions go to threads of their own
    finalising, // callbacks no longer enter Python: deletions keep the lock
};

std::mutex exitMutex;
std::condition_variable deletionsDone;
int deletionsWithoutLock = 0;
ExitStage exitStage = ExitStage::running;

// Called without the interpreter lock.
void enterExitStage(ExitStage stage) {
    std::unique_lock<std::mutex> lock(exitMutex);
    exitStage = stage;
    deletionsDone.wait(lock, [] { return deletionsWithoutLock == 0; });
}

// The native replay joins its threads when it goes; an output callback may be waiting for the
// interpreter lock at that moment, so the last owner lets go of the lock first. Dropped inside
// one of its callbacks, it goes on a thread that interpreter exit joins (the native replay would
// hand its release to a thread that nothing joins).
void destroyWithoutInterpreterLock(murvex::Replay *replay) {
    if (!PyGILState_Check()) {
        delete replay;
        return;
    }
    ExitStage stage;
    {
        std::lock_guard<std::mutex> lock(exitMutex);
        stage = exitStage;
        if (EngineCallbackScope::active() || stage == ExitStage::closing) {
            // Registered under the lock, so that exit joins it.
            destroyOnOwnThread([replay] { delete replay; });
            return;
        }
        if (stage == ExitStage::running) ++deletionsWithoutLock;
    }
    if (stage == ExitStage::finalising) {
        delete replay;
        return;
    }
    PyThreadState *state = PyEval_SaveThread();
    delete replay;
    PyEval_RestoreThread(state);
    std::lock_guard<std::mutex> lock(exitMutex);
    --deletionsWithoutLock;
    deletionsDone.notify_all();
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

// At interpreter exit, with the lock released: every replay still alive ends as its destruction
// would (a script's callback may keep it alive for good): closed, then its run finished, which
// writes its final outputs and stops its threads. Callbacks may still run meanwhile; then no
// engine thread enters Python again.
void closeAtInterpreterExit() {
    py::gil_scoped_release release;
    enterExitStage(ExitStage::closing);
    waitForDeferredDestructions();
    std::vector<std::shared_ptr<murvex::Replay>> replays;
    {
        std::lock_guard<std::mutex> lock(liveReplaysMutex);
        for (const auto &entry : liveReplays) {
            if (auto replay = entry.lock()) replays.push_back(std::move(replay));
        }
    }
    for (const auto &replay : replays) {
        try {
            replay->close();
            replay->replayOneLine(); // after close(): ends the run, reading nothing
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Murvex ERROR: ending the replay at exit: %s\n", error.what());
        }
    }
    replays.clear();
    waitForDeferredDestructions();
    InterpreterPass::refuseAll();
    enterExitStage(ExitStage::finalising);
    waitForDeferredDestructions();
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

// The callable replaced may be the one running (a callback that replaces itself): the replay
// keeps it until that call returns, and its reference goes with the interpreter lock taken
// (PythonCallable). `None` removes it.
void setOutputCallback(murvex::Replay &replay, const std::optional<py::function> &callback) {
    murvex::Replay::OutputCallback native;
    if (callback) native = PythonCallable(*callback);
    withoutInterpreterLock([&] { replay.setOutputCallback(std::move(native)); });
}

void setExtendedOutputCallback(murvex::Replay &replay, const std::optional<py::function> &callback) {
    murvex::Replay::ExtendedOutputCallback native;
    if (callback) native = PythonCallable(*callback);
    withoutInterpreterLock([&] { replay.setExtendedOutputCallback(std::move(native)); });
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
            "Starts replaying the data in the background until close() is called or entire session has been played. "
            "Does nothing when a background replay was started before. After the end or close() it only ends the "
            "replay.")
        .def("runReplay", &runReplay,
            "Starts replaying the data and blocks until close() is called or the entire session has played out. "
            "Once the replay has finished (the end of the data, close(), or an error that stopped it) it reads "
            "nothing and returns at once. Inside a callback of this replay it never reads: it returns at once "
            "after close() or while the replay ends, else raises RuntimeError.")
        .def("close", &closeReplay,
            "Closes replay. Inside an output or mapper callback: raises RuntimeError while a replay started with "
            "startReplay() still reads; otherwise (also while the replay ends) returns at once, and runReplay() ends "
            "at its next line.")
        .def("setOutputCallback", &setOutputCallback,
            "Set a callback that's called for new output; None removes it. May be called while the replay runs, "
            "also inside a callback: an output under way keeps the callback it started with.")
        .def("setExtendedOutputCallback", &setExtendedOutputCallback,
            "Set a callback that's called for new output with its frames; None removes it. May be called while the "
            "replay runs, also inside a callback: an output under way keeps the callback it started with.");
}

} // namespace python
