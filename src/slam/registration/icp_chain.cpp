#include "slam/registration/icp_chain.hpp"

#include <deque>

#include <Eigen/Geometry>

#include "slam/registration/defaults.hpp"
#include "slam/registration/rigid_transformation.hpp"

namespace registration {

namespace {

double rotationAngle(const Eigen::Matrix4f &matrix) {
    return Eigen::AngleAxisd(Eigen::Matrix3d(matrix.topLeftCorner<3, 3>().cast<double>())).angle();
}

} // namespace

IcpChain::IcpChain(const IcpChainOptions &options, std::shared_ptr<ErrorMinimizer> minimizer)
    : options_(options), minimizer_(std::move(minimizer)), matcher(options.maxMatchDistance) {}

void IcpChain::matchAndWeigh(const PointSet &reading, const PointSet &reference, Matches &out) {
    matcher.init(reference);
    matcher.match(reading, out);
    weighMatches(reading, reference, options_.outliers, out);
}

Eigen::Matrix4f IcpChain::run(const PointSet &reading, const PointSet &reference) {
    if (reading.empty() || reference.empty()) throw ConvergenceError("empty point set");
    matcher.init(reference);
    Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
    std::deque<std::pair<double, double>> changes;
    iterations = 0;
    while (iterations < options_.maxIterationCount) {
        moved = reading;
        applyRigidTransformation(moved, transform);
        matcher.match(moved, matches);
        weighMatches(moved, reference, options_.outliers, matches);
        const Eigen::Matrix4f step = minimizer_->compute(moved, reference, matches);
        transform = orthogonalize(step * transform);
        ++iterations;

        if (rotationAngle(transform) > options_.maxRotationNorm ||
            transform.topRightCorner<3, 1>().norm() > options_.maxTranslationNorm) {
            throw ConvergenceError("the transformation passed its bounds");
        }
        changes.emplace_back(rotationAngle(step), step.topRightCorner<3, 1>().norm());
        if (static_cast<int>(changes.size()) > kDifferentialSmoothing) changes.pop_front();
        if (static_cast<int>(changes.size()) == kDifferentialSmoothing) {
            double rotation = 0, translation = 0;
            for (const auto &change : changes) {
                rotation += change.first / kDifferentialSmoothing;
                translation += change.second / kDifferentialSmoothing;
            }
            if (rotation < options_.minDiffRotation && translation < options_.minDiffTranslation) break;
        }
    }
    return transform;
}

} // namespace registration
