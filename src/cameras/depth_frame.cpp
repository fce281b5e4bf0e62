/*
 * Turns a depth image into 3D points in the image camera's frame. Each DepthFrameImpl is first
 * initialised with its cameras and transforms, and then given either a 16-bit depth bitmap or a
 * disparity bitmap together with the StereoDisparity that reads it. Point queries return a squared
 * distance, or a non-positive value when there is no point. The point cloud is built lazily, at
 * most once per initialize, behind an atomic flag and a mutex. DepthFrameFactoryImpl builds
 * disparity-based frames from the first two frames of a set, and DepthSharedData keeps the camera
 * poses, their relative transforms and the pools for frames and depth images.
 */
#include "cameras/depth_frame.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <Eigen/Dense>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/stereo_disparity.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"
#include "util/point_normal.hpp"

namespace tracker {
namespace {

constexpr int kMaxRaySteps = 10000;

// Divides by the homogeneous w.
Eigen::Vector3d transformPoint(const Eigen::Matrix4d &m, const Eigen::Vector3d &p) {
    const Eigen::Vector4d h = m * p.homogeneous();
    return h.head<3>() / h(3);
}

class DepthFrameImpl : public DepthFrame {
public:
    // Only a reference to the tracker group is kept, so the parameters must outlive the frame.
    explicit DepthFrameImpl(const odometry::Parameters &parameters)
        : parameters(parameters.tracker) {}

    void initialize(int width, int height, double depthScale, bool aligned,
        std::shared_ptr<const Camera> imageCamera, std::shared_ptr<const Camera> depthCamera,
        const Eigen::Matrix4d &imuToImageCamera, const Eigen::Matrix4d *imuToDepthCamera) override {
        // initialize must come before any query. It drops the bitmap and the disparity, so
        // setDepthBitmap has to follow it.
        this->width = width;
        this->height = height;
        this->depthScale = depthScale;
        this->aligned = aligned;
        this->imageCamera = std::move(imageCamera);
        this->depthCamera = std::move(depthCamera);
        // Clearing the flag makes the next getPointCloud rebuild the cloud from the new data.
        cloudBuilt.store(false, std::memory_order_relaxed);
        if (cloud) {
            // A caller may keep a published cloud: never change it under them.
            if (cloud.use_count() > 1) {
                cloud = std::make_shared<util::PointCloud>();
            } else {
                cloud->clear();
            }
        }
        bitmap.reset();
        disparity = nullptr;
        // The path is image camera → IMU → depth camera: imuToDepth · imuToImage⁻¹. Without a
        // depth transform, both cameras share one frame.
        imageToDepth = imuToDepthCamera ? Eigen::Matrix4d(*imuToDepthCamera * imuToImageCamera.inverse())
                                        : Eigen::Matrix4d::Identity();
        depthToImage = imageToDepth.inverse();
    }

    void setDepthBitmap(std::shared_ptr<util::Bitmap> bitmap, StereoDisparity *disparity) override {
        // With a disparity object, the bitmap's format is left to that object, so only plain depth
        // is checked here.
        if (bitmap && !disparity && bitmap->getMat().type() != CV_16UC1) {
            throw std::invalid_argument("A depth image must have one 16-bit channel.");
        }
        this->bitmap = std::move(bitmap);
        this->disparity = disparity;
    }

    float getDistance(const Eigen::Vector2f &pixel) const override {
        // The disparity path returns a distance directly. Otherwise the squared distance goes
        // through a square root, a negative result stays negative, and a 0 from searchRay gives 0.
        if (disparity) return bitmap ? disparity->getDistance(*bitmap, pixel) : -1.0f;
        Eigen::Vector3d point;
        const float v = getPoint(pixel, point);
        return v < 0 ? v : std::sqrt(v);
    }

    float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const override {
        if (!bitmap) return -1;
        // Unaligned depth needs a search along the image ray. Aligned depth is read at the
        // truncated integer pixel.
        if (!aligned) return searchRay(pixel, point);
        const int x = static_cast<int>(pixel.x());
        const int y = static_cast<int>(pixel.y());
        Eigen::Vector3f p;
        const float result = disparity
            ? disparity->getPoint(*bitmap, Eigen::Vector2f(float(x), float(y)), p)
            : getPointAt(x, y, p);
        // point is written only when the result is positive.
        if (result > 0) point = p.cast<double>();
        return result;
    }

    std::shared_ptr<const util::PointCloud> getPointCloud() override {
        // The acquire load pairs with the release store after the build, so a caller that sees the
        // flag also sees the finished cloud.
        if (cloudBuilt.load(std::memory_order_acquire)) return cloud;
        std::lock_guard<std::mutex> lock(cloudMutex);
        // The second check under the lock lets only one of several waiting threads build the
        // cloud.
        if (!cloudBuilt.load(std::memory_order_relaxed)) {
            if (!cloud) cloud = std::make_shared<util::PointCloud>();
            buildCloud(*cloud);
            cloudBuilt.store(true, std::memory_order_release);
        }
        return cloud;
    }

