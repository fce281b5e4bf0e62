// Remapping a 640 x 480 grey image through a precomputed table: ours against OpenCV's
// bilinear remap with 16-bit fixed-point maps. The counter "allocations" is the number of
// heap allocations per remap call (must be 0 for ours).
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/image_remap.hpp"

// Counting replacements of the global allocation functions; GCC mistakes the free of a
// pointer from the replaced operator new for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> allocationCount{0};
}

void *operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Undistortion-like mapping: output pixel -> point of a barrel-distorted source image.
util::ImageRemap::Point distort(int c, int r) {
    const float f = 450.0f, cx = 319.5f, cy = 239.5f, k1 = -0.25f, k2 = 0.05f;
    const float x = (c - cx) / f, y = (r - cy) / f;
    const float r2 = x * x + y * y;
    const float s = 1.0f + k1 * r2 + k2 * r2 * r2;
    return {f * x * s + cx, f * y * s + cy};
}

cv::Mat testImage() {
    cv::Mat image(kHeight, kWidth, CV_8UC1);
    cv::randu(image, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    return image;
}

void reportAllocations(benchmark::State &state, long before) {
    state.counters["allocations"] =
        benchmark::Counter(double(allocationCount.load() - before) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_ImageRemap(benchmark::State &state) {
    const cv::Mat source = testImage();
    const auto remap = util::ImageRemap::create(kWidth, kHeight, kWidth, kHeight, distort);
    cv::Mat output(kHeight, kWidth, CV_8UC1);
    const long before = allocationCount.load();
    for (auto _ : state) {
        remap->remap(source.data, 1, 1, true, output.data);
        benchmark::DoNotOptimize(output.data);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_ImageRemap);

void cvRemap(benchmark::State &state, int threads) {
    const int previousThreads = cv::getNumThreads();
    cv::setNumThreads(threads);
    const cv::Mat source = testImage();
    cv::Mat mapX(kHeight, kWidth, CV_32FC1), mapY(kHeight, kWidth, CV_32FC1);
    for (int r = 0; r < kHeight; ++r) {
        for (int c = 0; c < kWidth; ++c) {
            const auto p = distort(c, r);
            mapX.at<float>(r, c) = p.x;
            mapY.at<float>(r, c) = p.y;
        }
    }
    cv::Mat map1, map2;
    cv::convertMaps(mapX, mapY, map1, map2, CV_16SC2);
    cv::Mat output(kHeight, kWidth, CV_8UC1);
    const long before = allocationCount.load();
    for (auto _ : state) {
        cv::remap(source, output, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        benchmark::DoNotOptimize(output.data);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
    cv::setNumThreads(previousThreads);
}

void BM_CvRemapOneThread(benchmark::State &state) { cvRemap(state, 1); }
BENCHMARK(BM_CvRemapOneThread);

void BM_CvRemapDefaultThreads(benchmark::State &state) { cvRemap(state, -1); }
BENCHMARK(BM_CvRemapDefaultThreads)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
