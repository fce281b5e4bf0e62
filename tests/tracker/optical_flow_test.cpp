#include "tracker/optical_flow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "cameras/image_pyramid.hpp"
#include "support/euroc_micro.hpp"
#include "tracker/feature_detector.hpp"

namespace {

using tracker::Feature;
using Points = std::vector<Feature::Point>;

// A smooth random texture, sampled with its origin moved by (dx, dy): content at (x, y) of the
// unshifted image appears at (x + dx, y + dy).
cv::Mat shiftedTexture(int width, int height, double dx, double dy) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(0, 1);
    struct Wave {
        double kx, ky, phase, amplitude;
    };
    std::vector<Wave> waves;
    for (int i = 0; i < 24; ++i) {
        const double angle = 2 * M_PI * uniform(random), period = 10 + 40 * uniform(random);
        waves.push_back({std::cos(angle) * 2 * M_PI / period, std::sin(angle) * 2 * M_PI / period,
            2 * M_PI * uniform(random), 8 + 6 * uniform(random)});
    }
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double v = 128;
            for (const Wave &w : waves) v += w.amplitude * std::sin(w.kx * (x - dx) + w.ky * (y - dy) + w.phase);
            image.at<uchar>(y, x) = cv::saturate_cast<uchar>(v);
        }
    }
    return image;
}

Points grid(int columns, int rows, float x0, float y0, float step) {
    Points points;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) points.push_back({x0 + c * step, y0 + r * step});
    }
    return points;
}

class OpticalFlowTest : public testing::Test {
protected:
    odometry::Parameters parameters;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramids =
        tracker::ImagePyramid::Factory::build(parameters.tracker);
    std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::build(parameters.tracker);
};

TEST_F(OpticalFlowTest, RecoversSubPixelShift) {
    const double dx = 0.37, dy = -0.61;
    const cv::Mat first = shiftedTexture(640, 400, 0, 0), second = shiftedTexture(640, 400, dx, dy);
    const Points points = grid(20, 10, 40, 40, 30);
    const auto errors = [&](const odometry::Parameters &p) {
        const auto factory = tracker::ImagePyramid::Factory::build(p.tracker);
        const auto previous = factory->create(first), next = factory->create(second);
        const auto f = tracker::OpticalFlow::build(p.tracker);
        Points flowed;
        std::vector<int> statuses;
        EXPECT_EQ(f->track(*previous, *next, points, flowed, statuses, false, -1), 200);
        std::vector<double> e;
        Eigen::Vector2d mean = Eigen::Vector2d::Zero();
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(statuses[i], Feature::TRACKED);
            const Eigen::Vector2d error(flowed[i].x - points[i].x - dx, flowed[i].y - points[i].y - dy);
            e.push_back(error.norm());
            mean += error / points.size();
        }
        std::sort(e.begin(), e.end());
        e.push_back(mean.norm());
        return e;
    };
    // Default settings stop once an update is below 0.03 px: single points scatter by a few
    // hundredths, the shift as a whole is exact.
    const std::vector<double> byDefault = errors(parameters);
    EXPECT_LT(byDefault[100], 0.05);
    EXPECT_LT(byDefault[189], 0.1);
    EXPECT_LT(byDefault.back(), 0.01);
    // A larger window averages the pixel noise: every point within 0.05 px.
    odometry::Parameters tight;
    tight.tracker.opticalFlowWindowSize = 21;
    tight.tracker.opticalFlowEpsilon = 0.001;
    const std::vector<double> tightened = errors(tight);
    EXPECT_LT(tightened[199], 0.05);

    // An initial guess is followed from where it is.
    const auto previous = pyramids->create(first), next = pyramids->create(second);
    std::vector<int> statuses;
    Points guessed(points.size());
    for (size_t i = 0; i < points.size(); ++i) guessed[i] = {points[i].x + 0.3f, points[i].y - 0.5f};
    flow->track(*previous, *next, points, guessed, statuses, true, -1);
    for (size_t i = 0; i < points.size(); ++i) EXPECT_NEAR(guessed[i].x - points[i].x, dx, 0.15);
    Points wrongCount(3);
    EXPECT_THROW(flow->track(*previous, *next, points, wrongCount, statuses, true, -1), std::invalid_argument);
}

