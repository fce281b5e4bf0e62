/*
 * Implements the hypothesise-and-verify loop. A variant's initialize installs its sampler and a
 * quality measurement chosen by useMle. estimate then draws minimal samples, fits candidate models
 * to each sample and scores every candidate on all data, keeping the lowest cost. Each new best
 * candidate's inlier ratio shrinks the iteration bound through computeMaxIterations. After the
 * loop the kept model is scored again to give the summary's inliers and a confidence, and
 * createSampleConsensus maps a type code to an initialised variant.
 */
#ifndef MURVEX_ESTIMATION_SAMPLE_CONSENSUS_IMPL_HPP
#define MURVEX_ESTIMATION_SAMPLE_CONSENSUS_IMPL_HPP

// Definitions of the sample-consensus templates; include only in a source that
// instantiates them for an estimator.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

#include "estimation/sample_consensus.hpp"

namespace theia {

template <class E>
SampleConsensusEstimator<E>::SampleConsensusEstimator(const RansacParameters &parameters, const E &estimator)
    : parameters(parameters), estimator(estimator) {}

template <class E>
SampleConsensusEstimator<E>::~SampleConsensusEstimator() = default;

template <class E>
int SampleConsensusEstimator<E>::minimalSampleSize() const {
    return static_cast<int>(estimator.sampleSize());
}

template <class E>
bool SampleConsensusEstimator<E>::initializeWithSampler(std::unique_ptr<Sampler> newSampler) {
    sampler = std::move(newSampler);
    if (parameters.useMle) {
        qualityMeasurement = std::make_unique<MLEQualityMeasurement>(parameters.errorThreshold);
    } else {
        qualityMeasurement = std::make_unique<InlierSupport>(parameters.errorThreshold);
    }
    // The measurement's own result is returned, and the sampler stays installed even when that
    // result is false.
    return qualityMeasurement->initialize();
}

template <class E>
bool Ransac<E>::initialize() {
    return this->initializeWithSampler(std::make_unique<RandomSampler>(this->parameters, this->minimalSampleSize()));
}

template <class E>
bool Prosac<E>::initialize() {
    return this->initializeWithSampler(std::make_unique<ProsacSampler>(this->parameters, this->minimalSampleSize()));
}

template <class E>
bool ExhaustiveRansac<E>::initialize() {
    // Pairs cannot feed an estimator that needs another sample size.
    if (this->minimalSampleSize() != 2) return false;
    return this->initializeWithSampler(
        std::make_unique<ExhaustiveSampler>(this->parameters, this->minimalSampleSize()));
}

template <class E>
bool SampleConsensusEstimator<E>::estimate(const std::vector<Datum> &data, Model *bestModel, RansacSummary *summary) {
    summary->inliers.clear();
    const int n = static_cast<int>(data.size());
    // The samplers refuse fewer data than one sample, and at least one, so from here n > 0 and the
    // divisions by n below are defined.
    if (!sampler || !qualityMeasurement || !sampler->initialize(n)) return false;

    summary->numInputDataPoints = n;
    const double logFailure = std::log(parameters.failureProbability);
    const double s = estimator.sampleSize();
    int bound = parameters.maxIterations;
    // A positive minimum ratio caps the loop at the bound for that worst accepted ratio. Otherwise
    // maxIterations alone limits it until a candidate tightens it.
    if (parameters.minInlierRatio > 0) {
        bound = std::min(bound, computeMaxIterations(parameters, s, parameters.minInlierRatio, logFailure));
    }

    summary->numIterations = 0;
    double bestCost = std::numeric_limits<double>::max();
    // The do-while would otherwise run once, so this guard is what lets maxIterations ≤ 0 skip
    // sampling entirely.
    if (bound > 0) {
        do {
            sampleIndices.clear();
            // A failed draw or fit still counts as an iteration, so the loop ends even when no
            // sample ever succeeds.
            if (sampler->sample(&sampleIndices)) {
                sampleData.clear();
                for (int index : sampleIndices)
                    sampleData.push_back(data[static_cast<std::size_t>(index)]);
                candidateModels.clear();
                if (estimator.estimateModel(sampleData, &candidateModels)) {
                    for (const Model &candidate : candidateModels) {
                        estimator.residuals(data, candidate, &residuals);
                        candidateInliers.clear();
                        const double cost = qualityMeasurement->computeCost(residuals, &candidateInliers);
                        // The test is strictly lower, so on equal cost the earlier candidate
                        // stays.
                        if (cost < bestCost) {
                            *bestModel = candidate;
                            const double ratio = static_cast<double>(candidateInliers.size()) / n;
                            // For example, with n = 100 and s = 3, at least 3 inliers are needed
                            // to touch the bound, and 40 inliers use w = 0.4.
                            if (ratio >= s / n)
                                bound = std::min(bound, computeMaxIterations(parameters, s, ratio, logFailure));
                            bestCost = cost;
                        }
                    }
                }
            }
            ++summary->numIterations;
        } while (summary->numIterations < bound);
    }

    // Rescores the kept model, which is the caller's value when nothing was accepted, to fill the
    // summary's inliers.
    estimator.residuals(data, *bestModel, &finalResiduals);
    qualityMeasurement->computeCost(finalResiduals, &summary->inliers);
    const double inlierRatio = static_cast<double>(summary->inliers.size()) / n;
    // The chance that some drawn sample was all inliers: a ratio of 0.5 with s = 2 over 10
    // iterations gives 1 − 0.75¹⁰ ≈ 0.944.
    summary->confidence = 1.0 - std::pow(1.0 - std::pow(inlierRatio, s), summary->numIterations);
    return true;
}

template <class E>
std::unique_ptr<SampleConsensusEstimator<E>> createSampleConsensus(
    RansacType type, const RansacParameters &parameters, const E &estimator) {
    std::unique_ptr<SampleConsensusEstimator<E>> consensus;
    // Any code other than the two named ones falls through to plain RANSAC.
    if (type == kProsac) {
        consensus = std::make_unique<Prosac<E>>(parameters, estimator);
    } else if (type == kExhaustiveRansac) {
        consensus = std::make_unique<ExhaustiveRansac<E>>(parameters, estimator);
    } else {
        consensus = std::make_unique<Ransac<E>>(parameters, estimator);
    }
    if (!consensus->initialize()) {
        std::cout << "Could not initialize ransac estimator for estimating two view reconstructions" << std::endl;
    }
    return consensus;
}

} // namespace theia

#endif
