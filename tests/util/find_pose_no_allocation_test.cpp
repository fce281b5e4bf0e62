// A pose search (consensus and DLS refinement, or the 3-D alignment) allocates nothing once
// the finder's lists and the per-thread solver storage have grown: global operator new is
// counted around a repeated search.

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "estimation/absolute_pose.hpp"
#include "parameters/parameters.hpp"
#include "support/allocation_counter.hpp"
#include "support/synthetic_pnp.hpp"
#include "util/find_pose.hpp"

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
        const std::size_t beforeCreate = test_support::allocationCount();
        auto finder = util::FindPose::create(parameters, 10, false);
        ASSERT_GT(test_support::allocationCount(), beforeCreate); // the counter sees this binary's allocations
        util::FindPose::Result result;
        for (int warmUp = 0; warmUp < 3; ++warmUp)
            ASSERT_TRUE(finder->find(problem.matches, cameraPoints, truth, result, 0));
        const std::size_t before = test_support::allocationCount();
        ASSERT_TRUE(finder->find(problem.matches, cameraPoints, truth, result, 0));
        EXPECT_EQ(test_support::allocationCount() - before, 0u) << "refine " << refine;
        EXPECT_EQ(result.pnpRefined, refine);
        EXPECT_EQ(result.alignedIn3d, !refine);
    }
}

} // namespace
