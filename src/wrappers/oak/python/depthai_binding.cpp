// The submodule `murvex.depthai`: the plug-in's configuration, its data hooks and its pipeline.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "wrappers/oak/python/bindings.hpp"
#include "wrappers/oak/python/deferred_destruction.hpp"
#include "wrappers/oak/python/python_callable.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/hooks.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/session.hpp"

namespace py = pybind11;

namespace python {
namespace {

using murvex::daiPlugin::Configuration;
using murvex::daiPlugin::Hooks;
using murvex::daiPlugin::NodeHandle;
using murvex::daiPlugin::Pipeline;
using murvex::daiPlugin::Session;

// Closing a session joins its device worker and destroys its engine: one released on that worker
// (by a hook) or inside an engine callback is closed and destroyed on a thread of its own.
struct ReleaseSession {
    // On the device worker or inside an engine callback, deleting here would join or wait on the
    // very thread that runs this code. So the delete runs on a thread of its own, which takes the
    // interpreter lock before deleting.
    void operator()(Session *session) const {
        if (murvex::daiPlugin::onDeviceWorker() || EngineCallbackScope::active()) {
            destroyOnOwnThread([session] {
                py::gil_scoped_acquire lock;
                delete session;
            });
        } else {
            // Any other thread deletes directly, on the caller's stack, with whatever lock the
            // caller holds.
            delete session;
        }
    }
};
using SessionHolder = std::unique_ptr<Session, ReleaseSession>;
using SessionClass = py::class_<Session, SessionHolder>;

// The pipeline's owning pointer is moved into a holder with ReleaseSession, so that Python's last
// reference goes through the rule above.
SessionHolder startSession(Pipeline &pipeline, py::object device) {
    return SessionHolder(pipeline.startSession(std::move(device)).release());
}

// Sessions handed to their own threads take the interpreter lock to go: they must be gone
// before the interpreter is, and so must those released while the others close.
void closeSessionsAtInterpreterExit() {
    {
        // The interpreter lock is released while waiting: each deferred destruction takes it
        // before deleting, so waiting with it held would never end.
        py::gil_scoped_release release;
        waitForDeferredDestructions();
    }
    // Runs with the lock held, between two waits: the first lets destructions already handed over
    // end, the second collects those started while these sessions close.
    murvex::daiPlugin::closeOpenSessions();
    py::gil_scoped_release release;
    waitForDeferredDestructions();
}

// Registers the properties of Configuration and lists their names in registration order.
class ConfigurationFields {
public:
    // Keeps a reference to the class object, so the class must outlive this helper, as the local
    // in registerConfiguration does.
    explicit ConfigurationFields(py::class_<Configuration> &configuration) : cls(configuration) {}

    template <class Value>
    ConfigurationFields &add(const char *name, Value Configuration::*member, const char *doc = nullptr) {
        if (doc) {
            cls.def_readwrite(name, member, doc);
        } else {
            cls.def_readwrite(name, member);
        }
        // Names are recorded in registration order, and asDict lists them in that same order.
        names.emplace_back(name);
        return *this;
    }

