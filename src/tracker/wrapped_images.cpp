// Images that wrap a plain image: RGB-D images (a colour picture with depth, handled as a stereo
// pair whose second view is computed from the depth) and the images of a caller's front end.
#include <stdexcept>
#include <utility>

#include <murvex/frontend.hpp>

#include "cameras/camera.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {
namespace {

// The plain factory makes only CPU images.
std::shared_ptr<CpuImage> asCpuImage(std::unique_ptr<Image> image) {
    // Turns the plain factory's result into a shared CPU image, so that an RGB-D primary and its
    // secondary, or a front-end image, can hold the same picture. Any other image type throws
    // std::logic_error.
    auto *cpu = dynamic_cast<CpuImage *>(image.get());
    if (!cpu) throw std::logic_error("The plain image factory made an image without pixels.");
    // Ownership is released only after the type check. On a throw the unique_ptr still deletes the
    // image; after release the new shared pointer is its only owner.
    image.release();
    return std::shared_ptr<CpuImage>(cpu);
}

// Common part of both views of an RGB-D frame. Bitmap, shared bitmap, matrix and debug drawing all
// come from the wrapped colour image. Neither view is pre-tracked or takes part in the epipolar
// check.
class RGBDBase : public ImageWithDepthMap {
public:
    // The secondary shares the primary's picture, so it stays valid on its own.
    RGBDBase(std::shared_ptr<DepthSharedData> shared, std::shared_ptr<CpuImage> inner, int sequence,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
        double depthScale, bool aligned, int cameraIndex)
        : ImageWithDepthMap(inner->getWidth(), inner->getHeight(), cameraIndex, std::move(camera),
              std::move(depthCamera), depthScale, aligned, std::move(shared)),
          sequence(sequence),
          inner(std::move(inner)) {}

    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck() const override { return false; }
    util::Bitmap *getBitmap() override { return inner->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() override { return inner->getSharedBitmap(); }
    void drawDebugLayer(cv::Mat &output, int layer) override { inner->drawDebugLayer(output, layer); }
    const cv::Mat &getMat() const override { return inner->getMat(); }

protected:
    // The factory's per-pair counter, equal in a primary and the secondary made from it.
    const int sequence;
    std::shared_ptr<CpuImage> inner;
};

class RGBDSecondary : public RGBDBase {
public:
    // The secondary is camera 1 and uses its camera as both camera and depth camera, with depth
    // scale 1 and aligned set.
    RGBDSecondary(std::shared_ptr<DepthSharedData> shared, std::shared_ptr<CpuImage> inner,
        int sequence, std::shared_ptr<const Camera> camera)
        : RGBDBase(std::move(shared), std::move(inner), sequence, camera, camera, 1.0, true, 1) {}

    // Detection runs only on the primary; reaching this fails an assertion.
    void detectFeatures(const Points &, int, Points &, FrameVisualization *) override {
        util::assertionFailed("x:82");
    }

    // `primary` is the primary image of the same frame.
    void computeOpticalFlow(Image &primary, const Points &previousPoints, Points &points,
        std::vector<int> &status, bool, int) override {
        // The argument is the primary of the same frame, not a previous image. The points come
        // from that primary's depth map through transferPoints. useInitialFlow and the iteration
        // count play no part here.
        auto *withDepth = dynamic_cast<ImageWithDepthMap *>(&primary);
        if (!withDepth) throw std::invalid_argument("Depth transfer needs the primary image.");
        withDepth->transferPoints(previousPoints, points, status);
    }

    bool hasBitmap() const override { return false; }
    // Always reports a change, so a secondary is never treated as equal to another image.
    bool differsFrom(Image &) override { return true; }
};

class RGBDPrimary : public RGBDBase {
public:
    // Without a depth camera the colour camera stands in for it and aligned is set; with one,
    // aligned is false. The primary is always camera 0.
    RGBDPrimary(std::shared_ptr<DepthSharedData> shared, int sequence,
        std::shared_ptr<const Camera> camera, std::shared_ptr<CpuImage> inner,
        std::shared_ptr<const Camera> depthCamera, const util::Bitmap &depth, double depthScale)
        : RGBDBase(shared, std::move(inner), sequence, camera, depthCamera ? depthCamera : camera,
              depthScale, !depthCamera, 0) {
        // The depth bitmap goes through the factory's shared depth data into this image's depth
        // frame before any point transfer can use it.
        depthFrame->setDepthBitmap(depthSharedData->copyDepthImage(depth), nullptr);
    }

    void detectFeatures(const Points &existing, int minDistance, Points &out,
        FrameVisualization *record) override {
        inner->detectFeatures(existing, minDistance, out, record);
    }

