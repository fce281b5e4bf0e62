/*
 * Checks that VisualUpdate::update stops allocating once warmed up. The first call over a
 * five-track scene may size its buffers. An identical second call must leave the malloc counter
 * unchanged and still accept all five tracks.
 */
#include <gtest/gtest.h>

#include "odometry/updates/ekf_vio_adapter.hpp"
#include "odometry/updates/visual_update.hpp"
#include "support/malloc_counter.hpp"
#include "support/visual_scene.hpp"

namespace {

// After a warm-up call, a visual update of tracks with the sizes seen before allocates nothing.
TEST(VisualUpdateSteadyState, AllocatesNothingAfterWarmUp) {
    test_support::VisualScene scene;
    scene.buildFiveTracks();
    auto update = odometry::VisualUpdate::build(scene.parameters);
    auto view = odometry::EKFVioAdapter::build(*scene.filter, *scene.store, scene.parameters);
    std::vector<odometry::PointFeature> points;
    odometry::VisualUpdateResult result;
    // Reserved up front so that the filter's recording vectors need no growth, which would itself
    // allocate, during the measured call.
    scene.filter->gates.reserve(100);
    scene.filter->updateRows.reserve(100);
    auto run = [&] {
        update->update(*scene.filter, *scene.store, *view, scene.rig->frames, scene.features, {}, {}, points, true,
            false, scene.candidates, result, nullptr);
    };
    run();
    const long before = test_support::mallocCount();
    run();
    EXPECT_EQ(test_support::mallocCount() - before, 0);
    EXPECT_EQ(result.accepted, 5);
}

} // namespace
