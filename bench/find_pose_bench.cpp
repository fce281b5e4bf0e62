// One pose search (consensus, DLS refinement) on 200 matches with 25 % gross outliers and
// the default settings; run with --benchmark_repetitions to read the median.

#include <vector>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include "estimation/absolute_pose.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_pnp.hpp"
#include "util/find_pose.hpp"

namespace {

// Bundles the synthetic problem with two values derived from it once: each match's world point
// expressed in the camera frame, and the world-to-camera transform built from the true pose.
struct Scene {
    synthetic::PnpProblem problem;
    std::vector<Eigen::Vector3d> cameraPoints;
    Eigen::Matrix4d truth = Eigen::Matrix4d::Identity();
};

const Scene &scene() {
    // A function-local static is initialised once on the first call, so every benchmark iteration
    // reuses the same scene and none of the set-up is timed.
    static const Scene instance = [] {
        synthetic::PnpOptions options;
        options.numPoints = 200;
        options.outlierRatio = 0.25;
        options.noise = 0.0005;
        // The fixed seed makes the matches, outliers and noise the same on every run.
        Scene s{synthetic::makePnpProblem(options, 2024), {}, Eigen::Matrix4d::Identity()};
        s.truth.block<3, 3>(0, 0) = s.problem.pose.rotation;
        s.truth.block<3, 1>(0, 3) = -s.problem.pose.rotation * s.problem.pose.position;
        // Camera points are pushed in match order, so entry i belongs to match i.
        for (const auto &match : s.problem.matches)
            s.cameraPoints.push_back((s.truth * match.worldPoint.homogeneous()).head<3>());
        return s;
    }();
    return instance;
}

// state.range(0): the consensus variant (0 RANSAC as the stereo initialisation, 1 PROSAC
// with the low-inlier-ratio flag as the loop-closure check).
void BM_FindPose(benchmark::State &state) {
    const odometry::Parameters parameters;
    const auto variant = static_cast<std::uint8_t>(state.range(0));
    // Variant 1 passes 15 and the low-inlier-ratio flag set; variant 0 passes 10 and the flag
    // cleared.
    auto finder = util::FindPose::create(parameters, variant == 1 ? 15 : 10, variant == 1);
    util::FindPose::Result result;
    double inliers = 0, refined = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            finder->find(scene().problem.matches, scene().cameraPoints, scene().truth, result, variant));
        inliers += static_cast<double>(result.inliers.size());
        refined += result.pnpRefined ? 1 : 0;
    }
    // kAvgIterations divides the sums by the iteration count, giving the mean inlier count per
    // search and the fraction of searches that were refined.
    state.counters["inliers"] = benchmark::Counter(inliers, benchmark::Counter::kAvgIterations);
    state.counters["pnpRefined"] = benchmark::Counter(refined, benchmark::Counter::kAvgIterations);
    // The number of generated inliers, to compare against the mean found.
    state.counters["trueInliers"] = static_cast<double>(scene().problem.inliers.size());
}
BENCHMARK(BM_FindPose)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
