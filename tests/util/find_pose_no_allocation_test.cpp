// A pose search (consensus and DLS refinement, or the 3-D alignment) allocates nothing once
// the finder's lists and the per-thread solver storage have grown: global operator new is
// counted around a repeated search.

#include <atomic>
#include <cstdlib>
#include <new>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "estimation/absolute_pose.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_pnp.hpp"
#include "util/find_pose.hpp"

namespace {
std::atomic<long> allocationCount{0};
} // namespace

void *operator new(std::size_t size) {
    ++allocationCount;
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(FindPose, SteadyStateSearchAllocatesNothing) {
    synthetic::PnpOptions options;
    options.outlierRatio = 0.25;
    options.noise = 0.0005;
    const synthetic::PnpProblem problem = synthetic::makePnpProblem(options, 31);
    Eigen::Matrix4d truth = Eigen::Matrix4d::Identity();
    truth.block<3, 3>(0, 0) = problem.pose.rotation;
    truth.block<3, 1>(0, 3) = -problem.pose.rotation * problem.pose.position;
    std::vector<Eigen::Vector3d> cameraPoints;
    for (const auto &match : problem.matches)
        cameraPoints.push_back((truth * match.worldPoint.homogeneous()).head<3>());

    for (const bool refine : {true, false}) {
        odometry::Parameters parameters;
        parameters.odometry.poseRefineDls = refine;
        const long beforeCreate = allocationCount.load();
        auto finder = util::FindPose::create(parameters, 10, false);
        ASSERT_GT(allocationCount.load(), beforeCreate); // the counter sees this binary's allocations
        util::FindPose::Result result;
        for (int warmUp = 0; warmUp < 3; ++warmUp)
            ASSERT_TRUE(finder->find(problem.matches, cameraPoints, truth, result, 0));
        const long before = allocationCount.load();
        ASSERT_TRUE(finder->find(problem.matches, cameraPoints, truth, result, 0));
        EXPECT_EQ(allocationCount.load() - before, 0) << "refine " << refine;
        EXPECT_EQ(result.pnpRefined, refine);
        EXPECT_EQ(result.alignedIn3d, !refine);
    }
}

} // namespace
