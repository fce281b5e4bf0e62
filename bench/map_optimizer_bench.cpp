// Map optimiser on seeded synthetic stereo maps: a local bundle adjustment of 8 free and 20
// fixed key frames with 1,000 map points (budget about 40 ms on one core) and a global one of
// 200 key frames. Each run optimises a fresh copy of the same perturbed map; only optimize is
// timed. Counters: solver iterations and milliseconds per iteration.

#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/map_slice.hpp"
#include "slam/optimization/synthetic_map.hpp"

namespace {

void runBundleAdjustment(benchmark::State &state, const synthetic_map::Options &options, int fixedKeyFrames) {
    odometry::Parameters parameters;
    auto source = slam::Map::create();
    synthetic_map::build(*source, options);
    slam::MapSlice slice;
    slice.wholeMap(*source, nullptr);
    for (int id = 1; id <= fixedKeyFrames; ++id) slice.fixed.insert({slam::MapSlice::kKeyFrame, id});
    slice.anchorKeyFrame = fixedKeyFrames + 1;

    auto optimizer = slam::MapOptimizer::create(parameters, 0);
    auto scratch = slam::Map::create();
    double seconds = 0;
    long iterations = 0;
    for (auto _ : state) {
        slice.extract(*source, *scratch);
        const auto start = std::chrono::steady_clock::now();
        const int result = optimizer->optimize(*scratch, &slice);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        if (result == slam::MapOptimizer::kFailed) state.SkipWithError("optimize failed");
        seconds += elapsed;
        iterations += optimizer->lastSolve().iterations;
    }
    state.counters["solver_iterations"] = benchmark::Counter(double(iterations), benchmark::Counter::kAvgIterations);
    state.counters["ms_per_solver_iteration"] = iterations ? 1e3 * seconds / double(iterations) : 0;
    state.counters["final_cost"] = optimizer->lastSolve().finalCost;
    Eigen::VectorXd residuals;
    slice.extract(*source, *scratch);
    optimizer->evaluate(*scratch, &slice, nullptr, &residuals, nullptr, nullptr);
    state.counters["residuals"] = double(residuals.size());
}

void BM_LocalBundleAdjustment(benchmark::State &state) {
    synthetic_map::Options options;
    options.keyFrames = 28;
    options.points = 1000;
    options.keyFrameSpacing = 0.5; // a map point is seen by about a dozen key frames
    options.exactKeyFrames = 20; // the fixed ones come from earlier adjustments
    runBundleAdjustment(state, options, 20);
}
BENCHMARK(BM_LocalBundleAdjustment)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Building the local problem and evaluating its cost once: the part of a solve that does not
// depend on the iteration count.
void BM_LocalProblemBuild(benchmark::State &state) {
    odometry::Parameters parameters;
    synthetic_map::Options options;
    options.keyFrames = 28;
    options.points = 1000;
    options.keyFrameSpacing = 0.5;
    options.exactKeyFrames = 20;
    auto map = slam::Map::create();
    synthetic_map::build(*map, options);
    slam::MapSlice slice;
    slice.wholeMap(*map, nullptr);
    for (int id = 1; id <= 20; ++id) slice.fixed.insert({slam::MapSlice::kKeyFrame, id});
    auto optimizer = slam::MapOptimizer::create(parameters, 0);
    for (auto _ : state) benchmark::DoNotOptimize(optimizer->evaluate(*map, &slice, nullptr, nullptr, nullptr, nullptr));
}
BENCHMARK(BM_LocalProblemBuild)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GlobalBundleAdjustment(benchmark::State &state) {
    synthetic_map::Options options;
    options.keyFrames = 200;
    options.points = 2000;
    options.keyFrameSpacing = 0.5;
    runBundleAdjustment(state, options, 1);
}
BENCHMARK(BM_GlobalBundleAdjustment)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
