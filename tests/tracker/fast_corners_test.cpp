/*
 * Checks that tracker::FastCorners gives exactly OpenCV's FAST result (9-of-16 test with
 * non-maximum suppression): the same positions, the same integer scores and the same
 * strongest-first order. Each test runs FastCorners and collects its corners through
 * visitStrongestFirst, then compares them one by one with OpenCV keypoints stably sorted by
 * response. The inputs cover blurred noise, black-and-white noise, views into larger images,
 * narrow strips, a flat image and real camera frames. Thresholds run through and beyond 0..255. A
 * mask must take effect only after suppression, and unsupported image or mask types must throw
 * std::invalid_argument.
 */
#include "tracker/fast_corners.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "support/euroc_micro.hpp"

namespace {

using tracker::FastCorners;

struct Corner {
    float x, y;
    int score;
};

// The visitor returns false once `limit` corners are collected, which ends the visit; with limit 5
// the fifth push returns false. The default SIZE_MAX collects every corner.
std::vector<Corner> strongestFirst(const FastCorners &corners, std::size_t limit = SIZE_MAX) {
    std::vector<Corner> out;
    corners.visitStrongestFirst([&](const tracker::Feature::Point &p, int score) {
        out.push_back({p.x, p.y, score});
        return out.size() < limit;
    });
    return out;
}

// OpenCV's detector with suppression, stably sorted by response.
std::vector<Corner> openCvCorners(const cv::Mat &image, int threshold, const cv::Mat &mask) {
    std::vector<cv::KeyPoint> keypoints;
    cv::FastFeatureDetector::create(threshold, true, cv::FastFeatureDetector::TYPE_9_16)
        ->detect(image, keypoints, mask);
    // A stable sort keeps OpenCV's detection order among equal responses. Salt-and-pepper images
    // produce many ties, so FastCorners must reproduce that tie order as well as the scores.
    std::stable_sort(keypoints.begin(), keypoints.end(),
        [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
    std::vector<Corner> out;
    // Responses are truncated to int so they compare directly with FastCorners' integer scores.
    for (const cv::KeyPoint &k : keypoints) out.push_back({k.pt.x, k.pt.y, static_cast<int>(k.response)});
    return out;
}

void expectSameCorners(const std::vector<Corner> &actual, const std::vector<Corner> &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    // The first ASSERT failure returns from this helper, so one misaligned corner does not flood
    // the log with shifted mismatches.
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].x, expected[i].x) << i;
        ASSERT_EQ(actual[i].y, expected[i].y) << i;
        ASSERT_EQ(actual[i].score, expected[i].score) << i;
    }
}

cv::Mat blurredNoise(int rows, int cols, double sigma, int seed) {
    cv::Mat image(rows, cols, CV_8UC1);
    // The upper bound 256 is exclusive, so pixels span 0..255. A sigma of 0 leaves the noise
    // unblurred, which gives the sharpest corners.
    cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
    if (sigma > 0) cv::GaussianBlur(image, image, cv::Size(0, 0), sigma);
    return image;
}

// Black and white pixels: scores up to 254 and many equal ones.
cv::Mat saltAndPepper(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC1);
    // Multiplying the fill values 0 or 1 by 255 gives pure black or white pixels.
    cv::RNG(7).fill(image, cv::RNG::UNIFORM, 0, 2);
    return image * 255;
}