    void setPointCloudColors(const util::ColorArray &colors) override {
        // Makes sure the cloud exists and is built before colours are attached. The colours are
        // then set under the same mutex.
        getPointCloud();
        std::lock_guard<std::mutex> lock(cloudMutex);
        cloud->colors = colors;
    }

    bool hasDepth() const override { return static_cast<bool>(bitmap); }
    std::shared_ptr<const Camera> getCamera() const override { return imageCamera; }
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override { return bitmap; }
    double getDepthScale() const override { return depthScale; }
    std::shared_ptr<const Camera> getDepthCamera() const override { return depthCamera; }

    // Takes an image pixel and scales it into the depth bitmap when the sizes differ. For example,
    // width 640 with a 320-wide bitmap sends x = 101 to dx = 50 (50.5 truncated).
    float getPointAt(int x, int y, Eigen::Vector3f &point) const override {
        if (!bitmap) return -1;
        if (disparity) return disparity->getPoint(*bitmap, Eigen::Vector2f(float(x), float(y)), point);
        int dx = x, dy = y;
        if (aligned && sizeDiffers()) {
            dx = static_cast<int>((float(x) / float(width)) * float(bitmap->getWidth()));
            dy = static_cast<int>((float(y) / float(height)) * float(bitmap->getHeight()));
        }
        return lookUp(dx, dy, float(x), float(y), point);
    }

    // The inverse mapping: takes a depth pixel and scales it into image coordinates to get the
    // ray. For example, x = 50 with a 320-wide bitmap and width 640 gives cx = 100.
    float getDepthAt(int x, int y, Eigen::Vector3f &point) const override {
        if (!bitmap) return -1;
        if (disparity) return disparity->getPoint(*bitmap, Eigen::Vector2f(float(x), float(y)), point);
        float cx = float(x), cy = float(y);
        if (aligned && sizeDiffers()) {
            cx = std::trunc(float(width) * (float(x) / float(bitmap->getWidth())));
            cy = std::trunc(float(height) * (float(y) / float(bitmap->getHeight())));
        }
        return lookUp(x, y, cx, cy, point);
    }

private:
    bool sizeDiffers() const { return bitmap->getWidth() != width || bitmap->getHeight() != height; }

    float raw(int x, int y) const {
        const cv::Mat &m = bitmap->getMat();
        // Reads outside the bitmap return 0, which callers treat as no measurement.
        if (x < 0 || y < 0 || x >= m.cols || y >= m.rows) return 0;
        return m.at<std::uint16_t>(y, x);
    }

    // The depth at depth pixel (dx, dy) along the depth camera's ray through (cx, cy).
    float lookUp(int dx, int dy, float cx, float cy, Eigen::Vector3f &point) const {
        const float r = raw(dx, dy);
        // A raw value of 0 means the pixel has no depth.
        if (r <= 0) return -1;
        Eigen::Vector3d ray;
        if (!depthCamera->pixelToRay(Eigen::Vector2d(cx, cy), ray) || ray.z() <= 0) return -1;
        const float depth = static_cast<float>(r * depthScale);
        // The depth is along the optical axis, not along the ray, so the ray is scaled until its z
        // equals the depth. For example, raw 1000 with depthScale 0.001 gives z = 1.
        Eigen::Vector3d p = ray * depth / ray.z();
        // Aligned depth is already in the image camera's frame; other depth is moved into it.
        if (!aligned) p = transformPoint(depthToImage, p);
        point = p.cast<float>();
        // Returns the squared distance from the camera origin.
        return point.squaredNorm();
    }

