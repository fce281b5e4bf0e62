/*
 * Tests Image::Factory, which turns caller bitmaps into grey tracker images. createMono and
 * createStereo keep the given cameras, or replace them when useRectification is on. The tests also
 * cover refusal of unsupported pictures, stereo depth computed once, corner detection and optical
 * flow, and the pooled variants that hand dropped image objects out again. Inputs are crops of a
 * blurred random texture wider than the image, so a crop at x = s shows the scene s px further
 * left than the crop at 0. With the 0.1 translation between the two poses, a stereo pair shifted
 * by s gives a depth near f 0.1 / s. Allocation counts from test_support show whether pools are
 * reused once warm.
 */
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cameras/camera.hpp"
#include "support/allocation_counter.hpp"
#include "support/cpu_image.hpp"
#include "support/test_cameras.hpp"
#include "cameras/frame_set.hpp"
#include "tracker/image.hpp"
#include "tracker/legacy_frame_sets.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Feature;
using tracker::Image;

constexpr int kFactoryWidth = 320;
constexpr int kFactoryHeight = 240;

// A pinhole camera with its principal point at the image centre and a default focal length of 250.
std::shared_ptr<const tracker::Camera> pinhole(double f = 250) {
    return test_support::pinholeCamera(kFactoryWidth, kFactoryHeight, f, kFactoryWidth / 2.0, kFactoryHeight / 2.0);
}

using test_support::translation;

// A smooth random texture wider than the image, so that shifted crops overlap.
cv::Mat texture(int seed, int channels = 1, int extra = 16) {
    // The texture is 16 px wider than the image by default, so crops at x from 0 to 16 fit and
    // overlap.
    cv::Mat m(kFactoryHeight, kFactoryWidth + extra, CV_8UC(channels));
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 1.5);
    return m;
}

std::unique_ptr<util::Bitmap> crop(const cv::Mat &m, int x) {
    // The crop is copied into a Bitmap that owns its own pixels, so the texture can change or go
    // away afterwards.
    cv::Mat part = m(cv::Rect(x, 0, kFactoryWidth, kFactoryHeight));
    auto bitmap = util::Bitmap::createLike(part);
    part.copyTo(bitmap->getMat());
    return bitmap;
}

using test_support::matOf;

class ImageFactoryTest : public testing::Test {
protected:
    // In threadsafe style each death test re-runs the test binary, so the dying child does not
    // share this process's state.
    void SetUp() override { testing::GTEST_FLAG(death_test_style) = "threadsafe"; }

    odometry::Parameters parameters;
    // Two poses, identity and a 0.1 translation, give the stereo baseline that the depth checks
    // use.
    const std::vector<Eigen::Matrix4d> poses{Eigen::Matrix4d::Identity(), translation(-0.1)};
};

TEST_F(ImageFactoryTest, PicturesBecomeGreyCopiesPerChannelCount) {
    struct Case {
        murvex::ColorFormat format;
        int channels;
        int code; // conversion of the caller's pixels to grey; -1: copied
    };
    const Case cases[] = {{murvex::ColorFormat::GRAY, 1, -1}, {murvex::ColorFormat::RGB, 3, cv::COLOR_RGB2GRAY},
        {murvex::ColorFormat::RGBA, 4, cv::COLOR_RGBA2GRAY}, {murvex::ColorFormat::BGR, 3, cv::COLOR_RGB2GRAY},
        {murvex::ColorFormat::BGRA, 4, cv::COLOR_RGBA2GRAY}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        cv::Mat pixels = texture(7, c.channels, 0);
        // The input wraps the test's buffer directly.
        auto input = util::Bitmap::createReference(kFactoryWidth, kFactoryHeight, c.format, pixels.data, 0);
        cv::Mat expected;
        if (c.code < 0) expected = pixels.clone(); else cv::cvtColor(pixels, expected, c.code);

        auto factory = Image::Factory::build(parameters);
        const auto camera = pinhole();
        auto image = factory->createMono(*input, camera, 0, poses);
        pixels.setTo(0); // the caller's pixels are valid only during the call
        const cv::Mat &grey = matOf(*image);
        ASSERT_EQ(grey.type(), CV_8UC1);
        // The zero infinity norm after the buffer was zeroed shows that the grey image holds its
        // own pixels.
        EXPECT_EQ(cv::norm(grey, expected, cv::NORM_INF), 0);
        // Without rectification the image keeps the caller's camera object.
        EXPECT_EQ(image->getCamera(), camera);
        EXPECT_EQ(image->getBitmap()->getWidth(), kFactoryWidth);
        EXPECT_TRUE(image->hasBitmap());
        EXPECT_FALSE(image->isPreTracked());
        EXPECT_TRUE(image->supportsEpipolarCheck());
    }
}