    void computeOpticalFlow(Image &previous, const Points &previousPoints, Points &points,
        std::vector<int> &status, bool useInitialFlow, int maxIterations) override {
        // Flow runs between the two wrapped colour images, so the previous image must also be an
        // RGB-D primary; anything else throws std::invalid_argument.
        auto *before = dynamic_cast<RGBDPrimary *>(&previous);
        if (!before) throw std::invalid_argument("RGB-D flow needs the previous RGB-D image.");
        inner->computeOpticalFlow(
            *before->inner, previousPoints, points, status, useInitialFlow, maxIterations);
    }

    bool hasBitmap() const override { return true; }

    bool differsFrom(Image &other) override {
        // Two primaries compare by their colour images; any other kind of image counts as
        // different.
        auto *o = dynamic_cast<RGBDPrimary *>(&other);
        return o ? inner->differsFrom(*o->inner) : true;
    }

    std::unique_ptr<Image> makeSecondary() const {
        // The secondary shares this primary's colour image, shared depth data and sequence number,
        // and takes the depth frame's depth camera as its camera.
        return std::make_unique<RGBDSecondary>(
            depthSharedData, inner, sequence, depthFrame->getDepthCamera());
    }
};

class RGBDFactoryImplementation : public Image::RGBDFactory {
public:
    // Colour pictures go through a plain factory built from the same parameters. One
    // DepthSharedData serves every pair this factory creates.
    RGBDFactoryImplementation(const odometry::Parameters &parameters, const Image::Poses &poses)
        : plain(Image::Factory::build(parameters)),
          shared(std::make_shared<DepthSharedData>(parameters, poses)) {}

    Image::ImagePair create(std::shared_ptr<const Camera> camera, const util::Bitmap *color,
        std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth, double depthScale,
        const Image::Poses &poses) override {
        if (!color || !depth) throw std::invalid_argument("RGB-D input needs a colour and a depth image.");
        // The colour picture is always made as camera 0, whatever camera it belongs to.
        std::shared_ptr<CpuImage> inner = asCpuImage(plain->createMono(*color, camera, 0, poses));
        // The post-increment gives both views of a pair the same sequence number. The first call
        // makes pair 0, the second pair 1, and so on.
        auto primary = std::make_unique<RGBDPrimary>(
            shared, counter++, std::move(camera), std::move(inner), std::move(depthCamera), *depth, depthScale);
        std::unique_ptr<Image> secondary = primary->makeSecondary();
        return {std::move(primary), std::move(secondary)};
    }

private:
    int counter = 0;
    std::unique_ptr<Image::Factory> plain;
    std::shared_ptr<DepthSharedData> shared;
};

// What the images of one front-end factory share: the caller's front end and the buffers of its
// calls. Its images must not call it concurrently.
struct FrontendState {
    // The single front end behind every image of one factory. The vectors below are scratch
    // buffers reused by each call, so the same images must not call them concurrently.
    std::unique_ptr<murvex::Frontend> frontend;
    std::vector<bool> tracked;
    std::vector<murvex::Frontend::Point> previousPoints;
    std::vector<murvex::Frontend::Point> points;
};

const std::uint8_t *packedPixels(Image &image) {
    const util::Bitmap *bitmap = image.getBitmap();
    // The front end receives only width, height and a data pointer, with no row stride, so rows
    // must follow each other without padding; otherwise std::invalid_argument is thrown.
    if (!bitmap->getMat().isContinuous()) {
        throw std::invalid_argument("A front end needs pictures with packed rows.");
    }
    return bitmap->getConstData();
}

class FrontendBase : public CpuImage {
public:
    FrontendBase(std::shared_ptr<CpuImage> inner, std::shared_ptr<const Camera> camera,
        std::shared_ptr<FrontendState> state, int cameraIndex)
        : CpuImage(inner->getWidth(), inner->getHeight(), cameraIndex),
          inner(std::move(inner)),
          camera(std::move(camera)),
          state(std::move(state)) {}

    // The existing points, the minimum distance and the record are not passed on. The front end
    // detects on the whole wrapped picture, and `out` is replaced by its points, converted to
    // feature points.
    void detectFeatures(const Points &, int, Points &out, FrameVisualization *) override {
        const util::Bitmap &bitmap = *inner->getBitmap();
        state->points.clear();
        state->frontend->detectFeatures(
            bitmap.getWidth(), bitmap.getHeight(), packedPixels(*inner), state->points);
        out.clear();
        for (const auto &p : state->points) out.push_back({p.x, p.y});
    }