    // Walks the image ray's projection in the depth image and stops where the ray crosses the
    // depth surface.
    float searchRay(const Eigen::Vector2f &pixel, Eigen::Vector3d &out) const {
        Eigen::Vector3d r;
        if (!imageCamera->pixelToRay(pixel.cast<double>(), r)) return -1;
        // The search segment runs from the larger of the two minimum distances to the smaller of
        // maxDepth and depthScale · 32768.
        const float nearDistance = std::max(parameters.depthCloudMinDistance, float(parameters.minDepth));
        const float farDistance = float(std::min(depthScale * 32768.0, parameters.maxDepth));
        Eigen::Vector2d a, b;
        if (!depthCamera->rayToPixel(transformPoint(imageToDepth, r * nearDistance), a) ||
            !depthCamera->rayToPixel(transformPoint(imageToDepth, r * farDistance), b)) {
            // Returns 0 rather than -1 when either end of the segment does not project into the
            // depth camera.
            return 0;
        }
        // The length is in depth pixels and step is a unit vector, so each iteration advances
        // about one pixel. The 1e-6 floor avoids a division by zero.
        const double length = std::max(1e-6, (b - a).norm());
        const Eigen::Vector2d step = (b - a) / length;
        int lastX = INT_MIN, lastY = INT_MIN;
        bool haveReference = false;
        Eigen::Vector3d reference = Eigen::Vector3d::Zero(), first = Eigen::Vector3d::Zero();
        for (int e = 0; e < length && e < kMaxRaySteps; ++e) {
            const Eigen::Vector2d position = a + e * step;
            // Before the first valid sample, invalid positions are skipped because the ray may
            // enter the image later. After it, leaving the valid area ends the search.
            if (!depthCamera->isValidPixel(position)) {
                if (haveReference) break;
                continue;
            }
            const int x = static_cast<int>(position.x()), y = static_cast<int>(position.y());
            // Consecutive positions that fall in the same pixel are read only once.
            if (x == lastX && y == lastY) continue;
            lastX = x;
            lastY = y;
            const float value = raw(x, y);
            if (value <= 0) continue;
            Eigen::Vector3d ray;
            if (!depthCamera->pixelToRay(position, ray) || ray.z() <= 0) continue;
            const Eigen::Vector3d p = transformPoint(
                depthToImage, ray * static_cast<float>(value * depthScale) / ray.z());
            // c = p × r changes direction when the measured point moves to the other side of the
            // ray. A negative dot product with the first sample's c marks where the ray crosses
            // the depth surface.
            const Eigen::Vector3d c = p.cross(r);
            if (!haveReference) {
                haveReference = true;
                reference = c;
                first = p;
            } else if (c.dot(reference) < 0) {
                // r is a unit vector, so r(p·r) is the foot of the perpendicular from p onto the
                // ray.
                out = r * p.dot(r);
                return static_cast<float>(out.squaredNorm());
            }
        }
        // The depth camera sees the ray end-on (the whole search within one pixel): the one
        // point found lies on the ray.
        if (haveReference && length < 1) {
            out = r * first.dot(r);
            return static_cast<float>(out.squaredNorm());
        }
        return -1;
    }

    void buildCloud(util::PointCloud &c) {
        c.clear();
        if (!bitmap) return;
        // A stride below 1 is treated as 1.
        const int stride = std::max(1, parameters.depthCloudStride);
        // Distances are compared squared, and both bounds exclude equality.
        const float minSq = parameters.depthCloudMinDistance * parameters.depthCloudMinDistance;
        const float maxSq = parameters.depthCloudMaxDistance * parameters.depthCloudMaxDistance;
        const int bw = bitmap->getWidth(), bh = bitmap->getHeight();
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (int y = 0; y < bh; y += stride) {
            for (int x = 0; x < bw; x += stride) {
                Eigen::Vector3f p;
                // The loop walks depth pixels, so getDepthAt maps each one into image coordinates
                // for its ray.
                const float sq = getDepthAt(x, y, p);
                if (!(sq > minSq && sq < maxSq)) continue;
                if (parameters.depthCloudNormals) {
                    Eigen::Vector3f normal;
                    // With normals on, a point without a normal is dropped, which keeps points and
                    // normals index-aligned.
                    if (!computeNormal(x, y, p, normal)) continue;
                    c.normals.push_back(normal);
                }
                c.points.push_back(p);
                sum += p.cast<double>();
            }
        }
        // The mean is summed in double to limit rounding over many points.
        if (!c.points.empty()) c.meanPoint = (sum / double(c.points.size())).cast<float>();
    }

    bool computeNormal(int x, int y, const Eigen::Vector3f &p, Eigen::Vector3f &normal) {
        // Neighbours are taken from a disc of depth pixels around (x, y) and kept only if they lie
        // within the normal distance of p. p itself goes in first.
        const int radius = parameters.depthCloudNormalRadius;
        const float maxSq = parameters.depthCloudNormalMaxDistance * parameters.depthCloudNormalMaxDistance;
        neighbourhood.clear();
        neighbourhood.push_back(p);
        for (int j = -radius; j <= radius; ++j) {
            for (int i = -radius; i <= radius; ++i) {
                // Skips the centre, which is already added, and pixels outside the circle. Radius
                // 1 gives the 4 direct neighbours.
                if ((i == 0 && j == 0) || i * i + j * j > radius * radius) continue;
                const int nx = x + i, ny = y + j;
                if (nx < 0 || ny < 0 || nx >= bitmap->getWidth() || ny >= bitmap->getHeight()) continue;
                Eigen::Vector3f q;
                if (getDepthAt(nx, ny, q) <= 0) continue;
                if ((q - p).squaredNorm() < maxSq) neighbourhood.push_back(q);
            }
        }
        return util::fitPointNormal(p, neighbourhood.data(), neighbourhood.size(), normal);
    }

