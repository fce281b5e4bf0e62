/*
 * Tests the detector that FeatureDetector::build makes. It checks that detector type names are
 * checked at configuration time, the detection mask that existing points carve, and that FAST
 * output is sorted, capped and spaced. It also checks that GFTT keeps its minimum distance and
 * obeys a base mask. Most images are single bright pixels at known places on a flat ground, so
 * each reported corner can be matched to one blob. One test rebuilds the expected output from
 * plain OpenCV FAST, a stable sort and selectSpacedPoints on a blurred random texture. The fixture
 * turns on mask visualization and gives record one mask slot, so a detection call can write back
 * the mask it used.
 */
#include "tracker/feature_detector.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "api/frame_visualization.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Feature;
using tracker::FeatureDetector;
using Points = std::vector<Feature::Point>;

// Every detector here is built for this size, so the mask cases below rely on 640 by 480: the last
// column is 639 and the last row is 479.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Blob {
    int x, y, intensity;
};

// Single bright pixels on a dark ground: one FAST corner each, brighter ones respond more.
cv::Mat blobImage(const std::vector<Blob> &blobs) {
    // The flat ground of 20 sits below every blob intensity used in these tests: the lowest is 60,
    // the extra crowded blob, so each blob pixel stands out from its ring.
    cv::Mat image(kHeight, kWidth, CV_8UC1, cv::Scalar(20));
    // at<uchar> takes the row first, so the blob's y indexes the row and its x the column.
    for (const Blob &b : blobs) image.at<uchar>(b.y, b.x) = static_cast<uchar>(b.intensity);
    return image;
}

std::vector<Blob> eightBlobs() {
    std::vector<Blob> blobs;
    // Blob i sits at (60 + 70 i, 100, 130 or 160), so i = 0 gives (60, 100, 250) and i = 7 gives
    // (550, 130, 110). Intensities fall by 20 each step, so the order of decreasing response is
    // the index order.
    for (int i = 0; i < 8; ++i) blobs.push_back({60 + 70 * i, 100 + 30 * (i % 3), 250 - 20 * i});
    return blobs;
}

// A corner reported on the blob pixel or on any neighbour within 1.5 px counts as that blob.
bool near(const Feature::Point &p, const Blob &b) { return std::hypot(p.x - b.x, p.y - b.y) < 1.5; }

class FeatureDetectorTest : public testing::Test {
protected:
    // The mask slot must exist before detection: with an empty detectionMasks, detectNewFeatures
    // throws std::out_of_range, as the last check of ExistingPointsMaskSquares shows.
    FeatureDetectorTest() {
        parameters.tracker.detectionMaskVisualization = true;
        record.detectionMasks.resize(1);
    }

    // The type is written into the shared parameters before building, so a later checkParameters
    // call sees the same name.
    std::unique_ptr<FeatureDetector> build(const char *type, const cv::Mat *mask = nullptr) {
        parameters.tracker.featureDetectorType = type;
        return FeatureDetector::build(kWidth, kHeight, parameters.tracker, mask, 0);
    }

    odometry::Parameters parameters;
    FrameVisualization record;
};

// Names differing from the valid ones only in case are refused, and so is the empty name.
// checkParameters and build must both throw std::invalid_argument whose message is "invalid
// feature detector " followed by the name.
TEST_F(FeatureDetectorTest, UnknownTypeIsRefusedAtConfiguration) {
    for (const char *name : {"fast", "Gftt", "ORB", ""}) {
        parameters.tracker.featureDetectorType = name;
        const std::string expected = std::string("invalid feature detector ") + name;
        for (int step = 0; step < 2; ++step) {
            try {
                if (step == 0) FeatureDetector::checkParameters(parameters.tracker);
                if (step == 1) build(name);
                // Reached only when neither call threw, so it fails the test for that name.
                FAIL() << name;
            } catch (const std::invalid_argument &e) {
                EXPECT_EQ(e.what(), expected);
            }
        }
    }
    // Only the exact upper-case spellings are accepted.
    for (const char *name : {"FAST", "GFTT"}) {
        parameters.tracker.featureDetectorType = name;
        EXPECT_NO_THROW(FeatureDetector::checkParameters(parameters.tracker));
        EXPECT_TRUE(build(name));
    }
}

