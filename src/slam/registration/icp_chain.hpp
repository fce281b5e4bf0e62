#ifndef MURVEX_SLAM_REGISTRATION_ICP_CHAIN_HPP
#define MURVEX_SLAM_REGISTRATION_ICP_CHAIN_HPP

#include <memory>

#include <Eigen/Core>

#include "slam/registration/error_minimizer.hpp"
#include "slam/registration/matching.hpp"
#include "slam/registration/performance_inspector.hpp"
#include "slam/registration/point_set.hpp"

namespace registration {

struct IcpChainOptions {
    float maxMatchDistance = 0.15f; // metres
    OutlierFilterOptions outliers;
    int maxIterationCount = 20;
    // Iteration stops once the mean rotation (radians) and translation (metres) changes of the
    // last kDifferentialSmoothing iterations are both below these.
    float minDiffRotation = 0.001f;
    float minDiffTranslation = 0.001f;
    // A transformation beyond either bound ends the run with ConvergenceError.
    float maxRotationNorm = 0.78f; // radians
    float maxTranslationNorm = 0.35f;
    // Times every module call and prints the statistics when the chain ends.
    bool performanceInspector = false;
};

// Iterative closest point from the identity: match the moved reading to the reference, weigh
// the matches, take the minimiser's step, check. One instance serves one call at a time.
class IcpChain {
public:
    IcpChain(const IcpChainOptions &options, std::shared_ptr<ErrorMinimizer> minimizer);

    void setMinimizer(std::shared_ptr<ErrorMinimizer> minimizer) { minimizer_ = std::move(minimizer); }
    ErrorMinimizer &minimizer() const { return *minimizer_; }
    const IcpChainOptions &options() const { return options_; }

    // The transformation moving `reading` onto `reference`. Throws ConvergenceError (bounds
    // passed, no matches) and TransformationError.
    Eigen::Matrix4f run(const PointSet &reading, const PointSet &reference);

    // The matcher and the outlier filters alone: matches of `reading` against `reference`.
    void matchAndWeigh(const PointSet &reading, const PointSet &reference, Matches &matches);

    int lastIterationCount() const { return iterations; }

private:
    template <class Call> void timed(PerformanceInspector::Module module, Call &&call);

    IcpChainOptions options_;
    std::shared_ptr<ErrorMinimizer> minimizer_;
    Matcher matcher;
    Matches matches;
    PointSet moved; // reused between iterations and runs
    int iterations = 0;
    std::unique_ptr<PerformanceInspector> inspector; // only when asked for
};

} // namespace registration

#endif