TEST_F(ImageFactoryTest, UnsupportedPicturesAreRefused) {
    auto factory = Image::Factory::build(parameters);
    const auto camera = pinhole();
    // A two-channel picture is refused with this exact message.
    auto twoChannels = util::Bitmap::createFilled(kFactoryWidth, kFactoryHeight, 2, util::Bitmap::DataType::UINT8);
    try {
        factory->createMono(*twoChannels, camera, 0, poses);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Input image has unsupported amount of channels");
    }
    auto grey = util::Bitmap::createFilled(kFactoryWidth, kFactoryHeight, murvex::ColorFormat::GRAY);
    EXPECT_NO_THROW(factory->createMono(*grey, camera, 0, poses));
    // A picture narrower than the factory's camera is refused, and so is a 16-bit grey one.
    auto wrongSize = util::Bitmap::createFilled(kFactoryWidth / 2, kFactoryHeight, murvex::ColorFormat::GRAY);
    EXPECT_THROW(factory->createMono(*wrongSize, camera, 0, poses), std::invalid_argument);
    auto sixteenBit = util::Bitmap::createFilled(kFactoryWidth, kFactoryHeight, murvex::ColorFormat::GRAY16);
    EXPECT_THROW(factory->createMono(*sixteenBit, camera, 0, poses), std::invalid_argument);
    // The first call's poses serve the factory's lifetime; images need at least one.
    EXPECT_THROW(Image::Factory::build(parameters)->createMono(*grey, camera, 0, {}), std::out_of_range);
}

TEST_F(ImageFactoryTest, MonoUndistortionGivesTheTargetCamera) {
    // With rectification the image gets a new target camera and its bitmap is not the input's
    // memory.
    parameters.tracker.useRectification = true;
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        auto factory = Image::Factory::build(parameters);
        const auto camera = pinhole();
        const cv::Mat pixels = texture(3, channels, 0);
        auto input = crop(pixels, 0);
        auto image = factory->createMono(*input, camera, 0, poses);
        EXPECT_NE(image->getCamera(), camera);
        EXPECT_EQ(matOf(*image).type(), CV_8UC1);
        EXPECT_NE(image->getBitmap()->getConstData(), input->getConstData());
        // A later picture of another channel count is still made grey.
        auto colour = crop(texture(4, 4, 0), 0);
        // The factory was first fed 1 or 3 channels, yet a later 4-channel picture is still turned
        // grey.
        EXPECT_EQ(matOf(*factory->createMono(*colour, camera, 0, poses)).type(), CV_8UC1);
    }
}

TEST_F(ImageFactoryTest, StereoWithoutRectificationKeepsTheCameras) {
    auto factory = Image::Factory::build(parameters);
    // Two separate camera objects, so the checks below can tell left from right by pointer.
    const auto a = pinhole(), b = pinhole();
    const cv::Mat scene = texture(5);
    auto pair = factory->createStereo(*crop(scene, 0), *crop(scene, 8), a, b, poses);
    EXPECT_EQ(pair.first->getCameraIndex(), 0);
    EXPECT_EQ(pair.second->getCameraIndex(), 1);
    EXPECT_EQ(pair.first->getCamera(), a);
    EXPECT_EQ(pair.second->getCamera(), b);
    // Without rectification the right image keeps the crop's pixels unchanged.
    EXPECT_EQ(cv::norm(matOf(*pair.second), scene(cv::Rect(8, 0, kFactoryWidth, kFactoryHeight)), cv::NORM_INF), 0);
    // Depth from an unrectified pair ends the process, and its message must contain the given
    // text.
    EXPECT_DEATH(pair.first->computeStereoDepth(*pair.second), "x:88");
}

