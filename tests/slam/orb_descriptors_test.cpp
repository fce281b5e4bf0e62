#include "slam/orb_descriptors.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "slam/image_pyramid.hpp"
#include "slam/map/map.hpp"
#include "slam/orb_features.hpp"
#include "slam/orb_pattern.hpp"

namespace {

using Bytes = std::array<std::uint8_t, 32>;

// Blobs of varied size and brightness on a soft background, drawn with integer arithmetic only.
cv::Mat orbTextureImage(int width, int height, std::uint32_t seed) {
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(90));
    std::uint32_t state = seed;
    const auto next = [&](std::uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    for (int i = 0; i < width * height / 150; ++i) {
        const cv::Point centre(static_cast<int>(next(static_cast<std::uint32_t>(width))),
            static_cast<int>(next(static_cast<std::uint32_t>(height))));
        const int radius = 2 + static_cast<int>(next(9));
        const double value = 20 + next(220);
        if (next(2)) {
            cv::circle(image, centre, radius, cv::Scalar(value), cv::FILLED, cv::LINE_8);
        } else {
            cv::rectangle(image, centre, centre + cv::Point(radius * 2, radius), cv::Scalar(value), cv::FILLED);
        }
    }
    return image;
}

std::string orbHex(const std::uint8_t *bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

float orbAngleDifference(float a, float b) {
    float d = std::fmod(a - b + 540.0f, 360.0f) - 180.0f;
    return std::fabs(d);
}

TEST(SlamOrbLevels, BudgetsSplitByAreaWithTheRemainderOnLevelZero) {
    struct Case {
        std::vector<cv::Size> sizes;
        unsigned budget;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {{{640, 480}, {533, 400}, {444, 333}, {370, 278}, {309, 231}, {257, 193}, {214, 161}, {179, 134}}, 500,
            {164, 112, 77, 54, 37, 26, 18, 12}},
        {{{640, 400}, {533, 333}, {444, 278}, {370, 231}, {309, 193}, {257, 161}, {214, 134}, {179, 112}}, 500,
            {165, 112, 77, 53, 37, 26, 18, 12}},
        {{{101, 51}, {51, 26}, {25, 13}, {13, 6}}, 500, {376, 96, 23, 5}},
        {{{64, 48}}, 7, {7}},
        // Truncation leaves small levels without corners; level 0 takes all of them.
        {{{100, 100}, {10, 10}, {5, 5}}, 50, {50, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.budget);
        const std::vector<int> budgets = slam::orbLevelBudgets(c.sizes, c.budget);
        EXPECT_EQ(budgets, c.expected);
    }
}

TEST(SlamOrbLevels, BorderAndMinimumDistance) {
    struct BorderCase {
        float x, y;
        bool inside;
    };
    // 100 x 80 level: columns 19 .. 80 and rows 19 .. 60 after rounding half up.
    const std::vector<BorderCase> border = {
        {18.6f, 40, true}, {18.4f, 40, false}, {80.4f, 40, true}, {80.5f, 40, false},
        {50, 18.5f, true}, {50, 18.49f, false}, {50, 60.49f, true}, {50, 60.5f, false},
    };
    for (const BorderCase &c : border) {
        EXPECT_EQ(slam::orbInsideBorder(c.x, c.y, 100, 80), c.inside) << c.x << ", " << c.y;
    }
    const double relative = static_cast<double>(0.023f);
    EXPECT_EQ(slam::orbMinCornerDistance(480, relative), 11);
    EXPECT_EQ(slam::orbMinCornerDistance(134, relative), 3);
    EXPECT_EQ(slam::orbMinCornerDistance(65, relative), 2);  // 1.995 rounds to 2
    EXPECT_EQ(slam::orbMinCornerDistance(40, relative), 2);  // 0.92 + 0.5 -> 1, raised to 2
    EXPECT_EQ(slam::orbMinCornerDistance(10, 0.0), 2);
}

TEST(SlamOrbFeatures, CircleTableIsTheSymmetricPatchOfRadius15) {
    const slam::OrbCircle circle = slam::orbCircle();
    const std::vector<int> expected = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};
    EXPECT_EQ(std::vector<int>(circle.begin(), circle.begin() + 16), expected);
}

TEST(SlamOrbFeatures, OrientationPointsUpTheIntensityRamp) {
    const slam::OrbCircle circle = slam::orbCircle();
    for (float degrees : {0.0f, 30.0f, 90.0f, 135.0f, 200.0f, 315.0f}) {
        const float a = degrees * static_cast<float>(CV_PI / 180);
        cv::Mat image(64, 64, CV_8UC1);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                const float along = (x - 32) * std::cos(a) + (y - 32) * std::sin(a);
                image.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(128 + 3 * along);
            }
        }
        EXPECT_LT(orbAngleDifference(slam::orbAngle(image, 32, 32, circle), degrees), 1.0f) << degrees;
    }
}

