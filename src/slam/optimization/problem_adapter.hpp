#ifndef MURVEX_SLAM_OPTIMIZATION_PROBLEM_ADAPTER_HPP
#define MURVEX_SLAM_OPTIMIZATION_PROBLEM_ADAPTER_HPP

#include <Eigen/Core>

#include "slam/optimization/residual_blocks.hpp"

namespace slam {

// The seam between the map optimiser and the least-squares solver. Parameter blocks are raw
// arrays inside map records: they must stay valid and unmoved until the next reset. Each problem
// starts with reset, is filled by the add operations, then solved or evaluated; residual handles
// stay valid until the next reset. Used by one thread; the solver runs on that thread only.
class ProblemAdapter {
public:
    // Identifies one residual block; null never names a residual.
    using ResidualHandle = const void *;

    // Outcome of solve.
    static constexpr int kImproved = 0;
    static constexpr int kNotImproved = 1;
    static constexpr int kFailed = 2;

    virtual ~ProblemAdapter() = default;

    // Blocks. Orientation blocks are quaternions stored x, y, z, w and stay unit length.
    virtual void addVelocityBiasBlock(double *block, bool constant) = 0; // 9 values
    virtual void addPointBlock(double *block, bool constant) = 0;        // 3 values
    // Key-frame pose; the position holds its height when the height-holding setting is on.
    virtual void addPoseBlock(double *position, double *orientation, bool positionConstant,
        bool orientationConstant) = 0;
    // Camera pose, with `extra` (camera intrinsics, always free) as a further block unless null.
    virtual void addPoseBlockWithExtra(double *position, double *orientation, double *extra, int extraSize,
        bool positionConstant, bool orientationConstant) = 0;

    // Residual terms over the blocks named in each record (residual_blocks.hpp); the record is
    // copied. Blocks not added before join as free blocks without a manifold. The reprojection
    // terms get the Huber loss; the switch weight of a robust constraint joins as a block
    // bounded to [0, 1]. A record that names one block twice is refused with a warning: no
    // residual, a null handle.
    using Terms = optimization::ResidualBlock;
    virtual ResidualHandle addVioFactor(const Terms::VioFactor &record) = 0;
    virtual ResidualHandle addImuBlock(
        const optimization::ImuBlock<optimization::nextGen::NonLinearRecoveredImuFactor> &record) = 0;
    virtual ResidualHandle addImuFactor(const Terms::ImuFactor &record) = 0;
    virtual ResidualHandle addGaugeFixConstraint(const Terms::GaugeFixConstraint &record) = 0;
    virtual ResidualHandle addGravityPrior(const Terms::GravityPrior &record) = 0;
    virtual ResidualHandle addAbsolutePositionPrior(const Terms::AbsolutePositionPrior &record) = 0;
    virtual ResidualHandle addPosePrior(const Terms::PosePrior &record) = 0;
    virtual ResidualHandle addRobustPoseGraphConstraint(const Terms::RobustPoseGraphConstraint &record) = 0;
    virtual ResidualHandle addPoseGraphConstraint(const Terms::PoseGraphConstraint &record) = 0;
    virtual ResidualHandle addReprojectionErrorWithDepthAndIntrinsics(
        const Terms::ErrDepthAndVariableIntrinsics &record) = 0;
    virtual ResidualHandle addReprojectionErrorWithVariableCamera(
        const Terms::ReprojectionErrorWithVariableCamera &record) = 0;
    virtual ResidualHandle addReprojectionErrorWithDepth(const Terms::ReprojectionErrorWithDepth &record) = 0;
    virtual ResidualHandle addReprojectionError(const Terms::ReprojectionError &record) = 0;

    // Priors without a residual term of their own. Square-root information matrices are
    // applied to (block - mean).
    virtual ResidualHandle addVelocityBiasPrior(double *block) = 0; // always a zero residual
    virtual ResidualHandle addOrientationPrior(const double *mean, const Eigen::Matrix4f &sqrtInformation,
        double *orientation) = 0;
    virtual ResidualHandle addPositionPrior(const double *mean, const Eigen::Matrix3f &sqrtInformation,
        double *position) = 0;

    // ½|r|² of one residual at the current block values, without the robust loss.
    virtual double residualCost(ResidualHandle handle) const = 0;

    // Runs the solver (at most maxIterations iterations; initial trust-region radius 1 / x for
    // x > 0, the largest radius for x = 0, the solver's default for x < 0) and renormalises the
    // orientation blocks. kImproved or kNotImproved; kFailed for a degenerate quaternion, a
    // solver failure or a final cost above 1e10, the blocks then holding the solver's last values.
    virtual int solve(int maxIterations, double trustRegionSetting) = 0;

    // Cost of the whole problem (robust losses applied). Each output may be null: the dense
    // Jacobian (rows: residuals, columns: local coordinates of the free blocks in the order they
    // were added, three per orientation), the residuals, the Gauss-Newton information JᵀJ and
    // the negative gradient.
    virtual double evaluateSolution(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
        Eigen::MatrixXd *information, Eigen::VectorXd *negativeGradient) = 0;

    // Drops the problem with all its residual terms and blocks.
    virtual void reset() = 0;
};

} // namespace slam

#endif
