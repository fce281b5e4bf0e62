/*
 * Removes lens distortion from frames of one camera by resampling them into an ideal pinhole
 * camera. The constructor decides whether the camera already is such a pinhole; if not,
 * computeFocalScale picks a focal length that crops away the border area without valid source
 * pixels, and a pixel remap table is built once from that camera. undistort then applies the table
 * to each frame's picture and returns a new frame with the pinhole camera and the original pose
 * and depth scale.
 */
#include "slam/mapping/undistorter.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "util/bitmap.hpp"
#include "util/image_remap.hpp"
#include "util/logging.hpp"

namespace slam {

using murvex::mapping::Frame;

namespace {

// The pixels of a bitmap with packed rows (reference bitmaps may have padded ones).
cv::Mat packedPixels(const murvex::Bitmap &bitmap) {
    // Only pictures of the library's own bitmap type can be resampled; any other bitmap
    // implementation throws.
    const auto *own = dynamic_cast<const util::Bitmap *>(&bitmap);
    if (!own) throw std::invalid_argument("getUndistortedFrame: unsupported image object");
    // A copy is made only when rows are padded, so the remap reads tightly packed rows.
    return own->getMat().isContinuous() ? own->getMat() : own->getMat().clone();
}

} // namespace

Undistorter::Undistorter(std::shared_ptr<const murvex::Camera> camera, int width, int height)
    : distortedCamera(std::move(camera)), width(width), height(height) {
    MURVEX_ASSERT(width >= 1, "x:444");
    MURVEX_ASSERT(height >= 1, "x:445");
    const murvex::Matrix3d k = distortedCamera->getIntrinsicMatrix();
    const double fx = k[0][0], fy = k[1][1], cx = k[0][2], cy = k[1][2];
    meanFocalLength = (fx + fy) / 2;
    // The centre uses integer division: for 640 by 480, a camera with cx 320, cy 240 and fx equal
    // to fy counts as undistorted and skips all setup.
    distorted = !(cx == width / 2 && cy == height / 2 && fx == fy);
    if (!distorted) return;

    // The scale-1 camera set here is replaced by the scaled one, which must be in place before the
    // remap below reads it.
    undistortedCamera = pinholeCamera(1.0);
    focalScale = computeFocalScale();
    undistortedCamera = pinholeCamera(focalScale);
    // For each output pixel, casts its ray through the pinhole camera into the distorted camera;
    // rays behind the camera or that fail either conversion give (-1, -1).
    remap = util::ImageRemap::create(width, height, width, height, [this](int x, int y) {
        murvex::Vector3d ray;
        murvex::PixelCoordinates pixel{static_cast<float>(x), static_cast<float>(y)};
        if (undistortedCamera->pixelToRay(pixel, ray) && ray.z > 0 && distortedCamera->rayToPixel(ray, pixel))
            return util::ImageRemap::Point{pixel.x, pixel.y};
        return util::ImageRemap::Point{-1, -1};
    });
}

Undistorter::~Undistorter() = default;

std::shared_ptr<const murvex::Camera> Undistorter::pinholeCamera(double scale) const {
    const double focalLength = meanFocalLength * scale;
    murvex::Matrix3d k{};
    k[0][0] = focalLength;
    k[1][1] = focalLength;
    k[0][2] = width / 2;
    k[1][2] = height / 2;
    k[2][2] = 1;
    return murvex::Camera::buildPinhole(k, width, height);
}

double Undistorter::computeFocalScale() const {
    const std::shared_ptr<const murvex::Camera> pinhole = pinholeCamera(1.0);
    // Where a border pixel of the distorted picture lands in the pinhole picture (failures
    // still give a position, which is used).
    auto land = [&](int x, int y) {
        murvex::Vector3d ray;
        murvex::PixelCoordinates pixel{static_cast<float>(x), static_cast<float>(y)};
        distortedCamera->pixelToRay(pixel, ray);
        pinhole->rayToPixel(ray, pixel);
        return pixel;
    };
    std::vector<float> top, bottom, left, right;
    for (int x = 0; x < width; ++x) {
        // Top and bottom are sampled across every column, left and right down every row.
        top.push_back(land(x, 0).y);
        bottom.push_back(land(x, height - 1).y);
    }
    for (int y = 0; y < height; ++y) {
        left.push_back(land(0, y).x);
        right.push_back(land(width - 1, y).x);
    }
    auto percentile = [](std::vector<float> &values, bool ascending) {
        if (ascending) std::sort(values.begin(), values.end());
        else std::sort(values.begin(), values.end(), std::greater<float>());
        // The element at 95 % along the sorted list; with 640 values the index is 607. Sorting by
        // descending order for bottom and right picks the inner side there too.
        return values[static_cast<std::size_t>(static_cast<float>(values.size() - 1) * 0.95f)];
    };
    // The two-pixel margins move each edge further inward.
    const float topEdge = percentile(top, true) + 2;
    const float leftEdge = percentile(left, true) + 2;
    const float bottomEdge = percentile(bottom, false) - 2;
    const float rightEdge = percentile(right, false) - 2;
    const float hh = static_cast<float>(height) / 2, hw = static_cast<float>(width) / 2;
    const float rTop = (hh - topEdge) / hh;
    const float rLeft = (hw - leftEdge) / hw;
    const float rBottom = (bottomEdge - static_cast<float>(height) - 1 + hh) / hh;
    const float rRight = (rightEdge - static_cast<float>(width) - 1 + hw) / hw;
    // The tightest border sets the zoom: if the top edge lands 48 rows into a 480-row picture,
    // rTop is (240 - 48) / 240 = 0.8, and if that is the smallest ratio the focal length grows by
    // 1.25.
    const double scale = 1.0 / std::min({rTop, rLeft, rBottom, rRight});
    // Border pixels that do not unproject (a strongly distorted camera) leave no usable picture.
    if (!(scale > 0 && std::isfinite(scale))) {
        throw std::invalid_argument("getUndistortedFrame: the camera's border pixels do not unproject to a picture");
    }
    return scale;
}

std::shared_ptr<const Frame> Undistorter::undistort(const std::shared_ptr<const Frame> &frame) const {
    // Returns the same frame object, not a copy, when no resampling is needed.
    if (!distorted) return frame;
    const murvex::Bitmap &source = *frame->image;
    // The remap table was built for one picture size only.
    if (source.getWidth() != width || source.getHeight() != height)
        throw std::invalid_argument("getUndistortedFrame: the image size differs from the camera's first image");
    std::shared_ptr<murvex::Bitmap> image = murvex::Bitmap::create(width, height, source.getColorFormat());
    auto &output = dynamic_cast<util::Bitmap &>(*image);
    const cv::Mat pixels = packedPixels(source);
    const int bytesPerChannel = util::Bitmap::bytesPerElement(output.getDataType());
    remap->remap(pixels.data, output.getChannelCount(), bytesPerChannel, bytesPerChannel == 1, output.getData());

    auto result = std::make_shared<Frame>();
    // The pose is kept while the camera becomes the pinhole one, so pictures and poses stay
    // consistent for the caller.
    result->cameraPose.pose = frame->cameraPose.pose;
    result->cameraPose.camera = undistortedCamera;
    result->image = std::move(image);
    result->depthScale = frame->depthScale;
    return result;
}

} // namespace slam
