/*
 * Checks the residual terms from the shared case list. The harness tests run every case through
 * the same checks. Residuals and listed Jacobian entries are compared against worked values.
 * Analytic Jacobians are compared against central differences, with quaternion blocks moved only
 * along tangent directions. Partial Jacobian requests must give identical results, negated
 * quaternions must leave residuals unchanged, and a NaN anywhere must fail the evaluation. The
 * remaining tests trace single terms by hand, check the cost factories' errors and Huber loss, and
 * check how noise weights follow from the settings.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <ceres/loss_function.h>
#include <ceres/problem.h>
#include <gtest/gtest.h>

#include "residual_term_cases.hpp"

namespace {

using residual_cases::Block;
using residual_cases::Evaluation;
using residual_cases::TermCase;
using residual_cases::evaluateCase;
using slam::optimization::ResidualBlock;

// Requests a Jacobian for every parameter block of the case.
std::vector<bool> allBlocks(const TermCase &c) { return std::vector<bool>(c.blocks.size(), true); }

// Largest absolute entry; an empty vector gives 0.
double maxAbs(const std::vector<double> &v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

// Three unit directions in R^4 orthogonal to q: the tangent space of the unit quaternions at q.
std::vector<Eigen::Vector4d> tangentDirections(const Eigen::Vector4d &q) {
    std::vector<Eigen::Vector4d> basis{q.normalized()};
    for (int k = 0; k < 4 && basis.size() < 4; ++k) {
        Eigen::Vector4d v = Eigen::Vector4d::Unit(k);
        for (const auto &b : basis) v -= v.dot(b) * b;
        if (v.norm() > 0.1) basis.push_back(v.normalized());
    }
    return {basis.begin() + 1, basis.end()};
}

TEST(ResidualTermHarness, ResidualsMatchTheWorkedExamples) {
    for (const auto &c : residual_cases::allTermCases()) {
        SCOPED_TRACE(c.name);
        const auto &sizes = c.term->parameter_block_sizes();
        // The case's blocks must match the term's declared block count and sizes, or Evaluate
        // would read past a block.
        ASSERT_EQ(sizes.size(), c.blocks.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(std::size_t(sizes[i]), c.blocks[i].size()) << i;
        const Evaluation e = evaluateCase(c, c.blocks, allBlocks(c));
        ASSERT_TRUE(e.ok);
        // An empty expected list means the case gives no worked residuals; only its listed
        // Jacobian entries are checked.
        if (!c.expected.empty()) {
            ASSERT_EQ(e.residuals.size(), c.expected.size());
            for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(e.residuals[i], c.expected[i], c.tolerance) << i;
        }
        // Only the listed blocks are compared, entry by entry, with a tolerance that grows with
        // the magnitude of each value.
        for (const auto &[block, values] : c.expectedJacobians) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                EXPECT_NEAR(e.jacobians[block][i], values[i], 1e-9 * (1 + std::abs(values[i]))) << block << ":" << i;
            }
        }
    }
}

TEST(ResidualTermHarness, JacobiansMatchCentralDifferences) {
    // Central differences have error of order h² from truncation plus rounding of order eps/h.
    // With h = 1e-6 both stay far below the tolerance used here.
    constexpr double h = 1e-6;
    for (const auto &c : residual_cases::allTermCases()) {
        if (!c.finiteDifferences) continue;
        SCOPED_TRACE(c.name);
        const Evaluation e = evaluateCase(c, c.blocks, allBlocks(c));
        ASSERT_TRUE(e.ok);
        const int rows = c.term->num_residuals();
        const double residualScale = maxAbs(e.residuals);
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            const int size = static_cast<int>(c.blocks[b].size());
            // For a quaternion block, the radial direction along q is left out. Only perturbations
            // that keep its norm to first order are compared.
            const bool orientation = std::count(c.orientationBlocks.begin(), c.orientationBlocks.end(), int(b)) > 0;
            std::vector<Eigen::VectorXd> directions;
            if (orientation) {
                for (const auto &t : tangentDirections(Eigen::Map<const Eigen::Vector4d>(c.blocks[b].data()))) directions.push_back(t);
            } else {
                for (int k = 0; k < size; ++k) directions.push_back(Eigen::VectorXd::Unit(size, k));
            }
            // The Jacobian is stored row-major as rows × size. Read column-major as size × rows it
            // is the transpose, so transposing back and multiplying by a direction gives the
            // directional derivative of every residual.
            const Eigen::Map<const Eigen::MatrixXd> jacobianT(e.jacobians[b].data(), size, rows);
            for (std::size_t d = 0; d < directions.size(); ++d) {
                std::vector<Block> plus = c.blocks, minus = c.blocks;
                for (int k = 0; k < size; ++k) {
                    plus[b][k] += h * directions[d][k];
                    minus[b][k] -= h * directions[d][k];
                }
                // The perturbed evaluations request no Jacobians; only their residuals are used.
                const Evaluation up = evaluateCase(c, plus, std::vector<bool>(c.blocks.size(), false));
                const Evaluation down = evaluateCase(c, minus, std::vector<bool>(c.blocks.size(), false));
                ASSERT_TRUE(up.ok && down.ok);
                const Eigen::VectorXd analytic = jacobianT.transpose() * directions[d];
                Eigen::VectorXd numeric(rows);
                for (int r = 0; r < rows; ++r) numeric[r] = (up.residuals[r] - down.residuals[r]) / (2 * h);
                // The tolerance mixes a relative part with a term for residual rounding. For
                // example, a numeric derivative of at most 2 and a largest residual of 100 give
                // 3e-6 + 1e-6 = 4e-6.
                const double tolerance = 1e-6 * (1 + numeric.cwiseAbs().maxCoeff()) + 1e-8 * residualScale;
                for (int r = 0; r < rows; ++r) {
                    EXPECT_NEAR(analytic[r], numeric[r], tolerance) << "block " << b << " direction " << d << " row " << r;
                }
            }
        }
    }
}

TEST(ResidualTermHarness, PartialJacobianRequestsGiveTheSameBlocks) {
    for (const auto &c : residual_cases::allTermCases()) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.blocks.size();
        const Evaluation full = evaluateCase(c, c.blocks, allBlocks(c));
        // Evaluating with the trailing false must reproduce the residuals bit for bit.
        const Evaluation none = evaluateCase(c, c.blocks, allBlocks(c), false);
        ASSERT_TRUE(none.ok);
        EXPECT_EQ(none.residuals, full.residuals);
        // For n = 4 the requests are each single block, then {0, 2}, then none. Residuals are
        // compared exactly, so no term may change its residual arithmetic depending on which
        // Jacobians are asked for.
        std::vector<std::vector<bool>> requests;
        for (std::size_t b = 0; b < n; ++b) {
            std::vector<bool> one(n, false);
            one[b] = true;
            requests.push_back(one);
        }
        std::vector<bool> alternate(n, false), noneWanted(n, false);
        for (std::size_t b = 0; b < n; b += 2) alternate[b] = true;
        requests.push_back(alternate);
        requests.push_back(noneWanted);
        for (const auto &wanted : requests) {
            const Evaluation partial = evaluateCase(c, c.blocks, wanted);
            ASSERT_TRUE(partial.ok);
            EXPECT_EQ(partial.residuals, full.residuals);
            for (std::size_t b = 0; b < n; ++b) {
                if (!wanted[b]) continue;
                // The position blocks may use the homogeneous rotation when the orientation block is
                // not asked for: equal on unit quaternions up to rounding.
                for (std::size_t i = 0; i < full.jacobians[b].size(); ++i) {
                    EXPECT_NEAR(partial.jacobians[b][i], full.jacobians[b][i], 1e-9 * (1 + std::abs(full.jacobians[b][i])))
                        << "block " << b << " entry " << i;
                }
            }
        }
    }
}

// q and -q are the same rotation. Cases flagged sign-invariant must give the same residuals when
// any one orientation block is negated.
TEST(ResidualTermHarness, NegatedQuaternionsLeaveResidualsUnchanged) {
    for (const auto &c : residual_cases::allTermCases()) {
        if (!c.signInvariant) continue;
        SCOPED_TRACE(c.name);
        const Evaluation reference = evaluateCase(c, c.blocks, allBlocks(c), false);
        for (int b : c.orientationBlocks) {
            std::vector<Block> negated = c.blocks;
            for (double &x : negated[b]) x = -x;
            const Evaluation e = evaluateCase(c, negated, allBlocks(c), false);
            ASSERT_TRUE(e.ok);
            for (std::size_t i = 0; i < e.residuals.size(); ++i) {
                EXPECT_NEAR(e.residuals[i], reference.residuals[i], 1e-9 * (1 + std::abs(reference.residuals[i])))
                    << "block " << b << " residual " << i;
            }
        }
    }
}

// Each coordinate of each block is set to NaN on its own. Evaluation must fail both with and
// without Jacobians, so a NaN never reaches the solver as a residual.
TEST(ResidualTermHarness, NanParameterFailsTheEvaluation) {
    for (const auto &c : residual_cases::allTermCases()) {
        SCOPED_TRACE(c.name);
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            for (std::size_t k = 0; k < c.blocks[b].size(); ++k) {
                std::vector<Block> blocks = c.blocks;
                blocks[b][k] = std::numeric_limits<double>::quiet_NaN();
                EXPECT_FALSE(evaluateCase(c, blocks, allBlocks(c)).ok) << "block " << b << " coordinate " << k;
                EXPECT_FALSE(evaluateCase(c, blocks, allBlocks(c), false).ok) << "block " << b << " coordinate " << k;
            }
        }
    }
}

// The robust term has seven residuals: w times the six plain residuals, plus a seventh row (1 -
// w)·λ. Its derivative with respect to the switch block w is the plain residual and -λ. Here w = 1
// reproduces the plain term, w = 0 leaves only the prior, and 0.3 lies between. The pose blocks'
// first row is checked against w times the plain Jacobian; their seventh row must be exactly zero.
TEST(ResidualTermExamples, RobustPoseGraphSwitchesBetweenConstraintAndPrior) {
    residual_cases::Random random;
    ResidualBlock::PoseGraphConstraint plain;
    plain.position = random.vector3();
    plain.orientation = random.quaternion();
    // Both terms share position, orientation and weight, so their first six rows differ only by
    // the factor w.
    plain.weight = random.weight<6>();
    ResidualBlock::RobustPoseGraphConstraint robust;
    robust.position = plain.position;
    robust.orientation = plain.orientation;
    robust.weight = plain.weight;
    robust.switchPriorWeight = 31.6f;
    const std::vector<Block> poses = {residual_cases::vec(random.vector3()), residual_cases::vec(random.quaternion()),
        residual_cases::vec(random.vector3()), residual_cases::vec(random.quaternion())};
    const TermCase plainCase{"plain", residual_cases::costOf(plain), poses};
    // No blocks are stored because the five blocks, with w appended, are passed to each
    // evaluation.
    const TermCase robustCase{"robust", residual_cases::costOf(robust), {}};
    const Evaluation r = evaluateCase(plainCase, poses, std::vector<bool>(4, true));
    // λ is the float 31.6f widened to double, which is the same value the term works with.
    const double lambda = robust.switchPriorWeight;
    for (double w : {1.0, 0.0, 0.3}) {
        SCOPED_TRACE(w);
        std::vector<Block> blocks = poses;
        blocks.push_back({w});
        const Evaluation e = evaluateCase(robustCase, blocks, std::vector<bool>(5, true));
        ASSERT_TRUE(e.ok);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(e.residuals[i], w * r.residuals[i], 1e-12 * (1 + std::abs(r.residuals[i])));
        EXPECT_NEAR(e.residuals[6], (1 - w) * lambda, 1e-12);
        for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(e.jacobians[4][i], r.residuals[i]);
        EXPECT_DOUBLE_EQ(e.jacobians[4][6], -lambda);
        for (int b = 0; b < 4; ++b) {
            const int size = static_cast<int>(poses[b].size());
            for (int k = 0; k < size; ++k) {
                EXPECT_EQ(e.jacobians[b][6 * size + k], 0.0);
                EXPECT_NEAR(e.jacobians[b][k], w * r.jacobians[b][k], 1e-12 * (1 + std::abs(r.jacobians[b][k])));
            }
        }
    }
}

TEST(ResidualTermExamples, ImuFactorRotationRowsFollowTheGyroscope) {
    const auto &noise = residual_cases::defaultNoise();
    ResidualBlock::ImuFactor r;
    r.dt = 0.1f;
    r.gyroscope = {0.01f, 0.02f, 1.03f};
    // Both ends share position, orientation and state, so only the gyroscope reading differs from
    // a standstill.
    const Block q = residual_cases::vec(residual_cases::axisAngle({1, 1, 0}, 0.8));
    const Block state = {0, 0, 0, 0.01, 0.02, 0.03, 0, 0, 0}; // gyroscope bias leaves (0, 0, 1)
    const TermCase c{"rotation", residual_cases::costOf(r, noise),
        {{0, 0, 0}, q, state, {0, 0, 0}, q, state}};
    // The residuals are computed without Jacobians.
    const Evaluation e = evaluateCase(c, c.blocks, std::vector<bool>(6, false), false);
    ASSERT_TRUE(e.ok);
    // After the bias is removed the rate is purely about z. The x and y rotation rows vanish, and
    // only the z row is nonzero.
    EXPECT_NEAR(e.residuals[6], 0, 1e-5);
    EXPECT_NEAR(e.residuals[7], 0, 1e-5);
    EXPECT_NEAR(e.residuals[8], -noise.imuRotationWeight, 1e-5 * noise.imuRotationWeight);
}

// A zero interval divides by zero: the term reports a failed evaluation instead of handing the
// solver infinite residuals.
TEST(ResidualTermExamples, ImuFactorWithZeroIntervalFails) {
    ResidualBlock::ImuFactor r;
    r.dt = 0;
    const Block q = {0, 0, 0, 1}, state = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    const TermCase c{"zero interval", residual_cases::costOf(r, residual_cases::defaultNoise()),
        {{0, 0, 0}, q, state, {0, 0, 0}, q, state}};
    // Evaluation must fail both with and without Jacobians.
    EXPECT_FALSE(evaluateCase(c, c.blocks, std::vector<bool>(6, true)).ok);
    EXPECT_FALSE(evaluateCase(c, c.blocks, std::vector<bool>(6, false), false).ok);
}

TEST(ResidualTermExamples, StoredMatrixTermsApplyTheirMatrixToTheErrorVector) {
    using Factor = slam::optimization::ImuBlock<slam::optimization::nextGen::NonLinearRecoveredImuFactor>;
    Factor block;
    block.dt = 2;
    block.gravityProjection << 0, 0, 1, 1, 0, 0;
    const Eigen::Vector4d qj = residual_cases::axisAngle({0, 1, 1}, 0.6);
    block.referenceRotation = qj; // q_i is the identity: no rotation error
    const std::vector<Block> blocks = {{0, 0, 0}, {0, 0, 0, 1}, {0.5, 0, 0, 1, 2, 3, 4, 5, 6}, {1, 2, 3},
        residual_cases::vec(qj), {1.5, 1, 1, 7, 8, 9, 10, 11, 12}};
    // e: G R_iᵀ down, rotation error, R_iᵀ (p_j - p_i - v_i dt), R_iᵀ (v_j - v_i), both bias sets.
    const double error[23] = {-1, 0, 0, 0, 0, 0, 2, 3, 1, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The matrix is zeroed and a single 1 is placed at row 0 of one column. Residual 0 then equals
    // that single error entry and the other fourteen rows stay zero, so the 23-entry error vector
    // is read out one entry at a time. For example, entries 9 to 11 are v_j - v_i = (1.5, 1, 1) -
    // (0.5, 0, 0) = (1, 1, 1).
    for (int column = 0; column < 23; ++column) {
        block.errorToResidual.setZero();
        block.errorToResidual(0, column) = 1;
        const TermCase c{"column", residual_cases::costOf(block), blocks};
        const Evaluation e = evaluateCase(c, blocks, std::vector<bool>(6, false), false);
        ASSERT_TRUE(e.ok);
        EXPECT_NEAR(e.residuals[0], error[column], 1e-12) << column;
        for (int i = 1; i < 15; ++i) EXPECT_EQ(e.residuals[i], 0.0) << column;
    }

    // With a zero matrix the residuals equal the stored offset, and every Jacobian entry must be
    // zero.
    block.errorToResidual.setZero();
    for (int i = 0; i < 15; ++i) block.residualOffset[i] = i + 0.5;
    const TermCase offsetOnly{"offset", residual_cases::costOf(block), blocks};
    const Evaluation e = evaluateCase(offsetOnly, blocks, std::vector<bool>(6, true));
    ASSERT_TRUE(e.ok);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(e.residuals[i], i + 0.5);
    for (const auto &jacobian : e.jacobians) EXPECT_EQ(maxAbs(jacobian), 0.0);

    ResidualBlock::VioFactor vio;
    // With an identity matrix the VIO factor's residuals are its 26-entry error vector itself.
    vio.errorToResidual.setIdentity();
    vio.gravityProjection = block.gravityProjection;
    vio.referenceRotation = qj;
    const TermCase v{"vio", residual_cases::costOf(vio), blocks};
    const Evaluation ve = evaluateCase(v, blocks, std::vector<bool>(6, false), false);
    ASSERT_TRUE(ve.ok);
    const double vioError[26] = {-1, 0, 1, 2, 3, 1, 1, 1, 0.5, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int i = 0; i < 26; ++i) EXPECT_NEAR(ve.residuals[i], vioError[i], 1e-12) << i;
}

// The projection always fails. Evaluate is called directly with every output filled with a
// sentinel, and after it returns false no residual or Jacobian entry may have been written.
TEST(ResidualTermExamples, FailedProjectionLeavesEveryOutputUntouched) {
    const slam::ProjectionFunction failing = [](const Eigen::Vector2d &, const double *, Eigen::Vector2d &,
                                                 Eigen::Matrix2d *, double *) { return false; };
    ResidualBlock::ReprojectionErrorWithVariableCamera camera;
    camera.intrinsicCount = 4;
    camera.projection = &failing;
    ResidualBlock::ErrDepthAndVariableIntrinsics depth;
    depth.intrinsicCount = 3;
    depth.projection = &failing;
    const Block position = {0.1, 0.2, 0.3}, orientation = {0, 0, 0, 1}, point = {0.2, 0.1, 3};
    const TermCase cases[] = {
        {"camera", residual_cases::costOf(camera),
            {position, orientation, point, position, orientation, {1, 1, 0, 0}}},
        {"depth", residual_cases::costOf(depth), {position, orientation, point, {1, 0, 0}}},
    };
    constexpr double kSentinel = 12345;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const double *> parameters;
        for (const auto &b : c.blocks) parameters.push_back(b.data());
        std::vector<double> residuals(c.term->num_residuals(), kSentinel);
        std::vector<std::vector<double>> jacobians;
        std::vector<double *> pointers;
        for (const auto &b : c.blocks) jacobians.emplace_back(b.size() * residuals.size(), kSentinel);
        for (auto &j : jacobians) pointers.push_back(j.data());
        EXPECT_FALSE(c.term->Evaluate(parameters.data(), residuals.data(), pointers.data()));
        EXPECT_EQ(residuals, std::vector<double>(residuals.size(), kSentinel));
        for (const auto &j : jacobians) EXPECT_EQ(j, std::vector<double>(j.size(), kSentinel));
    }
}

TEST(ResidualCostFactories, UnsupportedIntrinsicCountThrowsItsMessage) {
    // Counts 0, 2 and 5 must all be rejected with the exact message. ADD_FAILURE is reached only
    // if no exception is thrown, and any other exception type escapes and fails the test.
    for (int count : {0, 2, 5}) {
        ResidualBlock::ReprojectionErrorWithVariableCamera camera;
        camera.intrinsicCount = count;
        camera.projection = &residual_cases::pinholeProjection();
        ResidualBlock::ErrDepthAndVariableIntrinsics depth;
        depth.intrinsicCount = count;
        depth.projection = &residual_cases::pinholeProjection();
        const std::string text = "unsupported number of intrinsics " + std::to_string(count);
        try {
            createCostFunction(camera);
            ADD_FAILURE() << count;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(e.what(), text);
        }
        try {
            createCostFunction(depth);
            ADD_FAILURE() << count;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(e.what(), text);
        }
    }
}

TEST(ResidualCostFactories, HuberLossOnTheReprojectionTermsOnly) {
    // The Huber flag is checked at compile time: on for the four reprojection terms and off for
    // every other term listed.
    static_assert(ResidualBlock::ReprojectionError::kHuberLoss && ResidualBlock::ReprojectionErrorWithDepth::kHuberLoss &&
        ResidualBlock::ReprojectionErrorWithVariableCamera::kHuberLoss &&
        ResidualBlock::ErrDepthAndVariableIntrinsics::kHuberLoss);
    static_assert(!ResidualBlock::PosePrior::kHuberLoss && !ResidualBlock::PoseGraphConstraint::kHuberLoss &&
        !ResidualBlock::RobustPoseGraphConstraint::kHuberLoss && !ResidualBlock::AbsolutePositionPrior::kHuberLoss &&
        !ResidualBlock::GravityPrior::kHuberLoss && !ResidualBlock::GaugeFixConstraint::kHuberLoss &&
        !ResidualBlock::ImuFactor::kHuberLoss && !ResidualBlock::VioFactor::kHuberLoss &&
        !slam::optimization::ImuBlock<slam::optimization::nextGen::NonLinearRecoveredImuFactor>::kHuberLoss);

    // Residual (25, -12.5): s = 781.25 is beyond delta² = 2.25, so the cost is ½ (2 delta √s - delta²).
    ResidualBlock::ReprojectionError r;
    // With identity poses the point (1, -0.5, 2) projects to (0.5, -0.25). Subtracting the
    // observation gives (0.25, -0.125), and the weight of 100 turns this into the residual (25,
    // -12.5).
    r.observation = {0.25f, -0.125f};
    r.weight = Eigen::Vector2f(100, 100).asDiagonal();
    double position[3] = {0, 0, 0}, orientation[4] = {0, 0, 0, 1}, point[3] = {1, -0.5, 2};
    double cameraPosition[3] = {0, 0, 0}, cameraOrientation[4] = {0, 0, 0, 1};
    ceres::Problem problem;
    const auto id = problem.AddResidualBlock(createCostFunction(r).release(),
        slam::optimization::createHuberLoss(residual_cases::defaultNoise()).release(), position, orientation, point,
        cameraPosition, cameraOrientation);
    double cost = 0;
    ASSERT_TRUE(problem.EvaluateResidualBlock(id, true, &cost, nullptr, nullptr));
    EXPECT_NEAR(cost, 0.5 * (3 * std::sqrt(781.25) - 2.25), 1e-9);
    // Inside delta the loss is the identity.
    point[0] = 0.5 + 0.005;
    point[1] = -0.25;
    ASSERT_TRUE(problem.EvaluateResidualBlock(id, true, &cost, nullptr, nullptr));
    EXPECT_NEAR(cost, 0.5 * 0.25 * 0.25, 1e-9);
}

TEST(ResidualNoiseParameters, DefaultsFollowFromTheSettings) {
    const odometry::Parameters parameters;
    // The defaults are checked against fixed numbers, with a relative tolerance of 5e-4 for the
    // weights.
    EXPECT_NEAR(slam::optimization::imuNoiseScale(parameters), 109.91376, 1e-4);
    const auto noise = slam::optimization::computeNoiseParameters(parameters);
    EXPECT_FLOAT_EQ(noise.huberDelta, 1.5f);
    EXPECT_FLOAT_EQ(noise.gravity, 9.819f);
    const struct {
        const char *name;
        float value, expected;
    } values[] = {
        {"imuPositionWeight", noise.imuPositionWeight, 535179},
        {"imuVelocityWeight", noise.imuVelocityWeight, 3.033f},
        {"imuRotationWeight", noise.imuRotationWeight, 53.52f},
        {"accBiasWalk", noise.accBiasWalk, 0.01099f},
        {"gyroBiasWalk", noise.gyroBiasWalk, 5.496e-5f},
        {"gaugeWeight", noise.gaugeWeight, 0.1439f},
    };
    for (const auto &v : values) EXPECT_NEAR(v.value, v.expected, 5e-4 * v.expected) << v.name;
}

TEST(ResidualNoiseParameters, FollowTheNoiseSettings) {
    odometry::Parameters parameters;
    const auto reference = slam::optimization::computeNoiseParameters(parameters);
    // Only these four settings change. The velocity and gauge weights halve and the bias walks
    // double relative to the defaults, while the position and rotation weights are checked against
    // closed forms in the doubled noise scale.
    parameters.slam.reprojectionNoiseSigma *= 2; // doubles the IMU noise scale
    parameters.slam.huberDelta = 3;
    parameters.odometry.gravity = 9.81;
    parameters.odometry.gyroscopeNoiseStd = 0.01; // the accelerometer noise is now the smaller one
    const auto noise = slam::optimization::computeNoiseParameters(parameters);
    EXPECT_FLOAT_EQ(noise.huberDelta, 3);
    EXPECT_FLOAT_EQ(noise.gravity, 9.81f);
    EXPECT_NEAR(noise.imuPositionWeight, 1e4 / (2 * 109.91376 * 0.003), 0.1);
    EXPECT_NEAR(noise.imuVelocityWeight, reference.imuVelocityWeight / 2, 1e-5);
    EXPECT_NEAR(noise.imuRotationWeight, 1 / (2 * 109.91376 * 0.01), 1e-5);
    EXPECT_NEAR(noise.accBiasWalk, reference.accBiasWalk * 2, 1e-7);
    EXPECT_NEAR(noise.gyroBiasWalk, reference.gyroBiasWalk * 2, 1e-9);
    EXPECT_NEAR(noise.gaugeWeight, reference.gaugeWeight / 2, 1e-6);
}

} // namespace
