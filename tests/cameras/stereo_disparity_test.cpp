/*
 * Tests `StereoDisparity`, which is built for a fixed image size and a reprojection matrix.
 * `computeDisparity` fills a pooled CV_16SC1 bitmap from a rectified pair, with values in
 * 1/16-pixel units, and `getPoint` and `getDistance` turn a disparity at a pixel into a 3D point,
 * or into the point's squared or plain distance, returning -1 where no point exists. The file also
 * pins `stereoNumDisparities` for some widths and the colours of the disparity and depth debug
 * drawings.
 */
#include "cameras/stereo_disparity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/bitmap.hpp"

namespace {

constexpr int kDisparityWidth = 640;
constexpr int kDisparityHeight = 400;
constexpr double kDisparityFocal = 400;
constexpr double kBaseline = 0.1;

// Rectified pair with the first camera's principal point at (320, 200): depth = f b / d.
Eigen::Matrix4d reprojection() {
    // Applied to (x, y, d, 1) this gives (x - 320, y - 200, f, d / b), so depth is f b / d: one
    // pixel of disparity is 400 * 0.1 / 1 = 40 m.
    Eigen::Matrix4d q;
    q << 1, 0, 0, -320, 0, 1, 0, -200, 0, 0, 0, kDisparityFocal, 0, 0, 1 / kBaseline, 0;
    return q;
}

// A bitmap of one raw value everywhere; raw 16 is one pixel of disparity.
std::unique_ptr<util::Bitmap> disparityOf(int raw) {
    auto bitmap = util::Bitmap::create(kDisparityWidth, kDisparityHeight, 1, util::Bitmap::DataType::INT16);
    bitmap->getMat().setTo(raw);
    return bitmap;
}

TEST(StereoDisparity, ConstantShiftGivesItsDepth) {
    const int shift = 12;
    // The right image starts 12 columns further along the same texture, so every left pixel
    // reappears 12 columns to its left in the right image: a uniform 12-pixel disparity.
    cv::Mat wide(kDisparityHeight, kDisparityWidth + shift, CV_8UC1);
    cv::RNG(5).fill(wide, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(wide, wide, cv::Size(0, 0), 1.2);
    auto left = util::Bitmap::createLike(wide(cv::Rect(0, 0, kDisparityWidth, kDisparityHeight)));
    auto right = util::Bitmap::createLike(wide(cv::Rect(shift, 0, kDisparityWidth, kDisparityHeight)));
    wide(cv::Rect(0, 0, kDisparityWidth, kDisparityHeight)).copyTo(left->getMat());
    wide(cv::Rect(shift, 0, kDisparityWidth, kDisparityHeight)).copyTo(right->getMat());

    auto disparity = tracker::StereoDisparity::build(kDisparityWidth, kDisparityHeight, reprojection());
    std::shared_ptr<util::Bitmap> out;
    disparity->computeDisparity(out, *left, *right);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getMat().type(), CV_16SC1);
    // 400 * 0.1 / 12 is about 3.33 m.
    const double expectedDepth = kDisparityFocal * kBaseline / shift;
    int checked = 0;
    for (int y = 100; y < 300; y += 20) {
        for (int x = 200; x < 500; x += 20) {
            Eigen::Vector3f point;
            // Fractional coordinates are accepted; the return value is the squared distance and
            // must be positive.
            const float squared = disparity->getPoint(*out, Eigen::Vector2f(x + 0.7f, y + 0.2f), point);
            ASSERT_GT(squared, 0) << x << " " << y;
            EXPECT_NEAR(point.z(), expectedDepth, 0.02);
            EXPECT_NEAR(point.x(), (x - 320) * expectedDepth / kDisparityFocal, 0.01);
            // The distance at the integer pixel matches the point's norm, since the disparity is
            // the same nearby.
            EXPECT_NEAR(disparity->getDistance(*out, Eigen::Vector2f(x, y)), point.norm(), 1e-3);
            ++checked;
        }
    }
    // Ten rows times fifteen columns of samples.
    EXPECT_EQ(checked, 150);

    // Pooled: a second pair gets its own bitmap while the first is held.
    std::shared_ptr<util::Bitmap> second;
    disparity->computeDisparity(second, *left, *right);
    // While `out` is still held, the pool hands the second pair a different bitmap.
    EXPECT_NE(second, out);
    auto small = util::Bitmap::create(kDisparityWidth / 2, kDisparityHeight, 1, util::Bitmap::DataType::UINT8);
    // Inputs of another size than the one built for are refused.
    EXPECT_THROW(disparity->computeDisparity(second, *small, *right), std::invalid_argument);
}

TEST(StereoDisparity, NumDisparities) {
    // One column past 640 already steps the count up from 64 to 96.
    EXPECT_EQ(tracker::stereoNumDisparities(640), 64);
    EXPECT_EQ(tracker::stereoNumDisparities(641), 96);
    EXPECT_EQ(tracker::stereoNumDisparities(1280), 128);
    EXPECT_EQ(tracker::stereoNumDisparities(752), 96);
}

TEST(StereoDisparity, PointsFromRawValues) {
    auto disparity = tracker::StereoDisparity::build(kDisparityWidth, kDisparityHeight, reprojection());
    Eigen::Vector3f point;
    // Raw 16 at the principal point is one pixel, hence 40 m straight ahead and a squared distance
    // of 1600.
    EXPECT_NEAR(disparity->getPoint(*disparityOf(16), Eigen::Vector2f(320, 200), point), 40.0f * 40.0f, 1e-2);
    EXPECT_NEAR(point.z(), 40.0f, 1e-4);
    // Raw 15, just under one pixel, yields no point, and neither does a negative disparity.
    EXPECT_EQ(disparity->getPoint(*disparityOf(15), Eigen::Vector2f(320, 200), point), -1);
    EXPECT_EQ(disparity->getDistance(*disparityOf(-16), Eigen::Vector2f(320, 200)), -1);
    // Half a pixel left of column 0 is still inside, whereas column 640 and row -1.5 are outside.
    EXPECT_GT(disparity->getPoint(*disparityOf(32), Eigen::Vector2f(-0.5f, 10), point), 0);
    EXPECT_EQ(disparity->getPoint(*disparityOf(32), Eigen::Vector2f(kDisparityWidth, 0), point), -1);
    EXPECT_EQ(disparity->getPoint(*disparityOf(32), Eigen::Vector2f(0, -1.5f), point), -1);
    // Raw 32 is two pixels, hence 400 * 0.1 / 2 = 20 m.
    EXPECT_NEAR(disparity->getDistance(*disparityOf(32), Eigen::Vector2f(320, 200)), 20.0f, 1e-4);
}

TEST(StereoDisparity, DebugColours) {
    auto disparity = tracker::StereoDisparity::build(kDisparityWidth, kDisparityHeight, reprojection());
    // The debug bitmap is 8-bit with four channels, and each helper call below reads back its
    // centre pixel after drawing.
    auto image = disparity->createDebugBitmap();
    ASSERT_EQ(image->getMat().type(), CV_8UC4);
    const auto colour = [&](int raw, bool depth) {
        depth ? disparity->drawDepth(*disparityOf(raw), *image) : disparity->drawDisparity(*disparityOf(raw), *image);
        return image->getMat().at<cv::Vec4b>(kDisparityHeight / 2, kDisparityWidth / 2);
    };
    // Negative and zero disparities are drawn as opaque grey.
    EXPECT_EQ(colour(-16, false), cv::Vec4b(0xAA, 0xAA, 0xAA, 0xFF));
    EXPECT_EQ(colour(0, false), cv::Vec4b(0xAA, 0xAA, 0xAA, 0xFF));
    // Raw 8, half a pixel, is drawn as pure 0xFF in the third byte.
    EXPECT_EQ(colour(8, false), cv::Vec4b(0, 0, 0xFF, 0xFF));
    // e = 64 / 3: just above d = e the third byte saturates, the others are a half and a third.
    EXPECT_EQ(colour(342, false), cv::Vec4b(85, 127, 255, 0xFF));
    // Raw 342 is 21.375 px and raw 341 is 21.3125 px, one on each side of e, which is about
    // 21.333.
    EXPECT_EQ(colour(341, false), cv::Vec4b(84, 127, 254, 0xFF));
    // Depth f b / d: 80 px is 0.5 m, 16 px is 2.5 m.
    EXPECT_EQ(colour(80 * 16, true), cv::Vec4b(0, 0, 0xFF, 0xFF));
    // For 2.5 m the bytes are (15, 23, 47), far darker than the saturated 0.5 m colour.
    EXPECT_EQ(colour(16 * 16, true), cv::Vec4b(15, 23, 47, 0xFF));
    // Depth drawing also shows negative disparities as grey.
    EXPECT_EQ(colour(-16, true), cv::Vec4b(0xAA, 0xAA, 0xAA, 0xFF));
    // Zero disparity is infinitely far: every byte saturates.
    EXPECT_EQ(colour(0, true), cv::Vec4b(0xFF, 0xFF, 0xFF, 0xFF));
    auto small = util::Bitmap::create(8, 8, 4, util::Bitmap::DataType::UINT8);
    // A target bitmap of the wrong size is refused.
    EXPECT_THROW(disparity->drawDepth(*disparityOf(16), *small), std::invalid_argument);
}

} // namespace
