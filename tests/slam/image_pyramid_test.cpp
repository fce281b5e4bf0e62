/*
 * Tests slam::ImagePyramid. create fixes the level count and each level's size from the creation
 * width and height plus orbPyramidLevels and orbScaleFactor. build then fills every level from an
 * image, each one resized from the level before it. level(i) and mosaic read the result.
 * checkSettings, which create also applies, refuses scale factors and level counts that give no
 * usable pyramid, and the exception message names the offending key.
 */
#include "slam/image_pyramid.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

// Only the two fields the pyramid reads are set; the other settings keep their defaults.
odometry::Parameters::SlamGroup pyramidSettings(unsigned levels, float scale) {
    odometry::Parameters::SlamGroup settings;
    settings.orbPyramidLevels = levels;
    settings.orbScaleFactor = scale;
    return settings;
}

// A smooth pattern that differs from seed to seed, so levels of two images differ everywhere.
cv::Mat pyramidTestImage(int width, int height, int seed) {
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Values rise linearly in x and y with slopes that depend on the seed and wrap modulo
            // 256. Two seeds therefore give different pixels almost everywhere, including after
            // resizing.
            image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x * (3 + seed) + y * (5 + 2 * seed) + seed * 40) % 256);
        }
    }
    return image;
}

bool pyramidSame(const cv::Mat &a, const cv::Mat &b) {
    // Size and type are compared first. a != b yields a mask that is nonzero wherever a pixel
    // differs, so a zero count means the images are identical.
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

TEST(SlamImagePyramid, LevelSizesComeFromTheCreationSizeAndTheRunningFactor) {
    struct Case {
        int width, height;
        unsigned levels;
        float scale;
        std::vector<std::pair<int, int>> sizes;
    };
    // Level i is the creation size divided by scale^i and rounded to the nearest integer. For
    // example, 640 / 1.2² = 444.4 gives 444, and 101 / 2 = 50.5 gives 51.
    const std::vector<Case> cases = {
        {640, 480, 8, 1.2f,
            {{640, 480}, {533, 400}, {444, 333}, {370, 278}, {309, 231}, {257, 193}, {214, 161}, {179, 134}}},
        {640, 400, 8, 1.2f,
            {{640, 400}, {533, 333}, {444, 278}, {370, 231}, {309, 193}, {257, 161}, {214, 134}, {179, 112}}},
        // Halving the previous level's integer size would give 51x26 -> 26x13 -> 13x7.
        {101, 51, 4, 2.0f, {{101, 51}, {51, 26}, {25, 13}, {13, 6}}},
        {64, 48, 1, 1.2f, {{64, 48}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " scale " << c.scale);
        const auto settings = pyramidSettings(c.levels, c.scale);
        auto pyramid = slam::ImagePyramid::create(c.width, c.height, settings);
        // The level count is known right after create, before any image is built.
        ASSERT_EQ(pyramid->levelCount(), c.sizes.size());
        pyramid->build(pyramidTestImage(c.width, c.height, 0));
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(pyramid->level(i).cols, c.sizes[i].first) << "level " << i;
            EXPECT_EQ(pyramid->level(i).rows, c.sizes[i].second) << "level " << i;
            EXPECT_EQ(pyramid->level(i).type(), CV_8UC1);
        }
    }
}

TEST(SlamImagePyramid, EachLevelIsResizedFromThePreviousAndRebuiltEveryTime) {
    const auto settings = pyramidSettings(4, 1.2f);
    auto pyramid = slam::ImagePyramid::create(160, 120, settings);
    const cv::Mat first = pyramidTestImage(160, 120, 1), second = pyramidTestImage(160, 120, 2);
    pyramid->build(first);
    // Building twice and comparing with a fresh pyramid built once shows that the second build
    // leaves nothing of the first.
    pyramid->build(second);

    auto fresh = slam::ImagePyramid::create(160, 120, settings);
    fresh->build(second);
    cv::Mat expected = second.clone();
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(pyramidSame(pyramid->level(i), fresh->level(i)));
        if (i > 0) {
            cv::Mat next;
            // Each expected level is resized with INTER_LINEAR from the previous expected level,
            // not from level 0, to the size the pyramid reports.
            cv::resize(expected, next, pyramid->level(i).size(), 0, 0, cv::INTER_LINEAR);
            expected = next;
        }
        EXPECT_TRUE(pyramidSame(pyramid->level(i), expected));
    }
    // Not a copy of the caller's pixels: changing them later leaves level 0 alone.
    cv::Mat image = pyramidTestImage(160, 120, 3);
    pyramid->build(image);
    const cv::Mat kept = pyramid->level(0).clone();
    // This writes into the caller's buffer. An unchanged level 0 shows build keeps its own pixels.
    image.setTo(0);
    EXPECT_TRUE(pyramidSame(pyramid->level(0), kept));
}

