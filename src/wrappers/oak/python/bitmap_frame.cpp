#include <memory>

#include <murvex/bitmap.hpp>
#include <murvex/frame.hpp>

#include "wrappers/oak/python/bindings.hpp"
#include "wrappers/oak/python/bitmap_array.hpp"
#include "wrappers/oak/python/published_fields.hpp"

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
        .def_property_readonly("cameraPose", copyOf(&Frame::cameraPose),
            ":class:`.CameraPose` corresponding this camera")
        .def_property_readonly("image", sharedOf(&Frame::image),
            ":class:`.Bitmap` that will contain bitmap image if it's available");
}

} // namespace python
