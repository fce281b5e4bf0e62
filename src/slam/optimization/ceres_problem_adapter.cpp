/*
 * Builds one solver problem at a time from the map's parameter blocks and residual records, solves
 * it, and reads back costs, Jacobians and gradients. Callers add each block through the add…Block
 * methods and then the terms that name it. Each added term returns the solver's residual id as an
 * opaque handle, or null when it is refused. The adapter keeps its own lists of the blocks it
 * added: solve renormalises the orientation blocks among them, and evaluateSolution picks out the
 * free ones. The Huber loss, the two manifolds and the noise record live in the adapter, so reset
 * can replace the problem while they stay valid for the next one.
 */
#include "slam/optimization/ceres_problem_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include <ceres/cost_function.h>
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/normal_prior.h>
#include <ceres/problem.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/cost_terms.hpp"
#include "slam/optimization/noise_parameters.hpp"
#include "util/logging.hpp"

namespace slam {

namespace {

// A solve whose final cost is above this counts as failed, even when the solver stopped normally.
constexpr double kMaxSolvedCost = 1e10;
// After a solve, each orientation's squared norm must lie in this range before it is rescaled to
// length 1; otherwise the solve counts as failed.
constexpr double kMinQuaternionSquaredNorm = 1e-6;
constexpr double kMaxQuaternionSquaredNorm = 1e6;

ceres::Problem::Options problemOptions() {
    ceres::Problem::Options options;
    // The problem deletes every cost function handed to it, including those that addTerm releases
    // and the NormalPrior built with new in addNormalPrior.
    options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    // One loss and two manifolds serve every residual and block: the adapter owns them.
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.enable_fast_removal = false;
    // The adapter adds every block itself, each once and with its own size, and refuses a term that
    // names one block twice (addTerm): the solver's own checks would abort the process instead.
    options.disable_all_safety_checks = true;
    return options;
}

// A handle is the ResidualBlockId that AddResidualBlock returned, with its constness cast away
// again; refused terms carry a null handle instead.
ceres::ResidualBlockId toBlockId(ProblemAdapter::ResidualHandle handle) {
    return static_cast<ceres::ResidualBlockId>(const_cast<void *>(handle));
}

// Compressed-row Jacobian to dense.
Eigen::MatrixXd toDense(const ceres::CRSMatrix &crs) {
    // Starts from zeros, so entries missing from the sparse structure stay zero. For example, rows
    // = {0, 2, 3} puts entries k = 0 and 1 in row 0 and entry k = 2 in row 1.
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(crs.num_rows, crs.num_cols);
    for (int row = 0; row < crs.num_rows; ++row) {
        for (int k = crs.rows[row]; k < crs.rows[row + 1]; ++k) dense(row, crs.cols[k]) = crs.values[k];
    }
    return dense;
}

class CeresProblemAdapterImpl : public CeresProblemAdapter {
public:
    // Members are initialised in declaration order, so noise is ready before huberLoss reads
    // huberDelta, and options is ready before the first problem is built from it. heightManifold
    // keeps index 2 of a 3-vector fixed.
    explicit CeresProblemAdapterImpl(const odometry::Parameters &parameters)
        : noise(optimization::computeNoiseParameters(parameters)), options(problemOptions()), heightManifold(3, {2}),
          huberLoss(noise.huberDelta),
          problem(std::make_unique<ceres::Problem>(options)), holdHeight(parameters.slam.keyframeHoldHeight) {}

    void addVelocityBiasBlock(double *block, bool constant) override {
        addBlock(block, 9, nullptr, constant);
        // Only free blocks set these flags, and solverOptions reads them to choose the linear
        // solver.
        if (!constant) hasFreeVelocityBiasBlock = true;
    }

    void addPointBlock(double *block, bool constant) override {
        addBlock(block, 3, nullptr, constant);
        if (!constant) hasFreePointBlock = true;
    }

    void addPoseBlock(double *position, double *orientation, bool positionConstant,
        bool orientationConstant) override {
        // With keyframeHoldHeight set, the position's third coordinate stays fixed while the other
        // two are solved. addPoseBlockWithExtra never applies this.
        addBlock(position, 3, holdHeight ? &heightManifold : nullptr, positionConstant);
        addOrientationBlock(orientation, orientationConstant);
    }

