// `_murvex_testing`: makes the engine's objects that the tests of the `murvex` module need
// without running the engine. Objects are returned through the classes `murvex` registered
// (pybind11 shares its type registry between modules), so `murvex` must be imported first.
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <murvex/bitmap.hpp>
#include <murvex/camera.hpp>
#include <murvex/frame.hpp>
#include <murvex/mapping.hpp>
#include <murvex/vio_output.hpp>

#include "api/conversions.hpp"
#include "api/gnss_output.hpp"
#include "api/output.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/mapping/mapping_objects.hpp"
#include "util/bitmap.hpp"
#include "util/gnss_converter.hpp"
#include "util/point_cloud.hpp"

namespace py = pybind11;

namespace {

using Output = api::InternalAPI::Output;

std::shared_ptr<murvex::Camera> pinhole(
    double fx, double fy, double cx, double cy, int width, int height) {
    return murvex::Camera::buildPinhole({{{fx, 0, cx}, {0, fy, cy}, {0, 0, 1}}}, width, height);
}

murvex::Matrix3d scaledIdentity(double scale) {
    return api::toArray3x3(Eigen::Matrix3d::Identity() * scale);
}

// Camera i sits 0.1 * i metres to the right of the output frame. Every field has a value of its
// own; the GNSS part is made around the origin (60, 25, 30).
std::shared_ptr<murvex::VioOutput> vioOutput(
    const std::vector<std::shared_ptr<murvex::Camera>> &cameras, int trailLength, bool withGnss) {
    auto output = std::make_shared<Output>();
    output->status = murvex::TrackingStatus::TRACKING;
    output->pose = {5.0, {1, 2, 3}, {0, 0, 0, 1}};
    output->velocity = {0.5, 0.25, -1};
    output->angularVelocity = {0.01, 0.02, 0.03};
    output->acceleration = {0, 0, 9.81};
    output->positionCovariance = {{{1, 0.1, 0.2}, {0.1, 2, 0.3}, {0.2, 0.3, 3}}};
    output->velocityCovariance = scaledIdentity(0.5);
    for (int i = 0; i < trailLength; ++i) {
        output->poseTrail.push_back({5.0 - 0.1 * i, {1.0 * i, 0, 0}, {0, 0, 0, 1}});
    }
    output->tag = 7;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        Eigen::Matrix4d cameraToOutput = Eigen::Matrix4d::Identity();
        cameraToOutput(0, 3) = 0.1 * static_cast<double>(i);
        output->outputCameras.cameraToOutput.push_back(api::toArray4x4(cameraToOutput));
        output->outputCameras.cameras.push_back(cameras[i]);
    }
    if (withGnss) {
        const auto converter = util::GnssConverter::create();
        converter->toEnu({60.0, 25.0, 30.0}, 1, -1); // fixes the origin
        const murvex::Pose enuPose{output->pose.time, {100, 200, 5}, {0, 0, 0, 1}};
        output->globalPose = api::makeGnssVioOutput(output->outputCameras, enuPose,
            Eigen::Vector3d(1, 2, 3), Eigen::Matrix3d::Identity() * 4,
            Eigen::Matrix3d::Identity() * 0.5, *converter);
    }
    return output;
}

// Byte b of row y holds (31 y + 7 b) mod 256; row padding bytes hold 0xEE.
struct PaddedPixels {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<util::Bitmap> bitmap;
};

std::shared_ptr<murvex::Bitmap> patternBitmap(int width, int height, int format, int rowPadding) {
    const auto colorFormat = static_cast<murvex::ColorFormat>(format);
    const std::unique_ptr<util::Bitmap> layout = util::Bitmap::createFilled(1, 1, colorFormat);
    const int rowBytes = width * layout->getChannelCount() *
        util::Bitmap::bytesPerElement(layout->getDataType());
    const int stride = rowBytes + rowPadding;
    auto pixels = std::make_shared<PaddedPixels>();
    pixels->bytes.assign(static_cast<std::size_t>(stride) * height, 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int b = 0; b < rowBytes; ++b) {
            pixels->bytes[static_cast<std::size_t>(y) * stride + b] =
                static_cast<std::uint8_t>(31 * y + 7 * b);
        }
    }
    if (width == 0 || height == 0) {
        pixels->bitmap = util::Bitmap::createFilled(width, height, colorFormat);
    } else {
        pixels->bitmap = util::Bitmap::createReference(
            width, height, colorFormat, pixels->bytes.data(), stride);
    }
    return std::shared_ptr<murvex::Bitmap>(pixels, pixels->bitmap.get());
}