// Worked case: the point (100.7, 50.2) with radius 5 zeroes columns 95 to 104 and rows 45 to 54,
// which is 10 by 10 = 100 pixels. The clipped case (638.5, 2.5) keeps 6 columns (633 to 638) and 7
// rows (0 to 6), 42 pixels.
TEST_F(FeatureDetectorTest, ExistingPointsMaskSquares) {
    auto detector = build("FAST");
    const cv::Mat image = blobImage({});
    Points out;
    struct Case {
        Points existing;
        int radius;
        int zeros;               // masked pixels
        cv::Rect zeroRect;       // expected masked square (empty: none)
    };
    const Case cases[] = {
        {{}, 5, 0, {}},
        {{{0, 50}, {50, 0}, {-3, 10}, {700, 10}}, 5, 0, {}}, // on the first row/column or outside
        {{{100.7f, 50.2f}}, 5, 100, cv::Rect(95, 45, 10, 10)},
        {{{100.7f, 50.2f}}, 0, 0, {}},
        {{{638.5f, 2.5f}}, 5, 6 * 7, cv::Rect(633, 0, 6, 7)}, // clipped; last column allowed
        {{{639.5f, 479.5f}}, 3, 3 * 3, cv::Rect(636, 476, 3, 3) & cv::Rect(0, 0, 639, 479)},
    };
    for (const Case &c : cases) {
        detector->detectNewFeatures(image, out, c.existing, c.radius, &record);
        const cv::Mat &mask = record.detectionMasks[0];
        ASSERT_EQ(mask.size(), image.size());
        // The count of zeros is total minus nonzero, so any stray masked pixel outside the
        // expected square changes it.
        EXPECT_EQ(mask.total() - cv::countNonZero(mask), static_cast<size_t>(c.zeros)) << c.radius;
        if (!c.zeroRect.empty()) {
            EXPECT_EQ(cv::countNonZero(mask(c.zeroRect)), 0);
        }
        // Unmasked pixels hold 1, not 255, and the top right corner stays unmasked in every case.
        EXPECT_EQ(mask.at<uchar>(0, kWidth - 1), 1);
    }
    FrameVisualization empty;
    // A record without a mask slot throws out_of_range instead of growing it.
    EXPECT_THROW(detector->detectNewFeatures(image, out, {}, 5, &empty), std::out_of_range);
}

TEST_F(FeatureDetectorTest, FastIsSortedCappedAndSpaced) {
    const std::vector<Blob> blobs = eightBlobs();
    const cv::Mat image = blobImage(blobs);
    auto detector = build("FAST");
    Points out;
    struct Case {
        int maxTracks;
        size_t count;
    };
    // With 100 allowed, all 8 blobs come back, and with 3 the three strongest. A cap of 0 or -2
    // still gives one corner.
    for (const Case &c : {Case{100, 8}, Case{3, 3}, Case{0, 1}, Case{-2, 1}}) {
        parameters.tracker.maxTracks = c.maxTracks; // read on every detection
        detector->detectNewFeatures(image, out, {}, 10, nullptr);
        ASSERT_EQ(out.size(), c.count) << c.maxTracks;
        // Output order is decreasing response, which eightBlobs makes equal to blob index order.
        for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(near(out[i], blobs[i])) << i;
    }

    // An existing point masks its blob; a weaker blob 8 px from a stronger one goes with r = 10
    // and stays with r = 5.
    parameters.tracker.maxTracks = 100;
    std::vector<Blob> crowded = blobs;
    // An extra blob 8 px right of blob 0 with intensity 60, weaker than every other blob.
    crowded.push_back({blobs[0].x + 8, blobs[0].y, 60});
    const cv::Mat crowdedImage = blobImage(crowded);
    // The existing point masks blob 2, and r = 10 exceeds the 8 px gap, so the weak neighbour is
    // dropped: 9 blobs - 2 = 7.
    detector->detectNewFeatures(crowdedImage, out, {{float(blobs[2].x), float(blobs[2].y)}}, 10, nullptr);
    EXPECT_EQ(out.size(), 7u);
    for (const auto &p : out) {
        EXPECT_FALSE(near(p, blobs[2]));
        EXPECT_FALSE(near(p, crowded.back()));
    }
    // With r = 5 below the 8 px gap and no existing points, all 9 blobs are kept.
    detector->detectNewFeatures(crowdedImage, out, {}, 5, nullptr);
    EXPECT_EQ(out.size(), 9u);
    // A Bitmap wrapping the same pixels must give the same number of corners through the Bitmap
    // overload.
    const auto bitmap = util::Bitmap::createReference(*const_cast<cv::Mat *>(&crowdedImage));
    Points fromBitmap;
    detector->detectNewFeatures(*bitmap, fromBitmap, {}, 5, nullptr);
    ASSERT_EQ(fromBitmap.size(), out.size());
}