    void addPoseBlockWithExtra(double *position, double *orientation, double *extra, int extraSize,
        bool positionConstant, bool orientationConstant) override {
        addBlock(position, 3, nullptr, positionConstant);
        addOrientationBlock(orientation, orientationConstant);
        // The extra block is always free. A null extra adds nothing, even when extraSize is set.
        if (extra) addBlock(extra, extraSize, nullptr, false);
    }

    // Inertial, prior and pose-graph terms get no loss function. Only the four reprojection terms
    // below share huberLoss.
    ResidualHandle addVioFactor(const Terms::VioFactor &record) override {
        return addTerm(record, optimization::createCostFunction(record), nullptr);
    }
    ResidualHandle addImuBlock(
        const optimization::ImuBlock<optimization::nextGen::NonLinearRecoveredImuFactor> &record) override {
        return addTerm(record, optimization::createCostFunction(record), nullptr);
    }
    ResidualHandle addImuFactor(const Terms::ImuFactor &record) override {
        // These terms keep a pointer to this adapter's noise member, which outlives every problem
        // that reset makes.
        return addTerm(record, optimization::createCostFunction(record, noise), nullptr);
    }
    ResidualHandle addGaugeFixConstraint(const Terms::GaugeFixConstraint &record) override {
        return addTerm(record, optimization::createCostFunction(record, noise), nullptr);
    }
    ResidualHandle addGravityPrior(const Terms::GravityPrior &record) override {
        return addTerm(record, optimization::createCostFunction(record), nullptr);
    }
    ResidualHandle addAbsolutePositionPrior(const Terms::AbsolutePositionPrior &record) override {
        return addTerm(record, optimization::createCostFunction(record), nullptr);
    }
    ResidualHandle addPosePrior(const Terms::PosePrior &record) override {
        return addTerm(record, optimization::createCostFunction(record), nullptr);
    }
    ResidualHandle addRobustPoseGraphConstraint(const Terms::RobustPoseGraphConstraint &record) override {
        // Block 4 of the record is the constraint's scalar weight. It is added free and bounded to
        // [0, 1] before the term that reads it.
        if (refused(record)) return nullptr; // before its weight joins the problem
        double *weight = record.parameterBlocks[4];
        addBlock(weight, 1, nullptr, false);
        problem->SetParameterLowerBound(weight, 0, 0.0);
        problem->SetParameterUpperBound(weight, 0, 1.0);
        return addTerm(record, optimization::createCostFunction(record), nullptr);
    }
    ResidualHandle addPoseGraphConstraint(const Terms::PoseGraphConstraint &record) override {
        return addTerm(record, optimization::createCostFunction(record), nullptr);
    }
    ResidualHandle addReprojectionErrorWithDepthAndIntrinsics(
        const Terms::ErrDepthAndVariableIntrinsics &record) override {
        return addTerm(record, optimization::createCostFunction(record), &huberLoss);
    }
    ResidualHandle addReprojectionErrorWithVariableCamera(
        const Terms::ReprojectionErrorWithVariableCamera &record) override {
        return addTerm(record, optimization::createCostFunction(record), &huberLoss);
    }
    ResidualHandle addReprojectionErrorWithDepth(const Terms::ReprojectionErrorWithDepth &record) override {
        return addTerm(record, optimization::createCostFunction(record), &huberLoss);
    }
    ResidualHandle addReprojectionError(const Terms::ReprojectionError &record) override {
        return addTerm(record, optimization::createCostFunction(record), &huberLoss);
    }

    ResidualHandle addVelocityBiasPrior(double *block) override {
        // A zero square-root information makes the prior's residual and Jacobian zero whatever the
        // block holds. The block joins the problem but this term adds no cost.
        return addNormalPrior(Eigen::MatrixXd::Zero(9, 9), Eigen::VectorXd::Zero(9), block);
    }

    ResidualHandle addOrientationPrior(const double *mean, const Eigen::Matrix4f &sqrtInformation,
        double *orientation) override {
        // The prior acts on the four raw quaternion coordinates, as sqrtInformation · (q − mean),
        // and not in the manifold's tangent space.
        return addNormalPrior(sqrtInformation.cast<double>(), Eigen::Map<const Eigen::Vector4d>(mean), orientation);
    }

    ResidualHandle addPositionPrior(const double *mean, const Eigen::Matrix3f &sqrtInformation,
        double *position) override {
        return addNormalPrior(sqrtInformation.cast<double>(), Eigen::Map<const Eigen::Vector3d>(mean), position);
    }

