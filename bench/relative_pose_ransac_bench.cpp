// Five-point relative-pose RANSAC on 300 correspondences with 30 % gross outliers: ours
// against OpenCV's findEssentialMat (RANSAC) on the same data, threshold and confidence.
// Thresholds: ours compares the squared Sampson error in normalised units with kThreshold;
// OpenCV (identity camera matrix) compares the same squared Sampson error with the square
// of its threshold, so it gets sqrt(kThreshold). Ours also rejects correspondences behind
// either camera, which OpenCV does not.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "estimation/random.hpp"
#include "estimation/relative_pose_estimator.hpp"
#include "support/synthetic_two_view.hpp"

namespace {

constexpr double kThreshold = 1e-6;
constexpr double kConfidence = 0.999;
constexpr int kMaxIterations = 1000;

const synthetic::TwoViewProblem &problem() {
    static const synthetic::TwoViewProblem instance = [] {
        synthetic::TwoViewOptions options;
        options.numPoints = 300;
        options.outlierRatio = 0.3;
        options.noise = 0.0002;
        return synthetic::makeTwoViewProblem(options, 2024);
    }();
    return instance;
}

// state.range(0): minIterations (1 lets the adaptive bound stop where OpenCV's does; 50 is
// the tracker's default).
void BM_OursRelativePoseRansac(benchmark::State &state) {
    theia::RansacParameters parameters;
    parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    parameters.errorThreshold = kThreshold;
    parameters.failureProbability = 1 - kConfidence;
    parameters.minIterations = static_cast<int>(state.range(0));
    parameters.maxIterations = kMaxIterations;
    const auto &data = problem().correspondences;
    theia::RansacSummary summary;
    double inliers = 0, iterations = 0;
    for (auto _ : state) {
        theia::RelativePose pose;
        benchmark::DoNotOptimize(theia::estimateRelativePose(parameters, theia::kRansac, data, &pose, &summary));
        benchmark::DoNotOptimize(pose);
        inliers += static_cast<double>(summary.inliers.size());
        iterations += summary.numIterations;
    }
    state.counters["inliers"] = benchmark::Counter(inliers, benchmark::Counter::kAvgIterations);
    state.counters["iterations"] = benchmark::Counter(iterations, benchmark::Counter::kAvgIterations);
    state.counters["trueInliers"] = static_cast<double>(problem().inliers.size());
}
BENCHMARK(BM_OursRelativePoseRansac)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_OpenCvFindEssentialMat(benchmark::State &state) {
    cv::setNumThreads(1);
    std::vector<cv::Point2d> points1, points2;
    for (const auto &c : problem().correspondences) {
        points1.emplace_back(c.feature1.x(), c.feature1.y());
        points2.emplace_back(c.feature2.x(), c.feature2.y());
    }
    const cv::Mat cameraMatrix = cv::Mat::eye(3, 3, CV_64F);
    double inliers = 0;
    for (auto _ : state) {
        cv::Mat mask;
        const cv::Mat E = cv::findEssentialMat(
            points1, points2, cameraMatrix, cv::RANSAC, kConfidence, std::sqrt(kThreshold), kMaxIterations, mask);
        benchmark::DoNotOptimize(E.data);
        inliers += cv::countNonZero(mask);
    }
    state.counters["inliers"] = benchmark::Counter(inliers, benchmark::Counter::kAvgIterations);
    state.counters["trueInliers"] = static_cast<double>(problem().inliers.size());
}
BENCHMARK(BM_OpenCvFindEssentialMat)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
