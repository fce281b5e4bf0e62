/*
 * Builds the tracker's images from camera bitmaps and gives them detection, optical flow and
 * stereo depth. Image supplies defaults for images without pixels or depth. ImageWithDepthMap
 * sends every depth query to a depth frame taken from the shared data's pool. ImageImplementation
 * holds a grey bitmap, builds its pyramid on first use and calls the tools in one SharedData for
 * detection, flow and disparity. FactoryImplementation is set up by the first picture it gets: it
 * fixes the input size, builds the undistorters, the SharedData and the pools, and then converts
 * and undistorts each picture before wrapping it in a plain or pooled image.
 */
#include "tracker/image.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include "cameras/camera.hpp"
#include "cameras/image_pyramid.hpp"
#include "cameras/stereo_disparity.hpp"
#include "cameras/stereo_rectifier.hpp"
#include "cameras/sub_pixel_adjuster.hpp"
#include "cameras/undistorter.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/optical_flow.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"
#include "util/point_cloud.hpp"

namespace tracker {

Image::Image(int width, int height, int cameraIndex)
    : width(width), height(height), cameraIndex(cameraIndex) {}

Image::~Image() = default;

// The base does nothing, so an image type without stereo support simply has no depth.
void Image::computeStereoDepth(Image &) {}

bool Image::hasDepth() const { return false; }

std::shared_ptr<const util::PointCloud> Image::getPointCloud() {
    util::assertionFailed("x:365");
}

std::shared_ptr<util::Bitmap> Image::getSharedBitmap() {
    util::fatal("This image type doesn't support bitmap!");
}

// Null here tells callers not to call getDepthScale, which is fatal in the base.
std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const { return nullptr; }

double Image::getDepthScale() const {
    util::fatal("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

std::shared_ptr<const Camera> Image::getDepthCamera() const { return nullptr; }

// Delegates the shared-data setup to the other constructor, then sizes the image and attaches a
// depth frame.
ImageWithDepthMap::ImageWithDepthMap(int width, int height, int cameraIndex,
    std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
    double depthScale, bool aligned, std::shared_ptr<SharedDataBase> sharedData)
    : ImageWithDepthMap(cameraIndex, std::move(sharedData)) {
    initializeDepth(width, height, std::move(camera), std::move(depthCamera), depthScale, aligned);
}

// Width and height stay 0, and there is no depth frame, until initializeDepth runs.
ImageWithDepthMap::ImageWithDepthMap(int cameraIndex, std::shared_ptr<SharedDataBase> sharedData)
    : CpuImage(0, 0, cameraIndex), depthSharedData(std::move(sharedData)) {}

void ImageWithDepthMap::initializeDepth(int imageWidth, int imageHeight, std::shared_ptr<const Camera> camera,
    std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned) {
    // Pose 0 is always passed to the depth frame, so an empty pose list throws before any member
    // changes.
    const Poses &poses = depthSharedData->cameraPoses;
    if (poses.empty()) throw std::out_of_range("invalid vector subscript");
    width = imageWidth;
    height = imageHeight;
    // Dropped first, so that the pool may hand the same frame out again.
    depthFrame.reset();
    depthFrame = depthSharedData->allocateDepthFrame();
    // Without a separate depth camera, the depth is taken in the colour camera.
    if (!depthCamera) depthCamera = camera;
    // Pose 1 is passed only when there are at least two poses; otherwise the depth frame gets
    // null.
    depthFrame->initialize(imageWidth, imageHeight, depthScale, aligned, std::move(camera),
        std::move(depthCamera), poses[0], poses.size() >= 2 ? &poses[1] : nullptr);
}

// Like the other forwarding members, this needs a depth frame, which exists only after
// initializeDepth.
bool ImageWithDepthMap::hasDepth() const { return depthFrame->hasDepth(); }

std::shared_ptr<const util::PointCloud> ImageWithDepthMap::getPointCloud() {
    return depthFrame->getPointCloud();
}

float ImageWithDepthMap::getDistance(const Feature::Point &pixel) {
    return depthFrame->getDistance(Eigen::Vector2f(pixel.x, pixel.y));
}

std::shared_ptr<util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const {
    return depthFrame->getSharedDepthBitmap();
}

double ImageWithDepthMap::getDepthScale() const { return depthFrame->getDepthScale(); }

std::shared_ptr<const Camera> ImageWithDepthMap::getCamera() const { return depthFrame->getCamera(); }

std::shared_ptr<const Camera> ImageWithDepthMap::getDepthCamera() const {
    return depthFrame->getDepthCamera();
}

std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() { return depthFrame; }

float ImageWithDepthMap::getPointAt(int x, int y, Eigen::Vector3f &point) const {
    return depthFrame->getPointAt(x, y, point);
}

float ImageWithDepthMap::getDepthAt(int x, int y, Eigen::Vector3f &point) const {
    return depthFrame->getDepthAt(x, y, point);
}

// Maps each input pixel into the depth camera through its 3D point and firstToSecond. The outputs
// keep the inputs' order and count. A pixel without a point, or whose point does not project,
// keeps its input position and gets FLOW_FAILED.
void ImageWithDepthMap::transferPoints(const Points &in, Points &out, std::vector<int> &status) const {
    out.clear();
    status.clear();
    const std::shared_ptr<const Camera> target = depthFrame->getDepthCamera();
    const Eigen::Matrix4d &m = depthSharedData->firstToSecond;
    for (const Feature::Point &p : in) {
        Feature::Point result = p;
        int s = Feature::FLOW_FAILED;
        Eigen::Vector3d point;
        if (depthFrame->getPoint(Eigen::Vector2f(p.x, p.y), point) > 0) {
            // Homogeneous transform; the result is divided by its w before it is projected.
            const Eigen::Vector4d h = m * point.homogeneous();
            Eigen::Vector2d pixel;
            if (target->rayToPixel(h.head<3>() / h(3), pixel)) {
                result = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
                s = Feature::TRACKED;
            }
        }
        out.push_back(result);
        status.push_back(s);
    }
}

// One per factory, shared by all of its images, and sized to the undistorted picture. The detector
// has no base mask and records into camera slot 0. A sub-pixel adjuster exists only when
// subPixelMaxIterations is positive.
struct Image::SharedData : public DepthSharedData {
    SharedData(int width, int height, const odometry::Parameters &parameters, const Poses &poses,
        const Eigen::Matrix4d &reprojection)
        : DepthSharedData(parameters, poses),
          detector(FeatureDetector::build(width, height, parameters.tracker, nullptr, 0)),
          subPixelAdjuster(parameters.tracker.subPixelMaxIterations > 0
                  ? SubPixelAdjuster::build(parameters.tracker)
                  : nullptr),
          pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)),
          opticalFlow(OpticalFlow::build(parameters.tracker)),
          disparity(StereoDisparity::build(width, height, reprojection)) {}

    std::unique_ptr<FeatureDetector> detector;
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<StereoDisparity> disparity;
    std::vector<cv::Point2f> corners; // sub-pixel scratch
};

namespace {

// A grey (or undistorted) picture together with its depth frame and a lazily built pyramid. Pools
// make these empty, then reuse them through release and assign.
class ImageImplementation : public ImageWithDepthMap {
public:
    // Empty until assign: the form the image pools make.
    explicit ImageImplementation(std::shared_ptr<Image::SharedData> shared)
        : ImageWithDepthMap(0, shared), shared(std::move(shared)) {}

