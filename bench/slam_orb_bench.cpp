// Pyramid, FAST corners and ORB descriptors of one 640x400 grey key-frame image (500 features,
// 8 levels, scale 1.2) against OpenCV's ORB with the same budget on the same frame, in one run:
// a rendered frame and a real one (cropped to 640x400). Run pinned to one core, e.g.
//   taskset -c 2 build/release/bench/bench_slam_orb
// OpenCV is held to one thread. Counters: key points (ours: descriptors) per image and, for
// ours, heap allocations per image once the detector is warm. Last, a descriptor-quality
// comparison on a turned copy of each frame.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "slam/orb_descriptors.hpp"
#include "support/allocation_counter.hpp"
#include "support/shared_dir.hpp"

namespace {

const cv::Mat &benchFrame(int which) {
    static const cv::Mat frames[2] = {
        cv::imread(std::string(SLAM_ORB_SIM_DIR) + "/frames1/00000010.png", cv::IMREAD_GRAYSCALE),
        [] {
            const cv::Mat real = cv::imread(std::string(MURVEX_SHARED_DIR) +
                "/data/euroc-v2-micro/frames1/00000010.png", cv::IMREAD_GRAYSCALE);
            if (real.empty()) return real;
            return real(cv::Rect((real.cols - 640) / 2, (real.rows - 400) / 2, 640, 400)).clone();
        }(),
    };
    const cv::Mat &frame = frames[which];
    if (frame.empty() || frame.cols != 640 || frame.rows != 400) {
        std::fprintf(stderr, "benchmark frame %d missing or not 640x400\n", which);
        std::abort();
    }
    return frame;
}

void BM_SlamOrbOurs(benchmark::State &state) {
    const cv::Mat &frame = benchFrame(static_cast<int>(state.range(0)));
    cv::setNumThreads(1);
    const odometry::Parameters parameters;
    auto descriptors = slam::OrbDescriptors::create(parameters.slam);
    auto detector = descriptors->createDetector(frame.cols, frame.rows, parameters.tracker);
    std::vector<slam::MultiLevelKeyPoint> keyPoints;
    detector->detect(frame, keyPoints);
    std::size_t described = 0, allocations = 0, runs = 0;
    for (auto _ : state) {
        const std::size_t before = test_support::allocationCount();
        detector->detect(frame, keyPoints);
        allocations += test_support::allocationCount() - before;
        ++runs;
        for (const slam::MultiLevelKeyPoint &k : keyPoints) described += k.descriptors.size();
        benchmark::DoNotOptimize(keyPoints.data());
    }
    state.counters["keypoints"] = benchmark::Counter(static_cast<double>(described), benchmark::Counter::kAvgIterations);
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_SlamOrbOpenCv(benchmark::State &state) {
    const cv::Mat &frame = benchFrame(static_cast<int>(state.range(0)));
    cv::setNumThreads(1);
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8);
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat out;
    orb->detectAndCompute(frame, cv::noArray(), keyPoints, out);
    std::size_t found = 0;
    for (auto _ : state) {
        orb->detectAndCompute(frame, cv::noArray(), keyPoints, out);
        found += keyPoints.size();
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["keypoints"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

// Descriptor quality beside OpenCV's (whose learned pattern ours does not copy): key points of
// the frame and of a copy turned by 20 degrees about its centre, each key point of the copy
// matched to its nearest descriptor in the frame; counter "correct" is the fraction of matches
// that land within 3 pixels of where the turn puts them. Timing here means nothing.
constexpr double kTurnDegrees = 20;

cv::Mat turnedFrame(const cv::Mat &frame, cv::Mat &turn) {
    turn = cv::getRotationMatrix2D(cv::Point2f(frame.cols / 2.0f, frame.rows / 2.0f), kTurnDegrees, 1.0);
    cv::Mat turned;
    cv::warpAffine(frame, turned, turn, frame.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    return turned;
}

bool landsNear(const cv::Mat &turn, cv::Point2f original, cv::Point2f seen) {
    const double x = turn.at<double>(0, 0) * original.x + turn.at<double>(0, 1) * original.y + turn.at<double>(0, 2);
    const double y = turn.at<double>(1, 0) * original.x + turn.at<double>(1, 1) * original.y + turn.at<double>(1, 2);
    return std::hypot(x - seen.x, y - seen.y) < 3.0;
}

void BM_SlamOrbMatchQualityOurs(benchmark::State &state) {
    const cv::Mat &frame = benchFrame(static_cast<int>(state.range(0)));
    cv::Mat turn;
    const cv::Mat turned = turnedFrame(frame, turn);
    const odometry::Parameters parameters;
    auto descriptors = slam::OrbDescriptors::create(parameters.slam);
    auto detector = descriptors->createDetector(frame.cols, frame.rows, parameters.tracker);
    std::vector<slam::MultiLevelKeyPoint> a, b;
    std::vector<cv::DMatch> matches;
    double correct = 0;
    for (auto _ : state) {
        detector->detect(frame, a);
        detector->detect(turned, b);
        descriptors->matchKeyPoints(a, b, matches);
        int good = 0;
        for (const cv::DMatch &m : matches) {
            const auto &from = a[static_cast<std::size_t>(m.trainIdx)], &to = b[static_cast<std::size_t>(m.queryIdx)];
            good += landsNear(turn, {from.x, from.y}, {to.x, to.y});
        }
        correct = matches.empty() ? 0 : static_cast<double>(good) / static_cast<double>(matches.size());
    }
    state.counters["correct"] = correct;
    state.counters["matches"] = static_cast<double>(matches.size());
}

void BM_SlamOrbMatchQualityOpenCv(benchmark::State &state) {
    const cv::Mat &frame = benchFrame(static_cast<int>(state.range(0)));
    cv::Mat turn;
    const cv::Mat turned = turnedFrame(frame, turn);
    cv::setNumThreads(1);
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8);
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::KeyPoint> a, b;
    cv::Mat da, db;
    std::vector<cv::DMatch> matches;
    double correct = 0;
    for (auto _ : state) {
        orb->detectAndCompute(frame, cv::noArray(), a, da);
        orb->detectAndCompute(turned, cv::noArray(), b, db);
        matcher.match(db, da, matches);
        int good = 0;
        for (const cv::DMatch &m : matches) {
            good += landsNear(turn, a[static_cast<std::size_t>(m.trainIdx)].pt, b[static_cast<std::size_t>(m.queryIdx)].pt);
        }
        correct = matches.empty() ? 0 : static_cast<double>(good) / static_cast<double>(matches.size());
    }
    state.counters["correct"] = correct;
    state.counters["matches"] = static_cast<double>(matches.size());
}

// Argument: 0 rendered frame, 1 real frame. Interleaved so both run under the same conditions.
BENCHMARK(BM_SlamOrbOurs)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SlamOrbOpenCv)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SlamOrbOurs)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SlamOrbOpenCv)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SlamOrbMatchQualityOurs)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SlamOrbMatchQualityOpenCv)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
