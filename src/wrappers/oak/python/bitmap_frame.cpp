#include <memory>

#include <murvex/bitmap.hpp>
#include <murvex/frame.hpp>

#include "wrappers/oak/python/bindings.hpp"
#include "wrappers/oak/python/bitmap_array.hpp"

namespace py = pybind11;

namespace python {

void registerBitmapAndFrame(py::module_ &module) {
    // Only reading operations are bound: bitmaps reach Python from published frames.
    using murvex::Bitmap;
    py::class_<Bitmap, std::shared_ptr<Bitmap>>(module, "Bitmap",
        "Represents a grayscale or RGB bitmap")
        .def("toArray", &bitmapToArray, "Returns array representation of the bitmap")
        .def("getWidth", &Bitmap::getWidth, "``int`` bitmap width")
        .def("getHeight", &Bitmap::getHeight, "``int`` bitmap height")
        .def("getColorFormat", &Bitmap::getColorFormat, ":class:`.ColorFormat`");

    using murvex::Frame;
    py::class_<Frame, std::shared_ptr<Frame>>(module, "Frame", "A camera frame with a pose")
        .def_readonly("index", &Frame::index, "Camera index")
        // A copy: the frame is published and shared, a view would let Python write into it.
        .def_property_readonly("cameraPose", [](const Frame &frame) { return frame.cameraPose; },
            ":class:`.CameraPose` corresponding this camera")
        .def_property_readonly("image",
            [](const Frame &frame) { return std::const_pointer_cast<Bitmap>(frame.image); },
            ":class:`.Bitmap` that will contain bitmap image if it's available");
}

} // namespace python