    // A reference, so it depends on the Parameters given to the constructor.
    const odometry::Parameters::TrackerGroup &parameters;
    int width = 0;
    int height = 0;
    double depthScale = 0;
    bool aligned = false;
    std::shared_ptr<const Camera> imageCamera;
    std::shared_ptr<const Camera> depthCamera;
    Eigen::Matrix4d imageToDepth = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d depthToImage = Eigen::Matrix4d::Identity();
    std::shared_ptr<util::Bitmap> bitmap;
    StereoDisparity *disparity = nullptr;

    // The cloud may be asked for by the tracker and the SLAM worker at once.
    std::mutex cloudMutex;
    std::atomic<bool> cloudBuilt{false};
    std::shared_ptr<util::PointCloud> cloud;
    std::vector<Eigen::Vector3f> neighbourhood; // scratch of buildCloud, under cloudMutex
};

class DepthFrameFactoryImpl : public DepthFrameFactory {
public:
    // The pool's lambda captures the parameters by reference, so they must outlive the factory.
    explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
        : pool([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {}

    void create(const std::vector<Frame *> &frames) override {
        // Stereo depth needs at least two frames; with fewer, nothing is created.
        if (frames.size() < 2) return;
        Frame &first = *frames[0];
        const Frame &second = *frames[1];
        // Skipped when the first frame already has depth, when a bitmap is missing, or when the
        // reprojection matrix is all zeros.
        if (first.depthFrame || !first.bitmap || !second.bitmap || (first.reprojection.array() == 0.0).all()) return;
        if (!disparity) {
            // Built once, from the first call's image size and reprojection; later calls reuse it.
            disparity = StereoDisparity::build(
                first.bitmap->getWidth(), first.bitmap->getHeight(), first.reprojection);
        }
        std::shared_ptr<util::Bitmap> disparityBitmap;
        disparity->computeDisparity(disparityBitmap, *first.bitmap, *second.bitmap);
        std::shared_ptr<DepthFrame> depthFrame = pool.allocate();
        const Eigen::Matrix4d a = first.getCameraPose();
        const Eigen::Matrix4d b = second.getCameraPose();
        // Scale 1 and aligned, with the first camera used as both image and depth camera. The
        // second pose acts as the depth transform, so imageToDepth = b · a⁻¹.
        depthFrame->initialize(first.bitmap->getWidth(), first.bitmap->getHeight(), 1.0, true,
            first.camera, first.camera, a, &b);
        // The frame keeps a raw pointer to the factory's disparity object, so the factory must
        // outlive every use of the frame.
        depthFrame->setDepthBitmap(std::move(disparityBitmap), disparity.get());
        first.depthFrame = std::move(depthFrame);
    }

private:
    std::unique_ptr<StereoDisparity> disparity;
    util::Allocator<DepthFrame> pool;
};

} // namespace

DepthFrame::~DepthFrame() = default;

std::unique_ptr<DepthFrame> DepthFrame::create(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameImpl>(parameters);
}

// firstToSecond = pose1 · pose0⁻¹, or the identity when fewer than two poses are given.
// secondToFirst is its inverse.
DepthSharedData::DepthSharedData(
    const odometry::Parameters &parameters, std::vector<Eigen::Matrix4d> cameraPoses)
    : parameters(parameters),
      cameraPoses(std::move(cameraPoses)),
      firstToSecond(this->cameraPoses.size() >= 2
              ? Eigen::Matrix4d(this->cameraPoses[1] * this->cameraPoses[0].inverse())
              : Eigen::Matrix4d::Identity()),
      secondToFirst(firstToSecond.inverse()),
      depthFramePool([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {}

DepthSharedData::~DepthSharedData() = default;

std::shared_ptr<util::Bitmap> DepthSharedData::copyDepthImage(const util::Bitmap &source) {
    // The pool is created on the first copy, so its size, channel count and data type come from
    // that first source image.
    if (!depthImagePool) {
        const int width = source.getWidth(), height = source.getHeight();
        const int channels = source.getChannelCount();
        const util::Bitmap::DataType type = source.getDataType();
        depthImagePool = std::make_unique<util::Allocator<util::Bitmap>>(
            [=] { return util::Bitmap::create(width, height, channels, type); }, "depth image", 0);
    }
    std::shared_ptr<util::Bitmap> copy = depthImagePool->allocate();
    // Each call takes a bitmap from the pool and copies the source pixels into it, so the caller
    // owns a copy that is independent of the source.
    source.getMat().copyTo(copy->getMat());
    return copy;
}

std::shared_ptr<DepthFrame> DepthSharedData::allocateDepthFrame() { return depthFramePool.allocate(); }

DepthFrameFactory::~DepthFrameFactory() = default;

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::build(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

} // namespace tracker