    // The cost is 0.5·|r|² of this one residual block, without the Huber loss even for
    // reprojection terms.
    double residualCost(ResidualHandle handle) const override {
        double cost = 0;
        problem->EvaluateResidualBlock(toBlockId(handle), false, &cost, nullptr, nullptr);
        return cost;
    }

    // Returns kFailed, kImproved or kNotImproved. Orientations are rescaled before the termination
    // is checked, so a solver failure still leaves unit quaternions, except after an early
    // out-of-range return. For example, an initial cost of 10 and a final cost of 4 give
    // kImproved, while a final cost of 1e11 gives kFailed.
    int solve(int maxIterations, double trustRegionSetting) override {
        const ceres::Solver::Options solveOptions =
            solverOptions(hasFreePointBlock, hasFreeVelocityBiasBlock, maxIterations, trustRegionSetting);
        ceres::Solve(solveOptions, problem.get(), &lastSummary);
        for (double *q : quaternionBlocks) {
            const double n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
            // NaN fails both comparisons, so the negated test also catches it. The return happens
            // at the first bad block, and blocks after it are not rescaled.
            if (!(n >= kMinQuaternionSquaredNorm && n <= kMaxQuaternionSquaredNorm)) return kFailed;
            const double length = std::sqrt(n);
            for (int i = 0; i < 4; ++i) q[i] /= length;
        }
        // Reaching the iteration limit (NO_CONVERGENCE) is accepted. Any other termination type,
        // such as FAILURE or USER_SUCCESS, counts as failed.
        if (lastSummary.termination_type != ceres::CONVERGENCE &&
            lastSummary.termination_type != ceres::NO_CONVERGENCE) {
            return kFailed;
        }
        if (lastSummary.final_cost > kMaxSolvedCost) return kFailed;
        return lastSummary.final_cost < lastSummary.initial_cost ? kImproved : kNotImproved;
    }

    // Evaluates the current values with the loss applied. The Jacobian has one row per residual
    // and its columns follow the free blocks in the order they were added. information is its
    // Gauss-Newton product JᵀJ. Returns the total cost.
    double evaluateSolution(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *information,
        Eigen::VectorXd *negativeGradient) override {
        ceres::Problem::EvaluateOptions evaluateOptions;
        for (double *block : parameterBlocks) {
            if (!problem->IsParameterBlockConstant(block)) evaluateOptions.parameter_blocks.push_back(block);
        }
        evaluateOptions.apply_loss_function = true;
        evaluateOptions.num_threads = 1;
        // The solver reads an empty block list as "all blocks", constant ones included.
        const bool anyFree = !evaluateOptions.parameter_blocks.empty();
        // With no free block, no gradient or Jacobian is requested. The outputs then become an
        // empty gradient, a NumResiduals×0 Jacobian and a 0×0 information matrix.
        const bool wantJacobian = anyFree && (jacobian || information);

        double cost = 0;
        std::vector<double> residualValues, gradient;
        ceres::CRSMatrix crs;
        // Residuals cover every residual block in the problem, whichever blocks are free.
        problem->Evaluate(evaluateOptions, &cost, residuals ? &residualValues : nullptr,
            negativeGradient && anyFree ? &gradient : nullptr, wantJacobian ? &crs : nullptr);

        if (residuals) {
            *residuals = Eigen::Map<const Eigen::VectorXd>(residualValues.data(),
                static_cast<Eigen::Index>(residualValues.size()));
        }
        if (negativeGradient) {
            *negativeGradient = -Eigen::Map<const Eigen::VectorXd>(gradient.data(),
                static_cast<Eigen::Index>(gradient.size()));
        }
        if (jacobian || information) {
            const Eigen::MatrixXd dense =
                wantJacobian ? toDense(crs) : Eigen::MatrixXd::Zero(problem->NumResiduals(), 0);
            if (information) *information = dense.transpose() * dense;
            if (jacobian) *jacobian = dense;
        }
        return cost;
    }

    // Replacing the problem deletes the old one and the cost functions it owns, so handles from
    // before the reset must not be used again. lastSummary is kept.
    void reset() override {
        problem = std::make_unique<ceres::Problem>(options);
        hasFreePointBlock = false;
        hasFreeVelocityBiasBlock = false;
        quaternionBlocks.clear();
        parameterBlocks.clear();
    }