// On a textured picture with thousands of corners the detector gives exactly the corners of
// plain FAST (same mask), ordered by a full stable sort of the responses, spaced and capped.
TEST_F(FeatureDetectorTest, FastEqualsFullSortThenSpacing) {
    cv::Mat image(kHeight, kWidth, CV_8UC1);
    // Seeded noise blurred with sigma 1.5 gives well over a thousand FAST corners, as asserted
    // below.
    cv::RNG(4).fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
    const Points existing = {{100.5f, 100.5f}, {320, 240}, {600, 50}};
    // Each combination uses a fresh detector, so nothing carries over between runs.
    for (const int maxTracks : {1, 200, 900, 100000}) {
        for (const int r : {0, 12, 40}) {
            for (const bool masked : {true, false}) {
                SCOPED_TRACE(std::to_string(maxTracks) + " tracks, r " + std::to_string(r) + (masked ? ", masked" : ""));
                parameters.tracker.maxTracks = maxTracks;
                auto detector = build("FAST");
                Points out;
                // In the masked run the detector writes its mask into record, and plain FAST then
                // runs with exactly that mask.
                detector->detectNewFeatures(image, out, masked ? existing : Points(), r, masked ? &record : nullptr);

                std::vector<cv::KeyPoint> keypoints;
                // Plain FAST uses the same threshold with non-maximum suppression on.
                cv::FastFeatureDetector::create(parameters.tracker.fastThreshold, true)
                    ->detect(image, keypoints, masked ? record.detectionMasks[0] : cv::Mat());
                ASSERT_GT(keypoints.size(), 1000u);
                // A stable sort keeps FAST's order among equal responses, and the coordinates are
                // compared exactly, so ties must come out in that order too.
                std::stable_sort(keypoints.begin(), keypoints.end(),
                    [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
                Points expected;
                for (const cv::KeyPoint &k : keypoints) expected.push_back({k.pt.x, k.pt.y});
                // Existing points are already masked out, so no others are passed here.
                tracker::selectSpacedPoints(expected, {}, r, maxTracks);
                ASSERT_EQ(out.size(), expected.size());
                for (size_t i = 0; i < out.size(); ++i) {
                    ASSERT_EQ(out[i].x, expected[i].x) << i;
                    ASSERT_EQ(out[i].y, expected[i].y) << i;
                }
            }
        }
    }
}

// A colour picture gives the corners of its grey version. A smaller picture than the detector's
// takes the top left of the mask; a larger one is refused once the mask is in use rather than
// read past the mask's end.
TEST_F(FeatureDetectorTest, FastTakesColourAndPicturesOfOtherSizes) {
    const cv::Mat grey = blobImage(eightBlobs());
    cv::Mat colour;
    // GRAY2BGR copies the grey value into all three channels.
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    auto detector = build("FAST");
    Points fromGrey, fromColour;
    detector->detectNewFeatures(grey, fromGrey, {}, 5, nullptr);
    detector->detectNewFeatures(colour, fromColour, {}, 5, nullptr);
    ASSERT_EQ(fromGrey.size(), 8u);
    ASSERT_EQ(fromColour.size(), fromGrey.size());
    for (size_t i = 0; i < fromGrey.size(); ++i) {
        EXPECT_EQ(fromColour[i].x, fromGrey[i].x);
        EXPECT_EQ(fromColour[i].y, fromGrey[i].y);
    }

    // The top left 320 by 240 holds the blobs at x = 60, 130, 200 and 270, which is 4 of the 8.
    const cv::Mat smaller = grey(cv::Rect(0, 0, kWidth / 2, kHeight / 2)).clone();
    detector->detectNewFeatures(smaller, fromGrey, {}, 5, nullptr);
    EXPECT_EQ(fromGrey.size(), 4u);
    // The existing point at blob 0 masks it, leaving 3.
    detector->detectNewFeatures(smaller, fromGrey, {{60, 100}}, 5, nullptr);
    EXPECT_EQ(fromGrey.size(), 3u);
    cv::Mat larger(kHeight + 1, kWidth, CV_8UC1, cv::Scalar(20));
    // A picture one row taller passes when no existing points are given.
    detector->detectNewFeatures(larger, fromGrey, {}, 5, nullptr);
    EXPECT_THROW(detector->detectNewFeatures(larger, fromGrey, {{60, 100}}, 5, nullptr), std::invalid_argument);
}

// selectSpacedPoints keeps points in their given order. It drops one that lies less than r from a
// kept point or from any of others, and it stops at the cap. For example, (5, 5) lies 7.07 from
// the other (0, 0) and goes, (30, 0) stays, and (25, 0) lies 5 from it and goes. Empty input stays
// empty.
TEST(SelectSpacedPoints, Cases) {
    struct Case {
        Points points;
        Points others;
        int r, cap;
        Points kept;
    };
    const Case cases[] = {
        {{{0, 0}, {10, 0}}, {}, 10, 10, {{0, 0}, {10, 0}}},          // exactly r apart
        {{{0, 0}, {9.5f, 0}}, {}, 10, 10, {{0, 0}}},                 // r - 0.5 apart
        {{{0, 0}, {0, 0}, {1, 1}}, {}, 0, 10, {{0, 0}, {0, 0}, {1, 1}}}, // r <= 0 keeps all
        {{{0, 0}, {20, 0}, {40, 0}}, {}, 10, 2, {{0, 0}, {20, 0}}},
        {{{0, 0}, {20, 0}}, {}, 10, 0, {{0, 0}}},
        {{{0, 0}, {20, 0}, {40, 0}}, {{21, 3}}, 10, 10, {{0, 0}, {40, 0}}},
        {{{5, 5}, {30, 0}, {25, 0}}, {{0, 0}}, 10, 10, {{30, 0}}},
        {{}, {}, 10, 0, {}},
    };
    for (const Case &c : cases) {
        Points points = c.points;
        tracker::selectSpacedPoints(points, c.others, c.r, c.cap);
        ASSERT_EQ(points.size(), c.kept.size());
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(points[i].x, c.kept[i].x);
            EXPECT_EQ(points[i].y, c.kept[i].y);
        }
    }
}

TEST_F(FeatureDetectorTest, GfttKeepsItsMinimumDistanceAndTheMask) {
    cv::Mat image(kHeight, kWidth, CV_8UC1);
    cv::RNG random(3);
    random.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 3);
    // 480 / 720 * 50 is about 33.3 px. Every pair of output points must be at least that far
    // apart, with 1e-3 of slack.
    const double minDistance = 480.0 / 720.0 * 50.0;
    auto detector = build("GFTT");
    const Points existing = {{320, 240}};
    Points out;
    detector->detectNewFeatures(image, out, existing, 40, &record);
    ASSERT_GT(out.size(), 20u);
    EXPECT_LE(out.size(), 200u);
    for (size_t i = 0; i < out.size(); ++i) {
        // The existing point (320, 240) with r = 40 masks columns 280 to 359 and rows 200 to 279.
        EXPECT_FALSE(out[i].x >= 280 && out[i].x < 360 && out[i].y >= 200 && out[i].y < 280);
        for (size_t j = 0; j < i; ++j) {
            EXPECT_GE(std::hypot(out[i].x - out[j].x, out[i].y - out[j].y), minDistance - 1e-3);
        }
    }

    // A base mask limits detection to the left half.
    cv::Mat left(kHeight, kWidth, CV_8UC1, cv::Scalar(0));
    // The base mask is 255 on the left half and 0 on the right. It is given to build, not per
    // call.
    left(cv::Rect(0, 0, kWidth / 2, kHeight)).setTo(255);
    auto masked = build("GFTT", &left);
    masked->detectNewFeatures(image, out, {}, 0, nullptr);
    ASSERT_FALSE(out.empty());
    for (const auto &p : out) EXPECT_LT(p.x, kWidth / 2);
}

} // namespace
