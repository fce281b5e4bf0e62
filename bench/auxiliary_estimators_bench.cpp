// Per-sample and per-frame costs of the auxiliary estimators: one accelerometer sample through
// the stationarity detector (push and verdict, full 50-sample windows) and one frame through
// the tracking-quality estimator. The counter "allocations" is heap allocations per call
// (0 expected: both run on every sample or frame).

#include <random>

#include <benchmark/benchmark.h>

#include "odometry/updates/stationarity_detector.hpp"
#include "odometry/updates/tracking_quality.hpp"
#include "parameters/parameters.hpp"
#include "support/malloc_counter.hpp"

namespace {

void reportAllocations(benchmark::State &state, long before) {
    state.counters["allocations"] =
        benchmark::Counter(double(test_support::mallocCount() - before) / double(state.iterations()));
}

void BM_StationarityPush(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.stationarityDetectionEnabled = true;
    odometry::StationarityDetector detector(parameters);
    std::mt19937 generator(1);
    std::normal_distribution<double> noise(0.0, 0.01);
    for (int i = 0; i < 100; ++i) detector.push(noise(generator), noise(generator), 9.81 + noise(generator));
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        detector.push(noise(generator), noise(generator), 9.81 + noise(generator));
        benchmark::DoNotOptimize(detector.isStationary());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_StationarityPush);

void BM_TrackingQualityUpdate(benchmark::State &state) {
    const odometry::Parameters parameters;
    auto estimator = odometry::TrackingQualityEstimator::build(parameters);
    const std::int32_t counts[2][2] = {{5, 5}, {8, 3}};
    double time = 0;
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        time += 1.0 / 30;
        estimator->update(false, counts[static_cast<int>(time * 7) % 2], time);
        benchmark::DoNotOptimize(estimator->getState());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_TrackingQualityUpdate);

} // namespace

BENCHMARK_MAIN();
