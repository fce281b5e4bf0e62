#ifndef MURVEX_SLAM_OPTIMIZATION_COST_TERMS_HPP
#define MURVEX_SLAM_OPTIMIZATION_COST_TERMS_HPP

#include <memory>

#include "slam/optimization/residual_blocks.hpp"

namespace ceres {
class CostFunction;
class LossFunction;
}

namespace slam::optimization {

// Factories of the solver's cost terms, one per residual record (residual_blocks.hpp). Each
// copies the record's data into a new term whose Evaluate runs the record's evaluate with the
// solver's arrays. The block sizes of the term are the record's blocks in order. A term also
// reports a failed evaluation when a residual comes out non-finite, so that the solver rejects
// the step rather than using it. Once added to a problem the term belongs to the problem (pass
// release()); code that destroys a term itself includes <ceres/cost_function.h>.
//
// Terms taking noise parameters keep a pointer to `noise`, which must outlive them.
// The variable-intrinsics terms keep the record's projection pointer (not owned) and throw
// std::invalid_argument("unsupported number of intrinsics N") for a count other than 3 or 4.
std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::ReprojectionError &record);
std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::ReprojectionErrorWithVariableCamera &record);
std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::ReprojectionErrorWithDepth &record);
std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::ErrDepthAndVariableIntrinsics &record);
std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::PosePrior &record);
std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::PoseGraphConstraint &record);
std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::RobustPoseGraphConstraint &record);
std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::AbsolutePositionPrior &record);
std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::GravityPrior &record);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::GaugeFixConstraint &record, const NoiseParameters &noise);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::ImuFactor &record, const NoiseParameters &noise);
std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::VioFactor &record);
std::unique_ptr<ceres::CostFunction> createCostFunction(const ImuBlock<nextGen::NonLinearRecoveredImuFactor> &record);

// The robust loss of the records with kHuberLoss: Huber with the noise record's huberDelta.
std::unique_ptr<ceres::LossFunction> createHuberLoss(const NoiseParameters &noise);

} // namespace slam::optimization

#endif