TEST(SlamOrbFeatures, BitOrderFollowsThePatternAndSetsWhenTheFirstPointIsDarker) {
    // Intensity rises with the column (or the row), so at angle 0 test k compares the columns
    // (rows) it samples. Offsets are rounded by truncating v + 0.5, which moves a negative whole
    // offset one pixel towards the centre: -13 and -12 both sample at -12.
    const auto sampled = [](int v) { return v < 0 ? v + 1 : v; };
    for (bool byRow : {false, true}) {
        cv::Mat ramp(64, 64, CV_8UC1);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) ramp.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(3 * (byRow ? y : x));
        }
        Bytes bytes{};
        slam::orbDescribe(ramp, 32, 32, 0, bytes.data());
        for (std::size_t k = 0; k < slam::kOrbTestCount; ++k) {
            const slam::OrbTest &t = slam::orbPattern()[k];
            const bool expected = byRow ? sampled(t.y1) < sampled(t.y2) : sampled(t.x1) < sampled(t.x2);
            EXPECT_EQ(((bytes[k / 8] >> (k % 8)) & 1) != 0, expected) << "test " << k;
        }
    }
}

TEST(SlamOrbFeatures, PatternStaysInsideThePatch) {
    int distinct = 0;
    for (const slam::OrbTest &t : slam::orbPattern()) {
        for (int v : {t.x1, t.y1, t.x2, t.y2}) {
            EXPECT_GE(v, slam::kOrbPatternMin);
            EXPECT_LE(v, slam::kOrbPatternMax);
        }
        distinct += (t.x1 != t.x2 || t.y1 != t.y2);
    }
    EXPECT_EQ(distinct, 256);
}

// Frozen values (checked once against a separate script of the same sampling rules): stored maps
// hold such descriptors, so any change of the pattern, the sampling or the rounding of rotated
// offsets must show here.
TEST(SlamOrbFeatures, GoldenDescriptors) {
    // Integer formula pixels stand in for the blurred level, so the values depend on nothing
    // but the descriptor itself.
    cv::Mat blurred(96, 96, CV_8UC1);
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 96; ++x) blurred.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((7 * x * x + 13 * y + 3 * x * y) % 251);
    }
    struct Case {
        float x, y, angle;
        const char *hex;
    };
    const std::vector<Case> cases = {
        {48, 48, 0, "15f6ce067d7c1ad7eba3022ef72126bf7570b44c3a32bd43351eb243d8da052d"},
        {40.4f, 52.6f, 90, "e8c934857162236c78e3420454124b670e0703950125141ef441d0d9bd2ae88a"},
        {52, 36, 217.3f, "aa0742c1064bd94f0cf7366fd3705e7c75d2247bd11ed2403f6b026c8c69b5b5"},
        {30, 60, 333.9f, "962dad055d45312c11c961885c1477aa0a43923652b91c8a5fbed04efb94c9f9"},
    };
    for (const Case &c : cases) {
        Bytes bytes{};
        slam::orbDescribe(blurred, c.x, c.y, c.angle, bytes.data());
        EXPECT_EQ(orbHex(bytes.data()), c.hex) << c.x << ", " << c.y << " at " << c.angle;
    }
}

