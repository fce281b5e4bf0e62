/*
 * Checks that two octree iso-surface extractions started together on separate threads produce the
 * same triangles and vertices. Each task builds its own analytic sphere field first. It then
 * blocks on a shared future, so both tasks call extractIsoSurface at nearly the same moment.
 */
#include "reconstruction/iso_octree.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/sdf_fields.hpp"

namespace {

// Two engines extracting at once: the first use of the case tables races to build them.
TEST(IsoOctreeConcurrent, TwoExtractionsAtOnceAgree) {
    std::promise<void> start;
    const std::shared_future<void> go = start.get_future().share();
    const auto run = [go]() {
        testsupport::AnalyticSdf field({{0.0f, 0.0f, 0.0f}, 2.0f, 5},
            testsupport::sphereDistance(Eigen::Vector3d(0.1, 0.05, -0.1), 0.55), 3,
            [](const Eigen::Vector3d &p) { return p.z() > 0.0; });
        isoOctree::IsoSurface surface;
        go.wait();
        isoOctree::Octree<float>::extractIsoSurface(field, surface);
        return surface;
    };
    auto first = std::async(std::launch::async, run);
    auto second = std::async(std::launch::async, run);
    // Set only after both tasks are launched, so that both are released together and neither can
    // finish before the other starts.
    start.set_value();
    const isoOctree::IsoSurface a = first.get();
    const isoOctree::IsoSurface b = second.get();
    ASSERT_FALSE(a.triangles.empty());
    EXPECT_EQ(a.triangles, b.triangles);
    EXPECT_EQ(a.vertices, b.vertices);
}

} // namespace