    const ceres::Solver::Summary &summary() const override { return lastSummary; }

private:
    // The order of parameterBlocks sets the Jacobian column order in evaluateSolution.
    void addBlock(double *block, int size, ceres::Manifold *manifold, bool constant) {
        problem->AddParameterBlock(block, size, manifold);
        if (constant) problem->SetParameterBlockConstant(block);
        parameterBlocks.push_back(block);
    }

    void addOrientationBlock(double *orientation, bool constant) {
        // Every orientation shares one EigenQuaternionManifold, which reads the four values in
        // Eigen's memory order (x, y, z, w).
        addBlock(orientation, 4, &quaternionManifold, constant);
        quaternionBlocks.push_back(orientation);
    }

    template <class Record>
    ResidualHandle addTerm(const Record &record, std::unique_ptr<ceres::CostFunction> cost, ceres::LossFunction *loss) {
        // When the term is refused, the unique_ptr deletes its cost function on return, so nothing
        // leaks.
        if (refused(record)) return nullptr;
        // The record's own array: no list per term.
        return problem->AddResidualBlock(cost.release(), loss, record.parameterBlocks,
            static_cast<int>(std::size(record.parameterBlocks)));
    }

    // With the solver's checks off a block named twice by one residual would be undefined
    // behaviour (a loop closure of a key frame with itself, say); with them on, an abort. Such a
    // residual is left out.
    template <class Record> static bool refused(const Record &record) {
        // Compares each block with the ones before it. For example, blocks {p1, q1, p1, q1} are
        // refused at the third entry.
        const auto begin = std::begin(record.parameterBlocks);
        for (auto block = begin; block != std::end(record.parameterBlocks); ++block) {
            if (std::find(begin, block, *block) != block) {
                util::warn("residual naming one parameter block twice left out of the problem");
                return true;
            }
        }
        return false;
    }

    ResidualHandle addNormalPrior(const Eigen::MatrixXd &sqrtInformation, const Eigen::VectorXd &mean, double *block) {
        // Copied into the solver's own dense types. NormalPrior's residual is a · (x − b), so the
        // prior's size is the rows of a.
        ceres::Matrix a = sqrtInformation;
        ceres::Vector b = mean;
        return problem->AddResidualBlock(new ceres::NormalPrior(a, b), nullptr, block);
    }

    // Terms keep a pointer to it: it outlives every problem.
    const optimization::NoiseParameters noise;
    const ceres::Problem::Options options;
    // Local parameterisation shared by all orientation blocks, and kept valid across reset.
    ceres::EigenQuaternionManifold quaternionManifold;
    ceres::SubsetManifold heightManifold;
    ceres::HuberLoss huberLoss;
    std::unique_ptr<ceres::Problem> problem;
    // Overwritten by each solve; the header describes its content before the first solve.
    ceres::Solver::Summary lastSummary;
    bool hasFreePointBlock = false;
    bool hasFreeVelocityBiasBlock = false;
    const bool holdHeight;
    // Every orientation added since the last reset, rescaled after each solve.
    std::vector<double *> quaternionBlocks;
    // Every block added since the last reset, constant ones included, in the order they were
    // added.
    std::vector<double *> parameterBlocks;
};

} // namespace

// A positive trustRegionSetting gives an initial radius of 1/setting, so 4 gives 0.25. Zero starts
// at the maximum radius, and a negative setting keeps the solver's default. Dense Schur is chosen
// only for free points without free velocity-and-bias blocks; otherwise the default linear solver
// is used.
ceres::Solver::Options solverOptions(bool hasFreePointBlock, bool hasFreeVelocityBiasBlock, int maxIterations,
    double trustRegionSetting) {
    ceres::Solver::Options options;
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    if (hasFreePointBlock && !hasFreeVelocityBiasBlock) options.linear_solver_type = ceres::DENSE_SCHUR;
    options.max_num_iterations = maxIterations;
    if (trustRegionSetting > 0) {
        options.initial_trust_region_radius = 1.0 / trustRegionSetting;
    } else if (trustRegionSetting == 0) {
        options.initial_trust_region_radius = options.max_trust_region_radius;
    }
    return options;
}

// Each adapter starts with an empty problem and its own noise record computed from parameters.
std::unique_ptr<CeresProblemAdapter> CeresProblemAdapter::create(const odometry::Parameters &parameters) {
    return std::make_unique<CeresProblemAdapterImpl>(parameters);
}

} // namespace slam
