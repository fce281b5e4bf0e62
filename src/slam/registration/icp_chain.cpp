/*
 * Runs iterative closest point from the identity. The reference is indexed once. Each iteration
 * moves a copy of the reading by the current transform, matches it, weighs the matches, asks the
 * minimiser for a step and composes that step on the left. The accumulated transform is checked
 * against rotation and translation bounds, and the loop stops at the iteration cap or once the
 * mean step over the last kDifferentialSmoothing iterations is below both change thresholds. When
 * enabled, each stage is timed into a PerformanceInspector.
 */
#include "slam/registration/icp_chain.hpp"

#include <chrono>
#include <deque>

#include <Eigen/Geometry>

#include "slam/registration/defaults.hpp"
#include "slam/registration/rigid_transformation.hpp"

namespace registration {

namespace {

double rotationAngle(const Eigen::Matrix4f &matrix) {
    // The angle-axis angle lies in [0, π], so it compares directly with maxRotationNorm.
    return Eigen::AngleAxisd(Eigen::Matrix3d(matrix.topLeftCorner<3, 3>().cast<double>())).angle();
}

} // namespace

IcpChain::IcpChain(const IcpChainOptions &options, std::shared_ptr<ErrorMinimizer> minimizer)
    : options_(options), minimizer_(std::move(minimizer)), matcher(options.maxMatchDistance) {
    // Without an inspector, timed calls the stage directly and reads no clock.
    if (options.performanceInspector) inspector = std::make_unique<PerformanceInspector>();
}

template <class Call> void IcpChain::timed(PerformanceInspector::Module module, Call &&call) {
    if (!inspector) {
        call();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    call();
    inspector->add(module, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void IcpChain::matchAndWeigh(const PointSet &reading, const PointSet &reference, Matches &out) {
    timed(PerformanceInspector::kMatcher, [&] {
        // The matcher is rebuilt on this reference, replacing any index built by run.
        matcher.init(reference);
        matcher.match(reading, out);
    });
    timed(PerformanceInspector::kOutlierFilters, [&] { weighMatches(reading, reference, options_.outliers, out); });
}

Eigen::Matrix4f IcpChain::run(const PointSet &reading, const PointSet &reference) {
    if (reading.empty() || reference.empty()) throw ConvergenceError("empty point set");
    timed(PerformanceInspector::kMatcher, [&] { matcher.init(reference); });
    Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
    std::deque<std::pair<double, double>> changes;
    iterations = 0;
    bool converged = false;
    // A maxIterationCount of 0 returns the identity without calling the minimiser.
    while (iterations < options_.maxIterationCount && !converged) {
        timed(PerformanceInspector::kTransformation, [&] {
            moved = reading;
            applyRigidTransformation(moved, transform);
        });
        timed(PerformanceInspector::kMatcher, [&] { matcher.match(moved, matches); });
        timed(PerformanceInspector::kOutlierFilters, [&] { weighMatches(moved, reference, options_.outliers, matches); });
        Eigen::Matrix4f step;
        timed(PerformanceInspector::kErrorMinimizer, [&] {
            step = minimizer_->compute(moved, reference, matches);
            // Orthogonalising after each composition keeps the rotation rigid despite rounding
            // accumulated over iterations.
            transform = orthogonalize(step * transform);
        });
        ++iterations;

        timed(PerformanceInspector::kCheckers, [&] {
            // The bounds apply to the whole transform so far, not to one step; crossing them
            // aborts the run.
            if (rotationAngle(transform) > options_.maxRotationNorm ||
                transform.topRightCorner<3, 1>().norm() > options_.maxTranslationNorm) {
                throw ConvergenceError("the transformation passed its bounds");
            }
            changes.emplace_back(rotationAngle(step), step.topRightCorner<3, 1>().norm());
            // The window slides; for example, with a window of 3, rotation steps of 0.002, 0.0005
            // and 0.0005 rad average exactly 0.001, which is not below 0.001, so iteration
            // continues.
            if (static_cast<int>(changes.size()) > kDifferentialSmoothing) changes.pop_front();
            if (static_cast<int>(changes.size()) == kDifferentialSmoothing) {
                double rotation = 0, translation = 0;
                for (const auto &change : changes) {
                    rotation += change.first / kDifferentialSmoothing;
                    translation += change.second / kDifferentialSmoothing;
                }
                converged = rotation < options_.minDiffRotation && translation < options_.minDiffTranslation;
            }
        });
    }
    return transform;
}

} // namespace registration
