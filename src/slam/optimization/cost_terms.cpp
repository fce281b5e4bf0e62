/*
 * Wraps each residual record as a fixed-size solver cost term. The residual count comes from the
 * record, or is 2 or 3 for the reprojection terms with variable intrinsics, and the block sizes
 * are template arguments listed in block order. Evaluate passes the solver's arrays to the
 * record's evaluate and then rejects non-finite residuals. The variable-intrinsics terms choose
 * their last block size, 3 or 4, at run time through a switch, and throw for any other count.
 */
#include "slam/optimization/cost_terms.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <ceres/loss_function.h>
#include <ceres/sized_cost_function.h>

namespace slam::optimization {
namespace {

// A NaN or infinite residual is a failed evaluation, never a value for the solver to use.
template <int R> bool residualsFinite(const double *residuals) {
    // Checks each of the R residuals: a single NaN or infinity anywhere fails the whole term.
    for (int i = 0; i < R; ++i) {
        if (!std::isfinite(residuals[i])) return false;
    }
    return true;
}

} // namespace

// A residual record as a cost term of residual count F::kResidualCount over blocks of sizes N...
template <class F, int... N>
class GenericCeresErrorTerm final : public ceres::SizedCostFunction<F::kResidualCount, N...> {
public:
    // The functor is copied in, so the term does not depend on the caller's record once it is
    // built.
    explicit GenericCeresErrorTerm(const F &functor) : functor_(functor) {}

    bool Evaluate(const double *const *parameters, double *residuals, double **jacobians) const override {
        // The check runs only when evaluate succeeds. A false from evaluate is passed straight
        // back to the solver.
        return functor_.evaluate(parameters, residuals, jacobians) && residualsFinite<F::kResidualCount>(residuals);
    }

private:
    F functor_;
};

// As GenericCeresErrorTerm, for records that read the shared noise record when evaluated.
template <class F, int... N>
class GenericCeresErrorTermWithNoiseParameters final : public ceres::SizedCostFunction<F::kResidualCount, N...> {
public:
    // Only the address of noise is kept, so the caller's object must outlive the term.
    GenericCeresErrorTermWithNoiseParameters(const F &functor, const NoiseParameters &noise)
        : functor_(functor), noise_(&noise) {}

    bool Evaluate(const double *const *parameters, double *residuals, double **jacobians) const override {
        return functor_.evaluate(parameters, residuals, jacobians, *noise_) &&
            residualsFinite<F::kResidualCount>(residuals);
    }

private:
    F functor_;
    const NoiseParameters *noise_; // owned by the problem adapter
};

namespace {

// Block sizes are position 3, orientation 4, point 3, position 3, orientation 4, then K
// intrinsics. K is fixed at compile time so that the size-checked evaluate<K> can be used.
template <int K>
class ReprojectionErrorWithVariableCamera final : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, K> {
public:
    using Functor = ResidualBlock::ReprojectionErrorWithVariableCamera;
    explicit ReprojectionErrorWithVariableCamera(const Functor &functor) : functor_(functor) {}

    bool Evaluate(const double *const *parameters, double *residuals, double **jacobians) const override {
        // Dereferences the record's projection pointer on every evaluation, so the projection must
        // stay alive as long as the term does.
        return functor_.template evaluate<K>(parameters, residuals, jacobians, *functor_.projection) &&
            residualsFinite<2>(residuals);
    }

private:
    Functor functor_; // its projection is not owned
};

// Three residuals over position 3, orientation 4, point 3 and K intrinsics.
template <int K>
class ErrDepthAndVariableIntrinsics final : public ceres::SizedCostFunction<3, 3, 4, 3, K> {
public:
    using Functor = ResidualBlock::ErrDepthAndVariableIntrinsics;
    explicit ErrDepthAndVariableIntrinsics(const Functor &functor) : functor_(functor) {}