    // Read once after every property is added, then copied into the closure of asDict.
    std::vector<std::string> names;

private:
    py::class_<Configuration> &cls;
};

py::dict internalParametersToDict(const Configuration &configuration) {
    py::dict parameters;
    // Each key and value becomes a Python str in a new dictionary, so editing the returned dict
    // leaves the configuration unchanged; only assigning the property changes it.
    for (const auto &entry : configuration.internalParameters) parameters[py::str(entry.first)] = py::str(entry.second);
    return parameters;
}

// A Vector3d that Python owns is shared with the record; one that is a view into another object
// (for example a pose's position) has no shared owner and is copied.
void setImuToGnss(Configuration &configuration, const std::optional<py::object> &value) {
    // Python None resets the pointer, so the configuration then holds no offset.
    if (!value) {
        configuration.imuToGnss.reset();
        return;
    }
    // Checked first, so that a value of another type raises TypeError rather than a cast error.
    if (!py::isinstance<murvex::Vector3d>(*value)) throw py::type_error("imuToGnss takes a Vector3d or None");
    try {
        // When shared, later changes to that Vector3d from Python also show in the configuration.
        configuration.imuToGnss = value->cast<std::shared_ptr<murvex::Vector3d>>();
    } catch (const py::cast_error &) {
        configuration.imuToGnss = std::make_shared<murvex::Vector3d>(value->cast<const murvex::Vector3d &>());
    }
}

// Keys and values are written into the engine's configuration text unquoted: a line break (or a
// key with ": ") would add keys of the caller's choosing, so such items are refused (ValueError).
void internalParametersFromDict(Configuration &configuration, const py::dict &parameters) {
    // Cleared first, so the dictionary replaces the parameters rather than merging into them. If
    // an item fails part-way, only the items before it remain.
    configuration.internalParameters.clear();
    for (const auto &item : parameters) {
        // The value goes through str(), while the key must already be str or bytes.
        // checkInternalParameter runs before the item is stored.
        std::string value = py::str(item.second).cast<std::string>();
        std::string key = item.first.cast<std::string>();
        murvex::daiPlugin::checkInternalParameter(key, value);
        configuration.internalParameters[std::move(key)] = std::move(value);
    }
}

// Sets each keyword by name with setattr, so it goes through that property's setter. A name that
// is no property fails in setattr, and the items set before it stay set.
void update(py::object self, const py::kwargs &kwargs) {
    for (const auto &item : kwargs) {
        const std::string name = py::str(item.first).cast<std::string>();
        py::setattr(self, name.c_str(), item.second);
    }
}

// Each keyword goes through `update`, hence through the property setters and their checks.
Configuration configurationFromKwargs(const py::kwargs &kwargs) {
    // A default record: the keywords overwrite only the fields they name.
    Configuration record;
    {
        // A non-owning Python view of the local record (the reference policy means Python never
        // deletes it). The block ends the view before the record is returned by value.
        py::object view = py::cast(&record, py::return_value_policy::reference);
        view.attr("update")(**kwargs);
    }
    return record;
}

void registerConfiguration(py::module_ &depthai) {
    // The class holder is the default unique_ptr, so Configuration objects are owned by Python and
    // copied into pipelines by value.
    py::class_<Configuration> configuration(
        depthai, "Configuration", "Plugin and Murvex VIO SDK configuration variables.");
    // Default constructor first. The kwargs constructor is added after the properties, because it
    // relies on them through update.
    configuration.def(py::init<>());
    ConfigurationFields fields(configuration);
    fields
        .add("useStereo", &Configuration::useStereo,
            "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).")
        .add("useSlam", &Configuration::useSlam, "Enable the SLAM module")
        .add("useGrayDepth", &Configuration::useGrayDepth, "Use one gray frame and depth for tracking")
        .add("mapSavePath", &Configuration::mapSavePath,
            "Output filename. Supported outputs types: .ply, .csv and .pcd (point cloud), and .bin (Murvex SLAM "
            "map).")
        .add("mapLoadPath", &Configuration::mapLoadPath, "Load existing SLAM map (.bin format required)")
        .add("useVioAutoExposure", &Configuration::useVioAutoExposure,
            "Enable Murvex auto exposure which optimizes exposure parameters for VIO performance (BETA)")
        .add("aprilTagPath", &Configuration::aprilTagPath,
            "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. For the "
            "file format see: README.md (AprilTag definition file). Note: sets useSlam=true")
        .add("useFeatureTracker", &Configuration::useFeatureTracker, "Use Movidius VPU-accelelerated feature tracking")
        .add("fastVio", &Configuration::fastVio, "Use more light-weight VIO settings")
        .add("forceRectified", &Configuration::forceRectified)
        .add("forceUnrectified", &Configuration::forceUnrectified)
        .add("useColor", &Configuration::useColor,
            "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.")
        .add("meshRectification", &Configuration::meshRectification, "DEPRECATED")
        .add("depthScaleCorrection", &Configuration::depthScaleCorrection, "DEPRECATED")
        .add("extendedDisparity", &Configuration::extendedDisparity, "Use DepthAI extended disparity mode")
        .add("fastImu", &Configuration::fastImu)
        .add("useReaderThread", &Configuration::useReaderThread, "DEPRECATED")
        .add("imuFrequencyHz", &Configuration::imuFrequencyHz,
            "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead")
        .add("accFrequencyHz", &Configuration::accFrequencyHz)
        .add("gyroFrequencyHz", &Configuration::gyroFrequencyHz)
        .add("keyframeCandidateEveryNthFrame", &Configuration::keyframeCandidateEveryNthFrame,
            "When ``useSlam = True``, ``useFeatureTracker = True`` and ``keyframeCandidateEveryNthFrame > 0``, a "
            "mono gray image is captured every N frames for SLAM.")
        .add("ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed)
        .add("silenceUsbWarnings", &Configuration::silenceUsbWarnings)
        .add("monoQueueSize", &Configuration::monoQueueSize)
        .add("depthQueueSize", &Configuration::depthQueueSize)
        .add("imuQueueSize", &Configuration::imuQueueSize)
        .add("inputResolution", &Configuration::inputResolution)
        .add("recordingFolder", &Configuration::recordingFolder)
        .add("recordingOnly", &Configuration::recordingOnly,
            "Disables VIO and only records session when recordingFolder is set.")
        .add("disableCameras", &Configuration::disableCameras, "Disables cameras + VIO, only useful for recording.")
        .add("imuToGnss", &Configuration::imuToGnss)
        .add("internalParameters", &Configuration::internalParameters);
    // Replaces the plain imuToGnss property from the chain, so assignments go through
    // setImuToGnss. Its name stays in the list that asDict uses.
    configuration.def_property("imuToGnss", [](const Configuration &c) { return c.imuToGnss; }, &setImuToGnss);
    // Replaces the plain property registered just above.
    configuration.def_property("internalParameters", &internalParametersToDict, &internalParametersFromDict,
        "Internal SDK parameters (key-value pairs converted to string-string). Not safe for unsanitized user "
        "input");

    // Copied so that the lambda owns its list, because fields is a local that ends with this
    // function.
    const std::vector<std::string> names = fields.names;
    configuration
        .def("update", &update,
            "Update the contents of this object with kwargs corresponding to a subset of the member names")
        .def(py::init(&configurationFromKwargs))
        .def(
            "asDict",
            [names](py::object self) {
                // Reads each value through its property, so imuToGnss and internalParameters come
                // through their getters; internalParameters, for example, appears as a new dict of
                // str.
                py::dict values;
                for (const std::string &name : names) values[py::str(name)] = self.attr(name.c_str());
                return values;
            },
            "Dictionary representation of this configuration.");
}

// An unset hook reads as None, and None unsets it: the session calls every hook that is set, and
// calling None would fail on the device worker.
template <py::object Hooks::*member>
void addHook(py::class_<Hooks, std::shared_ptr<Hooks>> &hooks, const char *name, const char *doc) {
    // record.*member tests false when the py::object holds no pointer. Storing an empty object for
    // None keeps that the only test of "unset".
    hooks.def_property(
        name, [](const Hooks &record) -> py::object { return record.*member ? record.*member : py::none(); },
        [](Hooks &record, py::object value) { record.*member = value.is_none() ? py::object() : std::move(value); },
        doc);
}

void registerHooks(py::module_ &depthai) {
    // Held by shared_ptr, while the pipeline's own hooks are handed out below by reference tied to
    // the pipeline's lifetime.
    py::class_<Hooks, std::shared_ptr<Hooks>> hooks(depthai, "Hooks", "DepthAI data hooks");
    addHook<&Hooks::imu>(hooks, "imu", "DepthAI IMU data");
    addHook<&Hooks::monoPrimary>(hooks, "monoPrimary", "DepthAI primary monocular camera images");
    addHook<&Hooks::monoSecondary>(hooks, "monoSecondary", "DepthAI secondary monocular camera images");
    addHook<&Hooks::depth>(hooks, "depth", "DepthAI depth images");
    addHook<&Hooks::color>(hooks, "color", "DepthAI color images");
    addHook<&Hooks::trackedFeatures>(hooks, "trackedFeatures", "DepthAI tracked features");
}

// None leaves the callback empty, which builds what the form without a callback builds.
Pipeline pipelineWithMapperCallback(
    py::object depthaiPipeline, const Configuration &configuration, const std::optional<py::function> &callback) {
    Pipeline::MapperCallback native;
    // Only a given function is wrapped in PythonCallable, so the native callback stays empty for
    // None.
    if (callback) native = PythonCallable(*callback);
    return Pipeline(std::move(depthaiPipeline), configuration, std::move(native));
}

Pipeline pipelineFromKwargs(py::object depthaiPipeline, const py::kwargs &kwargs) {
    // Same keyword checks as Configuration(**kwargs); the record is then passed to the
    // two-argument constructor.
    Configuration configuration = configurationFromKwargs(kwargs);
    return Pipeline(std::move(depthaiPipeline), configuration);
}

// A present handle may hold None; an absent one reads as None too. Assigning replaces the node and
// forgets the ports of the old one.
template <NodeHandle Pipeline::*member>
void addNode(py::class_<Pipeline> &pipeline, const char *name, const char *doc = nullptr) {
    // Checks present first, so an absent handle reads as None even when node holds something.
    const auto get = [](const Pipeline &p) -> py::object {
        return (p.*member).present ? (p.*member).node : py::none();
    };
    const auto set = [](Pipeline &p, py::object node) {
        // Resetting to a default NodeHandle clears every other field before the new node is stored
        // and marked present, even when that node is None.
        p.*member = NodeHandle();
        (p.*member).node = std::move(node);
        (p.*member).present = true;
    };
    if (doc) {
        pipeline.def_property(name, get, set, doc);
    } else {
        pipeline.def_property(name, get, set);
    }
}

void registerPipeline(py::class_<Pipeline> &pipeline) {
    // pybind11 tries the constructors in this order; a call with keyword arguments matches only
    // the kwargs form, since the others take no extra keywords.
    pipeline.def(py::init<py::object>())
        .def(py::init<py::object, const Configuration &>(),
            "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`")
        .def(py::init(&pipelineWithMapperCallback),
            "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a mapper callback "
            "function")
        .def(py::init(&pipelineFromKwargs),
            "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)")
        .def("startSession", &startSession, "Start a VIO session. The argument must be a ``depthai.Device``")
        .def_property_readonly(
            "hooks", [](Pipeline &p) -> Hooks & { return p.hooks; }, py::return_value_policy::reference_internal,
            "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth frames")
        .def_readwrite("imuToCameraLeft", &Pipeline::imuToCameraLeft, "IMU to left camera extrinsic matrix")
        .def_readwrite("murvexConfigurationYAML", &Pipeline::murvexConfigurationYAML,
            "SDK internal override parameters (do not touch)");
    // Each node property follows addNode: readable as None when absent, and assignment resets the
    // handle.
    addNode<&Pipeline::imu>(pipeline, "imu", "DepthAI IMU node");
    addNode<&Pipeline::monoLeft>(pipeline, "monoLeft", "DepthAI left monocular camera node");
    addNode<&Pipeline::monoRight>(pipeline, "monoRight", "DepthAI right monocular camera node");
    addNode<&Pipeline::monoPrimary>(pipeline, "monoPrimary", "DepthAI primary monocular camera node");
    addNode<&Pipeline::monoSecondary>(pipeline, "monoSecondary", "DepthAI secondary monocular camera node");
    addNode<&Pipeline::color>(pipeline, "color",
        "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see :class:`.Configuration`).");
    addNode<&Pipeline::stereo>(pipeline, "stereo", "DepthAI stereo depth node");
    addNode<&Pipeline::featureTracker>(pipeline, "featureTracker", "DepthAI feature tracker node");
    addNode<&Pipeline::xoutImu>(pipeline, "xoutImu");
    addNode<&Pipeline::xoutLeft>(pipeline, "xoutLeft");
    addNode<&Pipeline::xoutRight>(pipeline, "xoutRight");
    addNode<&Pipeline::xoutFeatures>(pipeline, "xoutFeatures");
    addNode<&Pipeline::xoutDepth>(pipeline, "xoutDepth");
}

// waitForOutput and close release the interpreter lock themselves while they block.
void registerSession(SessionClass &session) {
    // __enter__ returns the same Python object, and __exit__ calls close and returns None, so an
    // exception raised in the with block still propagates after the close.
    session.def("hasOutput", &Session::hasOutput, "Check if there is new output available")
        .def("work", &Session::work, "DEPRECATED")
        .def(
            "getOutput", [](Session &s) { return toPython(s.getOutput()); },
            "Removes the first unread output from an internal queue and returns it")
        .def(
            "waitForOutput", [](Session &s) { return toPython(s.waitForOutput()); },
            "Waits until there is new output available and returns it")
        .def("addTrigger", &Session::addTrigger,
            "Add an external trigger input. Causes additional output corresponding to a certain timestamp to be "
            "generated. ")
        .def("addAbsolutePose", &Session::addAbsolutePose,
            "Add external pose information.VIO will correct its estimates to match the pose.")
        .def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)")
        .def("getRgbCameraPose", &Session::getRgbCameraPose,
            "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain :class:`.VioOutput`. ")
        .def("close", &Session::close,
            "Close VIO session and free resources. Also consider using the ``with`` statement")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Session &s, const py::object &, const py::object &, const py::object &) { s.close(); });
}

} // namespace

