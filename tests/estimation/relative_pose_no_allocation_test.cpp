// The relative-pose consensus loop (five-point solver, cheirality, Sampson scoring)
// allocates nothing once its working storage has grown: global operator new is counted
// around a repeated estimate.

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "estimation/random.hpp"
#include "estimation/relative_pose_estimator.hpp"
#include "support/synthetic_two_view.hpp"

namespace {
std::atomic<long> allocationCount{0};
} // namespace

void *operator new(std::size_t size) {
    ++allocationCount;
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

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
    const long beforeCreate = allocationCount.load();
    auto consensus = theia::createRelativePoseRansac(theia::kRansac, parameters, estimator);
    ASSERT_GT(allocationCount.load(), beforeCreate); // the counter sees this binary's allocations
    theia::RelativePose pose;
    theia::RansacSummary summary;
    ASSERT_TRUE(consensus->estimate(problem.correspondences, &pose, &summary));

    parameters.minIterations = 100;
    parameters.maxIterations = 100;
    const long before = allocationCount.load();
    ASSERT_TRUE(consensus->estimate(problem.correspondences, &pose, &summary));
    EXPECT_EQ(allocationCount.load() - before, 0);
    EXPECT_EQ(summary.numIterations, 100);
    EXPECT_GE(summary.inliers.size(), problem.inliers.size() * 95 / 100);
}

} // namespace
