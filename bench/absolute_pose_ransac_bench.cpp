// Absolute-pose RANSAC on 200 matches with 30 % gross outliers: ours against OpenCV's
// solvePnPRansac (P3P) on the same data, the same threshold and the same iteration cap.
// Thresholds: ours compares the squared reprojection error in normalised units with
// kThreshold; OpenCV (identity camera matrix) compares the reprojection distance with
// sqrt(kThreshold), the same test.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "estimation/absolute_pose.hpp"
#include "estimation/random.hpp"
#include "support/synthetic_pnp.hpp"

namespace {

constexpr double kThreshold = 1e-4;
constexpr int kMaxIterations = 500;
constexpr double kFailureProbability = 0.01;

const synthetic::PnpProblem &problem() {
    static const synthetic::PnpProblem instance = [] {
        synthetic::PnpOptions options;
        options.numPoints = 200;
        options.outlierRatio = 0.3;
        options.noise = 0.0005;
        return synthetic::makePnpProblem(options, 2024);
    }();
    return instance;
}

// state.range(0): minIterations (1 lets the adaptive bound stop as early as OpenCV's does;
// 50 is the engine's default).
void BM_OursAbsolutePoseRansac(benchmark::State &state) {
    theia::RansacParameters parameters;
    parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    parameters.errorThreshold = kThreshold;
    parameters.failureProbability = kFailureProbability;
    parameters.minIterations = static_cast<int>(state.range(0));
    parameters.maxIterations = kMaxIterations;
    auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(parameters, theia::kRansac);
    const auto &data = problem().matches;
    theia::RansacSummary summary;
    double inliers = 0, iterations = 0;
    for (auto _ : state) {
        theia::CalibratedAbsolutePose pose;
        benchmark::DoNotOptimize(estimator->estimate(data, &pose, &summary));
        benchmark::DoNotOptimize(pose);
        inliers += static_cast<double>(summary.inliers.size());
        iterations += summary.numIterations;
    }
    state.counters["inliers"] = benchmark::Counter(inliers, benchmark::Counter::kAvgIterations);
    state.counters["iterations"] = benchmark::Counter(iterations, benchmark::Counter::kAvgIterations);
    state.counters["trueInliers"] = static_cast<double>(problem().inliers.size());
}
BENCHMARK(BM_OursAbsolutePoseRansac)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_OpenCvSolvePnPRansacP3P(benchmark::State &state) {
    cv::setNumThreads(1);
    std::vector<cv::Point3d> objectPoints;
    std::vector<cv::Point2d> imagePoints;
    for (const auto &match : problem().matches) {
        objectPoints.emplace_back(match.worldPoint.x(), match.worldPoint.y(), match.worldPoint.z());
        imagePoints.emplace_back(match.feature.x(), match.feature.y());
    }
    const cv::Mat cameraMatrix = cv::Mat::eye(3, 3, CV_64F);
    double inliers = 0;
    for (auto _ : state) {
        cv::Mat rvec, tvec;
        std::vector<int> inlierIndices;
        benchmark::DoNotOptimize(cv::solvePnPRansac(objectPoints, imagePoints, cameraMatrix, cv::noArray(), rvec, tvec,
            false, kMaxIterations, static_cast<float>(std::sqrt(kThreshold)), 1 - kFailureProbability, inlierIndices,
            cv::SOLVEPNP_P3P));
        inliers += static_cast<double>(inlierIndices.size());
    }
    state.counters["inliers"] = benchmark::Counter(inliers, benchmark::Counter::kAvgIterations);
    state.counters["trueInliers"] = static_cast<double>(problem().inliers.size());
}
BENCHMARK(BM_OpenCvSolvePnPRansacP3P)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
