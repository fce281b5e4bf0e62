/*
 * Tests the sub-pixel corner adjuster and three image helpers. The adjuster is compared with
 * OpenCV's `cornerSubPix` on blurred synthetic checkerboards whose corners sit at known fractional
 * positions, including near the borders where the adjuster must keep a point's old position if
 * refinement leaves the image. The helpers are `matchIntensities` and `adjustIntensities`, which
 * blend an image's mean and standard deviation toward a target by a weight, and `rotateImage`,
 * which turns by quarter turns.
 */
#include "cameras/image_utils.hpp"
#include "cameras/sub_pixel_adjuster.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Inner corners lie at offset + k * square; the parity of the summed square indices picks 200 or
// 50, and the 5x5 blur turns the step edges into gradients that sub-pixel refinement can use.
cv::Mat checkerboard(int width, int height, int square, cv::Point2f offset) {
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // `floor` rather than truncation keeps squares the same width for pixels left of or
            // above the offset, where the division is negative.
            const int i = static_cast<int>(std::floor((x - offset.x) / square)) +
                static_cast<int>(std::floor((y - offset.y) / square));
            image.at<uchar>(y, x) = (i & 1) ? 200 : 50;
        }
    }
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.0);
    return image;
}

TEST(SubPixelAdjuster, RefinesCornersAndNeverMovesThemOutOfTheImage) {
    odometry::Parameters parameters;
    auto adjuster = tracker::SubPixelAdjuster::build(parameters.tracker);
    // Inner corners at x = 20.5 + 16 k, y = 12.5 + 16 k: between pixel centres.
    const cv::Mat image = checkerboard(160, 120, 16, {20.5f, 12.5f});
    // Each guess is a pixel or two off a corner: (22, 14) refines to (20.5, 12.5), (35, 30) to
    // (36.5, 28.5) and (67.4, 60.2) to (68.5, 60.5), of which the test checks the coordinates
    // listed.
    std::vector<cv::Point2f> corners = {{22, 14}, {35, 30}, {67.4f, 60.2f}};
    adjuster->adjust(image, corners);
    EXPECT_NEAR(corners[0].x, 20.5, 0.05);
    EXPECT_NEAR(corners[0].y, 12.5, 0.05);
    EXPECT_NEAR(corners[1].x, 36.5, 0.05);
    EXPECT_NEAR(corners[2].y, 60.5, 0.05);

    // Corners near the borders: wherever plain refinement leaves the image, the old position
    // stays; everywhere else the result is the plain refinement.
    const cv::Mat borders = checkerboard(160, 120, 16, {-3.7f, -2.6f});
    std::vector<cv::Point2f> start;
    // Each t gives one start point on each of the four borders, at 0.2 to 0.3 pixels from the
    // edge.
    for (float t = 0.2f; t < 110; t += 7.3f) {
        start.push_back({0.2f, t});
        start.push_back({t, 0.3f});
        start.push_back({159.6f, t});
        start.push_back({t, 119.7f});
    }
    std::vector<cv::Point2f> plain = start, ours = start;
    // The exact equality below requires the adjuster to refine exactly as this call does, with a
    // 15x15 window, no dead zone, and at most 20 iterations or a 0.03 step.
    cv::cornerSubPix(borders, plain, cv::Size(7, 7), cv::Size(-1, -1),
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.03));
    adjuster->adjust(borders, ours);
    int restored = 0;
    for (size_t i = 0; i < start.size(); ++i) {
        // A refined point counts as outside when it leaves [0, 160) by [0, 120).
        const bool outside = plain[i].x < 0 || plain[i].x >= 160 || plain[i].y < 0 || plain[i].y >= 120;
        const cv::Point2f expected = outside ? start[i] : plain[i];
        EXPECT_EQ(ours[i], expected) << i;
        restored += outside;
    }
    // At least one point must be restored, so the border branch is really exercised.
    EXPECT_GT(restored, 0);

    std::vector<cv::Point2f> none;
    adjuster->adjust(image, none);
    EXPECT_TRUE(none.empty());
}

