/*
 * Tests the ORB feature code end to end. It covers the per-level corner budgets, the border and
 * minimum corner distance, the orientation circle and angle, the pattern and bit order of
 * descriptors, and frozen golden descriptors. It also compares against OpenCV's ORB at angle 0 and
 * checks that rotated patches still match. The detector is exercised through OrbDescriptors, as
 * are matching of key points, map points and packed descriptors. Test images come from
 * orbTextureImage, a fixed-seed integer generator, so corner counts and bits repeat from run to
 * run. Detector tests share the SlamOrbDetector fixture: a test edits its parameters before each
 * detect call, and every call builds a new detector from them.
 */
#include "slam/orb_descriptors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "slam/image_pyramid.hpp"
#include "slam/map/map.hpp"
#include "slam/orb_features.hpp"
#include "slam/orb_pattern.hpp"

namespace {

using Bytes = std::array<std::uint8_t, 32>;

// Blobs of varied size and brightness on a soft background, drawn with integer arithmetic only.
cv::Mat orbTextureImage(int width, int height, std::uint32_t seed) {
    // Uniform grey 90 background that the blobs are drawn on.
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(90));
    std::uint32_t state = seed;
    // Linear congruential step, wrapping modulo 2^32 through uint32 overflow. The shift drops the
    // low bits, which have the shortest periods, before reducing to 0 .. n-1.
    const auto next = [&](std::uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    // One blob per 150 pixels: a 640 x 480 image gets 2048 blobs.
    for (int i = 0; i < width * height / 150; ++i) {
        const cv::Point centre(static_cast<int>(next(static_cast<std::uint32_t>(width))),
            static_cast<int>(next(static_cast<std::uint32_t>(height))));
        // Radius 2 .. 10 and grey value 20 .. 239.
        const int radius = 2 + static_cast<int>(next(9));
        const double value = 20 + next(220);
        if (next(2)) {
            cv::circle(image, centre, radius, cv::Scalar(value), cv::FILLED, cv::LINE_8);
        } else {
            // The rectangle spans from the centre down and right, 2r wide and r tall.
            cv::rectangle(image, centre, centre + cv::Point(radius * 2, radius), cv::Scalar(value), cv::FILLED);
        }
    }
    return image;
}

// 64 lowercase hex digits, high nibble first, byte 0 first, so a failing descriptor prints in
// full.
std::string orbHex(const std::uint8_t *bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Distance between two angles in degrees, in 0 .. 180. The +540 keeps fmod's argument positive
// whenever a - b > -540. Example: a = 350 and b = 10 give fmod(880, 360) = 160, then 160 - 180 =
// -20, so the result is 20.
float orbAngleDifference(float a, float b) {
    float d = std::fmod(a - b + 540.0f, 360.0f) - 180.0f;
    return std::fabs(d);
}

// Shares follow level area, truncated, and level 0 takes the remainder. Third case: the areas are
// 5151, 1326, 325 and 78, total 6880. Level 1 gets floor(500 * 1326 / 6880) = 96, level 2 gets 23,
// level 3 gets 5, and level 0 gets 500 - 124 = 376. Each expected list sums to the budget.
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
    // The float 0.023f is widened, so the ratio is the float's value and not the decimal 0.023. At
    // 480 rows this gives 11.04, which rounds to 11. The last case shows the result never drops
    // below 2, even with a ratio of 0.
    const double relative = static_cast<double>(0.023f);
    EXPECT_EQ(slam::orbMinCornerDistance(480, relative), 11);
    EXPECT_EQ(slam::orbMinCornerDistance(134, relative), 3);
    EXPECT_EQ(slam::orbMinCornerDistance(65, relative), 2);  // 1.995 rounds to 2
    EXPECT_EQ(slam::orbMinCornerDistance(40, relative), 2);  // 0.92 + 0.5 -> 1, raised to 2
    EXPECT_EQ(slam::orbMinCornerDistance(10, 0.0), 2);
}

TEST(SlamOrbFeatures, CircleTableIsTheSymmetricPatchOfRadius15) {
    // Entry r is the largest column offset inside the radius-15 circle on row offset r, for r = 0
    // .. 15.
    const slam::OrbCircle circle = slam::orbCircle();
    const std::vector<int> expected = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};
    EXPECT_EQ(std::vector<int>(circle.begin(), circle.begin() + 16), expected);
}

