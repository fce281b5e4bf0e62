#ifndef MURVEX_ESTIMATION_SAMPLE_CONSENSUS_HPP
#define MURVEX_ESTIMATION_SAMPLE_CONSENSUS_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "estimation/quality_measurement.hpp"
#include "estimation/ransac_parameters.hpp"
#include "estimation/samplers.hpp"

namespace theia {

// Iteration bound for sample size s, inlier ratio w and log failure probability L:
// L / (ln(1 − w^e) − 2^-52), e = s (+1 with extraSampleInBound), clamped to
// [minIterations, maxIterations] (a NaN gives minIterations), truncated; w = 1 gives
// minIterations.
std::int32_t computeMaxIterations(const RansacParameters &parameters, double s, double w, double logFailure);

// Hypothesise-and-verify loop over a concrete estimator type `EstimatorType` (deriving from
// theia::Estimator). The variants below differ only in the sampler that `initialize`
// creates. Keeps references to the settings and the estimator, which must outlive it.
// Used by one thread at a time. Definitions in sample_consensus_impl.hpp: a source that
// adds an estimator instantiates the variants there.
template <class EstimatorType>
class SampleConsensusEstimator {
  public:
    using Datum = typename EstimatorType::Datum;
    using Model = typename EstimatorType::Model;

    SampleConsensusEstimator(const RansacParameters &parameters, const EstimatorType &estimator);
    virtual bool initialize() { return true; }
    virtual ~SampleConsensusEstimator();

    // Writes the best model found and the summary. False only when the sampler cannot
    // sample from data.size() data (or `initialize` failed); the summary then holds only
    // an empty inlier list. When no candidate is accepted (every sample failed, or
    // maxIterations <= 0) the result is still true, `bestModel` keeps the value passed in
    // and the summary scores that value: callers judge by the inliers and should pass a
    // value-initialised model.
    virtual bool estimate(const std::vector<Datum> &data, Model *bestModel, RansacSummary *summary);

  protected:
    // Installs the sampler and the quality measurement the settings select.
    bool initializeWithSampler(std::unique_ptr<Sampler> sampler);

    int minimalSampleSize() const;

    std::unique_ptr<Sampler> sampler;
    std::unique_ptr<QualityMeasurement> qualityMeasurement;
    const RansacParameters &parameters;
    const EstimatorType &estimator;

  private:
    // Kept with their storage from iteration to iteration and from call to call.
    std::vector<int> sampleIndices;
    std::vector<Model> candidateModels;
    std::vector<int> candidateInliers;
    std::vector<Datum> sampleData;
    std::vector<double> residuals;
    std::vector<double> finalResiduals;
};

template <class EstimatorType>
class Ransac final : public SampleConsensusEstimator<EstimatorType> {
  public:
    using SampleConsensusEstimator<EstimatorType>::SampleConsensusEstimator;
    bool initialize() override;
};

// Data must be ordered best first.
template <class EstimatorType>
class Prosac final : public SampleConsensusEstimator<EstimatorType> {
  public:
    using SampleConsensusEstimator<EstimatorType>::SampleConsensusEstimator;
    bool initialize() override;
};

// Enumerates index pairs, so only for estimators with a minimal sample of two data;
// `initialize` refuses any other sample size.
template <class EstimatorType>
class ExhaustiveRansac final : public SampleConsensusEstimator<EstimatorType> {
  public:
    using SampleConsensusEstimator<EstimatorType>::SampleConsensusEstimator;
    bool initialize() override;
};

// The variant the type code selects (1 PROSAC, 3 exhaustive, otherwise RANSAC), already
// initialised. A failed initialisation is reported on standard output and the estimator
// returned all the same (its `estimate` then returns false).
template <class EstimatorType>
std::unique_ptr<SampleConsensusEstimator<EstimatorType>> createSampleConsensus(
    RansacType type, const RansacParameters &parameters, const EstimatorType &estimator);

} // namespace theia

#endif
