/*
 * Resamples 8-bit images from a source camera into a fixed target camera through a per-pixel table
 * built on the first undistort call. build derives a centred pinhole or cylindrical target from
 * the tracker parameters and the source size, and buildForCamera takes the target as given. The
 * first call fixes the source camera and size, and later calls are only checked against them.
 * Output bitmaps come from a pool that is rebuilt whenever the channel count changes.
 */
#include "cameras/undistorter.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <Eigen/Core>

#include "cameras/camera.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/image_remap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

class UndistorterImplementation : public Undistorter {
public:
    explicit UndistorterImplementation(std::shared_ptr<const Camera> target)
        : targetCamera(std::move(target)) {
        // The target camera's size is the output size of every result and of the pool's bitmaps.
        targetCamera->getImageSize(width, height);
    }

    const Camera *getTargetCamera() const override { return targetCamera.get(); }

    Result undistort(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera) override {
        const cv::Mat &source = bitmap.getMat();
        if (source.depth() != CV_8U) {
            throw std::invalid_argument("Undistorter: source images must have 8-bit channels");
        }
        const int channels = source.channels();
        if (remap) {
            // The table is tied to the first image's size: reading another size through it
            // would leave the source buffer.
            if (source.cols != sourceWidth || source.rows != sourceHeight) {
                throw std::invalid_argument("Undistorter: source image size changed");
            }
            // Only the focal length is compared, so a later camera that differs in any other
            // parameter passes without a warning.
            const double d =
                std::abs(sourceCamera->getFocalLength() - camera->getFocalLength());
            if (d > 1e-6) util::warn("Per-frame camera parameters ignored in undistortion (diff %g)", d);
        } else {
            // Assigned before the table is built because the callback reads sourceCamera for every
            // target pixel.
            sourceCamera = std::move(camera);
            sourceWidth = source.cols;
            sourceHeight = source.rows;
            remap = util::ImageRemap::create(sourceWidth, sourceHeight, width, height,
                [this](int x, int y) { return sourcePoint(x, y); });
        }
        // The first call always creates a pool; alternating channel counts replace it on each
        // switch.
        if (!imagePool || channels != poolChannels) makePool(channels);

        std::shared_ptr<util::Bitmap> output = imagePool->allocate();
        const cv::Mat *packed = &source;
        if (!source.isContinuous()) {
            // The table reads tightly packed rows; bitmaps over a caller's strided buffer are
            // packed into a member buffer first.
            source.copyTo(packedSource);
            packed = &packedSource;
        }
        // The output has the target's width and height and the source's channel count, as the pool
        // was built for.
        remap->remap(packed->data, channels, 1, true, output->getMat().data);
        return {targetCamera, std::move(output)};
    }

private:
    // Target pixel (x, y) becomes a ray through the target model and then a source pixel through
    // the source model; if either step fails, (-1, -1), a point above and left of the image, is
    // returned.
    util::ImageRemap::Point sourcePoint(int x, int y) const {
        Eigen::Vector3d ray;
        Eigen::Vector2d pixel;
        if (targetCamera->pixelToRay(Eigen::Vector2d(x, y), ray) &&
            sourceCamera->rayToPixel(ray, pixel)) {
            return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
        return {-1.0f, -1.0f};
    }

    void makePool(int channels) {
        const int w = width, h = height;
        imagePool = std::make_unique<util::Allocator<util::Bitmap>>(
            [w, h, channels] {
                return util::Bitmap::createFilled(w, h, channels, util::Bitmap::DataType::UINT8);
            },
            "Undistorter image", 0);
        poolChannels = channels;
    }

    int width = 0;
    int height = 0;
    std::unique_ptr<util::Allocator<util::Bitmap>> imagePool;
    int poolChannels = 0;
    std::shared_ptr<const Camera> sourceCamera;
    std::shared_ptr<const Camera> targetCamera;
    std::unique_ptr<util::ImageRemap> remap;
    int sourceWidth = 0;
    int sourceHeight = 0;
    cv::Mat packedSource;
};

} // namespace

Undistorter::~Undistorter() = default;

std::unique_ptr<Undistorter> Undistorter::build(
    int sourceWidth, int sourceHeight, float focalLength, const odometry::Parameters &parameters) {
    const auto &p = parameters.tracker;
    if (!p.useRectification) return nullptr;
    if (p.inputRectified) {
        throw std::invalid_argument(
            "x:115: useRectification and inputRectified cannot both be set");
    }
    // A 1280 × 720 source with rectifiedWidth 640 gives r = 0.5, width 640 and height round(720 ·
    // 0.5) = 360; without rectifiedWidth the source size is kept and r is 1.
    const float r = p.rectifiedWidth > 0
        ? static_cast<float>(p.rectifiedWidth) / static_cast<float>(sourceWidth)
        : 1.0f;
    const int width = p.rectifiedWidth > 0 ? p.rectifiedWidth : sourceWidth;
    const int height = p.rectifiedWidth > 0
        ? static_cast<int>(static_cast<double>(static_cast<float>(sourceHeight) * r) + 0.5)
        : sourceHeight;
    api::CameraModelParameters target;
    // The focal length scales with the image: focal length 1000, scale 1 and r = 0.5 give fx = fy
    // = 500 and principal point (320, 180).
    target.fx = target.fy = focalLength * p.rectifiedFocalLengthScale * r;
    target.cx = width * 0.5;
    target.cy = height * 0.5;
    target.model = p.rectifiedCylindrical ? 3 : 0;
    std::shared_ptr<const Camera> camera = Camera::build(target, width, height);
    return std::make_unique<UndistorterImplementation>(std::move(camera));
}

std::unique_ptr<Undistorter> Undistorter::buildForCamera(
    std::shared_ptr<const Camera> targetCamera, const odometry::Parameters &parameters) {
    const auto &p = parameters.tracker;
    // Unlike build, having both flags set returns no undistorter here instead of throwing.
    if (!p.useRectification || p.inputRectified) return nullptr;
    return std::make_unique<UndistorterImplementation>(std::move(targetCamera));
}

} // namespace tracker
