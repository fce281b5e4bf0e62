// Re-recognition and loop closure on a map of 200 key frames: a drifted loop around a room whose
// last 30 key frames revisit the start with new map points. Recognition: one query for the last
// key frame (candidates, descriptor matching, both RANSAC checks, reprojection searches, votes).
// Closure: the RANSAC check of its descriptor matches plus the loop-closure optimisation and
// merge on a fresh copy of the map (the copy is made untimed). Counter endErrorRatio: end
// position error before / after the closure.

#include <chrono>
#include <optional>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "slam/deduplicator.hpp"
#include "slam/loop_closure_optimizer.hpp"
#include "slam/loop_closure_ransac.hpp"
#include "slam/loop_scene.hpp"
#include "slam/re_recognition.hpp"

namespace {

loop_scene::LoopOptions options200() {
    loop_scene::LoopOptions options;
    options.keyFrames = 199;
    options.revisit = 30;
    options.timeStep = 0.5;
    options.yawDriftDegrees = 0.06;
    options.positionDrift = 0.003;
    options.landmarks = 3000;
    return options;
}

void BM_ReRecognitionQuery200KeyFrames(benchmark::State &state) {
    odometry::Parameters parameters;
    loop_scene::LoopScene scene(options200());
    auto recognition = slam::ReRecognition::create(parameters, nullptr);
    slam::ReRecognition::Result result;
    for (auto _ : state) {
        recognition->matchMapPointsOutsideLocalMap(*scene.map, scene.last(), scene.map->camera(0), true, true, result);
        if (!result.recognizedKeyFrame) state.SkipWithError("not recognised");
    }
    state.counters["matches"] = static_cast<double>(result.matches.size());
}
BENCHMARK(BM_ReRecognitionQuery200KeyFrames)->Unit(benchmark::kMillisecond);

void BM_LoopClosure200KeyFrames(benchmark::State &state) {
    odometry::Parameters parameters;
    auto deduplicator = slam::Deduplicator::create(parameters.slam);
    auto optimizer = slam::LoopClosureOptimizer::create(parameters, *deduplicator, nullptr);
    auto ransac = slam::LoopClosureRansac::create(parameters, 0, nullptr);
    auto recognition = slam::ReRecognition::create(parameters, nullptr);
    slam::ReRecognition::Result found;
    {
        loop_scene::LoopScene scene(options200());
        recognition->matchMapPointsOutsideLocalMap(*scene.map, scene.last(), scene.map->camera(0), true, true, found);
    }
    if (!found.recognizedKeyFrame) {
        state.SkipWithError("not recognised");
        return;
    }
    const int targetId = found.recognizedKeyFrame->id;
    double ratio = 0;
    for (auto _ : state) {
        loop_scene::LoopScene scene(options200());
        std::vector<cv::DMatch> matches = found.matches;
        slam::LoopClosureRansac::Result checked;
        slam::LoopClosureOptimizer::Stats stats;
        const double before = scene.endError();
        const auto start = std::chrono::steady_clock::now();
        ransac->check(*scene.map, scene.last(), scene.map->camera(0), matches, checked);
        const bool ok = optimizer->optimizeLoopClosure(*scene.map, scene.last(), targetId, std::nullopt, matches,
            true, parameters.slam.loopPathMaxIdGap, stats);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) state.SkipWithError("closure refused");
        ratio = before / scene.endError();
    }
    state.counters["endErrorRatio"] = ratio;
}
BENCHMARK(BM_LoopClosure200KeyFrames)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
