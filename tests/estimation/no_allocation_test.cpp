// The absolute-pose consensus loop allocates nothing once its working storage has grown:
// global operator new is counted around a repeated estimate.

#include <gtest/gtest.h>

#include "estimation/absolute_pose.hpp"
#include "estimation/random.hpp"
#include "support/allocation_counter.hpp"
#include "support/synthetic_pnp.hpp"

namespace {

// Builds one estimator per consensus type. It runs estimate once to grow the working storage, then
// counts global allocations around a second identical call and expects none.
TEST(AbsolutePoseRansacAllocation, SteadyStateEstimateAllocatesNothing) {
    synthetic::PnpOptions options;
    options.noise = 0.0005;
    const synthetic::PnpProblem problem = synthetic::makePnpProblem(options, 21);
    for (theia::RansacType type : {theia::kRansac, theia::kProsac}) {
        theia::RansacParameters parameters;
        // A fixed seed makes the sampling repeatable between the warm-up call and the counted
        // call.
        parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
        parameters.errorThreshold = 1e-4;
        parameters.minIterations = 200;
        parameters.maxIterations = 500;
        const std::size_t beforeCreate = test_support::allocationCount();
        auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(parameters, type);
        // Confirms allocations made from this test binary are counted, so a zero later is
        // meaningful.
        ASSERT_GT(test_support::allocationCount(), beforeCreate); // the counter sees this binary's allocations
        theia::CalibratedAbsolutePose pose;
        theia::RansacSummary summary;
        ASSERT_TRUE(estimator->estimate(problem.matches, &pose, &summary));
        const std::size_t before = test_support::allocationCount();
        ASSERT_TRUE(estimator->estimate(problem.matches, &pose, &summary));
        EXPECT_EQ(test_support::allocationCount() - before, 0u) << "type " << type;
        // The run stops at minIterations, 200, each time.
        EXPECT_EQ(summary.numIterations, 200);
        // The inlier list must equal the synthetic problem's true inliers exactly.
        EXPECT_EQ(summary.inliers, problem.inliers);
    }
}

} // namespace
