#ifndef MURVEX_SLAM_OPTIMIZATION_CERES_PROBLEM_ADAPTER_HPP
#define MURVEX_SLAM_OPTIMIZATION_CERES_PROBLEM_ADAPTER_HPP

// Only the optimiser and tests include this: it brings in the solver's headers.

#include <memory>

#include <ceres/solver.h>

#include "slam/optimization/problem_adapter.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class CeresProblemAdapter : public ProblemAdapter {
public:
    static std::unique_ptr<CeresProblemAdapter> create(const odometry::Parameters &parameters);

    // The summary of the last solve ("ceres::Solve was not called." before the first).
    virtual const ceres::Solver::Summary &summary() const = 0;
};

// Options of one solve: the solver's defaults with one thread, dense Schur when a free point
// block and no free velocity-and-bias block exist, and the trust-region rule of solve.
ceres::Solver::Options solverOptions(bool hasFreePointBlock, bool hasFreeVelocityBiasBlock, int maxIterations,
    double trustRegionSetting);

} // namespace slam

#endif
