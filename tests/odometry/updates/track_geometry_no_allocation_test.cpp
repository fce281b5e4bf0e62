// Triangulation and stacking of a track allocate nothing once their buffers have been used.

#include <gtest/gtest.h>

#include "odometry/updates/track_measurement.hpp"
#include "odometry/updates/track_triangulation.hpp"
#include "support/malloc_counter.hpp"
#include "support/track_scene.hpp"

namespace {

TEST(TrackGeometry, SteadyStateAllocatesNothing) {
    // Runs once with Gauss-Newton triangulation and once with linear triangulation.
    for (bool linear : {false, true}) {
        test_support::TrackScene scene;
        scene.parameters.odometry.linearTrackTriangulation = linear;
        const auto keys = test_support::trackKeys(20, false);
        const auto cameras = scene.cameras(keys);
        const auto coordinates = test_support::observe(cameras, Eigen::Vector3d(0.3, -0.2, 5.0), 0.5 / 400);
        const std::vector<Eigen::Vector2d> velocities(keys.size(), Eigen::Vector2d(0.1, 0.05));
        const odometry::TriangulationRequest request{keys, &coordinates, &velocities, &cameras, 0, false, true, true};
        odometry::TrackTriangulator triangulator(scene.parameters);
        odometry::TriangulationResult result;
        const odometry::TrackMeasurementRequest stack = scene.measurementRequest(result, velocities, cameras, keys);
        Eigen::MatrixXd H;
        Eigen::VectorXd prediction;
        // These first calls, outside the count, size H, the prediction vector and the
        // triangulator's and result's buffers. Both calls must succeed, returning 0.
        ASSERT_EQ(triangulator.triangulate(request, result, nullptr), 0);
        ASSERT_EQ(odometry::stackTrackMeasurement(stack, H, prediction, scene.layout()), 0);

        // The three repeats reuse the same request and outputs. Any malloc during them fails the
        // test for the named method.
        const long before = test_support::mallocCount();
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(triangulator.triangulate(request, result, nullptr), 0);
            EXPECT_EQ(odometry::stackTrackMeasurement(stack, H, prediction, scene.layout()), 0);
        }
        EXPECT_EQ(test_support::mallocCount(), before) << (linear ? "linear" : "Gauss-Newton");
    }
}

} // namespace
