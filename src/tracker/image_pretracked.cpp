// Images of devices that track features themselves.
#include <array>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "cameras/camera.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/logging.hpp"

namespace tracker {

namespace {

// Hash of a pixel position for exact-match look-ups (negative zero hashes as zero).
struct FloatHash {
    // Combines the two coordinate hashes by mixing h1 with shifted copies of h0, so (x, y) and (y,
    // x) usually hash differently; look-ups still need the exact float values the map was filled
    // with.
    std::size_t operator()(const std::array<float, 2> &p) const {
        const std::size_t h0 = std::hash<float>()(p[0]);
        const std::size_t h1 = std::hash<float>()(p[1]);
        return h0 ^ (h1 + 0x9e3779b9 + (h0 << 6) + (h0 >> 2));
    }
};

using FeaturePoints = std::unordered_map<int, std::array<Feature::Point, 2>>;
using PointIds = std::unordered_map<std::array<float, 2>, int, FloatHash>;

// Built once per factory by ensureSharedData and then shared by every image it makes, so the first
// frame's size and poses hold for all later ones.
struct PreTrackedSharedData : public DepthSharedData {
    PreTrackedSharedData(const odometry::Parameters &parameters, const Image::Poses &poses,
        int width, int height)
        : DepthSharedData(parameters, poses),
          width(width),
          height(height),
          blank(cv::Mat::zeros(height, width, CV_8UC1)),
          blankBitmap(util::Bitmap::createReference(blank)) {}

    const int width;
    const int height;
    // Stands in for the pixels of images that came without a picture.
    cv::Mat blank;
    // Declared after blank because it is built as a reference to blank's pixels; members are
    // destroyed in reverse order, so this one goes before the pixels it points at.
    std::unique_ptr<util::Bitmap> blankBitmap;
};

class PreTrackedBase : public ImageWithDepthMap {
public:
    PreTrackedBase(std::shared_ptr<PreTrackedSharedData> shared, int sequence, int cameraIndex,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
        double depthScale, bool aligned, std::shared_ptr<util::Bitmap> bitmap)
        : ImageWithDepthMap(shared->width, shared->height, cameraIndex, std::move(camera),
              std::move(depthCamera), depthScale, aligned, shared),
          sequence(sequence),
          shared(std::move(shared)),
          bitmap(std::move(bitmap)) {
        // Left empty when the device sent no picture, so getMat falls back to the shared blank
        // picture.
        if (this->bitmap) mat = this->bitmap->getMat();
    }

