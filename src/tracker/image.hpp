#ifndef MURVEX_TRACKER_IMAGE_HPP
#define MURVEX_TRACKER_IMAGE_HPP

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "cameras/depth_frame.hpp"
#include "parameters/parameters.hpp"
#include "tracker/feature.hpp"

struct FrameVisualization;

namespace murvex {
class Frontend;
}

namespace util {
class Bitmap;
struct PointCloud;
} // namespace util

namespace tracker {

class Camera;

// One camera picture made ready for the feature tracker: an 8-bit grey image in the tracker's
// geometry (undistorted or rectified when configured), its camera and depth, and the detection
// and flow operations of its kind (plain, pre-tracked, RGB-D, caller's front end). Images are
// made by the factories below on the input thread and then used by one thread at a time.
// Camera poses handed to the factories are the calibration's IMU-to-camera matrices, primary
// first.
class Image {
public:
    class Factory;
    class PreTrackedFactory;
    class RGBDFactory;
    class FrontendFactory;
    struct SharedData;

    using Points = std::vector<Feature::Point>;
    using Poses = std::vector<Eigen::Matrix4d>;
    using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>; // primary first
    using SharedImagePair = std::pair<std::shared_ptr<Image>, std::shared_ptr<Image>>; // primary first

    virtual ~Image();

    // New corners away from `existing` (minDistance and record as the detector's).
    virtual void detectFeatures(const Points &existing, int minDistance, Points &out,
        FrameVisualization *record) = 0;
    // Follows previousPoints from `previous` into this image: one point and one Feature status
    // per previous point. maxIterations below 1: the configured limit.
    virtual void computeOpticalFlow(Image &previous, const Points &previousPoints, Points &points,
        std::vector<int> &status, bool useInitialFlow, int maxIterations) = 0;
    virtual void computeStereoDepth(Image &secondary);
    virtual bool hasDepth() const;
    virtual std::shared_ptr<const util::PointCloud> getPointCloud();
    // Distance of the point seen at the pixel; not positive when there is none.
    virtual float getDistance(const Feature::Point &pixel) = 0;
    virtual bool hasBitmap() const = 0;
    virtual bool isPreTracked() const = 0;
    // The tracker checks stereo matches against the epipolar geometry only when true.
    virtual bool supportsEpipolarCheck() const = 0;
    virtual bool differsFrom(Image &other) = 0;
    virtual util::Bitmap *getBitmap() = 0;
    virtual std::shared_ptr<util::Bitmap> getSharedBitmap();
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
    virtual double getDepthScale() const;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const;
    virtual std::shared_ptr<DepthFrame> getDepthFrame() = 0;
    // 0 pyramid, 1 detector (none here), 2 disparity, 3 depth.
    virtual void drawDebugLayer(cv::Mat &output, int layer) = 0;

    // A colour copy a caller may attach for visualisation and mapping.
    std::shared_ptr<util::Bitmap> getColorBitmap() const { return colorBitmap; }
    void setColorBitmap(std::shared_ptr<util::Bitmap> bitmap) { colorBitmap = std::move(bitmap); }

    int getWidth() const { return width; }
    int getHeight() const { return height; }
    int getCameraIndex() const { return cameraIndex; }

protected:
    Image(int width, int height, int cameraIndex);

    int width;
    int height;
    int cameraIndex;
    std::shared_ptr<util::Bitmap> colorBitmap;
};

class CpuImage : public Image {
public:
    virtual const cv::Mat &getMat() const = 0;

protected:
    using Image::Image;
};

// An image whose depth questions go to its depth frame.
class ImageWithDepthMap : public CpuImage {
public:
    using SharedDataBase = DepthSharedData;

    bool hasDepth() const override;
    std::shared_ptr<const util::PointCloud> getPointCloud() override;
    float getDistance(const Feature::Point &pixel) override;
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
    double getDepthScale() const override;
    std::shared_ptr<const Camera> getCamera() const override;
    std::shared_ptr<const Camera> getDepthCamera() const override;
    std::shared_ptr<DepthFrame> getDepthFrame() override;
    virtual float getPointAt(int x, int y, Eigen::Vector3f &point) const;
    virtual float getDepthAt(int x, int y, Eigen::Vector3f &point) const;

    // The points seen at `in` in this image, lifted with its depth and projected into its depth
    // camera through the shared data's first-to-second transform: status TRACKED, or the input
    // point with FLOW_FAILED.
    void transferPoints(const Points &in, Points &out, std::vector<int> &status) const;

protected:
    // Takes a depth frame from the shared data's pool; an empty pose list throws
    // std::out_of_range. An empty depth camera means the image camera.
    ImageWithDepthMap(int width, int height, int cameraIndex, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned,
        std::shared_ptr<SharedDataBase> sharedData);
    // Without a size and a depth frame until initializeDepth: for pooled images set up anew for
    // every use.
    ImageWithDepthMap(int cameraIndex, std::shared_ptr<SharedDataBase> sharedData);

