/*
 * Implements the three samplers the consensus loop draws from. RandomSampler shuffles part of a
 * stored permutation on each draw. ProsacSampler draws from a top-ranked prefix that widens on the
 * PROSAC growth schedule. ExhaustiveSampler steps through index pairs. Each initialize checks the
 * data count and sets up the state that sample then advances, and all draws use the engine handle
 * set by the Sampler constructor.
 */
#include "estimation/samplers.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace theia {

Sampler::Sampler(const RansacParameters &parameters, int minNumSamples)
    : rng(parameters.rng ? parameters.rng : std::make_shared<RandomNumberGenerator>()), minNumSamples(minNumSamples) {}

Sampler::~Sampler() = default;

bool RandomSampler::initialize(int numDataPoints) {
    // Fewer data than a sample could only be drawn with repeats or out of range.
    if (minNumSamples < 1 || numDataPoints < minNumSamples) return false;
    indices.resize(static_cast<std::size_t>(numDataPoints));
    for (int i = 0; i < numDataPoints; ++i)
        indices[static_cast<std::size_t>(i)] = i;
    return true;
}

bool RandomSampler::sample(std::vector<int> *subset) {
    const int n = static_cast<int>(indices.size());
    if (n < minNumSamples) return false;
    for (int i = 0; i < minNumSamples; ++i) {
        // Swapping a random j from i..n−1 into slot i keeps the drawn indices distinct without any
        // rejection.
        const int j = rng->randInt(i, n - 1);
        std::swap(indices[static_cast<std::size_t>(i)], indices[static_cast<std::size_t>(j)]);
        // The permutation is not reset between calls; the swaps keep it a permutation.
        subset->push_back(indices[static_cast<std::size_t>(i)]);
    }
    return true;
}

bool ProsacSampler::initialize(int numDataPoints) {
    if (minNumSamples < 1 || numDataPoints < minNumSamples) return false;
    this->numDataPoints = numDataPoints;
    convergenceIterations = 20000;
    sampleNumber = 1;
    const int m = minNumSamples;
    double tn = convergenceIterations;
    // This is T_n for n = m, T_N · ∏ (m − i)/(N − i). For example, m = 2 and N = 10 give 20000 ·
    // 2/10 · 1/9 ≈ 444.4.
    for (int i = 0; i < m; ++i)
        tn *= static_cast<double>(m - i) / static_cast<double>(numDataPoints - i);
    growthStep = 0;
    growthSize = m;
    growthTn = tn;
    growthTnPrime = 1;
    return true;
}

void ProsacSampler::drawDistinct(int count, int upper, std::vector<int> *subset) const {
    const std::size_t start = subset->size();
    // Redraws until count new distinct values are appended; the callers pass upper ≥ count − 1
    // because n ≥ m.
    while (static_cast<int>(subset->size() - start) < count) {
        const int value = rng->randInt(0, upper);
        if (std::find(subset->begin() + static_cast<std::ptrdiff_t>(start), subset->end(), value) == subset->end()) {
            subset->push_back(value);
        }
    }
}

bool ProsacSampler::sample(std::vector<int> *subset) {
    const int m = minNumSamples;
    if (numDataPoints < m || m < 1) return false;
    for (int t = growthStep + 1; t <= sampleNumber; ++t) {
        if (t > growthTnPrime && growthSize < numDataPoints) {
            // Uses T_{n+1} = T_n·(n + 1)/(n + 1 − m). From 444.4 with n = m = 2 this gives 1333.3,
            // and T'_n grows by ceil(888.9) = 889.
            const double next = growthTn * (growthSize + 1) / (growthSize + 1 - m);
            growthTnPrime += std::ceil(next - growthTn);
            growthTn = next;
            ++growthSize;
        }
    }
    growthStep = std::max(growthStep, sampleNumber);
    const int n = growthSize;
    // Once the sample number passes T'_n, all m indices come from the top n. Before that, the
    // newest datum n − 1 is forced in.
    if (sampleNumber > growthTnPrime) {
        drawDistinct(m, n - 1, subset);
    } else {
        drawDistinct(m - 1, n - 2, subset);
        subset->push_back(n - 1);
    }
    if (static_cast<int>(subset->size()) != m) return false;
    ++sampleNumber;
    return true;
}

bool ExhaustiveSampler::initialize(int numDataPoints) {
    if (numDataPoints < 2) return false;
    this->numDataPoints = numDataPoints;
    if (second >= numDataPoints) {
        first = 0;
        second = 1;
    }
    return true;
}

bool ExhaustiveSampler::sample(std::vector<int> *subset) {
    if (numDataPoints < 2) return false;
    subset->push_back(first);
    subset->push_back(second);
    ++second;
    if (second >= numDataPoints) {
        ++first;
        // Wraps around after the last pair: N = 3 yields (0,1), (0,2), (1,2) and then (0,1) again.
        if (first >= numDataPoints - 1) first = 0;
        second = first + 1;
    }
    return true;
}

} // namespace theia