TEST(SlamOrbFeatures, OrientationPointsUpTheIntensityRamp) {
    const slam::OrbCircle circle = slam::orbCircle();
    for (float degrees : {0.0f, 30.0f, 90.0f, 135.0f, 200.0f, 315.0f}) {
        // A ramp rising 3 grey levels per pixel along direction a. Within the 15-pixel circle,
        // 'along' stays within ±15, so 128 ± 45 never saturates and the ramp is exact where the
        // angle is measured.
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
            // 3 * 63 = 189, so the ramp fits in a byte without wrapping.
            for (int x = 0; x < 64; ++x) ramp.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(3 * (byRow ? y : x));
        }
        Bytes bytes{};
        // The key point is at the image centre with angle 0, so every test samples unrotated
        // offsets.
        slam::orbDescribe(ramp, 32, 32, 0, bytes.data());
        for (std::size_t k = 0; k < slam::kOrbTestCount; ++k) {
            const slam::OrbTest &t = slam::orbPattern()[k];
            const bool expected = byRow ? sampled(t.y1) < sampled(t.y2) : sampled(t.x1) < sampled(t.x2);
            // Bit k is in byte k / 8 at position k % 8, least significant bit first. It is set
            // when the first sample is the darker one.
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
        // Counts tests whose two points differ. With 256 expected, no test compares a pixel with
        // itself.
        distinct += (t.x1 != t.x2 || t.y1 != t.y2);
    }
    EXPECT_EQ(distinct, 256);
}

// Frozen values, computed by a separate script from the sampling rules and the pattern printed by
// tools/orb_pattern_probe: stored maps hold such descriptors, so any change of the pattern, the
// sampling or the rounding of rotated offsets must show here.
TEST(SlamOrbFeatures, GoldenDescriptors) {
    // Integer formula pixels stand in for the blurred level, so the values depend on nothing
    // but the descriptor itself.
    cv::Mat blurred(96, 96, CV_8UC1);
    for (int y = 0; y < 96; ++y) {
        // The modulus 251 keeps every value below 256 before the narrowing cast.
        for (int x = 0; x < 96; ++x) blurred.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((7 * x * x + 13 * y + 3 * x * y) % 251);
    }
    struct Case {
        float x, y, angle;
        const char *hex;
    };
    const std::vector<Case> cases = {
        {48, 48, 0, "16f91816fa1552cbb7f45e35f3117e3031a9517f17ff1e958658b2ed07229f69"},
        {40.4f, 52.6f, 90, "1c820e3c000b65f579a57087295f85dc5d39c0d4f89211aef86e7b18843b8d03"},
        {52, 36, 217.3f, "09f006a452bfdddfaf4cfe075f43ec4a8ecf0e301e131690352a30d2e6d88118"},
        {30, 60, 333.9f, "dd983143c06e89916495022d69c24b030a0a8abc9621c2a174b1036e5d0372de"},
    };
    for (const Case &c : cases) {
        Bytes bytes{};
        // The four cases cover integer and fractional positions, and angles of 0, a right angle,
        // and two arbitrary turns.
        slam::orbDescribe(blurred, c.x, c.y, c.angle, bytes.data());
        EXPECT_EQ(orbHex(bytes.data()), c.hex) << c.x << ", " << c.y << " at " << c.angle;
    }
}