    // Sets the size and takes a fresh depth frame from the shared data's pool (the previous one
    // is dropped); an empty pose list throws std::out_of_range. An empty depth camera means the
    // image camera.
    void initializeDepth(int width, int height, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned);

    std::shared_ptr<SharedDataBase> depthSharedData;
    std::shared_ptr<DepthFrame> depthFrame;
};

// The plain factory: grey conversion, undistortion or stereo rectification, and the detector,
// sub-pixel adjuster, pyramids, flow and disparity that its images share. The first bitmap fixes
// the size, the undistortion and whether pictures are converted to grey; a later bitmap of
// another size, or one that is not 8-bit, is refused (std::invalid_argument).
class Image::Factory {
public:
    struct Prepared {
        std::shared_ptr<util::Bitmap> bitmap; // pooled; never the caller's pixels
        std::shared_ptr<const Camera> camera;
    };

    virtual ~Factory();
    virtual std::unique_ptr<Image> createMono(const util::Bitmap &bitmap,
        std::shared_ptr<const Camera> camera, int cameraIndex, const Poses &poses) = 0;
    virtual ImagePair createStereo(const util::Bitmap &primary, const util::Bitmap &secondary,
        std::shared_ptr<const Camera> primaryCamera, std::shared_ptr<const Camera> secondaryCamera,
        const Poses &poses) = 0;
    // As createMono and createStereo, but the images come from the factory's pools (one per
    // camera slot): an image is reused once only the pool holds it, so steady input allocates
    // nothing. A pool that reaches its maximum warns once and then hands out fresh images.
    virtual std::shared_ptr<Image> createPooledMono(const util::Bitmap &bitmap,
        std::shared_ptr<const Camera> camera, int cameraIndex, const Poses &poses) = 0;
    virtual SharedImagePair createPooledStereo(const util::Bitmap &primary, const util::Bitmap &secondary,
        std::shared_ptr<const Camera> primaryCamera, std::shared_ptr<const Camera> secondaryCamera,
        const Poses &poses) = 0;
    // A grey (and, with undistorter `index`, undistorted) pooled copy and its camera.
    // Throws std::invalid_argument "Input image has unsupported amount of channels" unless the
    // bitmap has 1, 3 or 4 channels.
    virtual Prepared prepareBitmap(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int index, const Poses &poses) = 0;

    // Keeps a reference to `parameters`.
    static std::unique_ptr<Factory> build(const odometry::Parameters &parameters);
};

// Images of devices that track features themselves: detection returns the features not yet
// continued, flow looks features up by id. Bitmaps may be null where noted.
class Image::PreTrackedFactory {
public:
    virtual ~PreTrackedFactory();
    virtual std::unique_ptr<Image> createMono(int width, int height,
        const std::vector<Feature> &features, std::shared_ptr<const Camera> camera,
        const Poses &poses) = 0;
    virtual ImagePair createStereo(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> primaryCamera, std::shared_ptr<const Camera> secondaryCamera,
        const util::Bitmap *primary, const util::Bitmap *secondary, const Poses &poses) = 0;
    // The depth bitmap is required (std::invalid_argument).
    virtual ImagePair createWithDepth(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
        const util::Bitmap *depth, double depthScale, bool aligned, const Poses &poses) = 0;
    // The depth and primary bitmaps are required (std::invalid_argument).
    virtual ImagePair createWithDepthAndImages(int width, int height,
        const std::vector<Feature> &features, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth,
        const util::Bitmap *primary, const util::Bitmap *secondary, double depthScale, bool aligned,
        const Poses &poses) = 0;

    static std::unique_ptr<PreTrackedFactory> build(const odometry::Parameters &parameters);
};

// A colour camera with a depth map, handled as a stereo pair whose second view is computed from
// the depth. The depth camera is empty when the depth map is aligned with the colour picture.
class Image::RGBDFactory {
public:
    virtual ~RGBDFactory();
    // Both bitmaps are required (std::invalid_argument).
    virtual ImagePair create(std::shared_ptr<const Camera> camera, const util::Bitmap *color,
        std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth, double depthScale,
        const Poses &poses) = 0;

    static std::unique_ptr<RGBDFactory> build(const odometry::Parameters &parameters, const Poses &poses);
};

// Images whose detection and tracking are the caller's own front end.
class Image::FrontendFactory {
public:
    virtual ~FrontendFactory();
    // The bitmap is required (std::invalid_argument).
    virtual std::unique_ptr<Image> create(const util::Bitmap *bitmap,
        std::shared_ptr<const Camera> camera, int cameraIndex, const Poses &poses) = 0;

    // The front end is required (std::invalid_argument).
    static std::unique_ptr<FrontendFactory> build(
        std::unique_ptr<murvex::Frontend> frontend, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
