// The relative-pose consensus loop (five-point solver, cheirality, Sampson scoring)
// allocates nothing once its working storage has grown: global operator new is counted
// around a repeated estimate.

#include <gtest/gtest.h>

#include "estimation/random.hpp"
#include "estimation/relative_pose_estimator.hpp"
#include "support/allocation_counter.hpp"
#include "support/synthetic_two_view.hpp"

namespace {

TEST(RelativePoseRansac, SteadyStateEstimateAllocatesNothing) {
    synthetic::TwoViewOptions options;
    options.numPoints = 300;
    options.outlierRatio = 0.3;
    options.noise = 0.0002;
    const synthetic::TwoViewProblem problem = synthetic::makeTwoViewProblem(options, 21);
    theia::RansacParameters parameters;
    parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    parameters.errorThreshold = 1e-6;
    parameters.minIterations = 1000; // warm-up: lets every working list reach its largest size
    parameters.maxIterations = 1000;
    const theia::RelativePoseEstimator estimator;
    const std::size_t beforeCreate = test_support::allocationCount();
    auto consensus = theia::createRelativePoseRansac(theia::kRansac, parameters, estimator);
    ASSERT_GT(test_support::allocationCount(), beforeCreate); // the counter sees this binary's allocations
    theia::RelativePose pose;
    theia::RansacSummary summary;
    ASSERT_TRUE(consensus->estimate(problem.correspondences, &pose, &summary));

    parameters.minIterations = 100;
    parameters.maxIterations = 100;
    const std::size_t before = test_support::allocationCount();
    ASSERT_TRUE(consensus->estimate(problem.correspondences, &pose, &summary));
    EXPECT_EQ(test_support::allocationCount() - before, 0u);
    EXPECT_EQ(summary.numIterations, 100);
    EXPECT_GE(summary.inliers.size(), problem.inliers.size() * 95 / 100);
}

} // namespace