TEST_F(ImageFactoryTest, RectifiedStereoDepthIsComputedOnce) {
    parameters.tracker.useRectification = true;
    auto factory = Image::Factory::build(parameters);
    const auto a = pinhole(), b = pinhole();
    const int shift = 8;
    const cv::Mat scene = texture(5);
    auto pair = factory->createStereo(*crop(scene, 0), *crop(scene, shift), a, b, poses);
    Image &left = *pair.first;
    EXPECT_NE(left.getCamera(), a);
    EXPECT_NE(pair.second->getCamera(), b);
    EXPECT_FALSE(left.hasDepth());
    EXPECT_FALSE(left.getSharedDepthBitmap());

    // Depth is made on the first call only; the second call leaves the same shared bitmap in
    // place.
    left.computeStereoDepth(*pair.second);
    ASSERT_TRUE(left.hasDepth());
    const auto depth = left.getSharedDepthBitmap();
    left.computeStereoDepth(*pair.second);
    EXPECT_EQ(left.getSharedDepthBitmap(), depth);

    // The rectified pair keeps the pure shift: depth f b / shift near the centre.
    const double f = left.getCamera()->getFocalLength();
    const float distance = left.getDistance({kFactoryWidth / 2.0f, kFactoryHeight / 2.0f});
    // For example, if f were 250, the distance would be 250 * 0.1 / 8 = 3.125, and anything within
    // 0.625 of it passes.
    EXPECT_NEAR(distance, f * 0.1 / shift, 0.2 * f * 0.1 / shift);
    // The stereo depth has no depth scale, and asking for one ends the process.
    EXPECT_DEATH(left.getDepthScale(), "Depth image not supported");

    // The drawing is sized to the depth bitmap, and layer 2 must draw something on it.
    cv::Mat drawing(depth->getHeight(), depth->getWidth(), CV_8UC4, cv::Scalar::all(0));
    left.drawDebugLayer(drawing, 2);
    EXPECT_GT(cv::countNonZero(drawing.reshape(1)), 0);
}

// first and same have identical pixels; moved is cropped 3 px further right.
TEST_F(ImageFactoryTest, DetectionFlowAndDuplicates) {
    auto factory = Image::Factory::build(parameters);
    const auto camera = pinhole();
    const cv::Mat scene = texture(9);
    auto first = factory->createMono(*crop(scene, 0), camera, 0, poses);
    auto same = factory->createMono(*crop(scene, 0), camera, 0, poses);
    auto moved = factory->createMono(*crop(scene, 3), camera, 0, poses);

    std::vector<Feature::Point> corners;
    first->detectFeatures({}, 10, corners, nullptr);
    ASSERT_GT(corners.size(), 20u);

    std::vector<Feature::Point> flowed;
    std::vector<int> status;
    moved->computeOpticalFlow(*first, corners, flowed, status, false, 0);
    ASSERT_EQ(flowed.size(), corners.size());
    int tracked = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        if (status[i] != Feature::TRACKED) continue;
        ++tracked;
        // Tracked points move 3 px left and not vertically, within 0.2 px.
        EXPECT_NEAR(flowed[i].x, corners[i].x - 3, 0.2);
        EXPECT_NEAR(flowed[i].y, corners[i].y, 0.2);
    }
    // More than three quarters of the corners must be tracked.
    EXPECT_GT(tracked, static_cast<int>(corners.size()) * 3 / 4);

    // differsFrom is false for identical pixels and true once the scene has shifted.
    EXPECT_FALSE(first->differsFrom(*same));
    EXPECT_TRUE(first->differsFrom(*moved));

    cv::Mat drawing(kFactoryHeight * 2, kFactoryWidth * 2, CV_8UC4, cv::Scalar::all(0));
    auto fresh = factory->createMono(*crop(scene, 1), camera, 0, poses);
    fresh->drawDebugLayer(drawing, 0); // no pyramid yet: nothing drawn
    EXPECT_EQ(cv::countNonZero(drawing.reshape(1)), 0);
    // first has been used for detection and flow, so it now has a pyramid to draw.
    first->drawDebugLayer(drawing, 0);
    EXPECT_GT(cv::countNonZero(drawing.reshape(1)), 0);
}

TEST_F(ImageFactoryTest, SteadyStateImagesReusePooledBuffers) {
    cv::setNumThreads(0);
    auto factory = Image::Factory::build(parameters);
    const auto camera = pinhole();
    const cv::Mat scene = texture(11);
    auto a = crop(scene, 0), b = crop(scene, 2);
    std::vector<Feature::Point> corners, flowed;
    std::vector<int> status;
    std::unique_ptr<Image> previous = factory->createMono(*a, camera, 0, poses);
    previous->detectFeatures({}, 10, corners, nullptr);
    auto step = [&](const util::Bitmap &input) {
        std::unique_ptr<Image> image = factory->createMono(input, camera, 0, poses);
        image->computeOpticalFlow(*previous, corners, flowed, status, false, 0);
        previous = std::move(image);
    };
    // Four warm-up steps alternate b, a, b, a, each tracking from the previous image, to fill the
    // pools.
    for (int i = 0; i < 4; ++i) step(i % 2 ? *a : *b);
    const std::size_t before = test_support::allocationCount();
    std::unique_ptr<Image> image = factory->createMono(*b, camera, 0, poses);
    // The image object itself; its pixels, depth frame and pyramid come from pools.
    EXPECT_LE(test_support::allocationCount() - before, 1u);
}