TEST(FastCorners, SameCornersScoresAndOrderAsOpenCv) {
    const cv::Mat textured = blurredNoise(400, 640, 1.5, 4);
    const cv::Mat sharp = blurredNoise(120, 200, 0.7, 5);
    const cv::Mat salt = saltAndPepper(90, 117);
    struct Case {
        std::string name;
        cv::Mat image;
    };
    const Case images[] = {
        {"textured", textured},
        {"sharp", sharp},
        {"salt and pepper", salt},
        {"view into a wider image", textured(cv::Rect(5, 7, 301, 203))},
        // Narrower than one vector of columns, exactly one, and the smallest with a pixel.
        {"21 wide", sharp(cv::Rect(0, 0, 21, 60))},
        {"22 wide", sharp(cv::Rect(3, 0, 22, 60))},
        {"7 x 7", salt(cv::Rect(10, 10, 7, 7))},
        {"6 wide", salt(cv::Rect(10, 10, 6, 40))},
        {"flat", cv::Mat(50, 60, CV_8UC1, cv::Scalar(128))},
    };
    // One detector serves every image and threshold, so any state left over from a previous detect
    // call would show up as extra or missing corners.
    FastCorners corners; // reused: nothing may carry over between images
    for (const Case &c : images) {
        for (const int threshold : {10, 0, 40, 200, 254, 255}) {
            SCOPED_TRACE(c.name + ", threshold " + std::to_string(threshold));
            corners.detect(c.image, threshold, cv::Mat());
            const std::vector<Corner> expected = openCvCorners(c.image, threshold, cv::Mat());
            EXPECT_EQ(corners.size(), expected.size());
            expectSameCorners(strongestFirst(corners), expected);
        }
        // Outside 0..255 OpenCV's answer depends on its code path; ours is the clamped one.
        SCOPED_TRACE(c.name);
        // Thresholds outside 0..255 are compared with FastCorners' own results rather than
        // OpenCV's: -3 must match 0, and 300 must find nothing.
        corners.detect(c.image, 0, cv::Mat());
        const std::vector<Corner> atZero = strongestFirst(corners);
        corners.detect(c.image, -3, cv::Mat());
        expectSameCorners(strongestFirst(corners), atZero);
        corners.detect(c.image, 300, cv::Mat());
        EXPECT_EQ(corners.size(), 0u);
    }
    // Visiting stops when asked.
    corners.detect(textured, 10, cv::Mat());
    // More than 5000 corners ensures that getting exactly five back proves the visit stopped early
    // and was not simply short.
    EXPECT_GT(corners.size(), 5000u);
    std::vector<Corner> strongest = openCvCorners(textured, 10, cv::Mat());
    strongest.resize(5);
    expectSameCorners(strongestFirst(corners, 5), strongest);
}

TEST(FastCorners, SameAsOpenCvOnRealFrames) {
    FastCorners corners;
    for (const int index : {0, 60}) {
        for (const int camera : {0, 1}) {
            SCOPED_TRACE("camera " + std::to_string(camera) + ", frame " + std::to_string(index));
            const cv::Mat image = test_support::eurocFrame(camera, index);
            corners.detect(image, 10, cv::Mat());
            const std::vector<Corner> expected = openCvCorners(image, 10, cv::Mat());
            EXPECT_GT(expected.size(), 300u);
            expectSameCorners(strongestFirst(corners), expected);
        }
    }
}

// A masked corner still suppresses its neighbours; it is only left out afterwards.
TEST(FastCorners, MaskDropsCornersAfterSuppression) {
    const cv::Mat image = blurredNoise(200, 300, 1.0, 9);
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(255));
    // One block is masked out entirely and another gets a random 0/1 pattern, so single masked
    // pixels appear among unmasked ones.
    mask(cv::Rect(40, 30, 100, 80)).setTo(0);
    cv::RNG(11).fill(mask(cv::Rect(150, 100, 100, 80)), cv::RNG::UNIFORM, 0, 2);
    FastCorners corners;
    corners.detect(image, 10, mask);
    const std::vector<Corner> expected = openCvCorners(image, 10, mask);
    // This guards against a mask that removes nothing, which would make the comparison below
    // meaningless.
    ASSERT_LT(expected.size(), openCvCorners(image, 10, cv::Mat()).size());
    expectSameCorners(strongestFirst(corners), expected);
}

TEST(FastCorners, RefusesOtherImagesAndMasks) {
    const cv::Mat grey(40, 50, CV_8UC1, cv::Scalar(0));
    FastCorners corners;
    // Rejected inputs: a three-channel image, a 16-bit image, a mask one column wider than the
    // image, and a float mask.
    const std::pair<cv::Mat, cv::Mat> refused[] = {
        {cv::Mat(40, 50, CV_8UC3, cv::Scalar::all(0)), cv::Mat()},
        {cv::Mat(40, 50, CV_16UC1, cv::Scalar(0)), cv::Mat()},
        {grey, cv::Mat(40, 51, CV_8UC1, cv::Scalar(1))},
        {grey, cv::Mat(40, 50, CV_32FC1, cv::Scalar(1))},
    };
    for (const auto &[image, mask] : refused) {
        EXPECT_THROW(corners.detect(image, 10, mask), std::invalid_argument);
    }
}

} // namespace