// OpenCV's ORB at angle 0 and integer positions samples each pattern point exactly; ours moves a
// negative offset one pixel towards the centre (truncating v + 0.5, which stored maps depend on).
// So the bits agree where no sampled coordinate is negative, and OpenCV's bits are those of the
// pattern sampled exactly.
TEST(SlamOrbFeatures, AngleZeroDescriptorsAgreeWithOpenCv) {
    const cv::Mat image = orbTextureImage(200, 160, 17);
    cv::Mat blurred;
    cv::GaussianBlur(image, blurred, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
    std::vector<cv::KeyPoint> keyPoints;
    for (int y = 40; y <= 120; y += 20) {
        // A 9 x 5 grid of 45 integer key points with size 31, angle 0 and octave 0, all at least
        // 40 pixels from every edge.
        for (int x = 40; x <= 160; x += 15) keyPoints.emplace_back(cv::Point2f(x, y), 31.0f, 0.0f, 0.0f, 0);
    }
    const std::size_t count = keyPoints.size();
    cv::Mat reference;
    // One level at scale 1 with patch size 31, so OpenCV describes the points on the image itself,
    // blurring internally.
    cv::ORB::create(500, 1.2f, 1, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20)->compute(image, keyPoints, reference);
    // compute drops key points it cannot describe. Requiring the same count keeps row i of
    // reference aligned with keyPoints[i].
    ASSERT_EQ(keyPoints.size(), count);
    ASSERT_EQ(reference.cols, 32);
    const auto sampled = [](int v) { return v < 0 ? v + 1 : v; };
    int samePoints = 0, agreeing = 0, nearTies = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int cx = static_cast<int>(keyPoints[i].pt.x), cy = static_cast<int>(keyPoints[i].pt.y);
        const auto at = [&](int dx, int dy) { return blurred.at<std::uint8_t>(cy + dy, cx + dx); };
        Bytes ours{};
        slam::orbDescribe(blurred, keyPoints[i].pt.x, keyPoints[i].pt.y, 0, ours.data());
        for (std::size_t k = 0; k < slam::kOrbTestCount; ++k) {
            SCOPED_TRACE(testing::Message() << "key point " << i << ", test " << k);
            const slam::OrbTest &t = slam::orbPattern()[k];
            const bool theirs = (reference.at<std::uint8_t>(static_cast<int>(i), static_cast<int>(k / 8)) >> (k % 8)) & 1;
            const bool mine = (ours[k / 8] >> (k % 8)) & 1;
            // Our blur sampled at the exact pattern offsets, the comparison OpenCV's bit should
            // reflect.
            const int first = at(t.x1, t.y1), second = at(t.x2, t.y2);
            // Every one of our bits must be the comparison at the shifted offsets, whatever OpenCV
            // says.
            EXPECT_EQ(mine, at(sampled(t.x1), sampled(t.y1)) < at(sampled(t.x2), sampled(t.y2)));
            if (theirs != (first < second)) {
                // OpenCV blurs inside its own padded pyramid, whose fixed-point rounding differs
                // by one from this blur at a few pixels; only near-ties may flip.
                EXPECT_LE(std::abs(first - second), 1) << first << " " << second;
                ++nearTies;
                continue;
            }
            // With no negative coordinate, the shifted and exact samples coincide, so both
            // descriptors must agree bit for bit.
            if (t.x1 >= 0 && t.y1 >= 0 && t.x2 >= 0 && t.y2 >= 0) {
                EXPECT_EQ(mine, theirs);
                ++samePoints;
            }
            agreeing += mine == theirs;
        }
    }
    EXPECT_GT(samePoints, 0);
    // 45 points x 256 tests = 11520 bits, so fewer than 57 near-ties are allowed, and more than
    // 8640 bits must agree.
    EXPECT_LT(nearTies, static_cast<int>(count * slam::kOrbTestCount / 200));
    // The one-pixel moves flip only a minority of the bits.
    EXPECT_GT(agreeing, static_cast<int>(count * slam::kOrbTestCount * 3 / 4));
}

