#ifndef MURVEX_ESTIMATION_SAMPLERS_HPP
#define MURVEX_ESTIMATION_SAMPLERS_HPP

#include <memory>
#include <vector>

#include "estimation/random.hpp"
#include "estimation/ransac_parameters.hpp"

namespace theia {

// Draws minimal samples (indices into the data) for the sample-consensus loop. Used by
// one thread at a time; draws come from that thread's engine.
class Sampler {
  public:
    // Shares `parameters.rng`, or makes a clock-seeded handle when it is empty.
    Sampler(const RansacParameters &parameters, int minNumSamples);
    virtual ~Sampler();

    // Prepares sampling from `numDataPoints` data. False when there are too few data for a
    // sample; `sample` must then not be called.
    virtual bool initialize(int numDataPoints) = 0;
    // Appends the indices of one sample to `subset`, which the caller has emptied.
    virtual bool sample(std::vector<int> *subset) = 0;

  protected:
    std::shared_ptr<RandomNumberGenerator> rng;
    int minNumSamples;
};

// Uniform samples: a partial Fisher-Yates shuffle of a permutation kept between samples.
class RandomSampler final : public Sampler {
  public:
    using Sampler::Sampler;
    bool initialize(int numDataPoints) override;
    bool sample(std::vector<int> *subset) override;

  private:
    std::vector<int> indices;
};

// PROSAC: samples grow from the top of data ordered best first.
class ProsacSampler final : public Sampler {
  public:
    using Sampler::Sampler;
    bool initialize(int numDataPoints) override;
    bool sample(std::vector<int> *subset) override;

  private:
    // Appends `count` distinct values of randInt(0, upper) to `subset`.
    void drawDistinct(int count, int upper, std::vector<int> *subset) const;

    int numDataPoints = 0;         // N
    int convergenceIterations = 0; // T_N
    int sampleNumber = 1;          // k, the sample about to be drawn
    // The growth recurrence evaluated up to t = growthStep; advancing it from there gives
    // the same values as rerunning it from t = 1 for every sample.
    int growthStep = 0;
    int growthSize = 0;       // n
    double growthTn = 0;      // T_n
    double growthTnPrime = 0; // T'_n
};

// Every index pair (first, second) in lexicographic order, wrapping around; suits
// estimators whose minimal sample is two data.
class ExhaustiveSampler final : public Sampler {
  public:
    using Sampler::Sampler;
    // Keeps the current pair, so a second call continues the enumeration; a pair that no
    // longer fits the data restarts it at (0, 1).
    bool initialize(int numDataPoints) override;
    bool sample(std::vector<int> *subset) override;

  private:
    int numDataPoints = 0;
    int first = 0;
    int second = 1;
};

} // namespace theia

#endif