// The same points and statuses as the image library's own call (which also reports errors) on
// the same pyramids, also for points that fail or leave the image.
TEST_F(OpticalFlowTest, EqualsTheLibraryCall) {
    const cv::Mat first = shiftedTexture(640, 400, 0, 0), second = shiftedTexture(640, 400, 3.3, -2.1);
    Points points = grid(20, 10, 10, 10, 31);
    points.push_back({638, 5});
    points.push_back({-30, 50});
    const auto previous = pyramids->create(first), next = pyramids->create(second);
    Points flowed;
    std::vector<int> statuses;
    // A call with other settings first: the compared call must not inherit them.
    Points guessed = points;
    flow->track(*previous, *next, points, guessed, statuses, true, 1);
    flow->track(*previous, *next, points, flowed, statuses, false, -1);

    std::vector<cv::Point2f> in, out;
    for (const Feature::Point &p : points) in.push_back({p.x, p.y});
    std::vector<uchar> found;
    std::vector<float> error;
    const auto &t = parameters.tracker;
    const cv::Size window(t.opticalFlowWindowSize, t.opticalFlowWindowSize);
    cv::calcOpticalFlowPyrLK(previous->getLevels(), next->getLevels(), in, out, found, error, window,
        t.opticalFlowMaxLevel,
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, t.opticalFlowMaxIterations,
            t.opticalFlowEpsilon),
        0, t.opticalFlowMinEigenvalue);
    ASSERT_EQ(flowed.size(), out.size());
    int failed = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(flowed[i].x, out[i].x) << i;
        EXPECT_EQ(flowed[i].y, out[i].y) << i;
        // A point that ends outside the image is reported so, whatever the library found.
        if (statuses[i] != Feature::OUTSIDE_IMAGE) {
            EXPECT_EQ(statuses[i] == Feature::TRACKED, found[i] != 0) << i;
        }
        failed += !found[i];
    }
    EXPECT_GT(failed, 0);
}

TEST_F(OpticalFlowTest, BorderStatusCodes) {
    // On a flat picture nothing can be followed: the point stays at its initial guess, so its
    // status tells lost-inside (3) from outside (5). The image is 640 wide and 400 high.
    const auto flat = pyramids->create(cv::Mat(400, 640, CV_8UC1, cv::Scalar(90)));
    const Points points = {{600, 200}, {600, 200}, {600, 200}, {600, 200}, {600, 200}, {600, 200}};
    Points guesses = {{640.0f, 200}, {639.99f, 200}, {-0.001f, 200}, {300, 400.0f}, {300, 399.99f}, {0, 0}};
    std::vector<int> statuses;
    flow->track(*flat, *flat, points, guesses, statuses, true, -1);
    EXPECT_EQ(statuses, (std::vector<int>{5, 3, 5, 5, 3, 3}));

    // A followed point that lands outside the image is outside, not tracked.
    const auto previous = pyramids->create(shiftedTexture(640, 400, 0, 0));
    const auto next = pyramids->create(shiftedTexture(640, 400, 3, 0));
    Points flowed;
    flow->track(*previous, *next, {{638.5f, 200}, {300, 200}}, flowed, statuses, false, -1);
    EXPECT_GE(flowed[0].x, 640.0f);
    EXPECT_EQ(statuses, (std::vector<int>{5, 1}));
}

TEST_F(OpticalFlowTest, EmptyInputAndMissingLevels) {
    const auto image = pyramids->create(shiftedTexture(64, 64, 0, 0));
    Points flowed = {{1, 1}};
    std::vector<int> statuses = {1};
    EXPECT_EQ(flow->track(*image, *image, {}, flowed, statuses, false, -1), 0);
    EXPECT_TRUE(flowed.empty());
    EXPECT_TRUE(statuses.empty());
}

