// Steady-state heap allocations of the per-frame image paths, counted on this thread with
// OpenCV's worker threads off: each wrapper may allocate only what the OpenCV call it makes
// allocates by itself.
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "cameras/camera.hpp"
#include "cameras/image_pyramid.hpp"
#include "cameras/stereo_disparity.hpp"
#include "cameras/undistorter.hpp"
#include "support/allocation_counter.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/optical_flow.hpp"
#include "util/bitmap.hpp"

namespace {

using test_support::allocationCount;
using tracker::Feature;

// Runs f once and returns how many allocations the shared counter grew by meanwhile.
template <class F> std::size_t allocations(F &&f) {
    const std::size_t before = allocationCount();
    f();
    return allocationCount() - before;
}

// Gives each test a 640 by 400 blurred random image, a copy moved by a fraction of a pixel, and
// 200 points to follow or avoid.
class Allocations : public testing::Test {
protected:
    void SetUp() override {
        // Keeps OpenCV's work on this thread, where the counter sees it.
        cv::setNumThreads(0);
        image = cv::Mat(400, 640, CV_8UC1);
        cv::RNG(4).fill(image, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
        shifted = cv::Mat(400, 640, CV_8UC1);
        // Translates by 0.4 px in x and -0.3 px in y, so flow has a sub-pixel answer to find.
        cv::warpAffine(image, shifted, cv::Matx23d(1, 0, 0.4, 0, 1, -0.3), image.size());
        // i % 20 picks the column and i / 20 the row, giving a 20 by 10 grid from (30, 30) to
        // (581, 336), well inside the image.
        for (int i = 0; i < 200; ++i) points.push_back({30.0f + (i % 20) * 29, 30.0f + (i / 20) * 34});
    }

    cv::Mat image, shifted;
    std::vector<Feature::Point> points;
    odometry::Parameters parameters;
};

TEST_F(Allocations, PyramidAndFlowAddNothingToOpenCv) {
    auto factory = tracker::ImagePyramid::Factory::build(parameters.tracker);
    auto flow = tracker::OpticalFlow::build(parameters.tracker);
    std::vector<Feature::Point> next;
    std::vector<int> statuses;
    const auto ours = [&] {
        auto a = factory->create(image);
        auto b = factory->create(shifted);
        flow->track(*a, *b, points, next, statuses, false, -1);
    };
    std::vector<cv::Mat> pa, pb;
    std::vector<cv::Point2f> prev(points.size()), nextDirect;
    for (size_t i = 0; i < points.size(); ++i) prev[i] = {points[i].x, points[i].y};
    std::vector<uchar> status;
    std::vector<float> error;
    // The plain OpenCV sequence used as the reference: 11 by 11 window, 3 levels, at most 20
    // iterations or an update below 0.03 px, minimum eigenvalue 0.001.
    const auto direct = [&] {
        cv::buildOpticalFlowPyramid(image, pa, cv::Size(11, 11), 3, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        cv::buildOpticalFlowPyramid(shifted, pb, cv::Size(11, 11), 3, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        cv::calcOpticalFlowPyrLK(pa, pb, prev, nextDirect, status, error, cv::Size(11, 11), 3,
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.03), 0, 0.001);
    };
    // Three warm-up rounds let pyramid buffers and output vectors reach their steady sizes. Growth
    // from first calls is therefore not counted.
    for (int i = 0; i < 3; ++i) {
        ours();
        direct();
    }
    // Fewer is allowed: the flow keeps its tracker object where the plain call makes one.
    EXPECT_LE(allocations(ours), allocations(direct));
}

TEST_F(Allocations, DetectorsAddNothingToOpenCv) {
    for (const char *type : {"FAST", "GFTT"}) {
        parameters.tracker.featureDetectorType = type;
        auto detector = tracker::FeatureDetector::build(640, 400, parameters.tracker, nullptr, 0);
        std::vector<Feature::Point> out;
        // The first 50 grid points are passed as features that already exist, which the detector
        // must work around.
        const std::vector<Feature::Point> existing(points.begin(), points.begin() + 50);
        const auto ours = [&] { detector->detectNewFeatures(image, out, existing, 12, nullptr); };
        // The reference detectors: FAST with threshold 10 and non-maximum suppression, or GFTT for
        // at most 200 corners with quality 0.01, minimum distance 400 / 720 * 50 ≈ 27.8 px and
        // block size 3.
        cv::Ptr<cv::Feature2D> plain = std::string(type) == "FAST"
            ? cv::Ptr<cv::Feature2D>(cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16))
            : cv::Ptr<cv::Feature2D>(cv::GFTTDetector::create(200, 0.01, 400 / 720.0 * 50, 3, false, 0.04));
        std::vector<cv::KeyPoint> keypoints;
        // A mask of ones lets the reference detect everywhere.
        const cv::Mat mask(400, 640, CV_8UC1, cv::Scalar(1));
        const auto direct = [&] { plain->detect(image, keypoints, mask); };
        for (int i = 0; i < 3; ++i) {
            ours();
            direct();
        }
        // FAST is our own and keeps its storage; GFTT allocates what OpenCV's call does.
        if (std::string(type) == "FAST") {
            EXPECT_EQ(allocations(ours), 0u);
        } else {
            EXPECT_EQ(allocations(ours), allocations(direct)) << type;
        }
    }
    std::vector<Feature::Point> many(points);
    // Runs on a copy of the grid, so the selection must work inside existing storage.
    EXPECT_EQ(allocations([&] { tracker::selectSpacedPoints(many, points, 40, 100); }), 0u);
}

TEST_F(Allocations, UndistortionAndDisparityAddNothing) {
    api::CameraModelParameters c;
    // A focal length of 400 with the principal point at the centre of the 640 by 400 image, in
    // pixel-centre coordinates.
    c.fx = c.fy = 400;
    c.cx = 319.5;
    c.cy = 199.5;
    c.model = 2;
    c.distortionCoefficients = {-0.28, 0.07, 0, 0, 0, 0, 0, 0};
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(c, 640, 400);
    parameters.tracker.useRectification = true;
    auto undistorter = tracker::Undistorter::build(640, 400, 400, parameters);
    auto bitmap = util::Bitmap::createReference(image);
    // Warm-up undistortions first, so any maps built on first use are not counted.
    for (int i = 0; i < 3; ++i) undistorter->undistort(*bitmap, camera);
    EXPECT_EQ(allocations([&] { undistorter->undistort(*bitmap, camera); }), 0u);

    auto disparity = tracker::StereoDisparity::build(640, 400, Eigen::Matrix4d::Identity());
    auto right = util::Bitmap::createReference(shifted);
    std::shared_ptr<util::Bitmap> out;
    // The reference matcher: 64 disparities, 21 by 21 blocks, and speckle filtering with window
    // 500 and range 10.
    auto matcher = cv::StereoBM::create(64, 21);
    matcher->setSpeckleWindowSize(500);
    matcher->setSpeckleRange(10);
    cv::Mat direct;
    for (int i = 0; i < 3; ++i) {
        disparity->computeDisparity(out, *bitmap, *right);
        matcher->compute(image, shifted, direct);
    }
    // The wrapper may allocate exactly as much as the matcher's own compute call.
    EXPECT_EQ(allocations([&] { disparity->computeDisparity(out, *bitmap, *right); }),
        allocations([&] { matcher->compute(image, shifted, direct); }));
}

} // namespace
