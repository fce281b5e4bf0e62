/*
 * Tests the relative-pose estimator and the consensus built on it. error returns the squared
 * Sampson error when the correspondence passes the in-front test, and the largest double
 * otherwise. estimateModel keeps only five-point candidates with at least four of the five points
 * in front of both cameras. estimateRelativePose, with both consensus types, recovers the
 * rotation, the unit-length position and nearly all true inliers from data with 30% outliers.
 * relativePoseParameters gives every test the same seeded generator and thresholds.
 */
#include "estimation/relative_pose_estimator.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "estimation/random.hpp"
#include "support/synthetic_two_view.hpp"

namespace {

theia::RansacParameters relativePoseParameters() {
    // The tracker's defaults for the relative-pose consensus.
    theia::RansacParameters parameters;
    // A fixed seed makes every run draw the same samples.
    parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    parameters.errorThreshold = 5e-5;
    parameters.failureProbability = 1e-4;
    parameters.maxIterations = 75;
    parameters.minIterations = 50;
    parameters.useMle = true;
    return parameters;
}

TEST(RelativePoseEstimator, ErrorIsSampsonInFrontAndMaximalBehind) {
    const synthetic::TwoViewProblem problem = synthetic::makeTwoViewProblem({}, 3);
    const theia::RelativePoseEstimator estimator;
    theia::RelativePose pose;
    pose.essentialMatrix = problem.essential();
    pose.rotation = problem.rotation;
    pose.position = problem.position;
    theia::FeatureCorrespondence moved = problem.correspondences[0];
    // The shift moves the second point off its epipolar line, so the Sampson error is strictly
    // positive.
    moved.feature2.x() += 0.01;
    EXPECT_EQ(
        estimator.error(moved, pose), theia::squaredSampsonError(pose.essentialMatrix, moved.feature1, moved.feature2));
    EXPECT_GT(estimator.error(moved, pose), 0);
    // The mirrored pose sees every point behind a camera.
    pose.position = -pose.position;
    // The mirrored pose puts the point behind a camera, so the error becomes the largest double
    // rather than Sampson.
    EXPECT_EQ(estimator.error(moved, pose), std::numeric_limits<double>::max());
    // The value-initialised pose has no correspondence in front.
    EXPECT_EQ(estimator.error(moved, theia::RelativePose{}), std::numeric_limits<double>::max());
}

TEST(RelativePoseEstimator, MinimalSampleKeepsOnlyCandidatesWithFourPointsInFront) {
    synthetic::TwoViewOptions options;
    options.numPoints = 5;
    const synthetic::TwoViewProblem problem = synthetic::makeTwoViewProblem(options, 8);
    const theia::RelativePoseEstimator estimator;
    std::vector<theia::RelativePose> models;
    ASSERT_TRUE(estimator.estimateModel(problem.correspondences, &models));
    bool found = false;
    for (const auto &model : models) {
        int inFront = 0;
        for (const auto &c : problem.correspondences)
            inFront += theia::pointInFrontOfBothCameras(c, model.rotation, model.position) ? 1 : 0;
        EXPECT_GE(inFront, 4);
        // Position is compared with the normalised true position, because two views fix the
        // baseline only up to scale.
        found = found || ((model.rotation - problem.rotation).norm() < 1e-8 &&
                             (model.position - problem.position.normalized()).norm() < 1e-8);
    }
    EXPECT_TRUE(found);

    // Two of the five scene points moved behind both cameras (same image points, negated
    // depth, so still on the epipolar geometry): the true pose has only 3 in front.
    synthetic::TwoViewProblem mixed = problem;
    for (int i : {1, 3}) {
        auto &c = mixed.correspondences[static_cast<std::size_t>(i)];
        // −4·(x, y, 1) lies on the first camera's ray through the same image point, but at depth
        // −4.
        const Eigen::Vector3d X = -4.0 * Eigen::Vector3d(c.feature1.x(), c.feature1.y(), 1);
        const Eigen::Vector3d Y = problem.rotation * (X - problem.position);
        // Projecting through the true pose keeps the pair on the true epipolar geometry, so the
        // essential matrix still fits.
        c.feature2 = Y.head<2>() / Y.z();
    }
    models.clear();
    // The result is ignored; the call may keep no candidate at all.
    estimator.estimateModel(mixed.correspondences, &models);
    for (const auto &model : models) {
        // The true pose has only 3 of 5 points in front, below the 4 required, so it must not be
        // kept.
        EXPECT_FALSE((model.rotation - problem.rotation).norm() < 1e-6 &&
                     (model.position - problem.position.normalized()).norm() < 1e-6);
    }
}

TEST(EstimateRelativePose, FindsThePoseAndTheInliersAmongOutliers) {
    for (unsigned seed : {1u, 2u, 3u}) {
        synthetic::TwoViewOptions options;
        options.numPoints = 300;
        options.outlierRatio = 0.3;
        options.noise = 0.0005;
        const synthetic::TwoViewProblem problem = synthetic::makeTwoViewProblem(options, seed);
        const theia::RansacParameters parameters = relativePoseParameters();
        for (const theia::RansacType type : {theia::kRansac, theia::kProsac}) {
            theia::RelativePose pose;
            theia::RansacSummary summary;
            ASSERT_TRUE(theia::estimateRelativePose(parameters, type, problem.correspondences, &pose, &summary));
            EXPECT_EQ(summary.numInputDataPoints, 300);
            EXPECT_LT((pose.rotation - problem.rotation).norm(), 0.02) << "seed " << seed << " type " << type;
            EXPECT_LT((pose.position - problem.position.normalized()).norm(), 0.05) << "seed " << seed;
            // Nearly all true inliers are found, and few outliers slip in by lying near
            // their epipolar line.
            std::size_t trueFound = 0;
            for (int i : summary.inliers)
                trueFound += std::binary_search(problem.inliers.begin(), problem.inliers.end(), i) ? 1 : 0;
            // At least 95% of true inliers must be found, using integer division of the count.
            EXPECT_GE(trueFound, problem.inliers.size() * 95 / 100);
            // trueFound never exceeds the inlier count, so the unsigned difference counts false
            // inliers without wrapping.
            EXPECT_LE(summary.inliers.size() - trueFound, 5u);
        }
    }
}

TEST(EstimateRelativePose, NoAcceptedCandidateLeavesThePoseAndNoInliers) {
    const synthetic::TwoViewProblem problem = synthetic::makeTwoViewProblem({}, 4);
    theia::RansacParameters parameters = relativePoseParameters();
    // With zero maximum iterations no sample is drawn, yet the call still returns true.
    parameters.maxIterations = 0;
    theia::RelativePose pose;
    theia::RansacSummary summary;
    EXPECT_TRUE(theia::estimateRelativePose(parameters, theia::kRansac, problem.correspondences, &pose, &summary));
    EXPECT_EQ(summary.numIterations, 0);
    EXPECT_TRUE(summary.inliers.empty());
    // The pose rotation is still all zeros, so no candidate was written into it.
    EXPECT_EQ(pose.rotation, Eigen::Matrix3d::Zero());
}

} // namespace