    ImageImplementation(std::shared_ptr<Image::SharedData> shared,
        std::shared_ptr<util::Bitmap> bitmap, std::shared_ptr<const Camera> camera, int cameraIndex)
        : ImageImplementation(std::move(shared)) {
        assign(std::move(bitmap), std::move(camera), cameraIndex);
    }

    // Drops what an earlier use left (pixels, pyramid, depth, colour copy), so that their pools
    // may hand them out again before this image is assigned anew.
    void release() {
        bitmap.reset();
        mat = cv::Mat();
        pyramid.reset();
        depthFrame.reset();
        colorBitmap.reset();
    }

    // On a new or released image.
    void assign(std::shared_ptr<util::Bitmap> picture, std::shared_ptr<const Camera> camera, int index) {
        // The depth frame is set up from the picture's size, with the same camera for colour and
        // depth, scale 1, aligned. The pyramid is not dropped here, so a reused image must go
        // through release first.
        cameraIndex = index;
        initializeDepth(picture->getWidth(), picture->getHeight(), camera, camera, 1.0, true);
        bitmap = std::move(picture);
        mat = bitmap->getMat();
    }

    // Finds corners away from the existing points. When an adjuster exists, it then refines them
    // in place through the shared cv::Point2f scratch, keeping their count and order. Because the
    // scratch is shared, images of one factory must not detect at the same time.
    void detectFeatures(const Points &existing, int minDistance, Points &out,
        FrameVisualization *record) override {
        shared->detector->detectNewFeatures(mat, out, existing, minDistance, record);
        if (!shared->subPixelAdjuster) return;
        std::vector<cv::Point2f> &corners = shared->corners;
        corners.resize(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) corners[i] = {out[i].x, out[i].y};
        shared->subPixelAdjuster->adjust(mat, corners);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = {corners[i].x, corners[i].y};
    }

