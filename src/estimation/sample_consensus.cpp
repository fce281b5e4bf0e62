/*
 * Derives how many RANSAC iterations to run from a sample size, an inlier ratio and a log failure
 * probability.
 */
#include "estimation/sample_consensus.hpp"

#include <cmath>
#include <limits>

namespace theia {

std::int32_t computeMaxIterations(const RansacParameters &parameters, double s, double w, double logFailure) {
    if (w == 1.0) return parameters.minIterations;
    const double exponent = parameters.extraSampleInBound ? s + 1 : s;
    // Example with no extra sample: s = 2, w = 0.5 and failure 0.01 give −4.605 / ln 0.75 ≈ 16.01,
    // which truncates to 16.
    double k = logFailure / (std::log(1 - std::pow(w, exponent)) - std::numeric_limits<double>::epsilon());
    if (k > parameters.maxIterations) k = parameters.maxIterations;
    if (!(k > parameters.minIterations)) k = parameters.minIterations;
    return static_cast<std::int32_t>(k);
}

} // namespace theia
