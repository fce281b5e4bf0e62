/*
 * Runs the Ceres-backed problem adapter end to end. The checks cover solver options chosen from
 * which kinds of block are free, the kImproved / kNotImproved / kFailed results of solve,
 * quaternion renormalisation, refusal of residuals that repeat a block, cost with and without the
 * Huber loss, and the Jacobian, information and gradient from evaluateSolution. Parameter arrays
 * are plain doubles owned by the test or fixture, and the adapter reads and writes them in place.
 * A test can therefore change a value between calls and see it in the next cost. The problem keeps
 * growing across solves until reset() is called.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"

namespace {

using slam::CeresProblemAdapter;
using slam::ProblemAdapter;

// One row of the solver-option table. The two flags say whether a free point block and a free
// velocity-bias block exist, trustRegionSetting is the last argument of solverOptions, and the
// last two fields are the expected linear solver and initial trust-region radius.
struct SolverOptionsCase {
    bool freePoint;
    bool freeVelocityBias;
    double trustRegionSetting;
    ceres::LinearSolverType linearSolver;
    double initialRadius;
};

TEST(SlamAdapterSolverOptions, LinearSolverAndTrustRegionFollowTheProblem) {
    // The table expects DENSE_SCHUR only with a free point and no free velocity-bias block.
    // Positive settings give their reciprocal as the radius (0.01 → 100, 0.5 → 2), zero gives 1e16
    // and a negative value gives 1e4.
    const SolverOptionsCase cases[] = {
        {false, false, 0.01, ceres::SPARSE_NORMAL_CHOLESKY, 100},
        {true, false, 0.5, ceres::DENSE_SCHUR, 2},
        {true, true, 0, ceres::SPARSE_NORMAL_CHOLESKY, 1e16},
        {false, true, -1, ceres::SPARSE_NORMAL_CHOLESKY, 1e4},
    };
    for (const SolverOptionsCase &c : cases) {
        // The third argument, 7, must come back as the iteration cap, and the thread count stays
        // at one whatever the flags are.
        const ceres::Solver::Options options = slam::solverOptions(c.freePoint, c.freeVelocityBias, 7, c.trustRegionSetting);
        // Streaming the setting labels a failure with its row, since every row has a different
        // setting.
        EXPECT_EQ(options.linear_solver_type, c.linearSolver) << c.trustRegionSetting;
        EXPECT_DOUBLE_EQ(options.initial_trust_region_radius, c.initialRadius) << c.trustRegionSetting;
        EXPECT_EQ(options.max_num_iterations, 7);
        EXPECT_EQ(options.num_threads, 1);
    }
}

// Blocks live here, as they would in map records.
class SlamCeresAdapter : public ::testing::Test {
protected:
    // A free key-frame pose pulled towards (1, 2, 3) with unit weight.
    void addPulledPose() {
        // Both flags false leave the pose free, so solve moves `position`. With both true, as in
        // EvaluateWithOnlyConstantBlocks, the pose has no Jacobian columns.
        adapter->addPoseBlock(position, orientation, false, false);
        const double mean[3] = {1, 2, 3};
        // The weight multiplies position − mean, as ResidualCostIsHalfSquaredWeightedResidual
        // shows, so from the origin the starting cost is ½(1 + 4 + 9) = 7.
        adapter->addPositionPrior(mean, Eigen::Matrix3f::Identity(), position);
    }

    // Default parameters; HeldHeightStaysWhileTheRestMoves builds its own adapter to change one
    // setting.
    odometry::Parameters parameters;
    std::unique_ptr<CeresProblemAdapter> adapter = CeresProblemAdapter::create(parameters);
    // Each test gets fresh arrays, and solve writes its results back into them.
    double position[3] = {0, 0, 0};
    // Identity quaternion with the scalar part last, the layout axisAngle builds in the term cases
    // header.
    double orientation[4] = {0, 0, 0, 1};
    double point[3] = {0, 0, 0};
    // Nine zeros: the velocity and bias triples that velocity-bias blocks and priors read.
    double velocityBias[9] = {};
};

TEST_F(SlamCeresAdapter, LinearSolverUsedFollowsFreeBlocks) {
    addPulledPose();
    // A constant point adds no free point block, so the sparse solver is still expected.
    adapter->addPointBlock(point, true);
    adapter->solve(5, 0.01);
    EXPECT_EQ(adapter->summary().linear_solver_type_used, ceres::SPARSE_NORMAL_CHOLESKY);
    ASSERT_FALSE(adapter->summary().iterations.empty());
    // A setting of 0.01 starts the first iteration at radius 100, the same reciprocal as in the
    // option table.
    EXPECT_DOUBLE_EQ(adapter->summary().iterations[0].trust_region_radius, 100);

    double freePoint[3] = {0, 0, 0};
    const double origin[3] = {1, 1, 1};
    // Blocks accumulate across solves. This free point joins the pose already in the problem, and
    // the mix now selects DENSE_SCHUR.
    adapter->addPointBlock(freePoint, false);
    adapter->addPositionPrior(origin, Eigen::Matrix3f::Identity(), freePoint);
    adapter->solve(5, 0.01);
    EXPECT_EQ(adapter->summary().linear_solver_type_used, ceres::DENSE_SCHUR);

    // Adding a free velocity-bias block switches back to SPARSE_NORMAL_CHOLESKY even though the
    // free point is still present.
    adapter->addVelocityBiasBlock(velocityBias, false);
    adapter->addVelocityBiasPrior(velocityBias);
    adapter->solve(5, 0.01);
    EXPECT_EQ(adapter->summary().linear_solver_type_used, ceres::SPARSE_NORMAL_CHOLESKY);
}

TEST_F(SlamCeresAdapter, SolveReportsImprovementAndWritesBlocksInPlace) {
    // Before any solve the summary holds Ceres' default message, so summary() can be read on a
    // fresh adapter.
    EXPECT_EQ(adapter->summary().message, "ceres::Solve was not called.");
    addPulledPose();
    // Fifty iterations of the unit-weight pull reach the mean, and the result lands directly in
    // the fixture's `position`.
    EXPECT_EQ(adapter->solve(50, 0.01), ProblemAdapter::kImproved);
    EXPECT_NEAR(position[0], 1, 1e-9);
    EXPECT_NEAR(position[2], 3, 1e-9);
    // Already at the minimum: no decrease.
    EXPECT_EQ(adapter->solve(50, 0.01), ProblemAdapter::kNotImproved);
}

TEST_F(SlamCeresAdapter, SolveFailsOnNanParametersAndHugeFinalCost) {
    addPulledPose();
    // A NaN in a parameter block makes solve report kFailed.
    position[1] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(adapter->solve(50, 0.01), ProblemAdapter::kFailed);

    // reset() drops the problem but not the arrays, so the NaN has to be cleared by hand before
    // the pose is added again.
    adapter->reset();
    position[1] = 0;
    addPulledPose();
    // A constant block far from its stiff prior keeps the cost at 0.5e12 whatever the solver does.
    double fixedPosition[3] = {1, 0, 0};
    const double origin[3] = {0, 0, 0};
    adapter->addPointBlock(fixedPosition, true);
    adapter->addPositionPrior(origin, Eigen::Matrix3f::Identity() * 1e6f, fixedPosition);
    // Only the free pose can move, so the cost stays at the constant block's floor and solve
    // reports kFailed on the final cost alone.
    EXPECT_EQ(adapter->solve(50, 0.01), ProblemAdapter::kFailed);
    EXPECT_NEAR(position[0], 1, 1e-9); // the solve itself ran
}

TEST_F(SlamCeresAdapter, DegenerateQuaternionStopsRenormalisation) {
    // `first` and `last` have squared norms 9 and 4: ordinary quaternions that are merely not unit
    // length.
    double first[4] = {0, 0, 0, 3};
    double huge[4] = {0, 0, 1000, 1000};   // squared norm 2e6
    double tiny[4] = {0, 0, 0, 1e-4};      // squared norm 1e-8
    double last[4] = {0, 0, 0, 2};
    double positions[3][3] = {};
    adapter->addPoseBlock(positions[0], first, true, false);
    adapter->addPoseBlock(positions[1], huge, true, false);
    adapter->addPoseBlock(positions[2], last, true, false);
    addPulledPose();
    // Renormalisation walks the blocks in insertion order and stops at `huge`. `first`, before it,
    // is scaled to unit length, `last`, after it, is left alone, and solve reports kFailed.
    EXPECT_EQ(adapter->solve(10, 0.01), ProblemAdapter::kFailed);
    EXPECT_DOUBLE_EQ(first[3], 1);
    EXPECT_DOUBLE_EQ(last[3], 2); // after the degenerate block: untouched

    adapter->reset();
    // A degenerate free block also fails the solve, and the block added after it keeps its scale.
    adapter->addPoseBlock(position, tiny, false, false);
    adapter->addPoseBlock(point, last, false, false);
    EXPECT_EQ(adapter->solve(10, 0.01), ProblemAdapter::kFailed);
    EXPECT_DOUBLE_EQ(last[3], 2);

    adapter->reset();
    adapter->addPoseBlock(position, last, false, false);
    // With no degenerate block the same quaternion is scaled from w = 2 to w = 1, and the solve
    // does not fail.
    EXPECT_NE(adapter->solve(10, 0.01), ProblemAdapter::kFailed);
    EXPECT_DOUBLE_EQ(last[3], 1);
}

// A residual that names one block twice (a key frame closing a loop with itself) is refused with
// a warning: no handle, no residual, and the switch weight of a robust one stays out too.
TEST_F(SlamCeresAdapter, ResidualNamingABlockTwiceIsRefused) {
    // A second pose that the accepted constraint links to. `weight` is the robust switch value,
    // shared by both passes.
    double other[3] = {0, 0, 0};
    double otherOrientation[4] = {0, 0, 0, 1};
    double weight = 1;
    for (const bool robust : {false, true}) {
        SCOPED_TRACE(robust);
        // Each pass starts from an empty problem, so only that pass's warning is captured.
        adapter->reset();
        addPulledPose();
        adapter->addPoseBlock(other, otherOrientation, false, false);
        // stderr is captured around both additions, so exactly one warning line is expected, and
        // it comes from the refused residual.
        testing::internal::CaptureStderr();
        ProblemAdapter::ResidualHandle refused = nullptr, accepted = nullptr;
        if (robust) {
            ProblemAdapter::Terms::RobustPoseGraphConstraint record;
            // Blocks 0–1 and 2–3 are the same pose: the self loop that must be refused.
            double *selfLoop[5] = {position, orientation, position, orientation, &weight};
            std::copy(selfLoop, selfLoop + 5, record.parameterBlocks);
            refused = adapter->addRobustPoseGraphConstraint(record);
            double *pair[5] = {position, orientation, other, otherOrientation, &weight};
            std::copy(pair, pair + 5, record.parameterBlocks);
            accepted = adapter->addRobustPoseGraphConstraint(record);
        } else {
            ProblemAdapter::Terms::PoseGraphConstraint record;
            double *selfLoop[4] = {position, orientation, position, orientation};
            std::copy(selfLoop, selfLoop + 4, record.parameterBlocks);
            refused = adapter->addPoseGraphConstraint(record);
            double *pair[4] = {position, orientation, other, otherOrientation};
            std::copy(pair, pair + 4, record.parameterBlocks);
            accepted = adapter->addPoseGraphConstraint(record);
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        // Refusal shows as a null handle, while the pair with distinct poses gets a real one.
        EXPECT_EQ(refused, nullptr);
        EXPECT_NE(accepted, nullptr);
        EXPECT_EQ(printed, "Murvex WARN: residual naming one parameter block twice left out of the problem\n");
        Eigen::MatrixXd jacobian;
        Eigen::VectorXd residuals;
        adapter->evaluateSolution(&jacobian, &residuals, nullptr, nullptr);
        // Rows: 3 from the position prior plus 6 from the pose graph term, or 7 from the robust
        // one.
        EXPECT_EQ(residuals.size(), 3 + (robust ? 7 : 6)); // the pull and the accepted residual
        // Columns: 6 local columns per free pose, plus 1 for the switch weight, which only the
        // accepted robust residual brought in.
        EXPECT_EQ(jacobian.cols(), 6 + 6 + (robust ? 1 : 0));
        // The pull still drives `position` towards (1, 2, 3) with the accepted constraint present.
        EXPECT_NE(adapter->solve(20, 0.01), ProblemAdapter::kFailed);
        EXPECT_NEAR(position[0], 1, 1e-6);
    }
}

TEST_F(SlamCeresAdapter, EmptyProblemDoesNotImprove) {
    // With no residual blocks there is nothing to decrease, so the result is kNotImproved rather
    // than kFailed.
    EXPECT_EQ(adapter->solve(50, 0.01), ProblemAdapter::kNotImproved);
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd residuals;
    // The returned cost is 0 and both outputs are resized to empty.
    EXPECT_EQ(adapter->evaluateSolution(&jacobian, &residuals, nullptr, nullptr), 0);
    EXPECT_EQ(jacobian.size(), 0);
    EXPECT_EQ(residuals.size(), 0);
}

TEST_F(SlamCeresAdapter, ResidualCostIsHalfSquaredWeightedResidual) {
    adapter->addPoseBlock(position, orientation, false, false);
    const double mean[3] = {1, 0, -1};
    const auto handle = adapter->addPositionPrior(mean, Eigen::Matrix3f::Identity() * 2, position);
    // r = 2 * (0 - 1, 0, 0 + 1): ½ (4 + 4) = 4.
    EXPECT_DOUBLE_EQ(adapter->residualCost(handle), 4);
    position[0] = 1; // r = (0, 0, 2)
    // residualCost reads the arrays at call time without solving: ½·2² = 2.
    EXPECT_DOUBLE_EQ(adapter->residualCost(handle), 2);
    // At the all-zero state the velocity-bias prior contributes zero cost.
    EXPECT_EQ(adapter->residualCost(adapter->addVelocityBiasPrior(velocityBias)), 0);
}

TEST_F(SlamCeresAdapter, ReprojectionTermsCarryTheHuberLossOnlyInTheProblemCost) {
    double cameraPosition[3] = {0, 0, 0};
    double cameraOrientation[4] = {0, 0, 0, 1};
    point[0] = 1;
    point[1] = -0.5;
    point[2] = 2;
    // Every block is constant, so only costs are compared and no solve is involved.
    adapter->addPoseBlock(position, orientation, true, true);
    adapter->addPointBlock(point, true);
    // The camera is a pose block with no extra parameters (null pointer, count 0).
    adapter->addPoseBlockWithExtra(cameraPosition, cameraOrientation, nullptr, 0, true, true);
    slam::optimization::ResidualBlock::ReprojectionError record;
    // With identity poses the point (1, −0.5, 2) projects to (0.5, −0.25). Subtracting the
    // observation and multiplying by 100 gives the residual noted below.
    record.observation = {0.25f, -0.125f};
    record.weight = Eigen::Matrix2f::Identity() * 100;
    double *blocks[5] = {position, orientation, point, cameraPosition, cameraOrientation};
    std::copy(blocks, blocks + 5, record.parameterBlocks);
    const auto handle = adapter->addReprojectionError(record);
    // r = (25, -12.5): s = 781.25 beyond δ² = 2.25.
    const double s = 781.25;
    // residualCost leaves the loss out: ½s = 390.625.
    EXPECT_DOUBLE_EQ(adapter->residualCost(handle), s / 2);
    // evaluateSolution applies Huber with δ = 1.5: ½(2δ√s − δ²) = ½(3 × 27.95 − 2.25) ≈ 40.8.
    EXPECT_NEAR(adapter->evaluateSolution(nullptr, nullptr, nullptr, nullptr), 0.5 * (2 * 1.5 * std::sqrt(s) - 2.25), 1e-9);
}

TEST_F(SlamCeresAdapter, DisagreeingRobustConstraintIsSwitchedOff) {
    double other[3] = {5, 0, 0};
    double otherOrientation[4] = {0, 0, 0, 1};
    double weight = 1;
    // Both poses are fixed, so the switch `weight` is the only free parameter.
    adapter->addPoseBlock(position, orientation, true, true);
    adapter->addPoseBlock(other, otherOrientation, true, true);
    slam::optimization::ResidualBlock::RobustPoseGraphConstraint record;
    record.weight = Eigen::Matrix<float, 6, 6>::Identity() * 100; // measured at the origin: far off
    record.switchPriorWeight = 1;
    double *blocks[5] = {other, otherOrientation, position, orientation, &weight};
    std::copy(blocks, blocks + 5, record.parameterBlocks);
    adapter->addRobustPoseGraphConstraint(record);
    // Lowering the switch lowers the cost of the far-off constraint. It must end in [0, 1e-3), so
    // it may not go negative.
    EXPECT_EQ(adapter->solve(50, 0.01), ProblemAdapter::kImproved);
    EXPECT_GE(weight, 0);
    EXPECT_LT(weight, 1e-3);
}

TEST_F(SlamCeresAdapter, EvaluateSolutionHasFreeLocalColumns) {
    adapter->addPoseBlock(position, orientation, false, false); // 3 + 3 local columns
    adapter->addPointBlock(point, true);                         // constant: no column
    double freePoint[3] = {0, 0, 0};
    adapter->addPointBlock(freePoint, false);                     // 3 columns
    const double mean[3] = {1, 2, 3};
    adapter->addPositionPrior(mean, Eigen::Matrix3f::Identity(), position);
    adapter->addPositionPrior(mean, Eigen::Matrix3f::Identity(), point);
    const double qMean[4] = {0, 0, 0.1, 1};
    adapter->addOrientationPrior(qMean, Eigen::Matrix4f::Identity(), orientation);
    adapter->addPositionPrior(mean, Eigen::Matrix3f::Identity() * 3, freePoint);

    Eigen::MatrixXd jacobian, information;
    Eigen::VectorXd residuals, negativeGradient;
    const double cost = adapter->evaluateSolution(&jacobian, &residuals, &information, &negativeGradient);
    // Rows follow residual order: position prior 0–2, constant point prior 3–5, orientation prior
    // 6–9 (four residuals), free point prior 10–12. Columns are pose position 0–2, pose
    // orientation 3–5 and free point 6–8.
    ASSERT_EQ(jacobian.rows(), 13);
    ASSERT_EQ(jacobian.cols(), 9);
    EXPECT_EQ(residuals.size(), 13);
    EXPECT_NEAR(cost, 0.5 * residuals.squaredNorm(), 1e-12);
    // Information and negative gradient come from the same Jacobian and residuals: JᵀJ and −Jᵀr.
    EXPECT_TRUE(information.isApprox(jacobian.transpose() * jacobian));
    EXPECT_TRUE(negativeGradient.isApprox(-jacobian.transpose() * residuals));
    // The position prior's rows touch only the first three columns.
    EXPECT_TRUE(jacobian.block(0, 0, 3, 3).isIdentity());
    EXPECT_TRUE(jacobian.block(0, 3, 3, 6).isZero());
    EXPECT_TRUE(jacobian.block(10, 6, 3, 3).isApprox(3 * Eigen::Matrix3d::Identity()));

    Eigen::VectorXd onlyResiduals;
    // Asking for residuals alone gives exactly the same cost and residuals.
    EXPECT_EQ(adapter->evaluateSolution(nullptr, &onlyResiduals, nullptr, nullptr), cost);
    EXPECT_EQ(onlyResiduals, residuals);
}

TEST_F(SlamCeresAdapter, EvaluateWithOnlyConstantBlocksHasNoColumns) {
    adapter->addPoseBlock(position, orientation, true, true);
    const double mean[3] = {1, 0, 0};
    adapter->addPositionPrior(mean, Eigen::Matrix3f::Identity(), position);
    Eigen::MatrixXd jacobian, information;
    Eigen::VectorXd residuals, negativeGradient;
    // The prior still counts even though no block is free: position (0, 0, 0) against mean (1, 0,
    // 0) gives ½·1² = 0.5.
    EXPECT_DOUBLE_EQ(adapter->evaluateSolution(&jacobian, &residuals, &information, &negativeGradient), 0.5);
    EXPECT_EQ(jacobian.rows(), 3);
    // Rows are kept but there are no columns, and information and gradient come back empty.
    EXPECT_EQ(jacobian.cols(), 0);
    EXPECT_EQ(information.size(), 0);
    EXPECT_EQ(negativeGradient.size(), 0);
}

TEST_F(SlamCeresAdapter, ResetStartsAnEmptyProblem) {
    addPulledPose();
    adapter->reset();
    // Reusing the array with another size would be refused by the old problem.
    adapter->addPointBlock(orientation, false);
    Eigen::VectorXd residuals;
    // The problem is empty again: cost 0 and no residuals.
    EXPECT_EQ(adapter->evaluateSolution(nullptr, &residuals, nullptr, nullptr), 0);
    EXPECT_EQ(residuals.size(), 0);
}

TEST(SlamCeresAdapterHeight, HeldHeightStaysWhileTheRestMoves) {
    odometry::Parameters parameters;
    // Set before create(), because the adapter is built from these parameters.
    parameters.slam.keyframeHoldHeight = true;
    auto adapter = CeresProblemAdapter::create(parameters);
    double position[3] = {0, 0, 5};
    double orientation[4] = {0, 0, 0, 1};
    adapter->addPoseBlock(position, orientation, false, false);
    const double mean[3] = {1, 2, 3};
    adapter->addPositionPrior(mean, Eigen::Matrix3f::Identity(), position);
    EXPECT_EQ(adapter->solve(50, 0.01), ProblemAdapter::kImproved);
    // x follows the unit prior, while z keeps its exact starting value 5 instead of moving to the
    // mean's 3.
    EXPECT_NEAR(position[0], 1, 1e-4);
    EXPECT_DOUBLE_EQ(position[2], 5);
}

} // namespace
