// Our low-level vision wrappers against the OpenCV calls they make, side by side on one
// 640 x 400 grey image (OpenCV on one thread, so the pairs compare like with like):
// pyramids + pyramidal Lucas-Kanade for 200 points (and the pyramids alone), undistortion
// against cv::remap with fixed-point maps, FAST with ordering, spacing and cap (also under the
// mask of 150 tracked points, as when tracking) against plain cv::FAST.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "cameras/camera.hpp"
#include "cameras/image_pyramid.hpp"
#include "cameras/undistorter.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/optical_flow.hpp"
#include "util/bitmap.hpp"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 400;

// One scene shared by all benchmarks: a textured image, a shifted copy, and 200 track points in
// both point types.
struct Scene {
    cv::Mat image;
    cv::Mat shifted;
    std::vector<tracker::Feature::Point> points;
    std::vector<cv::Point2f> cvPoints;

    Scene() {
        // Runs when the scene is first built, so the OpenCV calls made afterwards use one thread.
        cv::setNumThreads(1);
        image = cv::Mat(kHeight, kWidth, CV_8UC1);
        // Seeded uniform noise blurred with sigma 1.5 gives smooth texture for both flow and
        // corner detection.
        cv::RNG(4).fill(image, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
        // The affine moves content 1.4 px right and 0.8 px up, so the true flow of interior points
        // is (1.4, -0.8).
        cv::warpAffine(image, shifted, cv::Matx23d(1, 0, 1.4, 0, 1, -0.8), image.size());
        for (int i = 0; i < 200; ++i) {
            // A 20 × 10 grid: x runs from 30 to 581 in steps of 29, and y from 30 to 336 in steps
            // of 34. For example, i = 21 gives (59, 64).
            points.push_back({30.0f + (i % 20) * 29, 30.0f + (i / 20) * 34});
            cvPoints.push_back({points.back().x, points.back().y});
        }
    }
};

const Scene &scene() {
    // Built once on first use and then reused by every benchmark.
    static const Scene s;
    return s;
}

// A camera with focal length 400, principal point at the image centre, and nonzero distortion
// coefficients.
std::shared_ptr<const tracker::Camera> distortedCamera() {
    api::CameraModelParameters c;
    c.fx = c.fy = 400;
    c.cx = 319.5;
    c.cy = 199.5;
    c.model = 2;
    c.distortionCoefficients = {-0.28, 0.07, 0.0002, 0.00002, 0, 0, 0, 0};
    return tracker::Camera::build(c, kWidth, kHeight);
}

void BM_FlowOurs(benchmark::State &state) {
    const Scene &s = scene();
    odometry::Parameters parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters.tracker);
    auto flow = tracker::OpticalFlow::build(parameters.tracker);
    std::vector<tracker::Feature::Point> next;
    std::vector<int> statuses;
    for (auto _ : state) {
        // Both pyramids are built inside the loop, so each iteration times two pyramid builds plus
        // the track, matching the OpenCV pair.
        auto a = factory->create(s.image);
        auto b = factory->create(s.shifted);
        flow->track(*a, *b, s.points, next, statuses, false, -1);
        benchmark::DoNotOptimize(next.data());
    }
}
BENCHMARK(BM_FlowOurs)->Unit(benchmark::kMicrosecond);

