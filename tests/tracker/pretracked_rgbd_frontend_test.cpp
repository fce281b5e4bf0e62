/*
 * Checks image kinds whose features come from outside the built-in tracker. Pre-tracked images
 * take features with ids, and flow looks those ids up; stereo and depth secondaries map a primary
 * point to its second-camera point or through depth. RGB-D factories pair a colour primary with a
 * secondary that shares its picture. Front-end images hand detection and tracking to a caller's
 * object, which here is a scripted fake that logs its inputs. Small helpers build a pinhole
 * camera, seeded blurred pictures, constant depth maps and features, and render point lists as
 * text so whole lists compare and print on failure.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <murvex/frontend.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cameras/camera.hpp"
#include "support/cpu_image.hpp"
#include "support/test_cameras.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Feature;
using tracker::Image;
using Points = std::vector<Feature::Point>;

constexpr int kRgbdWidth = 320;
constexpr int kRgbdHeight = 240;
// With a 0.1 m offset at 2 m, this focal length gives the 250 * 0.1 / 2 = 12.5 px shift expected
// by the depth tests.
constexpr double kRgbdFocal = 250;

std::shared_ptr<const tracker::Camera> rgbdCamera() {
    return test_support::pinholeCamera(kRgbdWidth, kRgbdHeight, kRgbdFocal, kRgbdWidth / 2.0, kRgbdHeight / 2.0);
}

using test_support::translation;

// The same seed always gives the same picture, so two images built from one seed can be compared
// pixel for pixel.
std::unique_ptr<util::Bitmap> picture(int seed, int channels = 1) {
    cv::Mat m(kRgbdHeight, kRgbdWidth, CV_8UC(channels));
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 1.5);
    auto bitmap = util::Bitmap::createLike(m);
    m.copyTo(bitmap->getMat());
    return bitmap;
}

// With a depth scale of 0.001, a value of 2000 stands for 2 m everywhere.
std::unique_ptr<util::Bitmap> depthMap(std::uint16_t value) {
    auto bitmap = util::Bitmap::createFilled(kRgbdWidth, kRgbdHeight, murvex::ColorFormat::GRAY16);
    bitmap->getMat().setTo(value);
    return bitmap;
}

// A second point of (-1, -1) is the default when a test gives none.
Feature feature(int id, float x, float y, float x1 = -1, float y1 = -1) {
    Feature f;
    f.id = id;
    f.point[0] = {x, y};
    f.point[1] = {x1, y1};
    return f;
}

std::string text(const Points &points) {
    // std::to_string prints six decimals, so 7.5 and 7.500000 render alike and both sides go
    // through the same formatting.
    std::string s;
    for (const auto &p : points) s += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
    return s;
}

using test_support::matOf;

class ImageKinds : public testing::Test {
protected:
    // The threadsafe death-test style re-executes the test binary for the child instead of only
    // forking it.
    void SetUp() override { testing::GTEST_FLAG(death_test_style) = "threadsafe"; }

    odometry::Parameters parameters;
    const std::vector<Eigen::Matrix4d> poses{Eigen::Matrix4d::Identity(), translation(-0.1)};
    const std::shared_ptr<const tracker::Camera> camera = rgbdCamera();
    // A second object with the same parameters, so pointer comparisons show which camera an image
    // was given.
    const std::shared_ptr<const tracker::Camera> secondCamera = rgbdCamera();
};

TEST_F(ImageKinds, PreTrackedFlowFollowsIdsAndDetectionReturnsTheRest) {
    auto factory = Image::PreTrackedFactory::build(parameters);
    auto previous = factory->createMono(kRgbdWidth, kRgbdHeight,
        {feature(1, 10, 10), feature(2, 20, 20), feature(3, 30, 30)}, camera, poses);
    auto current = factory->createMono(kRgbdWidth, kRgbdHeight,
        {feature(1, 11, 10), feature(3, 31, 31), feature(4, 40, 40)}, camera, poses);
    EXPECT_TRUE(current->isPreTracked());
    EXPECT_FALSE(current->supportsEpipolarCheck());
    EXPECT_TRUE(current->differsFrom(*previous));

    Points detected;
    // Nothing has been followed yet, so all three features (ids 1, 3 and 4) are returned.
    current->detectFeatures({}, 0, detected, nullptr);
    EXPECT_EQ(detected.size(), 3u);

    Points points;
    std::vector<int> status;
    // Each previous point is matched to its id: (10, 10) is id 1 and becomes (11, 10). Id 2 is
    // absent, so (20, 20) stays put and fails. Id 3 moves to (31, 31).
    current->computeOpticalFlow(*previous, {{10, 10}, {20, 20}, {30, 30}}, points, status, false, 0);
    EXPECT_EQ(text(points), text({{11, 10}, {20, 20}, {31, 31}}));
    EXPECT_EQ(status, (std::vector<int>{Feature::TRACKED, Feature::FLOW_FAILED, Feature::TRACKED}));
    // Ids already followed by flow are not returned again, leaving only id 4.
    current->detectFeatures({}, 0, detected, nullptr);
    EXPECT_EQ(text(detected), text({{40, 40}}));

    // Two records at one point: the later id wins.
    auto twice = factory->createMono(kRgbdWidth, kRgbdHeight, {feature(5, 1, 1), feature(6, 1, 1)}, camera, poses);
    auto next = factory->createMono(kRgbdWidth, kRgbdHeight, {feature(5, 2, 2), feature(6, 3, 3)}, camera, poses);
    next->computeOpticalFlow(*twice, {{1, 1}}, points, status, false, 0);
    EXPECT_EQ(text(points), text({{3, 3}}));
}

TEST_F(ImageKinds, PreTrackedDetectionOrderIsTheSeededShuffle) {
    std::vector<Feature> features;
    // Ids are added from 30 down to 1, so an ascending result comes from the image, not from the
    // input order.
    for (int id = 30; id > 0; --id) features.push_back(feature(id, float(id), 0));
    auto orderWith = [&](unsigned seed) {
        parameters.tracker.trackerSeed = seed;
        auto factory = Image::PreTrackedFactory::build(parameters);
        Points a, b;
        factory->createMono(kRgbdWidth, kRgbdHeight, features, camera, poses)->detectFeatures({}, 0, a, nullptr);
        factory->createMono(kRgbdWidth, kRgbdHeight, features, camera, poses)->detectFeatures({}, 0, b, nullptr);
        EXPECT_EQ(text(a), text(b)); // a fresh engine per image
        return text(a);
    };
    // Ids ascending, then swap i with engine() % (i + 1) from the back.
    Points expected;
    for (int id = 1; id <= 30; ++id) expected.push_back({float(id), 0});
    std::mt19937 engine(7);
    // Walks i from 29 down to 1 and swaps element i with element engine() % (i + 1), starting from
    // the ascending list.
    for (std::size_t i = expected.size() - 1; i > 0; --i) std::swap(expected[i], expected[engine() % (i + 1)]);
    EXPECT_EQ(orderWith(7), text(expected));
    // Another seed must give another order.
    EXPECT_NE(orderWith(8), text(expected));
}

// The first call's size becomes an all-zero picture: a size no camera has is refused.
TEST_F(ImageKinds, PreTrackedFactoryRefusesFrameSizesNoCameraHas) {
    // Refused sizes: a huge width, a huge area, zero width, negative height, width 16385, and
    // 16384 by 16384. Width 16384 passes below when the height is 4.
    for (const auto &[width, height] : {std::pair{2147483647, 8}, std::pair{40000, 20000}, std::pair{0, 480},
             std::pair{640, -480}, std::pair{16385, 2}, std::pair{16384, 16384}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        auto factory = Image::PreTrackedFactory::build(parameters);
        EXPECT_THROW(factory->createMono(width, height, {}, camera, poses), std::invalid_argument);
        // The refusal leaves the factory unset: a sound first call still works.
        EXPECT_EQ(matOf(*factory->createMono(64, 48, {}, camera, poses)).size(), cv::Size(64, 48));
    }
    // A new factory, so this call's size is the one that sets the picture.
    auto wide = Image::PreTrackedFactory::build(parameters)->createMono(16384, 4, {}, camera, poses);
    EXPECT_EQ(matOf(*wide).size(), cv::Size(16384, 4));
}

TEST_F(ImageKinds, PreTrackedStereoLooksUpTheSecondPoint) {
    auto factory = Image::PreTrackedFactory::build(parameters);
    auto pair = factory->createStereo(100, 80, {feature(1, 10, 10, 4, 10), feature(2, 20, 20, 15, 20)},
        camera, secondCamera, nullptr, nullptr, poses);
    EXPECT_EQ(pair.first->getCamera(), camera);
    EXPECT_EQ(pair.second->getCamera(), secondCamera);
    EXPECT_FALSE(pair.first->hasBitmap());
    EXPECT_FALSE(pair.second->hasBitmap());
    // Without pictures: the all-zero picture of the first call's size.
    auto later = factory->createMono(200, 100, {}, camera, poses);
    for (Image *image : {pair.first.get(), later.get()}) {
        EXPECT_EQ(matOf(*image).size(), cv::Size(100, 80));
        EXPECT_EQ(cv::countNonZero(matOf(*image)), 0);
        EXPECT_EQ(image->getBitmap()->getWidth(), 100);
    }
    Points points;
    std::vector<int> status;
    // Each primary point becomes its feature's second point: (20, 20) maps to (15, 20) and (10,
    // 10) to (4, 10). (7, 7) matches no feature, so it stays and fails.
    pair.second->computeOpticalFlow(*pair.first, {{20, 20}, {10, 10}, {7, 7}}, points, status, false, 0);
    EXPECT_EQ(text(points), text({{15, 20}, {4, 10}, {7, 7}}));
    EXPECT_EQ(status, (std::vector<int>{Feature::TRACKED, Feature::TRACKED, Feature::FLOW_FAILED}));
    // The secondary keeps the maps when its primary is gone.
    pair.first.reset();
    // The image passed is unrelated and has no features, yet (10, 10) still maps to (4, 10): the
    // lookup uses the secondary's own maps.
    pair.second->computeOpticalFlow(*later, {{10, 10}}, points, status, false, 0);
    EXPECT_EQ(text(points), text({{4, 10}}));
    // Detection on a pre-tracked secondary aborts with the message given.
    EXPECT_DEATH(pair.second->detectFeatures({}, 0, points, nullptr), "x:137");
}

TEST_F(ImageKinds, PreTrackedOneChannelPicturesWithUndistortionKeepTheSecondary) {
    // With rectification, the primary gets an undistorted camera. The secondary keeps its own
    // camera and an exact copy of its picture.
    parameters.tracker.useRectification = true;
    auto factory = Image::PreTrackedFactory::build(parameters);
    auto left = picture(1), right = picture(2);
    auto pair = factory->createStereo(
        kRgbdWidth, kRgbdHeight, {feature(1, 10, 10)}, camera, secondCamera, left.get(), right.get(), poses);
    ASSERT_TRUE(pair.first->hasBitmap());
    EXPECT_NE(pair.first->getCamera(), camera); // undistorted
    ASSERT_TRUE(pair.second->hasBitmap());
    EXPECT_EQ(pair.second->getCamera(), secondCamera);
    EXPECT_EQ(cv::norm(matOf(*pair.second), right->getMat(), cv::NORM_INF), 0);
    // A different data pointer shows the pixels were copied, so the caller's bitmap may be freed
    // after the call.
    EXPECT_NE(pair.second->getBitmap()->getConstData(), right->getConstData()); // a copy

    auto depth = depthMap(2000);
    auto withImages = factory->createWithDepthAndImages(kRgbdWidth, kRgbdHeight, {feature(1, 10, 10)}, camera,
        nullptr, depth.get(), left.get(), right.get(), 0.001, true, poses);
    EXPECT_EQ(withImages.first->getCamera(), camera); // the device's camera, not the undistorted one
    ASSERT_TRUE(withImages.second->hasBitmap());
    EXPECT_EQ(cv::norm(matOf(*withImages.second), right->getMat(), cv::NORM_INF), 0);

    // A right picture without a left one is refused, and so is a call with no depth map.
    EXPECT_THROW(factory->createWithDepthAndImages(kRgbdWidth, kRgbdHeight, {}, camera, nullptr, depth.get(),
                     nullptr, right.get(), 0.001, true, poses),
        std::invalid_argument);
    EXPECT_THROW(factory->createWithDepth(kRgbdWidth, kRgbdHeight, {}, camera, nullptr, nullptr, 0.001, true, poses),
        std::invalid_argument);
}

TEST_F(ImageKinds, PreTrackedDepthSecondaryTransfersThroughTheDepth) {
    auto factory = Image::PreTrackedFactory::build(parameters);
    auto depth = depthMap(2000);
    auto pair = factory->createWithDepth(
        kRgbdWidth, kRgbdHeight, {feature(1, 100, 60)}, camera, secondCamera, depth.get(), 0.001, true, poses);
    // The results below still use a depth of 2000, which shows the factory kept its own copy of
    // the depth.
    depth->getMat().setTo(0); // the caller's pixels are valid only during the call
    EXPECT_TRUE(pair.first->hasDepth());
    EXPECT_DOUBLE_EQ(pair.first->getDepthScale(), 0.001);
    EXPECT_EQ(pair.second->getCamera(), secondCamera);
    Points points;
    std::vector<int> status;
    // 10 cm to the right at 2 m: f * 0.1 / 2 pixels to the left. Outside the image: no depth.
    pair.second->computeOpticalFlow(*pair.first, {{100, 60}, {-50, 60}}, points, status, false, 0);
    EXPECT_NEAR(points[0].x, 100 - kRgbdFocal * 0.1 / 2, 1e-3);
    EXPECT_NEAR(points[0].y, 60, 1e-3);
    EXPECT_EQ(text({points[1]}), text({{-50, 60}}));
    EXPECT_EQ(status, (std::vector<int>{Feature::TRACKED, Feature::FLOW_FAILED}));
}

TEST_F(ImageKinds, RgbdImagesActAsAStereoPair) {
    auto factory = Image::RGBDFactory::build(parameters, poses);
    auto colour = picture(3, 3);
    auto depth = depthMap(2000);
    auto pair = factory->create(camera, colour.get(), nullptr, depth.get(), 0.001, poses);
    // The results below must still see a depth of 2000 after the caller's map is zeroed.
    depth->getMat().setTo(0);
    Image &primary = *pair.first;
    Image &secondary = *pair.second;
    EXPECT_EQ(primary.getDepthCamera(), camera); // aligned
    EXPECT_EQ(secondary.getCamera(), camera);
    EXPECT_EQ(secondary.getCameraIndex(), 1);
    EXPECT_TRUE(primary.hasDepth());
    EXPECT_FALSE(secondary.hasDepth());
    // At the centre pixel the ray runs along the optical axis, so the distance equals the 2 m
    // depth.
    EXPECT_NEAR(primary.getDistance({kRgbdWidth / 2.0f, kRgbdHeight / 2.0f}), 2.0, 1e-6);
    EXPECT_TRUE(primary.hasBitmap());
    EXPECT_FALSE(secondary.hasBitmap());
    // The secondary returns the primary's own bitmap object.
    EXPECT_EQ(secondary.getBitmap(), primary.getBitmap());

    // Detection is the plain image's, sub-pixel refinement included.
    Points ours, plain;
    primary.detectFeatures({}, 10, ours, nullptr);
    // The reference detection runs a plain image, built from the same colour picture, with the
    // same arguments.
    Image::Factory::build(parameters)->createMono(*colour, camera, 0, poses)->detectFeatures({}, 10, plain, nullptr);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(text(ours), text(plain));

    Points points;
    std::vector<int> status;
    secondary.computeOpticalFlow(primary, {ours[0]}, points, status, false, 0);
    EXPECT_EQ(status, std::vector<int>{Feature::TRACKED});
    // Aligned depth is read at the whole pixel, along that pixel's ray.
    EXPECT_NEAR(points[0].x, std::trunc(ours[0].x) - kRgbdFocal * 0.1 / 2, 1e-3);
    EXPECT_NEAR(points[0].y, std::trunc(ours[0].y), 1e-3);
    EXPECT_EQ(secondary.getDepthFrame()->getSharedDepthBitmap(), nullptr);
    EXPECT_DEATH(secondary.detectFeatures({}, 0, points, nullptr), "x:82");

    // Flow between two RGB-D primaries runs on their pictures.
    auto next = factory->create(camera, colour.get(), nullptr, depth.get(), 0.001, poses);
    // Both primaries come from one colour picture, so a flowed point stays within 0.05 px of where
    // it started.
    next.first->computeOpticalFlow(primary, ours, points, status, false, 0);
    EXPECT_EQ(status[0], Feature::TRACKED);
    EXPECT_NEAR(points[0].x, ours[0].x, 0.05);
    EXPECT_FALSE(next.first->differsFrom(primary));
    // Primaries with the same picture do not differ, yet the two secondaries do.
    EXPECT_TRUE(next.second->differsFrom(secondary));

    // The secondary shares the picture and stays valid without its primary.
    const cv::Mat kept = matOf(primary).clone();
    pair.first.reset();
    EXPECT_EQ(cv::norm(matOf(secondary), kept, cv::NORM_INF), 0);

    // With a depth camera of its own the secondary is that camera.
    auto withDepthCamera = factory->create(camera, colour.get(), secondCamera, depth.get(), 0.001, poses);
    EXPECT_EQ(withDepthCamera.first->getDepthCamera(), secondCamera);
    EXPECT_EQ(withDepthCamera.second->getCamera(), secondCamera);
    // An RGB-D pair without a depth map is refused.
    EXPECT_THROW(factory->create(camera, colour.get(), nullptr, nullptr, 0.001, poses), std::invalid_argument);
}

// A caller's front end that reports what it was given and answers from a script.
class FakeFrontend : public murvex::Frontend {
public:
    // Shared with the test, so the test can read what the fake saw after the factory owns the
    // fake. The three true flags are the default script.
    struct Log {
        int width = 0, height = 0;
        std::uint8_t firstPixel = 0;
        std::vector<bool> flags{true, true, true};
        int trackCalls = 0;
    };

    explicit FakeFrontend(std::shared_ptr<Log> log) : log(std::move(log)) {}

    void configure(const std::string &) override {}

    // Records the size and first pixel it was handed and always answers with the same two points.
    void detectFeatures(int width, int height, const std::uint8_t *pixels, std::vector<Point> &out) override {
        log->width = width;
        log->height = height;
        log->firstPixel = pixels[0];
        out = {{5, 6}, {7.5f, 8}};
    }

    // Moves each previous point by (+1, +2) and reports the scripted flags, whatever their count.
    void trackFeatures(int width, int, const std::uint8_t *, const std::uint8_t *,
        const std::vector<Point> &previous, std::vector<Point> &points, std::vector<bool> &tracked,
        bool) override {
        ++log->trackCalls;
        log->width = width;
        points.clear();
        for (const auto &p : previous) points.push_back({p.x + 1, p.y + 2});
        tracked = log->flags;
    }

private:
    std::shared_ptr<Log> log;
};

TEST_F(ImageKinds, FrontEndImagesUseTheCallersDetectionAndTracking) {
    auto log = std::make_shared<FakeFrontend::Log>();
    // The factory takes ownership of the fake; a null front end is refused at the end of this
    // test.
    auto factory = Image::FrontendFactory::build(std::make_unique<FakeFrontend>(log), parameters);
    auto a = picture(4, 3), b = picture(5, 3);
    auto first = factory->create(a.get(), camera, 0, poses);
    auto second = factory->create(b.get(), camera, 0, poses);
    EXPECT_EQ(first->getCamera(), camera);
    EXPECT_FALSE(first->hasDepth());
    EXPECT_EQ(first->getDepthFrame(), nullptr);
    EXPECT_TRUE(first->supportsEpipolarCheck());

    Points detected;
    first->detectFeatures({}, 10, detected, nullptr);
    EXPECT_EQ(text(detected), text({{5, 6}, {7.5f, 8}}));
    EXPECT_EQ(log->width, kRgbdWidth);
    EXPECT_EQ(log->height, kRgbdHeight);
    // The front end is handed the same pixels that the image itself holds.
    EXPECT_EQ(log->firstPixel, matOf(*first).at<std::uint8_t>(0, 0));

    struct Case {
        std::vector<bool> flags;
        std::vector<int> status;
    };
    const int T = Feature::TRACKED, L = Feature::FLOW_FAILED;
    // Flags shorter than the point list leave the rest lost, and no flags loses all. Lost points
    // keep their previous position even though the fake moved them.
    for (const Case &c : {Case{{true, false, true}, {T, L, T}}, Case{{false, false, false}, {L, L, L}},
             Case{{true}, {T, L, L}}, Case{{}, {L, L, L}}}) {
        SCOPED_TRACE(c.flags.size());
        log->flags = c.flags;
        Points points;
        std::vector<int> status;
        const Points previous{{1, 1}, {2, 2}, {3, 3}};
        second->computeOpticalFlow(*first, previous, points, status, false, 0);
        EXPECT_EQ(status, c.status);
        ASSERT_EQ(points.size(), previous.size());
        for (std::size_t i = 0; i < previous.size(); ++i) {
            const bool tracked = status[i] == T;
            EXPECT_EQ(points[i].x, previous[i].x + (tracked ? 1 : 0));
            EXPECT_EQ(points[i].y, previous[i].y + (tracked ? 2 : 0));
        }
    }
    Points points;
    std::vector<int> status;
    // Flow from an image to itself, distance queries, point clouds and depth scale all abort on a
    // front-end image.
    EXPECT_DEATH(first->computeOpticalFlow(*first, {{1, 1}}, points, status, false, 0), "x:165");
    EXPECT_DEATH(first->getDistance({1, 1}), "x:116");
    EXPECT_DEATH(first->getPointCloud(), "x:365");
    EXPECT_DEATH(first->getDepthScale(), "Depth image not supported");
    EXPECT_THROW(Image::FrontendFactory::build(nullptr, parameters), std::invalid_argument);
}

} // namespace