    void computeOpticalFlow(Image &previous, const Points &previousPoints, Points &points,
        std::vector<int> &status, bool useInitialFlow, int maxIterations) override {
        // Throws when previous is another kind of image. Both pyramids are built if missing, and
        // the flow runs from previous's pyramid to this one's.
        auto &other = plain(previous);
        ensurePyramid();
        other.ensurePyramid();
        shared->opticalFlow->track(*other.pyramid, *pyramid, previousPoints, points, status,
            useInitialFlow, maxIterations);
    }

    void computeStereoDepth(Image &secondary) override {
        const auto &p = shared->parameters.tracker;
        MURVEX_ASSERT(p.useRectification || p.inputRectified, "x:88");
        // A depth bitmap that already exists is kept, so the disparity is computed at most once
        // per image.
        if (depthFrame->getSharedDepthBitmap()) return;
        const util::Bitmap *right = secondary.getBitmap();
        if (!right) throw std::invalid_argument("Stereo depth needs a secondary picture.");
        std::shared_ptr<util::Bitmap> disparity;
        // This image's bitmap is the first view of the pair and secondary's the second.
        shared->disparity->computeDisparity(disparity, *bitmap, *right);
        depthFrame->setDepthBitmap(std::move(disparity), shared->disparity.get());
    }

    double getDepthScale() const override { return Image::getDepthScale(); }

    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck() const override { return true; }

    // An image of another kind always counts as different. Otherwise the pyramid levels are
    // compared against duplicateFrameThreshold.
    bool differsFrom(Image &other) override {
        auto *o = dynamic_cast<ImageImplementation *>(&other);
        if (!o) return true;
        ensurePyramid();
        o->ensurePyramid();
        return pyramidsDiffer(pyramid->getLevels(), o->pyramid->getLevels(),
            shared->parameters.tracker.duplicateFrameThreshold);
    }

