#ifndef MURVEX_WRAPPERS_OAK_PYTHON_BINDINGS_HPP
#define MURVEX_WRAPPERS_OAK_PYTHON_BINDINGS_HPP

#include <pybind11/pybind11.h>

// One registration function per binding source. The module body calls them in this order:
// pybind11 writes a function's signature line when it registers the function, so a type must be
// registered before the first function that names it for the signature to show its Python name.
namespace python {

// TrackingStatus, ColorFormat, Vector3d, Vector3f, Quaternion, Pose, WgsCoordinates.
void registerValueTypes(pybind11::module_ &module);
// GnssVioOutput, Camera, CameraPose, VioOutput.
void registerOutputTypes(pybind11::module_ &module);
// Bitmap, Frame.
void registerBitmapAndFrame(pybind11::module_ &module);
// Replay.
void registerReplay(pybind11::module_ &module);
// The submodule mapping: MapperOutput, Map, KeyFrame, Mesh, FrameSet, Frame, PointCloud.
void registerMapping(pybind11::module_ &module);
// The submodule depthai: Configuration, Hooks, Pipeline, Session.
void registerDepthai(pybind11::module_ &module);

} // namespace python

#endif