    bool Evaluate(const double *const *parameters, double *residuals, double **jacobians) const override {
        return functor_.template evaluate<K>(parameters, residuals, jacobians) && residualsFinite<3>(residuals);
    }

private:
    Functor functor_;
};

// Marked noreturn so the switches below may end at their default case without a return statement.
[[noreturn]] void unsupportedIntrinsicCount(int count) {
    throw std::invalid_argument("unsupported number of intrinsics " + std::to_string(count));
}

} // namespace

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::ReprojectionError &record) {
    // Block sizes follow the record's five blocks: two poses (3 and 4 each) around one 3-vector.
    return std::make_unique<GenericCeresErrorTerm<ResidualBlock::ReprojectionError, 3, 4, 3, 3, 4>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::ReprojectionErrorWithVariableCamera &record) {
    // A count of 3 or 4 picks the matching instantiation; any other count throws, for example
    // "unsupported number of intrinsics 5".
    switch (record.intrinsicCount) {
    case 3: return std::make_unique<ReprojectionErrorWithVariableCamera<3>>(record);
    case 4: return std::make_unique<ReprojectionErrorWithVariableCamera<4>>(record);
    default: unsupportedIntrinsicCount(record.intrinsicCount);
    }
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::ReprojectionErrorWithDepth &record) {
    return std::make_unique<GenericCeresErrorTerm<ResidualBlock::ReprojectionErrorWithDepth, 3, 4, 3>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::ErrDepthAndVariableIntrinsics &record) {
    switch (record.intrinsicCount) {
    case 3: return std::make_unique<ErrDepthAndVariableIntrinsics<3>>(record);
    case 4: return std::make_unique<ErrDepthAndVariableIntrinsics<4>>(record);
    default: unsupportedIntrinsicCount(record.intrinsicCount);
    }
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::PosePrior &record) {
    // One pose: position 3 and orientation 4.
    return std::make_unique<GenericCeresErrorTerm<ResidualBlock::PosePrior, 3, 4>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::PoseGraphConstraint &record) {
    return std::make_unique<GenericCeresErrorTerm<ResidualBlock::PoseGraphConstraint, 3, 4, 3, 4>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::RobustPoseGraphConstraint &record) {
    // The trailing block of size 1 is the weight that the adapter bounds to [0, 1].
    return std::make_unique<GenericCeresErrorTerm<ResidualBlock::RobustPoseGraphConstraint, 3, 4, 3, 4, 1>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::AbsolutePositionPrior &record) {
    return std::make_unique<GenericCeresErrorTerm<ResidualBlock::AbsolutePositionPrior, 3, 4>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::GravityPrior &record) {
    // Reads only an orientation block.
    return std::make_unique<GenericCeresErrorTerm<ResidualBlock::GravityPrior, 4>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::GaugeFixConstraint &record, const NoiseParameters &noise) {
    // Reads one block of size 4, and reads the noise record when evaluated.
    return std::make_unique<GenericCeresErrorTermWithNoiseParameters<ResidualBlock::GaugeFixConstraint, 4>>(record, noise);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::ImuFactor &record, const NoiseParameters &noise) {
    // Two inertial states, each with position 3, orientation 4 and a 9-vector.
    return std::make_unique<GenericCeresErrorTermWithNoiseParameters<ResidualBlock::ImuFactor, 3, 4, 9, 3, 4, 9>>(
        record, noise);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::VioFactor &record) {
    return std::make_unique<GenericCeresErrorTerm<ResidualBlock::VioFactor, 3, 4, 9, 3, 4, 9>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ImuBlock<nextGen::NonLinearRecoveredImuFactor> &record) {
    return std::make_unique<GenericCeresErrorTerm<ImuBlock<nextGen::NonLinearRecoveredImuFactor>, 3, 4, 9, 3, 4, 9>>(
        record);
}

// Returns a separately owned loss. The adapter keeps its own HuberLoss member with the same delta
// instead.
std::unique_ptr<ceres::LossFunction> createHuberLoss(const NoiseParameters &noise) {
    return std::make_unique<ceres::HuberLoss>(noise.huberDelta);
}

} // namespace slam::optimization