TEST(SlamOrbFeatures, RotatedPatchesGiveMatchingDescriptors) {
    const cv::Mat image = orbTextureImage(160, 160, 11);
    const slam::OrbCircle circle = slam::orbCircle();
    const cv::Point2f centre(80, 80);
    const auto describeAt = [&](const cv::Mat &img, cv::Point2f at, float &angle) {
        cv::Mat blurred;
        // Angles come from the unblurred image and descriptors from the blurred one, matching the
        // split the detector test below checks.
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
        // The image is rotated about the key point itself, so the same pixel position describes
        // the same scene point. Reflected borders keep the patch free of black fill.
        cv::warpAffine(image, rotated, cv::getRotationMatrix2D(centre, degrees, 1.0), image.size(),
            cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
        float angle = 0;
        const Bytes turned = describeAt(rotated, centre, angle);
        // A counter-clockwise turn on screen lowers angles measured with y down.
        EXPECT_LT(orbAngleDifference(angle, angle0 - static_cast<float>(degrees)), 4.0f);
        // Four 64-bit words cover the 32-byte descriptor, so at most 40 of the 256 bits may
        // differ.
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

    // A fresh OrbDescriptors and detector are built on each call, so edits to parameters between
    // calls take effect.
    std::vector<slam::MultiLevelKeyPoint> detect(const cv::Mat &image) {
        auto descriptors = slam::OrbDescriptors::create(parameters.slam);
        auto detector = descriptors->createDetector(image.cols, image.rows, parameters.tracker);
        // Pre-filling three entries checks that detect replaces the output and does not append to
        // it.
        std::vector<slam::MultiLevelKeyPoint> out(3); // cleared by detect
        // detect must return the number of pyramid levels it used.
        EXPECT_EQ(detector->detect(image, out), static_cast<int>(parameters.slam.orbPyramidLevels));
        return out;
    }
};

TEST_F(SlamOrbDetector, FindsBudgetedCornersOnEveryLevelInsideTheBorder) {
    const cv::Mat image = orbTextureImage(640, 480, 3);
    const std::vector<slam::MultiLevelKeyPoint> keyPoints = detect(image);
    // The 500 in the bound is the sum of the per-level budgets listed below.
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
    // These are the budgets SlamOrbLevels expects for the 640 x 480 pyramid at 500 corners.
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
        // Levels 0 and 3 check both the unscaled and a scaled path. The remaining levels are
        // skipped.
        if (d.level != 0 && d.level != 3) continue;
        const cv::Mat &level = pyramid->level(static_cast<std::size_t>(d.level));
        const float s = static_cast<float>(std::pow(1.2, d.level));
        // Dividing by the level scale and rounding recovers the corner's pixel in that level.
        const float x = std::round(k.x / s), y = std::round(k.y / s);
        cv::Mat blurred;
        cv::GaussianBlur(level, blurred, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
        // Exact float equality: the angle must come from the same unblurred level pixel, with no
        // resampling.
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

    // With a 4-pixel radius, nearby key points become one key point holding all their descriptors.
    // No descriptor is lost, so the total is unchanged.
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
    // The single merged key point keeps the position of the first key point of the unmerged run.
    EXPECT_EQ(one[0].x, separate[0].x);
}

TEST_F(SlamOrbDetector, NoLevelsFailsWithOutOfRange) {
    // Zero levels reaches detect, which throws std::out_of_range instead of returning an empty
    // result.
    parameters.slam.orbPyramidLevels = 0;
    auto descriptors = slam::OrbDescriptors::create(parameters.slam);
    auto detector = descriptors->createDetector(64, 48, parameters.tracker);
    std::vector<slam::MultiLevelKeyPoint> out;
    EXPECT_THROW(detector->detect(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)), out), std::out_of_range);
}

// Sets the first 'bits' bits, so orbWithBits(m) and orbWithBits(n) are |m - n| apart.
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
    // An empty side yields no matches, and the call clears whatever the output held.
    descriptors->matchKeyPoints(a, {}, matches);
    EXPECT_TRUE(matches.empty());
    matches.resize(1);
    descriptors->matchKeyPoints({}, b, matches);
    EXPECT_TRUE(matches.empty());

    descriptors->matchKeyPoints(a, b, matches);
    ASSERT_EQ(matches.size(), 4u);
    // Each row is {queryIdx, trainIdx, distance}, with one match per descriptor of b: queryIdx
    // indexes b and trainIdx indexes a. b[0] has 38 bits and is 2 from both 40s, so a[1] wins the
    // tie. b[1]'s 3, 97 and 200 bits go to a[0] at 3, and to a[1] at 3 and at 100, with no
    // distance limit.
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
    // Key frame 2 holds the query points 10 .. 12, and key frame 1 holds the candidates 20 .. 23.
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
    // An empty candidate list gives no matches and clears the output.
    descriptors->matchMapPoints(*map, 2, {}, matches, 0.2f);
    EXPECT_TRUE(matches.empty());

    // The limit is ratio x 256 bits: 0.2 gives 51.2. Point 10 is 51 from 20 and 155 from 21 and
    // 22, so it matches 20. queryIdx and trainIdx are map point ids, not indices.
    descriptors->matchMapPoints(*map, 2, {23, 20, 21, 22}, matches, 0.2f);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].queryIdx, 10);
    EXPECT_EQ(matches[0].trainIdx, 20);
    EXPECT_EQ(matches[0].imgIdx, -1);
    EXPECT_EQ(matches[0].distance, 51.0f);

    // Point 11 ties at 52 with 22, with 21's second descriptor and with 20. Listing 22 first makes
    // it the winner, and 53.76 now admits 52. Matches come in query order, so 10 precedes 11.
    descriptors->matchMapPoints(*map, 2, {22, 21, 20}, matches, 0.21f); // 53.76 bits
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[1].queryIdx, 11);
    EXPECT_EQ(matches[1].trainIdx, 22);
    EXPECT_EQ(matches[1].distance, 52.0f);
}