void registerDepthai(py::module_ &module) {
    // Classes registered on the submodule appear as murvex.depthai names, as the docstrings refer
    // to them.
    py::module_ depthai = module.def_submodule("depthai");
    // Configuration and Hooks come before Pipeline, whose constructors and hooks property name
    // them.
    registerConfiguration(depthai);
    registerHooks(depthai);
    // Both classes first, so that the signatures name them.
    py::class_<Pipeline> pipeline(depthai, "Pipeline",
        "Murvex pipeline for Depth AI API. It is recommended to build this using the constructors provided, but it "
        "is also possible to replace or configure all parts manually. The class properties correspond to Depth AI "
        "objects created by the Murvex SDK and it is possbile to share them, e.g., by creating new output links "
        "from them, but modifying their settings (e.g., changing camera FPS), might affect VIO performance.");
    // The holder is the unique_ptr with ReleaseSession, so dropping Python's last reference to a
    // session goes through that deleter.
    SessionClass session(depthai, "Session", "VIO session. Should be created via :func:`murvex.depthai.Pipeline.startSession`");
    // The methods are bound only now, after both classes exist, so that startSession's signature
    // can name Session.
    registerPipeline(pipeline);
    registerSession(session);
    // Device workers take the interpreter lock for every cycle: stop them before the interpreter goes.
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeSessionsAtInterpreterExit));
}

} // namespace python