TEST(SlamOrbFeatures, RotatedPatchesGiveMatchingDescriptors) {
    const cv::Mat image = orbTextureImage(160, 160, 11);
    const slam::OrbCircle circle = slam::orbCircle();
    const cv::Point2f centre(80, 80);
    const auto describeAt = [&](const cv::Mat &img, cv::Point2f at, float &angle) {
        cv::Mat blurred;
        cv::GaussianBlur(img, blurred, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
        angle = slam::orbAngle(img, static_cast<int>(at.x), static_cast<int>(at.y), circle);
        Bytes bytes{};
        slam::orbDescribe(blurred, at.x, at.y, angle, bytes.data());
        return bytes;
    };
    float angle0 = 0;
    const Bytes reference = describeAt(image, centre, angle0);
    for (int degrees = 30; degrees < 360; degrees += 30) {
        SCOPED_TRACE(degrees);
        cv::Mat rotated;
        cv::warpAffine(image, rotated, cv::getRotationMatrix2D(centre, degrees, 1.0), image.size(),
            cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
        float angle = 0;
        const Bytes turned = describeAt(rotated, centre, angle);
        // A counter-clockwise turn on screen lowers angles measured with y down.
        EXPECT_LT(orbAngleDifference(angle, angle0 - static_cast<float>(degrees)), 4.0f);
        EXPECT_LE(slam::orbHamming(reference.data(), turned.data(), 4), 40);
    }
    // Elsewhere in the image the descriptor is unrelated: the bound above is a real test.
    float other = 0;
    const Bytes elsewhere = describeAt(image, cv::Point2f(45, 110), other);
    EXPECT_GT(slam::orbHamming(reference.data(), elsewhere.data(), 4), 80);
}

class SlamOrbDetector : public testing::Test {
protected:
    odometry::Parameters parameters;

    std::vector<slam::MultiLevelKeyPoint> detect(const cv::Mat &image) {
        auto descriptors = slam::OrbDescriptors::create(parameters.slam);
        auto detector = descriptors->createDetector(image.cols, image.rows, parameters.tracker);
        std::vector<slam::MultiLevelKeyPoint> out(3); // cleared by detect
        EXPECT_EQ(detector->detect(image, out), static_cast<int>(parameters.slam.orbPyramidLevels));
        return out;
    }
};

TEST_F(SlamOrbDetector, FindsBudgetedCornersOnEveryLevelInsideTheBorder) {
    const cv::Mat image = orbTextureImage(640, 480, 3);
    const std::vector<slam::MultiLevelKeyPoint> keyPoints = detect(image);
    EXPECT_GT(keyPoints.size(), 400u);
    EXPECT_LE(keyPoints.size(), 500u);
    std::vector<int> perLevel(8, 0);
    for (const slam::MultiLevelKeyPoint &k : keyPoints) {
        ASSERT_EQ(k.descriptors.size(), 1u); // merging is off by default
        const slam::LevelDescriptor &d = k.descriptors[0];
        ASSERT_GE(d.level, 0);
        ASSERT_LT(d.level, 8);
        ++perLevel[static_cast<std::size_t>(d.level)];
        EXPECT_GE(d.angle, 0.0f);
        EXPECT_LT(d.angle, 360.0f);
        // Positions are in level-0 pixels, so the border scales with the level.
        const float s = std::pow(1.2f, static_cast<float>(d.level));
        EXPECT_GE(k.x, 18.5f * s - 0.01f);
        EXPECT_GE(k.y, 18.5f * s - 0.01f);
        EXPECT_LT(k.x, 640 - 18.5f * s);
        EXPECT_LT(k.y, 480 - 18.5f * s);
    }
    const std::vector<int> budgets = {164, 112, 77, 54, 37, 26, 18, 12};
    for (std::size_t l = 0; l < 8; ++l) {
        EXPECT_GT(perLevel[l], 0) << l;
        EXPECT_LE(perLevel[l], budgets[l]) << l;
    }
}

TEST_F(SlamOrbDetector, DescriptorsAreThoseOfTheBlurredLevelAtTheCorner) {
    const cv::Mat image = orbTextureImage(320, 240, 5);
    const std::vector<slam::MultiLevelKeyPoint> keyPoints = detect(image);
    auto pyramid = slam::ImagePyramid::create(320, 240, parameters.slam);
    pyramid->build(image);
    const slam::OrbCircle circle = slam::orbCircle();
    int checked = 0;
    for (const slam::MultiLevelKeyPoint &k : keyPoints) {
        const slam::LevelDescriptor &d = k.descriptors[0];
        if (d.level != 0 && d.level != 3) continue;
        const cv::Mat &level = pyramid->level(static_cast<std::size_t>(d.level));
        const float s = static_cast<float>(std::pow(1.2, d.level));
        const float x = std::round(k.x / s), y = std::round(k.y / s);
        cv::Mat blurred;
        cv::GaussianBlur(level, blurred, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
        EXPECT_EQ(d.angle, slam::orbAngle(level, static_cast<int>(x), static_cast<int>(y), circle));
        Bytes expected{};
        slam::orbDescribe(blurred, x, y, d.angle, expected.data());
        EXPECT_EQ(orbHex(d.descriptor.data()), orbHex(expected.data()));
        ++checked;
    }
    EXPECT_GT(checked, 20);
}

TEST_F(SlamOrbDetector, MergeRadiusJoinsNearbyKeyPoints) {
    const cv::Mat image = orbTextureImage(320, 240, 5);
    const std::vector<slam::MultiLevelKeyPoint> separate = detect(image);
    std::size_t total = separate.size();

    parameters.slam.orbMergeRadius = 4.0f;
    const std::vector<slam::MultiLevelKeyPoint> merged = detect(image);
    std::size_t descriptors = 0, multi = 0;
    for (const slam::MultiLevelKeyPoint &k : merged) {
        descriptors += k.descriptors.size();
        multi += k.descriptors.size() > 1;
    }
    EXPECT_EQ(descriptors, total);
    EXPECT_GT(multi, 0u);
    EXPECT_LT(merged.size(), total);

    // A radius wider than the image joins everything into the first key point.
    parameters.slam.orbMergeRadius = 1000.0f;
    const std::vector<slam::MultiLevelKeyPoint> one = detect(image);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].descriptors.size(), total);
    EXPECT_EQ(one[0].x, separate[0].x);
}

TEST_F(SlamOrbDetector, NoLevelsFailsWithOutOfRange) {
    parameters.slam.orbPyramidLevels = 0;
    auto descriptors = slam::OrbDescriptors::create(parameters.slam);
    auto detector = descriptors->createDetector(64, 48, parameters.tracker);
    std::vector<slam::MultiLevelKeyPoint> out;
    EXPECT_THROW(detector->detect(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)), out), std::out_of_range);
}

