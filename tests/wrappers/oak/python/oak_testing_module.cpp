// `_murvex_oak_testing`: reaches the device plug-in's functions that Python does not see through
// `murvex.depthai` (the engine text, the device calibration) and reads a calibration text back
// with the engine's own reader. Import `murvex` first: its classes are shared with this module.
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "api/calibration.hpp"
#include "parameters/command_line_parameters.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/device_calibration.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/queue_sync.hpp"

namespace py = pybind11;
using namespace murvex::daiPlugin;

namespace {

// Flattens a 4x4 matrix into a list of four row tuples, so m(i, j) is element j of item i.
py::list rows(const Eigen::Matrix4d &m) {
    py::list list;
    for (int i = 0; i < 4; ++i) list.append(py::make_tuple(m(i, 0), m(i, 1), m(i, 2), m(i, 3)));
    return list;
}

// Copies each field of the built DeviceCalibration into a dict under its own field name, so Python
// tests can compare results without a binding for the struct.
py::dict deviceCalibration(
    const Configuration &configuration, const murvex::Matrix4d &imuToCameraLeft, const py::object &device) {
    const DeviceCalibration c = buildCalibrationJson(configuration, imuToCameraLeft, device);
    py::dict d;
    d["calibrationJson"] = c.calibrationJson;
    d["colorToPrimary"] = c.colorToPrimary;
    d["colorIntrinsics"] = c.colorIntrinsics;
    d["colorDistortion"] = c.colorDistortion;
    d["monoWidth"] = c.monoWidth;
    d["monoHeight"] = c.monoHeight;
    d["monoSensorResolution"] = c.monoSensorResolution;
    d["colorSensorWidth"] = c.colorSensorWidth;
    d["colorSensorHeight"] = c.colorSensorHeight;
    d["colorSensorResolution"] = c.colorSensorResolution;
    d["colorWidth"] = c.colorWidth;
    d["colorHeight"] = c.colorHeight;
    d["depthScale"] = c.depthScale;
    return d;
}

// What the engine's calibration reader makes of a calibration text.
py::dict readCalibration(const std::string &text) {
    // A one-entry argv ending in a null pointer gives the parameter record a program name and no
    // options, so only its defaults and the calibration text contribute.
    char program[] = "test";
    char *argv[] = {program, nullptr};
    CommandLineParameters record(1, argv, false);
    std::istringstream stream(text);
    api::parseCalibrationJson(record, stream);
    py::list cameras;
    // One dict per camera, in the order the reader stored them in record.cameras.
    for (const api::CameraCalibration &camera : record.cameras) {
        py::dict entry;
        entry["imuToCamera"] = rows(camera.imuToCamera);
        entry["fx"] = camera.parameters.fx;
        entry["fy"] = camera.parameters.fy;
        entry["cx"] = camera.parameters.cx;
        entry["cy"] = camera.parameters.cy;
        entry["model"] = camera.parameters.model;
        entry["distortionCoefficients"] = camera.parameters.distortionCoefficients;
        entry["imageWidth"] = camera.imageWidth;
        entry["imageHeight"] = camera.imageHeight;
        cameras.append(entry);
    }
    py::dict d;
    d["cameras"] = cameras;
    // imuToGnss comes back as an (x, y, z) tuple taken from the record's parameters.
    const Eigen::Vector3d &gnss = record.parameters.imuToGnss;
    d["imuToGnss"] = py::make_tuple(gnss.x(), gnss.y(), gnss.z());
    return d;
}

// The synchroniser borrows the device; the test object keeps it alive.
struct QueueSyncUnderTest {
    // device is declared before sync, so it is initialised first and this->device is already set
    // when QueueSync::create receives it; reordering the members would hand create an object not
    // yet constructed.
    QueueSyncUnderTest(py::object device, double tolerance)
        : device(std::move(device)), sync(internal::QueueSync::create(this->device, tolerance)) {}

    py::object device;
    std::unique_ptr<internal::QueueSync> sync;
};

py::dict groupToDict(const internal::QueueSync::Group &group) {
    py::dict frames;
    // Frame and feature maps are keyed by their names as Python strings, and each feature entry
    // becomes a (message, trackedFeatures) pair.
    for (const auto &frame : group.frames) frames[py::str(frame.first)] = frame.second.message;
    py::dict features;
    for (const auto &entry : group.features) {
        features[py::str(entry.first)] = py::make_tuple(entry.second.message, entry.second.trackedFeatures);
    }
    py::dict d;
    d["sequenceNumber"] = group.sequenceNumber;
    d["time"] = group.time;
    d["timeSet"] = group.timeSet;
    d["frames"] = frames;
    d["features"] = features;
    return d;
}

} // namespace

PYBIND11_MODULE(_murvex_oak_testing, module) {
    module.def("buildVioConfigurationYaml", &buildVioConfigurationYaml);
    module.def("internalFlag", &internalFlag);
    module.def("withInternalParameter",
        [](Configuration configuration, const std::string &key, const std::string &value) {
        configuration.internalParameters[key] = value;
        return configuration;
    });
    module.def("frameSkipScript", &frameSkipScript);
    module.def("imuToCameraForBoard", &imuToCameraForBoard);
    module.def("deviceCalibration", &deviceCalibration);
    module.def("readCalibration", &readCalibration);
    // Which of the six hooks the session would call (imu, monoPrimary, monoSecondary, depth, color,
    // trackedFeatures).
    module.def("hooksSet", [](const Pipeline &pipeline) {
        const Hooks &h = pipeline.hooks;
        return std::vector<bool>{bool(h.imu), bool(h.monoPrimary), bool(h.monoSecondary), bool(h.depth), bool(h.color),
            bool(h.trackedFeatures)};
    });
    // Each bound method forwards to the wrapped synchroniser; Python holds the wrapper, so the
    // device stays referenced for as long as the synchroniser exists.
    py::class_<QueueSyncUnderTest>(module, "QueueSync")
        .def(py::init<py::object, double>())
        .def("addFrameQueue",
            [](QueueSyncUnderTest &q, const std::string &name, std::uint32_t size, bool optional) {
                q.sync->addFrameQueue(name, size, optional);
            })
        .def("addFeatureQueue",
            [](QueueSyncUnderTest &q, const std::string &name, std::uint32_t size) {
                q.sync->addFeatureQueue(name, size);
            })
        .def("poll", [](QueueSyncUnderTest &q) { return q.sync->poll(); })
        .def("isReady", [](QueueSyncUnderTest &q) { return q.sync->isReady(); })
        .def("takeGroup", [](QueueSyncUnderTest &q) { return groupToDict(q.sync->takeGroup()); });
}