void BM_FlowOpenCv(benchmark::State &state) {
    const Scene &s = scene();
    std::vector<cv::Mat> a, b;
    std::vector<cv::Point2f> next;
    std::vector<uchar> status;
    std::vector<float> error;
    const cv::Size window(11, 11);
    for (auto _ : state) {
        // Three pyramid levels with precomputed derivatives for the 11 × 11 window.
        cv::buildOpticalFlowPyramid(s.image, a, window, 3, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        cv::buildOpticalFlowPyramid(s.shifted, b, window, 3, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        // Stops after 20 iterations or a 0.03 step; flags 0 and a minimum-eigenvalue threshold of
        // 0.001.
        cv::calcOpticalFlowPyrLK(a, b, s.cvPoints, next, status, error, window, 3,
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.03), 0, 0.001);
        benchmark::DoNotOptimize(next.data());
    }
}
BENCHMARK(BM_FlowOpenCv)->Unit(benchmark::kMicrosecond);

// The two pyramids of the flow pair alone: pooled (as the odometry makes them) against the
// OpenCV call into two reused level lists.
void BM_PyramidsOurs(benchmark::State &state) {
    const Scene &s = scene();
    odometry::Parameters parameters;
    auto factory = tracker::ImagePyramid::Factory::build(parameters.tracker);
    for (auto _ : state) {
        auto a = factory->create(s.image);
        auto b = factory->create(s.shifted);
        // Both pyramids leave scope at the end of each iteration, so every iteration creates them
        // afresh from the factory.
        benchmark::DoNotOptimize(b->getLevels().data());
    }
}
BENCHMARK(BM_PyramidsOurs)->Unit(benchmark::kMicrosecond);

void BM_PyramidsOpenCv(benchmark::State &state) {
    const Scene &s = scene();
    std::vector<cv::Mat> a, b;
    const cv::Size window(11, 11);
    for (auto _ : state) {
        cv::buildOpticalFlowPyramid(s.image, a, window, 3, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        cv::buildOpticalFlowPyramid(s.shifted, b, window, 3, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_PyramidsOpenCv)->Unit(benchmark::kMicrosecond);

void BM_UndistortOurs(benchmark::State &state) {
    odometry::Parameters parameters;
    // Rectification is switched on for the undistorter built from these parameters.
    parameters.tracker.useRectification = true;
    auto undistorter = tracker::Undistorter::build(kWidth, kHeight, 400, parameters);
    const auto camera = distortedCamera();
    cv::Mat image = scene().image.clone();
    // The bitmap is made once outside the loop, so only undistortion is timed.
    auto bitmap = util::Bitmap::createReference(image);
    for (auto _ : state) {
        auto result = undistorter->undistort(*bitmap, camera);
        benchmark::DoNotOptimize(result.bitmap->getMat().data);
    }
}
BENCHMARK(BM_UndistortOurs)->Unit(benchmark::kMicrosecond);

void BM_UndistortCvRemap(benchmark::State &state) {
    // The same mapping as the undistorter's table, as OpenCV's fixed-point maps.
    const auto camera = distortedCamera();
    // For each output pixel, the normalised ray ((x - 320) / 400, (y - 200) / 400, 1) is projected
    // through the distorted camera. At x = 0 the ray's x component is -0.8.
    cv::Mat mapX(kHeight, kWidth, CV_32FC1), mapY(kHeight, kWidth, CV_32FC1);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // If rayToPixel leaves the pixel at (-1, -1), the map points outside the source, and
            // BORDER_CONSTANT fills that output pixel with 0.
            Eigen::Vector2d pixel(-1, -1);
            camera->rayToPixel(Eigen::Vector3d((x - 320) / 400.0, (y - 200) / 400.0, 1), pixel);
            mapX.at<float>(y, x) = static_cast<float>(pixel.x());
            mapY.at<float>(y, x) = static_cast<float>(pixel.y());
        }
    }
    cv::Mat map1, map2;
    // CV_16SC2 splits the float maps into integer coordinates (map1) and interpolation-table
    // indices (map2), OpenCV's fixed-point form.
    cv::convertMaps(mapX, mapY, map1, map2, CV_16SC2);
    // Allocated by the first remap and reused by later ones of the same size.
    cv::Mat output;
    for (auto _ : state) {
        cv::remap(scene().image, output, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(output.data);
    }
}
BENCHMARK(BM_UndistortCvRemap)->Unit(benchmark::kMicrosecond);

void BM_FastOurs(benchmark::State &state) {
    odometry::Parameters parameters;
    auto detector = tracker::FeatureDetector::buildFast(kWidth, kHeight, parameters.tracker, nullptr, 0);
    std::vector<tracker::Feature::Point> out;
    // With no existing points, detection runs without a mask.
    const std::vector<tracker::Feature::Point> existing;
    for (auto _ : state) {
        detector->detectNewFeatures(scene().image, out, existing, 12, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    // The corner count comes from the last iteration.
    state.counters["corners"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FastOurs)->Unit(benchmark::kMicrosecond);

void BM_FastOursMasked(benchmark::State &state) {
    odometry::Parameters parameters;
    auto detector = tracker::FeatureDetector::buildFast(kWidth, kHeight, parameters.tracker, nullptr, 0);
    std::vector<tracker::Feature::Point> out;
    // The first 150 grid points are seven full rows (y = 30 to 234) plus ten points of the row at
    // y = 268 (x = 30 to 291).
    const std::vector<tracker::Feature::Point> existing(scene().points.begin(), scene().points.begin() + 150);
    for (auto _ : state) {
        detector->detectNewFeatures(scene().image, out, existing, 12, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["corners"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FastOursMasked)->Unit(benchmark::kMicrosecond);

void BM_FastOpenCv(benchmark::State &state) {
    std::vector<cv::KeyPoint> keypoints;
    for (auto _ : state) {
        // Threshold 10 with non-maximum suppression and the 9-of-16 pattern, with no ordering,
        // spacing or cap, so its corner count is not expected to match ours.
        cv::FAST(scene().image, keypoints, 10, true, cv::FastFeatureDetector::TYPE_9_16);
        benchmark::DoNotOptimize(keypoints.data());
    }
    state.counters["corners"] = static_cast<double>(keypoints.size());
}
BENCHMARK(BM_FastOpenCv)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