    // One point and one status per previous point: where the front end reports no flag (or no
    // point) the previous point is kept as lost.
    void computeOpticalFlow(Image &previous, const Points &previousPoints, Points &points,
        std::vector<int> &status, bool useInitialFlow, int) override {
        auto *before = dynamic_cast<FrontendBase *>(&previous);
        if (!before) throw std::invalid_argument("Front-end flow needs the previous front-end image.");
        // Both images must be front-end images, and their pixel buffers must differ; the assertion
        // checks that they are two separate pictures.
        const std::uint8_t *previousPixels = packedPixels(*before->inner);
        const std::uint8_t *pixels = packedPixels(*inner);
        MURVEX_ASSERT(previousPixels != pixels, "x:165");
        state->previousPoints.clear();
        for (const auto &p : previousPoints) state->previousPoints.push_back({p.x, p.y});
        state->points.clear();
        // The current points are handed over as starting guesses only when useInitialFlow is set;
        // otherwise the front end starts from an empty list.
        if (useInitialFlow) {
            for (const auto &p : points) state->points.push_back({p.x, p.y});
        }
        state->tracked.clear();
        // The previous picture's size is passed as the size of both pictures.
        const util::Bitmap &bitmap = *before->inner->getBitmap();
        state->frontend->trackFeatures(bitmap.getWidth(), bitmap.getHeight(), previousPixels, pixels,
            state->previousPoints, state->points, state->tracked, useInitialFlow);
        const std::size_t n = previousPoints.size();
        points.resize(n);
        status.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // With three previous points and a front end returning flags {true, false} and two
            // points, point 0 takes the tracked position. Point 1 is flagged lost, and point 2 has
            // no flag. Both keep their previous positions with status FLOW_FAILED.
            const bool tracked = i < state->tracked.size() && i < state->points.size() && state->tracked[i];
            points[i] = tracked ? Feature::Point{state->points[i].x, state->points[i].y} : previousPoints[i];
            status[i] = tracked ? Feature::TRACKED : Feature::FLOW_FAILED;
        }
    }

    // Front-end images carry no depth frame; calling this fails an assertion.
    float getDistance(const Feature::Point &) override { util::assertionFailed("x:116"); }
    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck() const override { return true; }
    bool differsFrom(Image &) override { return true; }
    util::Bitmap *getBitmap() override { return inner->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() override { return inner->getSharedBitmap(); }
    std::shared_ptr<const Camera> getCamera() const override { return camera; }
    std::shared_ptr<DepthFrame> getDepthFrame() override { return nullptr; }
    void drawDebugLayer(cv::Mat &output, int layer) override { inner->drawDebugLayer(output, layer); }
    const cv::Mat &getMat() const override { return inner->getMat(); }

private:
    std::shared_ptr<CpuImage> inner;
    std::shared_ptr<const Camera> camera;
    std::shared_ptr<FrontendState> state;
};

class FrontendFactoryImplementation : public Image::FrontendFactory {
public:
    FrontendFactoryImplementation(
        std::unique_ptr<murvex::Frontend> frontend, const odometry::Parameters &parameters)
        : plain(Image::Factory::build(parameters)), state(std::make_shared<FrontendState>()) {
        state->frontend = std::move(frontend);
    }

    // Each image wraps a plain CPU image for the given camera index and shares the factory's
    // single front-end state. A null bitmap throws std::invalid_argument.
    std::unique_ptr<Image> create(const util::Bitmap *bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const Image::Poses &poses) override {
        if (!bitmap) throw std::invalid_argument("Front-end input needs an image.");
        std::shared_ptr<CpuImage> inner = asCpuImage(plain->createMono(*bitmap, camera, cameraIndex, poses));
        return std::make_unique<FrontendBase>(std::move(inner), std::move(camera), state, cameraIndex);
    }

private:
    std::unique_ptr<Image::Factory> plain;
    std::shared_ptr<FrontendState> state;
};

} // namespace

Image::RGBDFactory::~RGBDFactory() = default;

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::build(
    const odometry::Parameters &parameters, const Image::Poses &poses) {
    return std::make_unique<RGBDFactoryImplementation>(parameters, poses);
}

Image::FrontendFactory::~FrontendFactory() = default;

std::unique_ptr<Image::FrontendFactory> Image::FrontendFactory::build(
    std::unique_ptr<murvex::Frontend> frontend, const odometry::Parameters &parameters) {
    // A null front end is rejected here, before any plain factory is built.
    if (!frontend) throw std::invalid_argument("A front-end factory needs a front end.");
    return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

} // namespace tracker