// Descriptors that differ in a few of their first bits only, so that ties are common and the
// nearest often lies within the threshold.
template <std::size_t N> slam::DescriptorObservationImpl<N> nearlyEqualDescriptor(std::mt19937 &random) {
    slam::DescriptorObservationImpl<N> d;
    // Between 0 and 8N/3 random bit flips, so up to 85 flips at N = 32. A flip can repeat and
    // cancel.
    std::uniform_int_distribution<int> bit(0, 8 * static_cast<int>(N) - 1), count(0, 8 * static_cast<int>(N) / 3);
    for (int i = count(random); i > 0; --i) {
        const int b = bit(random);
        d.descriptor[static_cast<std::size_t>(b / 8)] ^= static_cast<std::uint8_t>(1u << (b % 8));
    }
    return d;
}

// The match of every described point of the key frame: over its descriptors in order, the first
// candidate (in list order, then descriptor order) at the least distance, when within the ratio.
std::vector<cv::DMatch> everyPairMatches(const slam::Map &map, int keyFrameId, const std::vector<int> &candidates,
    float ratio) {
    // orbHamming counts in 64-bit words, so 32 bytes make 4 words.
    const std::size_t words = static_cast<std::size_t>(map.descriptorSize()) / 8;
    std::vector<cv::DMatch> out;
    for (int m : map.keyFrameMapPointIds(keyFrameId)) {
        if (!map.hasDescriptors(m)) continue;
        int best = std::numeric_limits<int>::max(), bestId = -1;
        const slam::ConstDescriptors own = map.descriptors(m);
        for (std::size_t i = 0; i < own.size(); ++i) {
            for (int c : candidates) {
                if (!map.hasDescriptors(c)) continue;
                const slam::ConstDescriptors other = map.descriptors(c);
                for (std::size_t j = 0; j < other.size(); ++j) {
                    const int d = slam::orbHamming(own[i].data(), other[j].data(), words);
                    // Strict less-than keeps the earliest minimum, the descriptor order of the
                    // query, then candidate list order, then the candidate's own descriptor order.
                    if (d < best) {
                        best = d;
                        bestId = c;
                    }
                }
            }
        }
        // The same float limit as matchMapPoints: a negative ratio admits nothing. If no candidate
        // has descriptors, best stays INT_MAX and fails any ratio used here, so bestId -1 is never
        // emitted.
        if (static_cast<float>(best) <= static_cast<float>(map.descriptorSize()) * ratio * 8) {
            out.emplace_back(m, bestId, -1, static_cast<float>(best));
        }
    }
    return out;
}

