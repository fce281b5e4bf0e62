/*
 * Exposes the engine's plain value types to Python through pybind11: two enumerations, two vector
 * classes built by one template, a quaternion, a pose and geographic coordinates.
 * registerValueTypes is the only entry point. pybind11 converts only registered classes, so it has
 * to run before any call passes one of these types between Python and native code. Fields are
 * bound read-write, so Python reads and assigns the native struct's members by name.
 */
#include <memory>

#include <pybind11/stl.h>

#include <murvex/color_format.hpp>
#include <murvex/types.hpp>

#include "wrappers/oak/python/bindings.hpp"
#include "wrappers/oak/python/matrix_array.hpp"

namespace py = pybind11;

namespace python {
namespace {

// Scalar is taken from the type of member x. One template therefore serves both the double and the
// float vector, and the three-number constructor takes that scalar type.
template <typename Vector>
void registerVector(py::module_ &module, const char *name, const char *doc) {
    using Scalar = decltype(Vector::x);
    // A shared_ptr holder lets a std::shared_ptr<Vector>, such as Configuration::imuToGnss,
    // convert to and from Python as the same object.
    py::class_<Vector, std::shared_ptr<Vector>>(module, name, doc)
        .def(py::init<>())
        .def(py::init([](Scalar x, Scalar y, Scalar z) { return Vector{x, y, z}; }))
        .def_readwrite("x", &Vector::x)
        .def_readwrite("y", &Vector::y)
        .def_readwrite("z", &Vector::z);
}

} // namespace

// Enumerations and classes are registered in one pass on the given module.
void registerValueTypes(py::module_ &module) {
    // Not arithmetic: members equal only members of their own enumeration.
    py::enum_<murvex::TrackingStatus>(module, "TrackingStatus")
        .value("INIT", murvex::TrackingStatus::INIT)
        .value("TRACKING", murvex::TrackingStatus::TRACKING)
        .value("LOST_TRACKING", murvex::TrackingStatus::LOST_TRACKING);

    // The other native formats are internal; they still convert, named "???".
    py::enum_<murvex::ColorFormat>(module, "ColorFormat")
        .value("NONE", murvex::ColorFormat::NONE)
        .value("GRAY", murvex::ColorFormat::GRAY)
        .value("RGB", murvex::ColorFormat::RGB)
        .value("RGBA", murvex::ColorFormat::RGBA)
        .value("GRAY16", murvex::ColorFormat::GRAY16);

    // The docstring says ``float`` because a Python float is double precision, matching Vector3d's
    // scalar.
    registerVector<murvex::Vector3d>(module, "Vector3d",
        "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. "
        "Each property is a ``float``.");
    // Vector3f uses the same template with a float scalar, so values assigned from Python are
    // rounded to single precision.
    registerVector<murvex::Vector3f>(module, "Vector3f", "Vector in R^3. Single precision.");

    // No constructor is bound, so Python cannot create a Quaternion directly and only receives one
    // from native code.
    py::class_<murvex::Quaternion>(module, "Quaternion",
        "Quaternion representation of a rotation. Hamilton convention. "
        "Each property is a ``float``.")
        .def_readwrite("w", &murvex::Quaternion::w)
        .def_readwrite("x", &murvex::Quaternion::x)
        .def_readwrite("y", &murvex::Quaternion::y)
        .def_readwrite("z", &murvex::Quaternion::z);

    // No constructor is bound either: Python gets a Pose from native results or from fromMatrix.
    // asMatrix goes through matrixToArray to hand back an array.
    py::class_<murvex::Pose>(module, "Pose",
        "Represents the pose (position & orientation) of a device at a given time. "
        "This typically corresponds the pose of the IMU (configurable). "
        "See :class:`.CameraPose` for exact poses of the cameras. ")
        .def_readwrite("time", &murvex::Pose::time,
            "``float`` timestamp in seconds, synchronized with device monotonic time (not host)")
        .def_readwrite("position", &murvex::Pose::position,
            ":class:`.Vector3d` position of the IMU / camera")
        .def_readwrite("orientation", &murvex::Pose::orientation,
            ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
        .def("asMatrix", [](const murvex::Pose &pose) { return matrixToArray(pose.asMatrix()); },
            "4x4 matrix that converts homogeneous local coordinates to homogeneous world "
            "coordinates")
        .def_static("fromMatrix", &murvex::Pose::fromMatrix,
            "Create a pose from a timestamp and 4x4 local-to-world matrix");

    // Unlike Pose and Quaternion, this type can be default-constructed from Python and filled
    // field by field.
    py::class_<murvex::WgsCoordinates>(module, "WgsCoordinates")
        .def(py::init<>())
        .def_readwrite("latitude", &murvex::WgsCoordinates::latitude)
        .def_readwrite("longitude", &murvex::WgsCoordinates::longitude)
        .def_readwrite("altitude", &murvex::WgsCoordinates::altitude);
}

} // namespace python
