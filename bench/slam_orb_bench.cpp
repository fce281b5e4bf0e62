// Pyramid, FAST corners and ORB descriptors of one 640x400 grey key-frame image (500 features,
// 8 levels, scale 1.2) against OpenCV's ORB with the same budget on the same frame, in one run:
// a rendered frame and a real one (cropped to 640x400). Run pinned to one core, e.g.
//   taskset -c 2 build/release/bench/bench_slam_orb
// OpenCV is held to one thread. Counters: key points (ours: descriptors) per image and, for
// ours, heap allocations per image once the detector is warm.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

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

// Argument: 0 rendered frame, 1 real frame. Interleaved so both run under the same conditions.
BENCHMARK(BM_SlamOrbOurs)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SlamOrbOpenCv)->Arg(0)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SlamOrbOurs)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SlamOrbOpenCv)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
