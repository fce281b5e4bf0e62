// The absolute-pose consensus loop allocates nothing once its working storage has grown:
// global operator new is counted around a repeated estimate.

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "estimation/absolute_pose.hpp"
#include "estimation/random.hpp"
#include "support/synthetic_pnp.hpp"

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

TEST(AbsolutePoseRansac, SteadyStateEstimateAllocatesNothing) {
    synthetic::PnpOptions options;
    options.noise = 0.0005;
    const synthetic::PnpProblem problem = synthetic::makePnpProblem(options, 21);
    for (theia::RansacType type : {theia::kRansac, theia::kProsac}) {
        theia::RansacParameters parameters;
        parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
        parameters.errorThreshold = 1e-4;
        parameters.minIterations = 200;
        parameters.maxIterations = 500;
        const long beforeCreate = allocationCount.load();
        auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(parameters, type);
        ASSERT_GT(allocationCount.load(), beforeCreate); // the counter sees this binary's allocations
        theia::CalibratedAbsolutePose pose;
        theia::RansacSummary summary;
        ASSERT_TRUE(estimator->estimate(problem.matches, &pose, &summary));
        const long before = allocationCount.load();
        ASSERT_TRUE(estimator->estimate(problem.matches, &pose, &summary));
        EXPECT_EQ(allocationCount.load() - before, 0) << "type " << type;
        EXPECT_EQ(summary.numIterations, 200);
        EXPECT_EQ(summary.inliers, problem.inliers);
    }
}

} // namespace