slam::LevelDescriptor orbWithBits(int bits, int level = 0) {
    slam::LevelDescriptor d;
    for (int i = 0; i < bits; ++i) d.descriptor[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
    d.level = level;
    return d;
}

TEST(SlamOrbMatching, KeyPointsMatchEveryDescriptorOfBToTheNearestOfA) {
    odometry::Parameters parameters;
    auto descriptors = slam::OrbDescriptors::create(parameters.slam);
    std::vector<cv::DMatch> matches(2);

    const std::vector<slam::MultiLevelKeyPoint> a = {
        {1, 1, {orbWithBits(0)}},
        {2, 2, {orbWithBits(100), orbWithBits(40)}},
        {3, 3, {orbWithBits(40)}}, // ties with a[1]'s second descriptor: the first wins
    };
    const std::vector<slam::MultiLevelKeyPoint> b = {
        {0, 0, {orbWithBits(38)}},
        {0, 0, {orbWithBits(3), orbWithBits(97), orbWithBits(200)}},
    };
    descriptors->matchKeyPoints(a, {}, matches);
    EXPECT_TRUE(matches.empty());
    matches.resize(1);
    descriptors->matchKeyPoints({}, b, matches);
    EXPECT_TRUE(matches.empty());

    descriptors->matchKeyPoints(a, b, matches);
    ASSERT_EQ(matches.size(), 4u);
    const int expected[4][3] = {{0, 1, 2}, {1, 0, 3}, {1, 1, 3}, {1, 1, 100}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(matches[i].queryIdx, expected[i][0]) << i;
        EXPECT_EQ(matches[i].trainIdx, expected[i][1]) << i;
        EXPECT_EQ(matches[i].imgIdx, -1);
        EXPECT_EQ(matches[i].distance, static_cast<float>(expected[i][2])) << i;
    }
}

TEST(SlamOrbMatching, MapPointsMatchWithinTheBitRatio) {
    odometry::Parameters parameters;
    auto descriptors = slam::OrbDescriptors::create(parameters.slam);
    auto map = slam::Map::create();
    // Descriptors with the bits of the given ranges [first, last) set.
    const auto addDescriptor = [&](int mapPointId, std::vector<std::pair<int, int>> ranges) {
        slam::DescriptorObservationImpl<32> d;
        for (const auto &[first, last] : ranges) {
            for (int i = first; i < last; ++i) d.descriptor[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
        }
        map->addDescriptor(mapPointId, d, 32);
    };
    map->addKeyFrame(1);
    map->addKeyFrame(2);
    for (int id : {10, 11, 12, 20, 21, 22, 23}) map->addMapPoint(id);
    for (int id : {10, 11, 12}) map->addObservation(2, id);
    for (int id : {20, 21, 22, 23}) map->addObservation(1, id);
    addDescriptor(10, {{0, 51}});   // 51 bits from 20: accepted (threshold 51.2)
    addDescriptor(11, {{100, 152}}); // 52 bits from 20, 21 (second) and 22: rejected
    // 12 has no descriptors: no match.
    addDescriptor(20, {});
    addDescriptor(21, {{0, 200}});
    addDescriptor(21, {{100, 152}, {200, 252}});
    addDescriptor(22, {{100, 204}});
    // 23 has no descriptors and is skipped as a candidate.

    std::vector<cv::DMatch> matches(1);
    descriptors->matchMapPoints(*map, 2, {}, matches, 0.2f);
    EXPECT_TRUE(matches.empty());

    descriptors->matchMapPoints(*map, 2, {23, 20, 21, 22}, matches, 0.2f);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].queryIdx, 10);
    EXPECT_EQ(matches[0].trainIdx, 20);
    EXPECT_EQ(matches[0].imgIdx, -1);
    EXPECT_EQ(matches[0].distance, 51.0f);

    descriptors->matchMapPoints(*map, 2, {22, 21, 20}, matches, 0.21f); // 53.76 bits
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[1].queryIdx, 11);
    EXPECT_EQ(matches[1].trainIdx, 22);
    EXPECT_EQ(matches[1].distance, 52.0f);
}

TEST(SlamOrbMatching, FixedAnswersAndDistance) {
    odometry::Parameters parameters;
    auto descriptors = slam::OrbDescriptors::create(parameters.slam);
    EXPECT_EQ(descriptors->maxViewingAngle(), 60.0f);
    EXPECT_FLOAT_EQ(descriptors->scaleSearchFactor(), 2.4f);
    const slam::LevelDescriptor a = orbWithBits(70), b = orbWithBits(3);
    // Unaligned start: the distance reads words byte-wise.
    std::array<std::uint8_t, 41> shifted{};
    std::copy(b.descriptor.begin(), b.descriptor.end(), shifted.begin() + 1);
    EXPECT_EQ(descriptors->distance(a.descriptor.data(), shifted.data() + 1, 4), 67.0f);
    EXPECT_EQ(descriptors->distance(a.descriptor.data(), shifted.data() + 1, 1), 61.0f);
    const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(7));
    EXPECT_EQ(descriptors->drawKeyPoints(image, {}).data, image.data);
}

} // namespace