template <std::size_t N> void expectMapPointMatchesOfEveryPair(std::uint32_t seed) {
    std::mt19937 random(seed);
    odometry::Parameters parameters;
    auto descriptors = slam::OrbDescriptors::create(parameters.slam);
    auto map = slam::Map::create();
    map->addKeyFrame(1);
    map->addKeyFrame(2);
    std::vector<int> candidates;
    for (int id = 1; id <= 300; ++id) {
        map->addMapPoint(id);
        // Ids 1 .. 60 are the query points of key frame 2, and ids 61 .. 300 are the candidates on
        // key frame 1.
        const int keyFrame = id <= 60 ? 2 : 1;
        map->addObservation(keyFrame, id);
        if (keyFrame == 1) candidates.push_back(id);
        if (id % 17 == 0) continue; // undescribed points on both sides
        // Each described point gets 1 to 3 descriptors, from 1 + id % 3.
        for (int k = 1 + id % 3; k > 0; --k) map->addDescriptor(id, nearlyEqualDescriptor<N>(random), N);
    }
    // Shuffling makes candidate order differ from id order, so tie-breaking by list order is
    // actually tested.
    std::shuffle(candidates.begin(), candidates.end(), random);
    std::vector<cv::DMatch> matches;
    // The ratios run from one that admits nothing, through exact zero, to one above 1 that admits
    // every described nearest.
    for (const float ratio : {-0.1f, 0.0f, 0.02f, 0.05f, 0.2f, 1.5f}) {
        descriptors->matchMapPoints(*map, 2, candidates, matches, ratio);
        const std::vector<cv::DMatch> expected = everyPairMatches(*map, 2, candidates, ratio);
        ASSERT_EQ(matches.size(), expected.size()) << ratio;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(matches[i].queryIdx, expected[i].queryIdx) << ratio << " " << i;
            EXPECT_EQ(matches[i].trainIdx, expected[i].trainIdx) << ratio << " " << i;
            EXPECT_EQ(matches[i].distance, expected[i].distance) << ratio << " " << i;
        }
    }
}

TEST(SlamOrbMatching, MapPointMatchesAreThoseOfComparingEveryPair) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        expectMapPointMatchesOfEveryPair<32>(seed);
        expectMapPointMatchesOfEveryPair<64>(seed);
    }
}

TEST(SlamOrbMatching, NearestPackedDescriptorWithinALimit) {
    // Distances 5, 3, 9, 3 from the zero descriptor.
    const std::vector<std::uint64_t> packed = {0x1f, 0, 0, 0, 0x7, 0, 0, 0, 0x1ff, 0, 0, 0, 0, 0, 0, 0x7};
    const std::uint64_t zero[8] = {};
    std::size_t nearest = 99;
    // With zero descriptors, -1 is returned and nearest is left untouched.
    EXPECT_EQ(slam::orbNearest(zero, packed.data(), 0, 4, 256, nearest), -1);
    EXPECT_EQ(nearest, 99u);
    // The limit is inclusive: a limit of 3 still returns 3, and a limit of 2 returns -1 without
    // writing nearest.
    EXPECT_EQ(slam::orbNearest(zero, packed.data(), 4, 4, 256, nearest), 3);
    EXPECT_EQ(nearest, 1u); // the first of the two at 3
    EXPECT_EQ(slam::orbNearest(zero, packed.data(), 4, 4, 3, nearest), 3);
    nearest = 99;
    EXPECT_EQ(slam::orbNearest(zero, packed.data(), 4, 4, 2, nearest), -1);
    EXPECT_EQ(nearest, 99u);
    EXPECT_EQ(slam::orbNearest(zero, packed.data(), 1, 4, 5, nearest), 5);
    EXPECT_EQ(nearest, 0u);
    EXPECT_EQ(slam::orbNearest(zero, packed.data(), 2, 8, 256, nearest), 8); // two of 8 words: 8 and 12
    EXPECT_EQ(nearest, 0u);
    // A word count of 2 is rejected with std::invalid_argument.
    EXPECT_THROW(slam::orbNearest(zero, packed.data(), 1, 2, 256, nearest), std::invalid_argument);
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
    // 70 set bits against 3 differ in 67. Over one word only the first 64 bits count: 64 - 3 = 61.
    EXPECT_EQ(descriptors->distance(a.descriptor.data(), shifted.data() + 1, 4), 67.0f);
    EXPECT_EQ(descriptors->distance(a.descriptor.data(), shifted.data() + 1, 1), 61.0f);
    const cv::Mat image(4, 4, CV_8UC1, cv::Scalar(7));
    // With no key points, the returned image shares the input's pixel buffer.
    EXPECT_EQ(descriptors->drawKeyPoints(image, {}).data, image.data);
}

} // namespace