// Mean horizontal flow of the tracked points from `previous` into `image`.
double meanFlowX(Image &previous, Image &image) {
    std::vector<Feature::Point> corners, flowed;
    std::vector<int> status;
    previous.detectFeatures({}, 10, corners, nullptr);
    image.computeOpticalFlow(previous, corners, flowed, status, false, 0);
    double sum = 0;
    int tracked = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        if (status[i] != Feature::TRACKED) continue;
        sum += flowed[i].x - corners[i].x;
        ++tracked;
    }
    return tracked > 20 ? sum / tracked : 1e9;
}

// A dropped pooled image is handed out again: each use must start from its own picture, with no
// pyramid or colour copy left from an earlier one, and steady use allocates nothing.
TEST_F(ImageFactoryTest, PooledImagesStartAfreshOnEveryUse) {
    cv::setNumThreads(0);
    auto factory = Image::Factory::build(parameters);
    const auto camera = pinhole();
    const cv::Mat scene = texture(13);
    const int shifts[] = {0, 3};
    const std::unique_ptr<util::Bitmap> crops[] = {crop(scene, shifts[0]), crop(scene, shifts[1])};
    // The camera index 2 must come back from every pooled image.
    std::shared_ptr<Image> previous = factory->createPooledMono(*crops[0], camera, 2, poses);
    std::set<const Image *> objects;
    std::size_t steadyAllocations = 0;
    // Allocations count only from k = 13 on, after the pools have warmed.
    for (int k = 1; k <= 24; ++k) {
        SCOPED_TRACE(k);
        // c alternates 1, 0, 1 and so on. Flow from the previous crop is shifts[1 - c] -
        // shifts[c], which is -3 when c = 1 and +3 when c = 0.
        const int c = k % 2;
        const std::size_t before = test_support::allocationCount();
        std::shared_ptr<Image> image = factory->createPooledMono(*crops[c], camera, 2, poses);
        if (k > 12) steadyAllocations += test_support::allocationCount() - before;
        objects.insert(image.get());
        // The previous image is still held, so the new one must be a different object.
        ASSERT_NE(image, previous);
        EXPECT_EQ(image->getCameraIndex(), 2);
        EXPECT_EQ(image->getCamera(), camera);
        // The colour bitmap set below must not survive into the next use of the same object.
        EXPECT_FALSE(image->getColorBitmap());
        EXPECT_EQ(cv::norm(matOf(*image), crops[c]->getMat(), cv::NORM_INF), 0);
        EXPECT_NEAR(meanFlowX(*previous, *image), shifts[1 - c] - shifts[c], 0.2);
        image->setColorBitmap(util::Bitmap::create(kFactoryWidth, kFactoryHeight, 3, util::Bitmap::DataType::UINT8));
        previous = std::move(image);
    }
    EXPECT_EQ(steadyAllocations, 0u);
    // Fewer than 10 distinct objects over 24 uses shows the objects are handed out again.
    EXPECT_LT(objects.size(), 10u);
}

