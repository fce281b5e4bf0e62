// Local bundle adjustment through the adjuster, as the SLAM driver runs it after a key frame: a
// seeded synthetic stereo map of 28 key frames and 1,000 map points gives a window of 8 free and
// 20 fixed key frames. Budget: median under 40 ms on one core. Each run adjusts a fresh copy of
// the same perturbed map; only the adjustment (selection, solve, write-back, outlier removal) is
// timed.

#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "slam/optimization/synthetic_map.hpp"

namespace {

void BM_BundleAdjusterLocal(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.localBundleAdjustment = true;
    synthetic_map::Options options;
    options.keyFrames = 28;
    options.points = 1000;
    options.keyFrameSpacing = 0.35; // a map point is seen by about a dozen key frames
    options.exactKeyFrames = 20;   // the fixed ones come from earlier adjustments
    auto source = slam::Map::create();
    synthetic_map::build(*source, options);
    slam::MapSlice whole;
    whole.wholeMap(*source, nullptr);

    auto adjuster = slam::BundleAdjuster::create(parameters);
    auto map = slam::Map::create();
    long solverIterations = 0;
    for (auto _ : state) {
        whole.extract(*source, *map);
        const auto start = std::chrono::steady_clock::now();
        const int status = adjuster->localBundleAdjustment(*map, -1, {});
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (status != slam::BundleAdjuster::kImproved) state.SkipWithError("local adjustment did not improve");
        solverIterations += adjuster->optimizer().lastSolve().iterations;
    }
    int freeKeyFrames = 0, fixedKeyFrames = 0;
    for (const slam::KeyFrame &keyFrame : map->keyFrames()) {
        if (!adjuster->hadKeyFrame(keyFrame.id)) continue;
        ++(adjuster->isKeyFrameFixed(keyFrame.id) ? fixedKeyFrames : freeKeyFrames);
    }
    state.counters["free_key_frames"] = freeKeyFrames;
    state.counters["fixed_key_frames"] = fixedKeyFrames;
    state.counters["solver_iterations"] =
        benchmark::Counter(double(solverIterations), benchmark::Counter::kAvgIterations);
    state.counters["removed"] = adjuster->lastStatistics().removedCount;
}
BENCHMARK(BM_BundleAdjusterLocal)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(9)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