void fillBitmap(murvex::Bitmap &bitmap, int value) {
    cv::Mat pixels = bitmap.asOpenCV(false);
    pixels.setTo(cv::Scalar::all(value));
}

std::shared_ptr<murvex::Frame> frame(
    int index, const murvex::CameraPose &cameraPose, std::shared_ptr<murvex::Bitmap> image) {
    return std::make_shared<murvex::Frame>(murvex::Frame{index, cameraPose, std::move(image)});
}


// Point i at (i, 2i, -i) / 8 with normal (0, 0, 1) rotated by i; colours are "none", "gray"
// (value 3i) or "rgb" (3i, 3i + 1, 3i + 2), all mod 256.
std::shared_ptr<murvex::mapping::PointCloud> pointCloud(int count, bool withNormals, const std::string &colors) {
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < count; ++i) {
        cloud->points.emplace_back(i / 8.0f, 2 * i / 8.0f, -i / 8.0f);
        if (withNormals) cloud->normals.emplace_back(std::sin(0.01f * i), 0.0f, std::cos(0.01f * i));
        const auto value = static_cast<std::uint8_t>(3 * i);
        if (colors == "gray") cloud->colors.addGray(value);
        if (colors == "rgb") {
            const std::uint8_t rgb[3] = {value, static_cast<std::uint8_t>(value + 1), static_cast<std::uint8_t>(value + 2)};
            cloud->colors.addRgb(rgb);
        }
    }
    return std::make_shared<slam::PointCloudWrapper>(cloud);
}

// A strip of `faces` triangles over faces + 2 vertices, with one normal per face or none.
std::shared_ptr<murvex::mapping::Mesh> mesh(int faces, bool withNormals) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    if (faces == 0) return std::make_shared<slam::MeshWrapper>(mesh);
    for (int v = 0; v < faces + 2; ++v) mesh->vertices.emplace_back(0.5f * v, static_cast<float>(v % 2), 1.0f);
    for (int f = 0; f < faces; ++f) {
        const auto i = static_cast<std::uint32_t>(f);
        mesh->faces.push_back({i, i + 1, i + 2});
        if (withNormals) {
            mesh->normals.emplace_back(0.0f, 0.0f, f % 2 ? -1.0f : 1.0f);
            mesh->faceNormals.push_back({i, i, i});
        }
    }
    return std::make_shared<slam::MeshWrapper>(mesh);
}

// An output with an empty map that lists `updatedKeyFrames` in the order given.
std::shared_ptr<murvex::mapping::MapperOutput> mapperOutput(const std::vector<std::int64_t> &updatedKeyFrames) {
    auto output = std::make_shared<murvex::mapping::MapperOutput>();
    output->map = std::make_shared<murvex::mapping::Map>();
    output->updatedKeyFrames = updatedKeyFrames;
    return output;
}

} // namespace

PYBIND11_MODULE(_murvex_testing, module) {
    py::module_::import("murvex");
    module.def("pinhole", &pinhole, "A pinhole camera: fx, fy, cx, cy, width, height");
    module.def("vioOutput", &vioOutput, py::arg("cameras"), py::arg("trailLength") = 0,
        py::arg("withGnss") = false);
    module.def("bitmap", &patternBitmap, py::arg("width"), py::arg("height"), py::arg("format"),
        py::arg("rowPadding") = 0);
    module.def("fillBitmap", &fillBitmap);
    module.def("frame", &frame, py::arg("index"), py::arg("cameraPose"), py::arg("image"));
    module.def("pointCloud", &pointCloud, py::arg("count"), py::arg("withNormals"), py::arg("colors"));
    module.def("mesh", &mesh, py::arg("faces"), py::arg("withNormals"));
    module.def("mapperOutput", &mapperOutput, py::arg("updatedKeyFrames"));
}
