// Pose optimisation of one new (pending) key frame with 200 matches to fixed map points, 0.5 px
// noise, starting 0.2 m and 5 degrees off. Each run puts the key frame back at its starting pose
// (not timed) and times one optimizePose. Counter: heap allocations per
// call; the solver builds its problem anew on each call, so the count is not zero.

#include <chrono>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/pose_optimizer.hpp"
#include "slam/pose_optimizer_scene.hpp"
#include "support/allocation_counter.hpp"

namespace {

void BM_PoseOptimizer200Matches(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.gravityPriorSigma = 0;
    pose_optimizer_scene::SceneOptions options;
    options.points = 200;
    pose_optimizer_scene::Scene scene(options);
    auto optimizer = slam::PoseOptimizer::create(parameters);
    optimizer->optimizePose(*scene.map, scene.keyFrame(), false); // warm-up

    std::size_t allocations = 0;
    for (auto _ : state) {
        scene.keyFrame().pose = scene.start;
        const std::size_t before = test_support::allocationCount();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = optimizer->optimizePose(*scene.map, scene.keyFrame(), false);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        allocations += test_support::allocationCount() - before;
        if (!ok) state.SkipWithError("optimizePose failed");
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PoseOptimizer200Matches)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