    util::Bitmap *getBitmap() override { return bitmap.get(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() override { return bitmap; }
    const cv::Mat &getMat() const override { return mat; }

    // Layer 0 draws the pyramid, only if it has been built. Layers 2 and 3 draw the disparity or
    // the depth into output through a bitmap reference, only when a depth bitmap exists. Any other
    // layer draws nothing.
    void drawDebugLayer(cv::Mat &output, int layer) override {
        if (layer == 0) {
            if (pyramid) shared->pyramidFactory->draw(*pyramid, output);
            return;
        }
        if (layer != 2 && layer != 3) return;
        const std::shared_ptr<util::Bitmap> depth = depthFrame->getSharedDepthBitmap();
        if (!depth) return;
        const std::unique_ptr<util::Bitmap> target = util::Bitmap::createReference(output);
        if (layer == 2) {
            shared->disparity->drawDisparity(*depth, *target);
        } else {
            shared->disparity->drawDepth(*depth, *target);
        }
    }

private:
    static ImageImplementation &plain(Image &image) {
        auto *p = dynamic_cast<ImageImplementation *>(&image);
        if (!p) throw std::invalid_argument("Optical flow needs two images of the same kind.");
        return *p;
    }

    void ensurePyramid() {
        // Built once, from the stored bitmap; release drops it.
        if (!pyramid) pyramid = shared->pyramidFactory->create(*bitmap);
    }

    std::shared_ptr<Image::SharedData> shared;
    std::shared_ptr<util::Bitmap> bitmap;
    cv::Mat mat;
    std::shared_ptr<ImagePyramid> pyramid;
};

// Produces every image of one camera setup. The first picture fixes the input size, the
// undistorters and the shared data, and every later picture must match that size.
class FactoryImplementation : public Image::Factory {
public:
    explicit FactoryImplementation(const odometry::Parameters &parameters) : parameters(parameters) {}

    std::unique_ptr<Image> createMono(const util::Bitmap &bitmap,
        std::shared_ptr<const Camera> camera, int cameraIndex, const Image::Poses &poses) override {
        // setUp must come first: prepareBitmap reads the size and undistorters that it sets.
        setUp(bitmap, camera.get(), nullptr, poses);
        return makeImage(bitmap, std::move(camera), 0, cameraIndex, poses);
    }

    Image::ImagePair createStereo(const util::Bitmap &primary, const util::Bitmap &secondary,
        std::shared_ptr<const Camera> primaryCamera, std::shared_ptr<const Camera> secondaryCamera,
        const Image::Poses &poses) override {
        // The primary picture gets slot and camera index 0, the secondary 1.
        return makePair<Image::ImagePair>(primary, secondary, std::move(primaryCamera),
            std::move(secondaryCamera), poses, &FactoryImplementation::makeImage);
    }

    std::shared_ptr<Image> createPooledMono(const util::Bitmap &bitmap,
        std::shared_ptr<const Camera> camera, int cameraIndex, const Image::Poses &poses) override {
        setUp(bitmap, camera.get(), nullptr, poses);
        return makePooledImage(bitmap, std::move(camera), 0, cameraIndex, poses);
    }

    Image::SharedImagePair createPooledStereo(const util::Bitmap &primary, const util::Bitmap &secondary,
        std::shared_ptr<const Camera> primaryCamera, std::shared_ptr<const Camera> secondaryCamera,
        const Image::Poses &poses) override {
        return makePair<Image::SharedImagePair>(primary, secondary, std::move(primaryCamera),
            std::move(secondaryCamera), poses, &FactoryImplementation::makePooledImage);
    }

    Prepared prepareBitmap(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int index, const Image::Poses &poses) override {
        setUp(bitmap, camera.get(), nullptr, poses);
        // Only the two undistorter slots exist.
        if (index != 0 && index != 1) throw std::out_of_range("invalid vector subscript");
        if (bitmap.getWidth() != inputWidth || bitmap.getHeight() != inputHeight) {
            throw std::invalid_argument("Input image size differs from the first image's.");
        }
        if (bitmap.getMat().depth() != CV_8U) {
            throw std::invalid_argument("Input image must have 8-bit channels.");
        }
        Undistorter *undistorter = undistorters[index].get();
        const int channels = bitmap.getChannelCount();
        const util::Bitmap *source = &bitmap;
        std::shared_ptr<util::Bitmap> grey;
        // Also without an undistorter: the caller's pixels are valid only during the call.
        if (greyConversion || channels != 1 || !undistorter) {
            if (channels != 1 && channels != 3 && channels != 4) {
                throw std::invalid_argument("Input image has unsupported amount of channels");
            }
            grey = greyPool->allocate();
            if (channels == 1) {
                bitmap.getMat().copyTo(grey->getMat());
            } else {
                cv::cvtColor(bitmap.getMat(), grey->getMat(),
                    channels == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY);
            }
            source = grey.get();
        }
        // The undistorter reads the caller's single-channel bitmap directly when no copy was made,
        // and returns its own bitmap and camera.
        if (undistorter) {
            Undistorter::Result result = undistorter->undistort(*source, std::move(camera));
            return {std::move(result.bitmap), std::move(result.camera)};
        }
        // Without an undistorter, the grey copy is returned with the caller's camera.
        return {std::move(grey), std::move(camera)};
    }

private:
    static const Camera *requireCamera(const Camera *camera) {
        if (!camera) throw std::invalid_argument("An image needs a camera model.");
        return camera;
    }

    // The first picture sets the factory up (a second camera: for stereo pairs).
    void setUp(const util::Bitmap &bitmap, const Camera *camera, const Camera *secondCamera,
        const Image::Poses &poses) {
        requireCamera(camera);
        // Set up once only: later pictures are checked for a camera here and for size in
        // prepareBitmap.
        if (!shared) initialize(bitmap, *camera, secondCamera, poses);
    }

    std::unique_ptr<Image> makeImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int undistorterIndex, int cameraIndex, const Image::Poses &poses) {
        Prepared prepared = prepareBitmap(bitmap, std::move(camera), undistorterIndex, poses);
        return std::make_unique<ImageImplementation>(
            shared, std::move(prepared.bitmap), std::move(prepared.camera), cameraIndex);
    }

    // A stereo pair of plain or pooled images, as `make` makes them.
    template <class Pair, class Make>
    Pair makePair(const util::Bitmap &primary, const util::Bitmap &secondary,
        std::shared_ptr<const Camera> primaryCamera, std::shared_ptr<const Camera> secondaryCamera,
        const Image::Poses &poses, Make make) {
        setUp(primary, primaryCamera.get(), requireCamera(secondaryCamera.get()), poses);
        // The secondary image is made before the primary one, although the pair lists the primary
        // first.
        auto second = (this->*make)(secondary, std::move(secondaryCamera), 1, 1, poses);
        return {(this->*make)(primary, std::move(primaryCamera), 0, 0, poses), std::move(second)};
    }

    // Slot as the undistorter index: the pictures of one camera share a pool.
    std::shared_ptr<Image> makePooledImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int slot, int cameraIndex, const Image::Poses &poses) {
        // Slot 0 takes from the primary pool, slot 1 from the secondary.
        std::shared_ptr<ImageImplementation> image = imagePools[slot]->allocate();
        // Its old pixels and depth frame go back to their pools before new ones are taken.
        image->release();
        Prepared prepared = prepareBitmap(bitmap, std::move(camera), slot, poses);
        image->assign(std::move(prepared.bitmap), std::move(prepared.camera), cameraIndex);
        return image;
    }