    bool hasBitmap() const override { return static_cast<bool>(bitmap); }
    bool isPreTracked() const override { return true; }
    bool supportsEpipolarCheck() const override { return false; }
    // Always true: pre-tracked frames are never treated as repeats of an earlier one.
    bool differsFrom(Image &) override { return true; }
    // Never null: a frame without a picture hands out the shared blank bitmap, while
    // getSharedBitmap below returns null in that case.
    util::Bitmap *getBitmap() override { return bitmap ? bitmap.get() : shared->blankBitmap.get(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() override { return bitmap; }
    void drawDebugLayer(cv::Mat &, int) override {}
    const cv::Mat &getMat() const override { return mat.empty() ? shared->blank : mat; }

protected:
    // The factory's frame counter, the same for a primary and the secondary made from it.
    const int sequence;
    std::shared_ptr<PreTrackedSharedData> shared;
    std::shared_ptr<util::Bitmap> bitmap;
    cv::Mat mat;
};

// Secondary images find nothing of their own.
class PreTrackedSecondary : public PreTrackedBase {
public:
    PreTrackedSecondary(std::shared_ptr<PreTrackedSharedData> shared, int sequence,
        std::shared_ptr<const Camera> camera, std::shared_ptr<util::Bitmap> bitmap)
        : PreTrackedBase(std::move(shared), sequence, 1, std::move(camera), nullptr, 1.0, true,
              std::move(bitmap)) {}

    // Features come only from the primary, so detection on a secondary ends in an assertion
    // failure.
    void detectFeatures(const Points &, int, Points &, FrameVisualization *) override {
        util::assertionFailed("x:137");
    }
};

class PreTrackedStereo : public PreTrackedSecondary {
public:
    PreTrackedStereo(std::shared_ptr<PreTrackedSharedData> shared, int sequence,
        std::shared_ptr<const Camera> camera, std::shared_ptr<util::Bitmap> bitmap,
        std::shared_ptr<const PointIds> pointIds, std::shared_ptr<const FeaturePoints> featurePoints)
        : PreTrackedSecondary(std::move(shared), sequence, std::move(camera), std::move(bitmap)),
          pointIds(std::move(pointIds)),
          featurePoints(std::move(featurePoints)) {}

    // The input points are the primary's; each continues at its feature's secondary point.
    void computeOpticalFlow(Image &, const Points &previousPoints, Points &points,
        std::vector<int> &status, bool, int) override {
        // Both maps are the primary's own, handed over by makeStereoSecondary, so a point is found
        // only if it equals a primary feature's first point exactly.
        MURVEX_ASSERT(featurePoints, "x:444");
        MURVEX_ASSERT(pointIds, "x:445");
        points.clear();
        status.clear();
        for (const Feature::Point &p : previousPoints) {
            const auto found = pointIds->find({p.x, p.y});
            if (found != pointIds->end()) {
                // at() cannot miss here: every id in pointIds was added together with its
                // featurePoints entry. For example, feature 4 with points (10, 20) and (6, 20)
                // turns input (10, 20) into (6, 20) with TRACKED.
                points.push_back(featurePoints->at(found->second)[1]);
                status.push_back(Feature::TRACKED);
            } else {
                points.push_back(p);
                status.push_back(Feature::FLOW_FAILED);
            }
        }
    }

private:
    std::shared_ptr<const PointIds> pointIds;
    std::shared_ptr<const FeaturePoints> featurePoints;
};

class PreTrackedDepth : public PreTrackedSecondary {
public:
    using PreTrackedSecondary::PreTrackedSecondary;

    // `primary` is the primary image of the same frame.
    void computeOpticalFlow(Image &primary, const Points &previousPoints, Points &points,
        std::vector<int> &status, bool, int) override {
        // The tracker passes the same frame's primary here, not an earlier frame; only an image
        // with a depth map can lift the points into the depth camera.
        auto *withDepth = dynamic_cast<ImageWithDepthMap *>(&primary);
        if (!withDepth) throw std::invalid_argument("Depth transfer needs the primary image.");
        withDepth->transferPoints(previousPoints, points, status);
    }
};

class PreTrackedPrimary : public PreTrackedBase {
public:
    PreTrackedPrimary(std::shared_ptr<PreTrackedSharedData> shared, int sequence,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
        const util::Bitmap *depth, double depthScale, bool aligned,
        std::shared_ptr<util::Bitmap> bitmap, const std::vector<Feature> &features)
        : PreTrackedBase(std::move(shared), sequence, 0, std::move(camera), std::move(depthCamera),
              depthScale, aligned, std::move(bitmap)),
          featurePoints(std::make_shared<FeaturePoints>()),
          pointIds(std::make_shared<PointIds>()),
          engine(this->shared->parameters.tracker.trackerSeed) {
        // A feature id given twice keeps its last points in featurePoints, but both first-point
        // positions stay in pointIds and map to that id. Two features at the same position leave
        // only the later id in pointIds.
        for (const Feature &f : features) {
            untrackedIds.insert(f.id);
            (*featurePoints)[f.id] = {f.point[0], f.point[1]};
            (*pointIds)[{f.point[0].x, f.point[0].y}] = f.id;
        }
        // Without a depth bitmap the depth frame keeps no depth picture, so distance queries find
        // nothing.
        if (depth) depthFrame->setDepthBitmap(this->shared->copyDepthImage(*depth), nullptr);
    }

    // The features no flow step has continued, in an order shuffled by trackerSeed.
    void detectFeatures(const Points &, int, Points &out, FrameVisualization *) override {
        // existing and minDistance are ignored: the device has already chosen its features.
        out.clear();
        // untrackedIds is an ordered set, so the order before shuffling is ascending id. Only
        // features that no flow step of this frame continued are left in it, so flow must run
        // before detection.
        for (int id : untrackedIds) out.push_back(featurePoints->at(id)[0]);
        // Fisher-Yates shuffle from the back. With three ids, i takes 2 then 1, and each step
        // swaps out[i] with a slot j in 0..i. The engine is reseeded from trackerSeed for each
        // image, so equal id sets give equal orders.
        for (std::size_t i = out.size(); i-- > 1;) {
            const std::size_t j = engine() % (i + 1);
            std::swap(out[i], out[j]);
        }
    }

    // Continues each previous point whose feature this frame has again.
    void computeOpticalFlow(Image &previous, const Points &previousPoints, Points &points,
        std::vector<int> &status, bool, int) override {
        // Ids are only known through the previous frame's pointIds, so the previous image must
        // also be a pre-tracked primary.
        auto *before = dynamic_cast<PreTrackedPrimary *>(&previous);
        if (!before) throw std::invalid_argument("Pre-tracked flow needs the previous pre-tracked image.");
        points.clear();
        status.clear();
        for (const Feature::Point &p : previousPoints) {
            // Example: the previous frame had feature 7 at (10.5, 20) and this frame has it at
            // (12, 21). Input (10.5, 20) finds id 7 and gives (12, 21) with TRACKED. A point moved
            // by even a fraction of a pixel finds no id and comes back unchanged with FLOW_FAILED.
            const auto id = before->pointIds->find({p.x, p.y});
            const auto now = id == before->pointIds->end() ? featurePoints->end()
                                                           : featurePoints->find(id->second);
            if (now != featurePoints->end()) {
                points.push_back(now->second[0]);
                status.push_back(Feature::TRACKED);
                // Removes the feature from the set detectFeatures hands out, so a continued
                // feature is never offered again as new.
                untrackedIds.erase(now->first);
            } else {
                points.push_back(p);
                status.push_back(Feature::FLOW_FAILED);
            }
        }
    }

    std::unique_ptr<Image> makeStereoSecondary(
        std::shared_ptr<const Camera> camera, std::shared_ptr<util::Bitmap> bitmap) const {
        // The stereo secondary shares this primary's maps, so it resolves the same ids as this
        // frame.
        return std::make_unique<PreTrackedStereo>(
            shared, sequence, std::move(camera), std::move(bitmap), pointIds, featurePoints);
    }

    std::unique_ptr<Image> makeDepthSecondary(
        std::shared_ptr<const Camera> camera, std::shared_ptr<util::Bitmap> bitmap) const {
        return std::make_unique<PreTrackedDepth>(shared, sequence, std::move(camera), std::move(bitmap));
    }

private:
    std::set<int> untrackedIds;
    std::shared_ptr<FeaturePoints> featurePoints;
    std::shared_ptr<PointIds> pointIds;
    std::mt19937 engine;
};

class PreTrackedFactoryImplementation : public Image::PreTrackedFactory {
public:
    // The plain factory is used only to prepare pictures for display and mapping, never for
    // detection or flow.
    explicit PreTrackedFactoryImplementation(const odometry::Parameters &parameters)
        : parameters(parameters), plain(Image::Factory::build(parameters)) {}

    std::unique_ptr<Image> createMono(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, const Image::Poses &poses) override {
        ensureSharedData(width, height, poses);
        // With no depth bitmap, the depth camera, scale 0.0 and aligned flag only satisfy the
        // depth frame's set-up.
        return std::make_unique<PreTrackedPrimary>(
            shared, counter++, camera, camera, nullptr, 0.0, true, nullptr, features);
    }

    Image::ImagePair createStereo(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> primaryCamera, std::shared_ptr<const Camera> secondaryCamera,
        const util::Bitmap *primary, const util::Bitmap *secondary, const Image::Poses &poses) override {
        ensureSharedData(width, height, poses);
        Image::Factory::Prepared first{nullptr, std::move(primaryCamera)};
        Image::Factory::Prepared second{nullptr, std::move(secondaryCamera)};
        // prepareBitmap may replace the camera with that of the undistorted picture; a frame
        // without a bitmap keeps the caller's camera. Index 0 and 1 select the primary's and the
        // secondary's undistorter.
        if (primary) first = plain->prepareBitmap(*primary, first.camera, 0, poses);
        if (secondary) second = plain->prepareBitmap(*secondary, second.camera, 1, poses);
        auto image = std::make_unique<PreTrackedPrimary>(shared, counter++, first.camera,
            first.camera, nullptr, 0.0, true, std::move(first.bitmap), features);
        std::unique_ptr<Image> other = image->makeStereoSecondary(second.camera, std::move(second.bitmap));
        return {std::move(image), std::move(other)};
    }

    Image::ImagePair createWithDepth(int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
        const util::Bitmap *depth, double depthScale, bool aligned, const Image::Poses &poses) override {
        if (!depth) throw std::invalid_argument("Pre-tracked depth input needs a depth image.");
        ensureSharedData(width, height, poses);
        // An empty depth camera means the colour camera, as for every depth image.
        if (!depthCamera) depthCamera = camera;
        auto image = std::make_unique<PreTrackedPrimary>(shared, counter++, camera, depthCamera,
            depth, depthScale, aligned, nullptr, features);
        std::unique_ptr<Image> other = image->makeDepthSecondary(depthCamera, nullptr);
        return {std::move(image), std::move(other)};
    }

    Image::ImagePair createWithDepthAndImages(int width, int height,
        const std::vector<Feature> &features, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, const util::Bitmap *depth,
        const util::Bitmap *primary, const util::Bitmap *secondary, double depthScale, bool aligned,
        const Image::Poses &poses) override {
        if (!depth) throw std::invalid_argument("Pre-tracked depth input needs a depth image.");
        if (!primary) throw std::invalid_argument("Pre-tracked depth input with images needs the primary image.");
        ensureSharedData(width, height, poses);
        if (!depthCamera) depthCamera = camera;
        // The prepared camera is dropped: features and depth stay in the given camera's pixels.
        Image::Factory::Prepared first = plain->prepareBitmap(*primary, camera, 0, poses);
        // The device's features and depth are in the given camera's pixels; the prepared picture
        // is for display and mapping.
        auto image = std::make_unique<PreTrackedPrimary>(shared, counter++, camera, depthCamera,
            depth, depthScale, aligned, std::move(first.bitmap), features);
        std::shared_ptr<util::Bitmap> second;
        // The optional second picture is prepared with undistorter 1 and the depth camera; without
        // it the secondary has no bitmap of its own.
        if (secondary) second = plain->prepareBitmap(*secondary, depthCamera, 1, poses).bitmap;
        std::unique_ptr<Image> other = image->makeDepthSecondary(depthCamera, std::move(second));
        return {std::move(image), std::move(other)};
    }

private:
    // Only the first call checks the size and builds the shared data; later calls return at once,
    // and their size and poses go unused.
    void ensureSharedData(int width, int height, const Image::Poses &poses) {
        if (shared) return;
        // The blank picture is allocated at the claimed size: bound it by what a camera gives.
        constexpr int kMaxSide = 16384;
        constexpr long long kMaxPixels = 1LL << 26;
        // Example: 8192 x 8192 is exactly 2^26 pixels and passes; 16384 x 8192 is within the side
        // limit but is twice the pixel limit, so it throws.
        if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
            static_cast<long long>(width) * height > kMaxPixels) {
            throw std::invalid_argument("Pre-tracked images: frame size " + std::to_string(width) + "x" +
                std::to_string(height) + " is outside 1 to 16384 pixels per side and 2^26 pixels");
        }
        shared = std::make_shared<PreTrackedSharedData>(parameters, poses, width, height);
    }

    // Numbers frames in creation order, starting at 0.
    int counter = 0;
    // Held by reference, so the parameters must outlive the factory and every image it made.
    const odometry::Parameters &parameters;
    std::shared_ptr<PreTrackedSharedData> shared;
    std::unique_ptr<Image::Factory> plain;
};

} // namespace

Image::PreTrackedFactory::~PreTrackedFactory() = default;

// The parameters are kept by reference, so they must outlive the returned factory.
std::unique_ptr<Image::PreTrackedFactory> Image::PreTrackedFactory::build(
    const odometry::Parameters &parameters) {
    return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

} // namespace tracker
