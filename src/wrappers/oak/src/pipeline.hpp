#ifndef MURVEX_WRAPPERS_OAK_SRC_PIPELINE_HPP
#define MURVEX_WRAPPERS_OAK_SRC_PIPELINE_HPP

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include <murvex/types.hpp>
#include <murvex/vio.hpp>

#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/hooks.hpp"
#include "wrappers/oak/src/session.hpp"

namespace murvex {
namespace daiPlugin {

// A node of the device graph: absent until made (or assigned from Python, where a present handle
// may hold None). The ports the graph uses are read right after the node is made.
struct NodeHandle {
    bool present = false;
    pybind11::object node;
    std::vector<std::pair<std::string, pybind11::object>> ports;
    // Script nodes only: their port collections and the ports fetched from them, by name.
    pybind11::object inputs;
    pybind11::object outputs;
    std::vector<std::pair<std::string, pybind11::object>> scriptInputs;
    std::vector<std::pair<std::string, pybind11::object>> scriptOutputs;

    // The kept port `name`; throws std::logic_error for a port the handle does not keep.
    const pybind11::object &port(const std::string &name) const;
    // The script port "in" or "out", fetched once with __getitem__ on `inputs` / `outputs`.
    pybind11::object scriptInput(const std::string &name);
    pybind11::object scriptOutput(const std::string &name);
};

// The device graph built on a `depthai.Pipeline` object, and what a session needs of it. Built
// and destroyed with the interpreter lock held.
class Pipeline {
public:
    using MapperCallback = murvex::Vio::MapperCallback;

    explicit Pipeline(pybind11::object depthaiPipeline);
    Pipeline(pybind11::object depthaiPipeline, const Configuration &configuration);
    Pipeline(pybind11::object depthaiPipeline, const Configuration &configuration, MapperCallback mapperCallback);
    Pipeline(Pipeline &&) = default;
    Pipeline &operator=(Pipeline &&) = default;

    // Reads the device calibration, opens the device queues, builds the engine and starts the
    // device worker. `device` is a `depthai.Device`; the session keeps no pointer to the pipeline.
    std::unique_ptr<Session> startSession(pybind11::object device);

    Configuration configuration;
    NodeHandle imu;
    NodeHandle monoLeft;
    NodeHandle monoRight;
    NodeHandle monoPrimary;
    NodeHandle monoSecondary;
    NodeHandle color;
    NodeHandle imageManip;
    NodeHandle stereo;
    NodeHandle featureTracker;
    NodeHandle primaryScriptNode;
    NodeHandle secondaryScriptNode;
    NodeHandle xinControl;
    NodeHandle xoutImu;
    NodeHandle xoutLeft;
    NodeHandle xoutRight;
    NodeHandle xoutPrimaryScript;
    NodeHandle xoutSecondaryScript;
    NodeHandle xoutPrimary;
    NodeHandle xoutSecondary;
    NodeHandle xoutFeatures;
    NodeHandle xoutDepth;
    // Replaces the board's IMU-to-left-camera matrix when its last element is not 0.
    murvex::Matrix4d imuToCameraLeft{};
    std::string murvexConfigurationYAML;
    Hooks hooks;
    MapperCallback mapperCallback;
};

// Every device stream name is this prefix followed by the stream ("imu", "control", ...).
std::string streamName(const std::string &stream);

// The program of the Script nodes: forwards frames 0, n, 2n, ... and, for the others, an empty
// frame with the frame's sequence number and device time stamp.
std::string frameSkipScript(int n);

} // namespace daiPlugin
} // namespace murvex

#endif
