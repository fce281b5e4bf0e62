// Bench-only module: per-output time of the replay's output callback, with a Python callable
// (through the same adapter as murvex.Replay) or with a native function.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <murvex/replay.hpp>
#include <murvex/vio.hpp>

#include "wrappers/oak/python/python_callable.hpp"

namespace py = pybind11;

namespace {

// Nanoseconds spent in the callback for each output of one replay of `folder` at full speed.
std::vector<std::int64_t> timeOutputCallback(const std::string &folder, const std::optional<py::function> &callable) {
    std::function<void(std::shared_ptr<const murvex::VioOutput>)> callback;
    volatile double sink = 0.0;
    if (callable) {
        callback = python::PythonCallable(*callable);
    } else {
        callback = [&sink](std::shared_ptr<const murvex::VioOutput> output) { sink = sink + output->pose.position.x; };
    }
    std::vector<std::int64_t> durations;
    std::unique_ptr<murvex::Replay> replay = murvex::Replay::builder(folder, murvex::Vio::builder()).build();
    replay->setPlaybackSpeed(-1.0);
    // Outputs arrive on one delivery thread, one at a time.
    replay->setOutputCallback([&](std::shared_ptr<const murvex::VioOutput> output) {
        const auto start = std::chrono::steady_clock::now();
        callback(output);
        const auto end = std::chrono::steady_clock::now();
        durations.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    });
    {
        py::gil_scoped_release release;
        replay->runReplay();
        replay.reset();
    }
    return durations;
}

} // namespace

PYBIND11_MODULE(murvex_replay_bench, module) {
    module.def("timeOutputCallback", &timeOutputCallback, py::arg("folder"), py::arg("callable") = py::none());
}