// Reused stereo pairs give what plain pairs give, depth included (the shift changes between the
// uses of one pooled object, so a depth left over would show).
TEST_F(ImageFactoryTest, PooledStereoPairsMatchPlainOnesWithFreshDepth) {
    parameters.tracker.useRectification = true;
    auto factory = Image::Factory::build(parameters);
    // A second factory with the same parameters makes plain pairs to compare against.
    auto plainFactory = Image::Factory::build(parameters);
    const auto a = pinhole(), b = pinhole();
    const cv::Mat scene = texture(5);
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        // The shift alternates 10, 6, 10 and so on, so a depth left from the previous use would be
        // off by a factor near 10 / 6.
        const int shift = k % 2 ? 6 : 10;
        const auto left = crop(scene, 0), right = crop(scene, shift);
        Image::SharedImagePair pair = factory->createPooledStereo(*left, *right, a, b, poses);
        const Image::ImagePair plain = plainFactory->createStereo(*left, *right, a, b, poses);
        ASSERT_NE(pair.first, pair.second);
        EXPECT_EQ(pair.first->getCameraIndex(), 0);
        EXPECT_EQ(pair.second->getCameraIndex(), 1);
        EXPECT_EQ(cv::norm(matOf(*pair.first), matOf(*plain.first), cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(matOf(*pair.second), matOf(*plain.second), cv::NORM_INF), 0);
        EXPECT_EQ(pair.first->getCamera()->getFocalLength(), plain.first->getCamera()->getFocalLength());
        // A reused left image starts without depth until computeStereoDepth runs.
        EXPECT_FALSE(pair.first->hasDepth());
        pair.first->computeStereoDepth(*pair.second);
        const double f = pair.first->getCamera()->getFocalLength();
        EXPECT_NEAR(pair.first->getDistance({kFactoryWidth / 2.0f, kFactoryHeight / 2.0f}), f * 0.1 / shift, 0.2 * f * 0.1 / shift);
    }
}

// Callers may hold images as long as they like: a held image is never handed out again, and past
// the pool's maximum fresh images are made after one warning.
TEST_F(ImageFactoryTest, HeldPooledImagesAreNeverReused) {
    auto factory = Image::Factory::build(parameters);
    const auto camera = pinhole();
    // 110 held images go past the 100 named in the expected warning.
    const int count = 110;
    std::vector<std::shared_ptr<Image>> held;
    testing::internal::CaptureStderr();
    for (int i = 0; i < count; ++i) {
        auto input = util::Bitmap::create(kFactoryWidth, kFactoryHeight, 1, util::Bitmap::DataType::UINT8);
        // Each input is filled with its own index, so every held image must still show its value.
        input->getMat().setTo(i);
        held.push_back(factory->createPooledMono(*input, camera, 0, poses));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    std::set<const Image *> objects;
    for (int i = 0; i < count; ++i) {
        objects.insert(held[i].get());
        EXPECT_EQ(cv::countNonZero(matOf(*held[i]) != i), 0) << i;
    }
    // All 110 held images are distinct objects.
    EXPECT_EQ(objects.size(), static_cast<std::size_t>(count));
    const std::string warning = "Murvex WARN: Allocator `tracker image` reached max capacity: 100.";
    const std::size_t at = log.find(warning);
    EXPECT_NE(at, std::string::npos) << log;
    // The warning is printed exactly once, not once per image past the limit.
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;

    // With every image released, a pooled object is handed out again and must show the new
    // picture.
    held.clear();
    auto input = crop(texture(2), 0);
    EXPECT_EQ(cv::norm(matOf(*factory->createPooledMono(*input, camera, 0, poses)), input->getMat(), cv::NORM_INF), 0);
}

} // namespace

namespace legacy_frame_set_cameras {

// Tracked pixels live in the processed pictures, so the frames must carry their camera.
TEST(LegacyFrameSetCameras, FramesTakeTheProcessedPicturesCameras) {
    // The frames' cameras must be the processed images' cameras, with and without rectification.
    for (bool rectify : {false, true}) {
        SCOPED_TRACE(rectify);
        odometry::Parameters parameters;
        parameters.tracker.useRectification = rectify;
        // With rectification the focal length becomes 250 * 0.8 = 200; the check allows 20 either
        // way.
        parameters.tracker.rectifiedFocalLengthScale = 0.8;
        const std::vector<std::shared_ptr<const tracker::Camera>> rig{pinhole(), pinhole()};
        tracker::LegacyFrameSets frameSets(rig, {Eigen::Matrix4d::Identity(), translation(-0.1)}, parameters);
        const cv::Mat scene = texture(7);
        const auto frameSet = frameSets.make(*crop(scene, 0), crop(scene, 8).get(), 0.0, 0);
        for (int i = 0; i < 2; ++i) {
            const tracker::Frame &frame = *frameSet->frames[i];
            ASSERT_TRUE(frame.camera);
            EXPECT_EQ(frame.camera, frameSet->images[i]->getCamera());
            // Only the unrectified run keeps the rig's own camera objects.
            EXPECT_EQ(frame.camera == rig[i], !rectify);
            EXPECT_NEAR(frame.camera->getFocalLength(), rectify ? 200.0 : 250.0, rectify ? 20.0 : 1e-9);
        }
    }
}

} // namespace legacy_frame_set_cameras
