/*
 * Warps a depth camera's 16-bit depth images into a target camera's image. The constructor
 * computes each depth pixel's normalized ray once. align then lifts every measured depth pixel to
 * 3-D and moves it into the target camera frame with depthToTarget. It projects the point and
 * writes its depth, in the depth frame's units, into a small block of target pixels, keeping the
 * smallest non-zero value.
 */
#include "slam/mapping/aligner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "util/bitmap.hpp"

namespace slam {

using murvex::mapping::Frame;

namespace {

// This is the half-width of the splat block: 1280 target over 640 depth columns gives trunc(1.99)
// = 1, a 3-pixel block; equal widths give 0, and a depth image wider than the target also gives 0.
int splatRadius(int target, int depth) {
    return std::max(0, static_cast<int>(static_cast<double>(target) / depth - 0.01));
}

} // namespace

Aligner::Aligner(std::shared_ptr<const murvex::Camera> depthCamera, const Eigen::Matrix4d &depthToTarget,
    int targetWidth, int targetHeight, int depthWidth, int depthHeight)
    : depthCamera(std::move(depthCamera)), depthToTarget(depthToTarget), targetWidth(targetWidth),
      targetHeight(targetHeight), depthWidth(depthWidth), depthHeight(depthHeight),
      radiusX(splatRadius(targetWidth, depthWidth)), radiusY(splatRadius(targetHeight, depthHeight)) {
    // The rays are stored row-major, one per depth pixel, so align indexes them as i + j *
    // depthWidth.
    rays.reserve(static_cast<std::size_t>(depthWidth) * depthHeight);
    for (int j = 0; j < depthHeight; ++j) {
        for (int i = 0; i < depthWidth; ++i) {
            murvex::Vector3d ray;
            // Pixels without a ray, or with one not pointing forward (z <= 0), get the (-1, -1)
            // mark that align skips.
            if (this->depthCamera->pixelToRay({static_cast<float>(i), static_cast<float>(j)}, ray) && ray.z > 0)
                rays.emplace_back(ray.x / ray.z, ray.y / ray.z);
            else
                rays.emplace_back(-1, -1);
        }
    }
}

std::shared_ptr<const Frame> Aligner::align(const Frame &target, const Frame &depth) const {
    const auto *depthImage = dynamic_cast<const util::Bitmap *>(depth.image.get());
    // The precomputed rays fit only a depth image of the size checked here.
    if (!depthImage || depthImage->getColorFormat() != murvex::ColorFormat::GRAY16 ||
        depthImage->getWidth() != depthWidth || depthImage->getHeight() != depthHeight)
        throw std::invalid_argument("getAlignedDepthFrame: the depth image differs from the depth camera's first one");
    std::shared_ptr<util::Bitmap> aligned =
        util::Bitmap::createFilled(targetWidth, targetHeight, murvex::ColorFormat::GRAY16);
    cv::Mat &out = aligned->getMat();
    const cv::Mat &in = depthImage->getMat();
    const float scale = static_cast<float>(depth.depthScale);

    for (int j = 0; j < depthHeight; ++j) {
        const std::uint16_t *row = in.ptr<std::uint16_t>(j);
        for (int i = 0; i < depthWidth; ++i) {
            const Eigen::Vector2d &ray = rays[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * depthWidth];
            // A raw value of 0 is no measurement.
            if (row[i] == 0 || ray.x() == -1) continue;
            const float z = static_cast<float>(row[i]) * scale;
            // ray * z is the point in depth-camera coordinates; the homogeneous divide keeps a
            // general 4x4 transform correct.
            const Eigen::Vector4d p = depthToTarget * Eigen::Vector4d(ray.x() * z, ray.y() * z, z, 1);
            const Eigen::Vector3d point = p.head<3>() / p.w();
            // Points behind the target camera have no depth to store there.
            if (!(point.z() > 0)) continue;
            murvex::PixelCoordinates pixel;
            if (!target.cameraPose.camera->rayToPixel({point.x(), point.y(), point.z()}, pixel)) continue;
            const int c = static_cast<int>(pixel.x), r = static_cast<int>(pixel.y);
            if (c < 0 || c >= targetWidth || r < 0 || r >= targetHeight) continue;
            // Far points saturate instead of wrapping round to near ones.
            const double units = std::trunc(point.z() / depth.depthScale);
            // For example, a scale of 0.001 and a point 70 m away give 70000 units, stored as
            // 65535.
            const std::uint16_t u = static_cast<std::uint16_t>(
                std::min<double>(units, std::numeric_limits<std::uint16_t>::max()));
            for (int l = std::max(0, r - radiusY); l <= std::min(targetHeight - 1, r + radiusY); ++l) {
                std::uint16_t *outRow = out.ptr<std::uint16_t>(l);
                for (int k = std::max(0, c - radiusX); k <= std::min(targetWidth - 1, c + radiusX); ++k) {
                    // Each target pixel keeps the nearest depth written to it, with 0 counting as
                    // empty, so nearer surfaces hide farther ones.
                    if (outRow[k] == 0 || outRow[k] > u) outRow[k] = u;
                }
            }
        }
    }

    // The result keeps the target's camera and pose and the depth frame's scale.
    auto result = std::make_shared<Frame>();
    result->cameraPose = target.cameraPose;
    result->image = std::move(aligned);
    result->depthScale = depth.depthScale;
    return result;
}

} // namespace slam