    // Stereo with rectification gives each camera its rectified undistorter and the real
    // reprojection matrix. Stereo without it leaves both undistorters empty and the matrix zero.
    // Mono builds only undistorter 0.
    void initialize(const util::Bitmap &bitmap, const Camera &camera, const Camera *secondCamera,
        const Image::Poses &poses) {
        inputWidth = bitmap.getWidth();
        inputHeight = bitmap.getHeight();
        int width = inputWidth, height = inputHeight;
        Eigen::Matrix4d reprojection = Eigen::Matrix4d::Zero();
        const auto &p = parameters.tracker;
        if (secondCamera) {
            // Rectifying serves only undistortion and stereo depth, which need one of these.
            if (p.useRectification || p.inputRectified) {
                const std::unique_ptr<StereoRectifier> rectifier = StereoRectifier::build(width,
                    height, camera.getParameters(), secondCamera->getParameters(), poses, parameters);
                const std::array<std::shared_ptr<const Camera>, 2> cameras = rectifier->getCameras();
                for (int i = 0; i < 2; ++i) {
                    undistorters[i] = Undistorter::buildForCamera(cameras[i], parameters);
                }
                reprojection = rectifier->getReprojectionMatrix();
            }
        } else {
            undistorters[0] = Undistorter::build(
                width, height, static_cast<float>(camera.getFocalLength()), parameters);
        }
        // Detection, flow and disparity use the undistorted size when undistorter 0 exists; the
        // grey pool keeps the input size.
        if (undistorters[0]) undistorters[0]->getTargetCamera()->getImageSize(width, height);
        shared = std::make_shared<Image::SharedData>(width, height, parameters, poses, reprojection);
        const int w = inputWidth, h = inputHeight;
        greyPool = std::make_unique<util::Allocator<util::Bitmap>>(
            [w, h] { return util::Bitmap::create(w, h, 1, util::Bitmap::DataType::UINT8); },
            "image frame buffer", 0);
        // Decided from the first picture: later single-channel pictures are still copied if it had
        // colour.
        greyConversion = bitmap.getChannelCount() != 1 || !undistorters[0];
        const std::shared_ptr<Image::SharedData> data = shared;
        const char *const poolNames[2] = {"tracker image", "second tracker image"};
        // Each pool makes empty images bound to the same shared data, and they are assigned when
        // handed out.
        for (int i = 0; i < 2; ++i) {
            imagePools[i] = std::make_unique<util::Allocator<ImageImplementation>>(
                [data] { return std::make_unique<ImageImplementation>(data); }, poolNames[i], 0);
        }
    }

    const odometry::Parameters &parameters;
    std::shared_ptr<Image::SharedData> shared;
    std::unique_ptr<util::Allocator<util::Bitmap>> greyPool;
    bool greyConversion = false;
    int inputWidth = 0;
    int inputHeight = 0;
    std::array<std::unique_ptr<Undistorter>, 2> undistorters;
    std::array<std::unique_ptr<util::Allocator<ImageImplementation>>, 2> imagePools;
};

} // namespace

Image::Factory::~Factory() = default;

// Nothing is set up until the first picture arrives.
std::unique_ptr<Image::Factory> Image::Factory::build(const odometry::Parameters &parameters) {
    return std::make_unique<FactoryImplementation>(parameters);
}

} // namespace tracker