TEST(ImageUtils, IntensityMatching) {
    cv::Mat image(100, 100, CV_8UC1);
    cv::RNG(1).fill(image, cv::RNG::NORMAL, 50, 10);
    cv::Mat reference(80, 60, CV_8UC1);
    cv::RNG(2).fill(reference, cv::RNG::NORMAL, 100, 20);
    cv::Scalar targetMean, targetStd;
    cv::meanStdDev(reference, targetMean, targetStd);

    cv::Mat unchanged = image.clone();
    // Weight 0 leaves the image exactly as it was.
    tracker::matchIntensities(reference, unchanged, 0.0);
    EXPECT_EQ(cv::norm(unchanged, image, cv::NORM_INF), 0);

    cv::Mat matched = image.clone();
    // Weight 1 moves both mean and standard deviation onto the reference's, within half a grey
    // level.
    tracker::matchIntensities(reference, matched, 1.0);
    cv::Scalar mean, stddev;
    cv::meanStdDev(matched, mean, stddev);
    EXPECT_NEAR(mean[0], targetMean[0], 0.5);
    EXPECT_NEAR(stddev[0], targetStd[0], 0.5);

    cv::Mat half;
    tracker::adjustIntensities(image, half, 100, 20, 0.5);
    cv::meanStdDev(half, mean, stddev);
    cv::Scalar sourceMean, sourceStd;
    cv::meanStdDev(image, sourceMean, sourceStd);
    // With weight 0.5 the spread lands halfway between source and target: about 0.5 * (10 + 20) =
    // 15.
    EXPECT_NEAR(stddev[0], 0.5 * (sourceStd[0] + 20), 0.5);

    // A flat picture has no contrast to scale and is only shifted (not blanked).
    cv::Mat flat(10, 10, CV_8UC1, cv::Scalar(40)), shifted;
    // The flat image has zero spread, so only its mean moves halfway from 40 toward 100, giving 70
    // everywhere.
    tracker::adjustIntensities(flat, shifted, 100, 20, 0.5);
    EXPECT_EQ(cv::countNonZero(shifted != 70), 0);
    cv::Mat colour(4, 4, CV_8UC3);
    // Only single-channel images are accepted.
    EXPECT_THROW(tracker::adjustIntensities(colour, colour, 100, 20, 1), std::invalid_argument);
}

TEST(ImageUtils, RotateByQuarterTurns) {
    cv::Mat image = (cv::Mat_<uchar>(2, 3) << 1, 2, 3, 4, 5, 6);
    struct Case {
        int turns;
        cv::Mat expected;
    };
    // A positive turn rotates clockwise: [1 2 3; 4 5 6] becomes [4 1; 5 2; 6 3]. -1 and 3 give the
    // same result, and 0 and 4 give the unchanged image.
    const Case cases[] = {
        {1, (cv::Mat_<uchar>(3, 2) << 4, 1, 5, 2, 6, 3)},
        {-1, (cv::Mat_<uchar>(3, 2) << 3, 6, 2, 5, 1, 4)},
        {3, (cv::Mat_<uchar>(3, 2) << 3, 6, 2, 5, 1, 4)},
        {2, (cv::Mat_<uchar>(2, 3) << 6, 5, 4, 3, 2, 1)},
        {4, image},
        {0, image},
    };
    for (const Case &c : cases) {
        cv::Mat out;
        tracker::rotateImage(image, out, c.turns);
        ASSERT_EQ(out.size(), c.expected.size()) << c.turns;
        EXPECT_EQ(cv::norm(out, c.expected, cv::NORM_INF), 0) << c.turns;
    }
    cv::Mat copy;
    // Eight turns come back to the original layout but still into a separate buffer.
    tracker::rotateImage(image, copy, 8);
    EXPECT_NE(copy.data, image.data);
    const uchar *before = image.data;
    // Zero turns in place keeps the original buffer rather than reallocating it.
    tracker::rotateImage(image, image, 0);
    EXPECT_EQ(image.data, before);
}

} // namespace
