// Published outputs are shared with the engine's other consumers, so class-typed members come
// back as copies: a write through them changes the copy, never the shared record. Numbers and
// the camera are read directly.
#include <memory>

#include <pybind11/stl.h>

#include <murvex/camera.hpp>
#include <murvex/vio_output.hpp>

#include "wrappers/oak/python/bindings.hpp"
#include "wrappers/oak/python/matrix_array.hpp"

namespace py = pybind11;

namespace python {
namespace {

// Coordinates, orientation and velocity come back by value, so each read builds a new Python
// object, and each read of the two covariance fields builds new nested lists.
void registerGnssVioOutput(py::module_ &module) {
    using murvex::GnssVioOutput;
    // The shared_ptr holder lets VioOutput.globalPose hand Python the engine's own GnssVioOutput
    // instead of a copy.
    py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(module, "GnssVioOutput",
        "GNSS-VIO output")
        .def_property_readonly("coordinates",
            [](const GnssVioOutput &output) { return output.coordinates; },
            "current :class:`.WgsCoordinates`")
        .def_property_readonly("orientation",
            [](const GnssVioOutput &output) { return output.orientation; },
            "current :class:`.Quaternion`")
        .def_property_readonly("velocity",
            [](const GnssVioOutput &output) { return output.velocity; },
            "current :class:`.Vector3d`")
        // Nested lists, unlike the arrays of VioOutput.
        .def_readonly("enuPositionCovariance", &GnssVioOutput::enuPositionCovariance,
            "enu position uncertainty, 3x3 covariance matrix")
        .def_readonly("velocityCovariance", &GnssVioOutput::velocityCovariance,
            "velocity uncertainty, 3x3 covariance matrix")
        .def("getEnuCameraPose", &GnssVioOutput::getEnuCameraPose,
            "Get the global pose of a particular camera. The \"world\" coordinate system of the "
            "camera pose is an East-North-Up system, whose origin is at the given WGS84 "
            "coordinates.");
}

// Both bound methods copy the native matrix into a new NumPy array on every call, so editing the
// array leaves the camera unchanged.
void registerCamera(py::module_ &module) {
    using murvex::Camera;
    // A shared_ptr holder, because CameraPose.camera passes on the pose's shared camera pointer
    // rather than a copy of the camera.
    py::class_<Camera, std::shared_ptr<Camera>>(module, "Camera",
        "Represents the intrinsic parameters of a particular camera. If the input image is "
        "distorted, the camera and projection matrices correspond to the undistorted / "
        "rectified image. ")
        .def("getIntrinsicMatrix",
            [](const Camera &camera) { return matrixToArray(camera.getIntrinsicMatrix()); },
            "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
        // Clip distances pass through single precision, as the native interface of old did.
        .def("getProjectionMatrixOpenGL",
            [](const Camera &camera, float nearClip, float farClip) {
                // For example, 0.1 passed from Python arrives as the nearest float, about
                // 0.100000001; the returned 4x4 matrix becomes a new array of shape (4, 4).
                return matrixToArray(camera.getProjectionMatrixOpenGL(nearClip, farClip));
            },
            "4x4 projection matrix for OpenGL (undistorted)");
}

// No holder is named, so pybind11 gives CameraPose its default unique_ptr holder; the camera
// getter casts const away from the pose's pointer only to fit Camera's shared_ptr holder, so
// Python shares the same camera, and an empty pointer becomes None.
void registerCameraPose(py::module_ &module) {
    using murvex::CameraPose;
    // CameraPose objects in Python are always their own copies, so the pose can be a view.
    py::class_<CameraPose>(module, "CameraPose",
        "Represents the pose (position & orientation) and other parameters of a particular "
        "camera.")
        .def_readonly("pose", &CameraPose::pose, "latest :class:`.Pose`")
        .def_property_readonly("camera",
            [](const CameraPose &pose) { return std::const_pointer_cast<murvex::Camera>(pose.camera); },
            ":class:`.Camera`: camera parameteres")
        .def("getWorldToCameraMatrix",
            [](const CameraPose &pose) { return matrixToArray(pose.getWorldToCameraMatrix()); },
            "4x4 homogeneous world-to-camera matrix")
        .def("getCameraToWorldMatrix",
            [](const CameraPose &pose) { return matrixToArray(pose.getCameraToWorldMatrix()); },
            "4x4 homogeneous camera-to-world matrix")
        .def("getPosition", &CameraPose::getPosition, ":class:`.Vector3d` position of the camera");
}

// All properties but tag are lambdas that return by value: each access yields a fresh object, with
// both covariances copied into new 3x3 float64 arrays and poseTrail into a new list.
void registerVioOutput(py::module_ &module) {
    using murvex::VioOutput;
    // The shared_ptr holder matches the shared pointers to const in which outputs are published,
    // so toPython can pass them to callbacks without copying.
    py::class_<VioOutput, std::shared_ptr<VioOutput>>(module, "VioOutput", "Main output structure")
        .def_property_readonly("status", [](const VioOutput &output) { return output.status; },
            "current :class:`.TrackingStatus`")
        .def_property_readonly("pose", [](const VioOutput &output) { return output.pose; },
            "latest :class:`.Pose`")
        .def_property_readonly("positionCovariance",
            [](const VioOutput &output) { return matrixToArray(output.positionCovariance); },
            "position uncertainty, 3x3 covariance matrix")
        .def_property_readonly("velocityCovariance",
            [](const VioOutput &output) { return matrixToArray(output.velocityCovariance); },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly("velocity",
            [](const VioOutput &output) { return output.velocity; },
            "current velocity (:class:`.Vector3d`)")
        .def_property_readonly("angularVelocity",
            [](const VioOutput &output) { return output.angularVelocity; },
            "angular velocity vector in SI units (:class:`.Vector3d`)")
        .def_property_readonly("poseTrail",
            [](const VioOutput &output) { return output.poseTrail; },
            "trail of smoothed historical poses (list of :class:`.Pose` objects)")
        .def_readonly("tag", &VioOutput::tag,
            "input tag from ``addTrigger``. Set to 0 for other outputs.")
        .def_property_readonly("globalPose",
            [](const VioOutput &output) {
                // The global pose is shared rather than copied, and it reaches Python as None when
                // the output holds no global pose, since an empty shared_ptr converts to None.
                return std::const_pointer_cast<murvex::GnssVioOutput>(output.globalPose);
            },
            "Global pose, only returned if GNSS information is provided via "
            ":class:`.Session`.addGnss(...)")
        .def("getCameraPose", &VioOutput::getCameraPose,
            ":class:`.CameraPose` corresponding to a camera whose index is given as the "
            "parameter. Index 0 corresponds to the *primary* camera and index 1 the *secondary* "
            "camera. ")
        .def("asJson", &VioOutput::asJson, "a JSON representation of this object");
}

} // namespace

// GnssVioOutput, Camera and CameraPose are registered before the classes whose methods return
// them, so pybind11 can already show their Python names in the generated signatures.
void registerOutputTypes(py::module_ &module) {
    registerGnssVioOutput(module);
    registerCamera(module);
    registerCameraPose(module);
    registerVioOutput(module);
}

} // namespace python
