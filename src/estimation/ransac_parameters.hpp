#ifndef MURVEX_ESTIMATION_RANSAC_PARAMETERS_HPP
#define MURVEX_ESTIMATION_RANSAC_PARAMETERS_HPP

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace theia {

class RandomNumberGenerator;

// Settings of the sample-consensus estimators and their samplers. An estimator keeps a
// reference to the block: `rng`, `errorThreshold` and `useMle` act when it is initialised,
// the rest is read afresh by every estimate.
struct RansacParameters {
    // Shared handle for the samplers; empty: each sampler reseeds from the clock.
    std::shared_ptr<RandomNumberGenerator> rng;
    // A datum is an inlier when its error (as the estimator defines it) is below this.
    double errorThreshold = -1.0;
    // Its logarithm enters the iteration bound.
    double failureProbability = 0.01;
    // When above 0, the first iteration bound is computed for this inlier ratio.
    double minInlierRatio = 0;
    // Clamp every computed iteration bound.
    std::int32_t minIterations = 100;
    std::int32_t maxIterations = std::numeric_limits<std::int32_t>::max();
    // Score by the truncated error sum (true) or by the number of outliers (false).
    bool useMle = false;
    // The iteration bound uses the sample size plus one as exponent.
    bool extraSampleInBound = false;
};

struct RansacSummary {
    // Ascending indices into the data of the inliers of the returned model.
    std::vector<int> inliers;
    int numInputDataPoints = 0;
    // One per sample drawn, whether or not it produced a model.
    int numIterations = 0;
    // 1 - (1 - r^s)^numIterations for the final inlier ratio r and sample size s.
    double confidence = 0;
};

// Variant code taken by the factories; any value other than 1 and 3 selects RANSAC.
using RansacType = int;
constexpr RansacType kRansac = 0;
constexpr RansacType kProsac = 1;
constexpr RansacType kExhaustiveRansac = 3;

} // namespace theia

#endif