// The pyramid ends at the picture's size: any higher level asked for follows points exactly as
// the picture's last level does, up to the largest int.
TEST_F(OpticalFlowTest, LevelsBeyondThePictureTrackAsItsLast) {
    const cv::Mat first = shiftedTexture(320, 240, 0, 0), second = shiftedTexture(320, 240, 9.3, -4.2);
    const Points points = grid(8, 6, 20, 20, 37);
    const auto track = [&](int maxLevel, Points &flowed, std::vector<int> &statuses) {
        odometry::Parameters p;
        p.tracker.opticalFlowMaxLevel = maxLevel;
        const auto factory = tracker::ImagePyramid::Factory::build(p.tracker);
        const auto previous = factory->create(first), next = factory->create(second);
        tracker::OpticalFlow::build(p.tracker)->track(*previous, *next, points, flowed, statuses, false, -1);
        return next->getLevels().size();
    };
    Points last, flowed;
    std::vector<int> lastStatuses, statuses;
    const size_t levels = track(13, last, lastStatuses);
    EXPECT_LT(levels, 2u * 14u);
    for (int maxLevel : {14, 40, std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(maxLevel);
        EXPECT_EQ(track(maxLevel, flowed, statuses), levels);
        ASSERT_EQ(flowed.size(), last.size());
        for (size_t i = 0; i < last.size(); ++i) {
            EXPECT_EQ(flowed[i].x, last[i].x) << i;
            EXPECT_EQ(flowed[i].y, last[i].y) << i;
        }
        EXPECT_EQ(statuses, lastStatuses);
    }
}

TEST_F(OpticalFlowTest, IterationOverrideAppliesToOneCall) {
    // One level and a shift of two pixels: one iteration cannot get there, twenty can.
    parameters.tracker.opticalFlowMaxLevel = 0;
    const auto localPyramids = tracker::ImagePyramid::Factory::build(parameters.tracker);
    const auto previous = localPyramids->create(shiftedTexture(320, 240, 0, 0));
    const auto next = localPyramids->create(shiftedTexture(320, 240, 2.0, 0));
    const Points points = grid(5, 4, 60, 60, 40);
    const auto meanError = [&](int maxIterations) {
        Points flowed;
        std::vector<int> statuses;
        flow->track(*previous, *next, points, flowed, statuses, false, maxIterations);
        double sum = 0;
        for (size_t i = 0; i < points.size(); ++i) sum += std::abs(flowed[i].x - points[i].x - 2.0);
        return sum / points.size();
    };
    const double configured = meanError(-1);
    EXPECT_LT(configured, 0.05);
    EXPECT_GT(meanError(1), 10 * configured + 0.1);
    EXPECT_DOUBLE_EQ(meanError(0), configured);
    EXPECT_DOUBLE_EQ(meanError(-1), configured);
}

TEST_F(OpticalFlowTest, RealSequenceFlowsForwardAndBackConsistently) {
    const cv::Mat first = test_support::eurocFrame(0, 20), second = test_support::eurocFrame(0, 21);
    auto detector = tracker::FeatureDetector::build(first.cols, first.rows, parameters.tracker, nullptr, 0);
    Points corners, forward, backward;
    detector->detectNewFeatures(first, corners, {}, 10, nullptr);
    ASSERT_GT(corners.size(), 100u);
    const auto a = pyramids->create(first), b = pyramids->create(second);
    std::vector<int> forwardStatus, backwardStatus;
    flow->track(*a, *b, corners, forward, forwardStatus, false, -1);
    flow->track(*b, *a, forward, backward, backwardStatus, false, -1);
    std::vector<double> errors;
    for (size_t i = 0; i < corners.size(); ++i) {
        if (forwardStatus[i] != Feature::TRACKED || backwardStatus[i] != Feature::TRACKED) continue;
        errors.push_back(std::hypot(backward[i].x - corners[i].x, backward[i].y - corners[i].y));
    }
    ASSERT_GT(errors.size(), corners.size() * 8 / 10);
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() / 2], 0.1);
}

} // namespace
