/*
 * Tests the two-view helpers. The five-point solver returns essential matrices known only up to
 * scale and sign, so projectiveDistance compares unit-norm 9-vectors and takes the nearer of ±
 * before findProportional picks the candidate matching the true one. selectPoseByCheirality turns
 * that candidate into a rotation and a unit position and returns how many points lie in front.
 * Other tests cover rejection of degenerate input, appending to existing lists, the first-wins tie
 * rule, pointInFrontOfBothCameras on hand-built rays, and the Sampson error's known values and
 * scale invariance.
 */
#include "estimation/relative_pose.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support/synthetic_two_view.hpp"

namespace {

struct Points {
    std::vector<Eigen::Vector2d> first;
    std::vector<Eigen::Vector2d> second;
};

Points split(const std::vector<theia::FeatureCorrespondence> &correspondences) {
    Points points;
    for (const auto &c : correspondences) {
        points.first.push_back(c.feature1);
        points.second.push_back(c.feature2);
    }
    return points;
}

// Distance between the directions of two matrices seen as 9-vectors, sign ignored.
double projectiveDistance(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    const Eigen::Matrix3d an = a / a.norm();
    const Eigen::Matrix3d bn = b / b.norm();
    // Taking the smaller of a − b and a + b makes E and −E equivalent.
    return std::min((an - bn).norm(), (an + bn).norm());
}

int findProportional(const std::vector<Eigen::Matrix3d> &essentials, const Eigen::Matrix3d &expected) {
    for (std::size_t k = 0; k < essentials.size(); ++k)
        if (projectiveDistance(essentials[k], expected) < 1e-8) return static_cast<int>(k);
    return -1;
}

TEST(FivePoint, RecoversTheEssentialMatrixAndThePose) {
    for (const int numPoints : {5, 8, 50}) {
        for (unsigned seed = 1; seed <= 10; ++seed) {
            synthetic::TwoViewOptions options;
            options.numPoints = numPoints;
            const synthetic::TwoViewProblem problem = synthetic::makeTwoViewProblem(options, seed);
            const Points points = split(problem.correspondences);
            std::vector<Eigen::Matrix3d> essentials;
            ASSERT_TRUE(theia::solveFivePointEssential(points.first, points.second, &essentials));
            // The five-point problem has at most 10 solutions.
            EXPECT_LE(essentials.size(), 10u);
            const int k = findProportional(essentials, problem.essential());
            ASSERT_GE(k, 0) << numPoints << " points, seed " << seed;

            Eigen::Matrix3d rotation;
            Eigen::Vector3d position;
            EXPECT_EQ(
                theia::selectPoseByCheirality(essentials[k], problem.correspondences, &rotation, &position), numPoints);
            EXPECT_LT((rotation - problem.rotation).norm(), 1e-8);
            EXPECT_LT((position - problem.position.normalized()).norm(), 1e-8);
            // The recovered position is unit length, so it is compared with the normalised true
            // position.
            EXPECT_NEAR(position.norm(), 1, 1e-12);
        }
    }
}

TEST(FivePoint, RepeatedCorrespondenceFailsAndLeavesTheListAlone) {
    const synthetic::TwoViewProblem problem = synthetic::makeTwoViewProblem({}, 3);
    Points points = split(problem.correspondences);
    points.first.resize(5);
    points.second.resize(5);
    // The fifth pair repeats the second, which leaves four distinct pairs; the solver must fail
    // and keep the marker alone.
    points.first[4] = points.first[1];
    points.second[4] = points.second[1];
    const Eigen::Matrix3d marker = Eigen::Matrix3d::Constant(4.0);
    std::vector<Eigen::Matrix3d> essentials = {marker};
    EXPECT_FALSE(theia::solveFivePointEssential(points.first, points.second, &essentials));
    ASSERT_EQ(essentials.size(), 1u);
    EXPECT_EQ(essentials[0], marker);

    // Out of contract: too few pairs and lists of different lengths append nothing.
    std::vector<Eigen::Matrix3d> none;
    points = split(problem.correspondences);
    // Four pairs are below the five the solver needs.
    EXPECT_FALSE(theia::solveFivePointEssential(
        {points.first.begin(), points.first.begin() + 4}, {points.second.begin(), points.second.begin() + 4}, &none));
    // The second list is one shorter than the first.
    EXPECT_FALSE(theia::solveFivePointEssential(points.first, {points.second.begin(), points.second.end() - 1}, &none));
    EXPECT_TRUE(none.empty());
}

TEST(FivePoint, AppendsAfterExistingCandidates) {
    const synthetic::TwoViewProblem problem = synthetic::makeTwoViewProblem({}, 5);
    Points points = split(problem.correspondences);
    points.first.resize(5);
    points.second.resize(5);
    std::vector<Eigen::Matrix3d> fresh;
    ASSERT_TRUE(theia::solveFivePointEssential(points.first, points.second, &fresh));
    const Eigen::Matrix3d marker = Eigen::Matrix3d::Identity();
    std::vector<Eigen::Matrix3d> essentials = {marker};
    ASSERT_TRUE(theia::solveFivePointEssential(points.first, points.second, &essentials));
    ASSERT_EQ(essentials.size(), fresh.size() + 1);
    // The marker stays first, and the new candidates follow bit-identical to the fresh run.
    EXPECT_EQ(essentials[0], marker);
    for (std::size_t k = 0; k < fresh.size(); ++k)
        EXPECT_EQ(essentials[k + 1], fresh[k]);
}

TEST(Cheirality, EqualCountsKeepTheFirstCandidate) {
    const synthetic::TwoViewProblem problem = synthetic::makeTwoViewProblem({}, 9);
    Eigen::Matrix3d R1, R2;
    Eigen::Vector3d t;
    // Decomposes E into two rotation candidates and a unit translation; the checks confirm both
    // are proper rotations.
    theia::rotationsFromEssential(problem.essential(), &R1, &R2, &t);
    EXPECT_NEAR((R1.transpose() * R1 - Eigen::Matrix3d::Identity()).norm(), 0, 1e-12);
    EXPECT_NEAR(R1.determinant(), 1, 1e-12);
    EXPECT_NEAR(R2.determinant(), 1, 1e-12);
    EXPECT_NEAR(t.norm(), 1, 1e-12);

    Eigen::Matrix3d rotation;
    Eigen::Vector3d position;
    // With no correspondences all four candidates score 0, and the tie keeps the first: R1 with
    // position −R1ᵀ·t.
    EXPECT_EQ(theia::selectPoseByCheirality(problem.essential(), {}, &rotation, &position), 0);
    EXPECT_EQ(rotation, R1);
    EXPECT_EQ(position, -R1.transpose() * t);
}

TEST(Cheirality, PointInFrontOfBothCameras) {
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    const Eigen::Vector3d position(1, 0, 0); // second camera one unit to the right
    // Scene point (0.5, 0, 4): seen at (0.125, 0) and (-0.125, 0).
    const theia::FeatureCorrespondence front{Eigen::Vector2d(0.125, 0), Eigen::Vector2d(-0.125, 0)};
    EXPECT_TRUE(theia::pointInFrontOfBothCameras(front, identity, position));
    // Rays that meet behind both cameras: point (0.5, 0, -4) projected.
    const theia::FeatureCorrespondence behind{Eigen::Vector2d(-0.125, 0), Eigen::Vector2d(0.125, 0)};
    EXPECT_FALSE(theia::pointInFrontOfBothCameras(behind, identity, position));
    // Point (2, 0, 4): in front of the first camera, (1, 0, 4) for the second ... then
    // moved behind the second camera only by flipping the second camera around.
    Eigen::Matrix3d flipped = Eigen::Matrix3d::Identity();
    // diag(−1, 1, −1), a proper rotation.
    flipped(0, 0) = flipped(2, 2) = -1; // 180° about y
    // (2, 0, 4) − (1, 0, 0) = (1, 0, 4) maps to (−1, 0, −4), which projects to (0.25, 0) at
    // negative depth. The first camera sees (0.5, 0) at depth 4.
    const Eigen::Vector3d Y = flipped * (Eigen::Vector3d(2, 0, 4) - position);
    const theia::FeatureCorrespondence behindSecond{Eigen::Vector2d(0.5, 0), Y.head<2>() / Y.z()};
    EXPECT_FALSE(theia::pointInFrontOfBothCameras(behindSecond, flipped, position));
    // Parallel rays: the closest points are undetermined and the test fails.
    const theia::FeatureCorrespondence parallel{Eigen::Vector2d(0.2, 0.1), Eigen::Vector2d(0.2, 0.1)};
    // Identical image points under identity rotation give the same ray direction from both
    // centres, so the rays are parallel.
    EXPECT_FALSE(theia::pointInFrontOfBothCameras(parallel, identity, position));
}

TEST(SampsonError, KnownValuesAndScaleInvariance) {
    // Pure sideways translation: epipolar lines are image rows, error = (y1 − y2)² / 2.
    Eigen::Matrix3d E;
    // This is the cross-product matrix of t = (1, 0, 0). Here Ex₁ = (0, −1, y₁) and Eᵀx₂ = (0, 1,
    // −y₂), so the Sampson denominator is 1 + 1 = 2.
    E << 0, 0, 0, 0, 0, -1, 0, 1, 0;
    // The residual is y₁ − y₂ = 0.1, giving 0.1² / 2 = 0.005.
    EXPECT_DOUBLE_EQ(theia::squaredSampsonError(E, Eigen::Vector2d(0.3, 0.2), Eigen::Vector2d(-0.1, 0.1)), 0.005);
    EXPECT_DOUBLE_EQ(theia::squaredSampsonError(E, Eigen::Vector2d(0.3, 0.2), Eigen::Vector2d(-0.4, 0.2)), 0);

    const synthetic::TwoViewProblem problem = synthetic::makeTwoViewProblem({}, 13);
    const auto &c = problem.correspondences[0];
    EXPECT_NEAR(theia::squaredSampsonError(problem.essential(), c.feature1, c.feature2), 0, 1e-20);
    const Eigen::Vector2d moved = c.feature2 + Eigen::Vector2d(0.01, -0.02);
    // Scaling E by 5 multiplies both the residual squared and the denominator by 25, leaving the
    // error unchanged.
    EXPECT_NEAR(theia::squaredSampsonError(problem.essential(), c.feature1, moved),
        theia::squaredSampsonError(5 * problem.essential(), c.feature1, moved), 1e-18);
    EXPECT_GT(theia::squaredSampsonError(problem.essential(), c.feature1, moved), 0);
}

} // namespace