TEST(SlamImagePyramid, MosaicPastesSmallerLevelsOverTheTopLeftCorner) {
    {
        const auto settings = pyramidSettings(1, 1.2f);
        auto pyramid = slam::ImagePyramid::create(50, 40, settings);
        pyramid->build(pyramidTestImage(50, 40, 1));
        // With a single level, the mosaic is just level 0.
        EXPECT_TRUE(pyramidSame(pyramid->mosaic(), pyramid->level(0)));
    }
    const auto settings = pyramidSettings(3, 2.0f);
    auto pyramid = slam::ImagePyramid::create(80, 60, settings);
    pyramid->build(pyramidTestImage(80, 60, 1));
    const cv::Mat mosaic = pyramid->mosaic();
    // The mosaic has level 0's size; here the levels are 80x60, 40x30 and 20x15.
    ASSERT_EQ(mosaic.size(), cv::Size(80, 60));
    // Level 2 (20x15) over level 1 (40x30) over level 0.
    EXPECT_TRUE(pyramidSame(mosaic(cv::Rect(0, 0, 20, 15)), pyramid->level(2)));
    // Where level 2 does not cover level 1, the mosaic shows level 1's pixels at the same
    // coordinates. The same holds for level 0 on the right half.
    EXPECT_TRUE(pyramidSame(mosaic(cv::Rect(20, 0, 20, 30)), pyramid->level(1)(cv::Rect(20, 0, 20, 30))));
    EXPECT_TRUE(pyramidSame(mosaic(cv::Rect(40, 0, 40, 60)), pyramid->level(0)(cv::Rect(40, 0, 40, 60))));
    // The mosaic is a new image.
    EXPECT_NE(mosaic.data, pyramid->level(0).data);
}

TEST(SlamImagePyramid, IndexOutsideAndEmptyPyramidThrowOutOfRange) {
    const auto settings = pyramidSettings(3, 1.2f);
    auto pyramid = slam::ImagePyramid::create(64, 48, settings);
    EXPECT_NO_THROW(pyramid->level(2));
    // Valid indexes run from 0 to levelCount() - 1.
    EXPECT_THROW(pyramid->level(3), std::out_of_range);

    const auto none = pyramidSettings(0, 1.2f);
    auto empty = slam::ImagePyramid::create(64, 48, none);
    EXPECT_EQ(empty->levelCount(), 0u);
    // A pyramid with zero levels can be constructed, but build and mosaic both throw.
    EXPECT_THROW(empty->build(pyramidTestImage(64, 48, 0)), std::out_of_range);
    EXPECT_THROW(empty->mosaic(), std::out_of_range);
}

TEST(SlamImagePyramid, RefusesScalesAndLevelCountsThatWouldNotShrinkOrLeaveNoPixels) {
    struct Case {
        unsigned levels;
        float scale;
        const char *key; // null: accepted
    };
    // The scale must be finite and greater than 1, and at most 32 levels are accepted. For two
    // levels, the limit on the scale lies between 16383, which is accepted, and 16385, which is
    // refused.
    const Case cases[] = {
        {8, 0.5f, "orbScaleFactor"},
        {8, 0.0f, "orbScaleFactor"},
        {8, -1.2f, "orbScaleFactor"},
        {8, 1.0f, "orbScaleFactor"},
        {8, std::numeric_limits<float>::infinity(), "orbScaleFactor"},
        {8, std::numeric_limits<float>::quiet_NaN(), "orbScaleFactor"},
        {33, 1.2f, "orbPyramidLevels"},
        {4000000000u, 1.2f, "orbPyramidLevels"},
        {32, 1.001f, nullptr},
        // Even the largest picture would have levels of no pixels.
        {8, 99999999999.0f, "orbScaleFactor"},
        {2, 16385.0f, "orbScaleFactor"},
        {2, 16383.0f, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.levels << " levels, scale " << c.scale);
        const auto settings = pyramidSettings(c.levels, c.scale);
        if (!c.key) {
            EXPECT_NO_THROW(slam::ImagePyramid::checkSettings(settings));
            EXPECT_EQ(slam::ImagePyramid::create(64, 48, settings)->levelCount(), c.levels);
            continue;
        }
        // Each refused case is tried both through checkSettings and through create.
        for (int viaCreate = 0; viaCreate < 2; ++viaCreate) {
            try {
                if (viaCreate) {
                    slam::ImagePyramid::create(640, 480, settings);
                } else {
                    slam::ImagePyramid::checkSettings(settings);
                }
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument &e) {
                // Only std::invalid_argument is caught, so any other exception type escapes and
                // fails the test. The message must contain the setting's name.
                EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
            }
        }
    }
    // No level: refused as a setting, while a pyramid without levels stays constructible.
    EXPECT_THROW(slam::ImagePyramid::checkSettings(pyramidSettings(0, 1.2f)), std::invalid_argument);
}

} // namespace
