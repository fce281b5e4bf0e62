#ifndef MURVEX_CAMERAS_DEPTH_FRAME_HPP
#define MURVEX_CAMERAS_DEPTH_FRAME_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "util/allocator.hpp"

namespace util {
class Bitmap;
class ColorArray;
struct PointCloud;
} // namespace util

namespace tracker {

class Camera;
class Frame;
class StereoDisparity;

// Metric depth attached to one camera image: the 3-D point seen at a pixel, its distance, and a
// sparse point cloud of the whole depth map. The depth is a 16-bit depth image (times a scale)
// aligned to the image or seen by a depth camera of its own, or a disparity image whose
// StereoDisparity answers the questions. Points are in the image camera's frame. Pooled:
// reinitialised for every image, written by one thread and only read afterwards.
class DepthFrame {
public:
    virtual ~DepthFrame();

    // imageToCamera (A) and depthToCamera (B) are the IMU-to-camera transforms of the image
    // camera and the depth camera (B absent: the same frame). Drops the bitmap and the cloud.
    virtual void initialize(int width, int height, double depthScale, bool aligned,
        std::shared_ptr<const Camera> imageCamera, std::shared_ptr<const Camera> depthCamera,
        const Eigen::Matrix4d &imuToImageCamera, const Eigen::Matrix4d *imuToDepthCamera) = 0;
    // Without a disparity source the bitmap must be one-channel 16-bit (std::invalid_argument).
    virtual void setDepthBitmap(std::shared_ptr<util::Bitmap> bitmap, StereoDisparity *disparity) = 0;

    // Distance of the point seen at the image pixel; negative when there is none.
    virtual float getDistance(const Eigen::Vector2f &pixel) const = 0;
    // Squared length of the point at the image pixel (written to `point`); not positive when
    // there is none.
    virtual float getPoint(const Eigen::Vector2f &pixel, Eigen::Vector3d &point) const = 0;
    // Built on the first call after initialize (once, also when several threads ask at the same
    // time), then the same cloud. Empty without a bitmap. A cloud that a caller still holds at
    // the next initialize stays as it is; the frame starts a new one.
    virtual std::shared_ptr<const util::PointCloud> getPointCloud() = 0;
    // Gives the cloud (built first when needed) these colours, one per point; by the frame's
    // writer, before the frame is handed on.
    virtual void setPointCloudColors(const util::ColorArray &colors) = 0;
    virtual bool hasDepth() const = 0;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
    // As getPoint for an integer image pixel; -1 when there is none.
    virtual float getPointAt(int x, int y, Eigen::Vector3f &point) const = 0;
    // The same for a pixel of the depth bitmap.
    virtual float getDepthAt(int x, int y, Eigen::Vector3f &point) const = 0;

    // Zero sizes, no cameras, no bitmap; reads the depth and cloud settings of `parameters`,
    // which must outlive the frame.
    static std::unique_ptr<DepthFrame> create(const odometry::Parameters &parameters);
};

// What the images of one factory share for their depth: the camera poses, the transform from
// the first camera's frame into the second's, and the pools of depth frames and depth-image
// copies. One thread at a time.
class DepthSharedData {
public:
    // An empty pose list is accepted here; images refuse it when they are made.
    DepthSharedData(const odometry::Parameters &parameters, std::vector<Eigen::Matrix4d> cameraPoses);
    virtual ~DepthSharedData();

    // A pooled copy of the depth image (the caller's pixels are valid only during its call).
    std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap &source);
    std::shared_ptr<DepthFrame> allocateDepthFrame();

    const odometry::Parameters &parameters;
    const std::vector<Eigen::Matrix4d> cameraPoses;
    // pose[1] * pose[0]^-1 (identity with fewer than two poses) and its inverse.
    Eigen::Matrix4d firstToSecond;
    Eigen::Matrix4d secondToFirst;

private:
    std::unique_ptr<util::Allocator<util::Bitmap>> depthImagePool;
    util::Allocator<DepthFrame> depthFramePool;
};

// Gives the first frame of a rectified stereo frame set a disparity-based depth frame.
class DepthFrameFactory {
public:
    virtual ~DepthFrameFactory();
    // Does nothing unless there are two frames with bitmaps, the first has no depth frame yet and
    // its reprojection matrix is not all zero.
    virtual void create(const std::vector<Frame *> &frames) = 0;

    static std::unique_ptr<DepthFrameFactory> build(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
