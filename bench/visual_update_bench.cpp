// One visual update at the default state size: five tracks of 10 to 20 observations, each
// triangulated over the trail, gated and applied. The filter state is restored between calls
// (not timed). The counter "allocations" is heap allocations per update call after warm-up.

#include <benchmark/benchmark.h>

#include "odometry/updates/ekf_vio_adapter.hpp"
#include "odometry/updates/visual_update.hpp"
#include "support/malloc_counter.hpp"
#include "support/visual_scene.hpp"

namespace {

void BM_VisualUpdate(benchmark::State &state) {
    test_support::VisualScene scene;
    scene.buildFiveTracks();
    scene.perturbCurrentPose(Eigen::Vector3d(0.05, -0.03, 0.02), 0.02, Eigen::Vector3d(1, 1, 0));
    auto update = odometry::VisualUpdate::build(scene.parameters);
    auto view = odometry::EKFVioAdapter::build(*scene.filter, *scene.store, scene.parameters);
    const Eigen::VectorXd x0 = scene.filter->getStateVector();
    const Eigen::MatrixXd P0 = scene.filter->copyCovariance();
    const std::vector<std::int64_t> candidates = scene.candidates;
    std::vector<odometry::PointFeature> points;
    odometry::VisualUpdateResult result;
    auto run = [&] {
        update->update(*scene.filter, *scene.store, *view, scene.rig->frames, scene.features, {}, {}, points, true,
            false, scene.candidates, result, nullptr);
    };
    auto restore = [&] {
        scene.filter->setStateVector(x0);
        scene.filter->setCovariance(P0);
        scene.filter->gates.clear();
        scene.filter->updateRows.clear();
        std::copy(candidates.begin(), candidates.end(), scene.candidates.begin());
    };
    for (int warm = 0; warm < 3; ++warm) {
        run();
        restore();
    }
    long allocations = 0;
    for (auto _ : state) {
        const long before = test_support::mallocCount();
        run();
        allocations += test_support::mallocCount() - before;
        state.PauseTiming();
        if (result.accepted != 5) state.SkipWithError("expected 5 accepted tracks");
        restore();
        state.ResumeTiming();
    }
    state.counters["allocations"] = benchmark::Counter(double(allocations) / double(state.iterations()));
}
BENCHMARK(BM_VisualUpdate)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
