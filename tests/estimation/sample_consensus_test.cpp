/*
 * Checks the sample consensus layer from the iteration bound up to full absolute pose recovery.
 * The iteration bound, the two quality measurements, the factory's mapping of type codes and the
 * edge cases of estimate are all driven through MeanEstimator, a one-dimensional estimator whose
 * models and errors can be worked out by hand. The pose tests run the calibrated absolute pose
 * estimator on synthetic 2D-3D matches. Every test seeds its generator through seededParameters so
 * that the draws can be reproduced exactly.
 */
#include "estimation/sample_consensus.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "estimation/absolute_pose.hpp"
#include "estimation/estimator.hpp"
#include "estimation/sample_consensus_impl.hpp"
#include "support/synthetic_pnp.hpp"

namespace {

using theia::RansacParameters;
using theia::RansacSummary;

// One-dimensional location: the model is the mean of the sample, the error the squared
// distance. `failing` makes every minimal solve fail.
class MeanEstimator final : public theia::Estimator<double, double> {
  public:
    // `size` becomes the minimal sample size reported to the consensus, and `failing` turns every
    // minimal solve into a failure.
    explicit MeanEstimator(int size, bool failing = false) : size(size), failing(failing) {}
    double sampleSize() const override { return size; }
    // On success exactly one model is appended, the mean of the sample: the sample {1, 3} gives 2.
    // A failing estimator returns false and leaves `models` untouched.
    bool estimateModel(const std::vector<double> &data, std::vector<double> *models) const override {
        if (failing) return false;
        double sum = 0;
        for (double d : data)
            sum += d;
        models->push_back(sum / static_cast<double>(data.size()));
        return true;
    }
    // Squared distance to the model: the datum 3 against the model 1 gives 4.
    double error(const double &datum, const double &model) const override { return (datum - model) * (datum - model); }

  private:
    int size;
    bool failing;
};

// Only the generator is set, seeded with `seed`. Every other parameter keeps its default value.
RansacParameters seededParameters(std::uint32_t seed) {
    RansacParameters parameters;
    parameters.rng = std::make_shared<theia::RandomNumberGenerator>(seed);
    return parameters;
}

// Each expected value is log(p) / log(1 - w^s), truncated and then clamped to [50, 500]. For s 3
// and w 0.5 that is -9.21 / -0.1335 = 68.97, so 68. The extra sample raises s to 4, giving 142.7,
// so 142. w 0.1 would need about 9206 iterations and is capped at 500, and w 0.9 needs 7.05 and is
// raised to 50.
TEST(ComputeMaxIterations, BoundsOfTheExamplesAndTheLimits) {
    struct Case {
        double s, w, failureProbability;
        bool extraSample;
        int expected;
    };
    const Case cases[] = {
        {3, 0.5, 1e-4, false, 68}, {3, 0.5, 1e-4, true, 142}, {3, 0.1, 1e-4, false, 500},
        {3, 1.0, 1e-4, false, 50},                                                      // every datum an inlier
        {3, 0.0, 1e-4, false, 500},                                                     // no inlier
        {3, 0.5, 1.0, false, 50},                                                       // failure certain
        {3, 0.5, 2.0, false, 50}, {3, NAN, 1e-4, false, 50}, {3, 0.9, 1e-4, false, 50}, // below the minimum
    };
    for (const Case &c : cases) {
        RansacParameters parameters;
        parameters.minIterations = 50;
        parameters.maxIterations = 500;
        parameters.extraSampleInBound = c.extraSample;
        // The bound takes the logarithm of the failure probability, not the probability itself.
        EXPECT_EQ(theia::computeMaxIterations(parameters, c.s, c.w, std::log(c.failureProbability)), c.expected)
            << "w " << c.w << " p " << c.failureProbability << " extra " << c.extraSample;
    }
}

// With threshold 0.0001, only 0.00005 and 0.0 count as inliers. The value equal to the threshold
// and the NaN do not, so the support cost is the 3 outliers out of 5.
TEST(QualityMeasurement, InlierSupportAndTruncatedSum) {
    const std::vector<double> residuals = {0.00005, 0.0002, 0.0001, NAN, 0.0};
    theia::InlierSupport support(0.0001);
    theia::MLEQualityMeasurement mle(0.0001);
    EXPECT_TRUE(support.initialize());
    EXPECT_TRUE(mle.initialize());
    std::vector<int> inliers;
    EXPECT_EQ(support.computeCost(residuals, &inliers), 3.0);
    EXPECT_EQ(inliers, (std::vector<int>{0, 4}));
    inliers.clear();
    // An error equal to the threshold and a NaN each add the threshold.
    EXPECT_DOUBLE_EQ(mle.computeCost(residuals, &inliers), 0.00005 + 3 * 0.0001);
    EXPECT_EQ(inliers, (std::vector<int>{0, 4}));

    inliers.clear();
    // One of the two residuals is an outlier, so the support cost is 1. The MLE cost is 0.00005
    // plus one threshold, 0.00015.
    EXPECT_EQ(support.computeCost({0.00005, 0.0002}, &inliers), 1.0);
    inliers.clear();
    EXPECT_DOUBLE_EQ(mle.computeCost({0.00005, 0.0002}, &inliers), 0.00015);
    EXPECT_EQ(inliers, std::vector<int>{0});

    inliers.clear();
    // An empty residual list costs nothing under the truncated sum.
    EXPECT_EQ(mle.computeCost({}, &inliers), 0.0);
    // Indices are appended: the support cost counts the list as it ends.
    inliers = {9, 9};
    // 3 residuals minus the 3 listed indices gives 0, even though two of the three residuals are
    // outliers.
    EXPECT_EQ(support.computeCost({0.0, 1.0, 1.0}, &inliers), 0.0);
    EXPECT_EQ(inliers, (std::vector<int>{9, 9, 0}));
}

// Codes 0 and 2 and any out-of-range code (-1, 7) give plain RANSAC. 1 gives PROSAC and 3 gives
// exhaustive.
TEST(SampleConsensus, FactoryVariantsByTypeCode) {
    const RansacParameters parameters = seededParameters(1);
    const MeanEstimator pairs(2);
    struct Case {
        theia::RansacType type;
        int variant; // 0 RANSAC, 1 PROSAC, 3 exhaustive
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 0}, Case{3, 3}, Case{-1, 0}, Case{7, 0}}) {
        auto consensus = theia::createSampleConsensus(c.type, parameters, pairs);
        // -1 marks a result that is none of the three variants.
        const int variant = dynamic_cast<theia::Prosac<MeanEstimator> *>(consensus.get())             ? 1
                            : dynamic_cast<theia::ExhaustiveRansac<MeanEstimator> *>(consensus.get()) ? 3
                            : dynamic_cast<theia::Ransac<MeanEstimator> *>(consensus.get())           ? 0
                                                                                                      : -1;
        EXPECT_EQ(variant, c.variant) << "type " << c.type;
    }
}

// With no iterations, nothing is sampled and the model passed in is scored as it is. Squared
// errors against 0 are 0, 0.25, 9, 100 and 0.25, so indices 0, 1 and 4 are inliers and the preset
// {42} is replaced.
TEST(SampleConsensus, MaxIterationsZeroScoresTheModelPassedIn) {
    RansacParameters parameters = seededParameters(2);
    parameters.errorThreshold = 1.0;
    parameters.maxIterations = 0;
    const MeanEstimator estimator(1);
    auto consensus = theia::createSampleConsensus(theia::kRansac, parameters, estimator);
    const std::vector<double> data = {0, 0.5, 3, 10, -0.5};
    double model = 0;
    RansacSummary summary;
    summary.inliers = {42};
    ASSERT_TRUE(consensus->estimate(data, &model, &summary));
    EXPECT_EQ(model, 0);
    EXPECT_EQ(summary.numIterations, 0);
    EXPECT_EQ(summary.numInputDataPoints, 5);
    EXPECT_EQ(summary.confidence, 0);
    EXPECT_EQ(summary.inliers, (std::vector<int>{0, 1, 4}));

    parameters.maxIterations = -3;
    model = 10;
    // Against the model 10 the squared errors are 100, 90.25, 49, 0 and 110.25, which leaves only
    // index 3. The summary reused from the first call is overwritten.
    ASSERT_TRUE(consensus->estimate(data, &model, &summary));
    EXPECT_EQ(summary.numIterations, 0);
    EXPECT_EQ(summary.inliers, std::vector<int>{3});
}

TEST(SampleConsensus, DefaultThresholdKeepsTheFirstCandidate) {
    // Every candidate costs n: the first candidate of the first sample stays, which is the
    // datum the first draw picks (randInt(0, n - 1) on the reseeded engine).
    RansacParameters parameters = seededParameters(77);
    parameters.minIterations = 1;
    parameters.maxIterations = 30;
    const MeanEstimator estimator(1);
    auto consensus = theia::createSampleConsensus(theia::kRansac, parameters, estimator);
    const std::vector<double> data = {1, 2, 3, 4, 5, 6, 7};
    // Constructing a generator with a seed restarts the calling thread's engine. The first draw of
    // estimate is therefore the first output of a std::mt19937 seeded with 77.
    theia::RandomNumberGenerator reseed(77);
    std::mt19937 reference(77);
    // randInt(0, 6) takes that output modulo 7.
    const double expected = data[reference() % data.size()];
    double model = -1;
    RansacSummary summary;
    ASSERT_TRUE(consensus->estimate(data, &model, &summary));
    EXPECT_EQ(model, expected);
    // No datum falls within the default threshold, so no inlier is reported and the bound never
    // drops below the 30 maximum.
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_EQ(summary.numIterations, 30);
}

// Twenty identical data make the inlier ratio 1. The bound then falls to minIterations for every
// variant, and the mean of any pair is 5 exactly.
TEST(SampleConsensus, AllInliersDropTheBoundToMinIterations) {
    RansacParameters parameters = seededParameters(3);
    parameters.errorThreshold = 1.0;
    parameters.minIterations = 7;
    parameters.maxIterations = 1000;
    const MeanEstimator estimator(2);
    const std::vector<double> data(20, 5.0);
    for (theia::RansacType type : {theia::kRansac, theia::kProsac, theia::kExhaustiveRansac}) {
        auto consensus = theia::createSampleConsensus(type, parameters, estimator);
        double model = 0;
        RansacSummary summary;
        ASSERT_TRUE(consensus->estimate(data, &model, &summary));
        EXPECT_EQ(summary.numIterations, 7) << "type " << type;
        EXPECT_EQ(model, 5.0);
        EXPECT_EQ(summary.inliers.size(), 20u);
        EXPECT_EQ(summary.confidence, 1.0);
    }
}

// Every minimal solve fails, so all 20 iterations run and only the model passed in is scored.
// Against 2.5 the squared errors 2.25, 0.25 and 0.25 make indices 1 and 2 inliers.
TEST(SampleConsensus, FailedSamplesCountAndTheFirstBoundFollowsMinInlierRatio) {
    RansacParameters parameters = seededParameters(4);
    parameters.errorThreshold = 1.0;
    parameters.minIterations = 3;
    parameters.maxIterations = 20;
    const MeanEstimator failing(1, true);
    auto consensus = theia::createSampleConsensus(theia::kRansac, parameters, failing);
    const std::vector<double> data = {1, 2, 3};
    double model = 2.5;
    RansacSummary summary;
    ASSERT_TRUE(consensus->estimate(data, &model, &summary));
    EXPECT_EQ(summary.numIterations, 20);
    EXPECT_EQ(model, 2.5);
    EXPECT_EQ(summary.inliers, (std::vector<int>{1, 2}));

    // ln(0.01) / ln(0.5) = 6.64: the first bound is 6.
    parameters.minInlierRatio = 0.5;
    // The change made after creation takes effect, since the iteration count drops from 20 to 6.
    // The result still stays at or above the minimum of 3.
    ASSERT_TRUE(consensus->estimate(data, &model, &summary));
    EXPECT_EQ(summary.numIterations, 6);
}

// A sample size of 3 is refused by the exhaustive variant, which prints a message. The factory
// still returns an object, but its estimate fails and clears the preset inliers.
TEST(SampleConsensus, ExhaustiveVariantRefusesOtherSampleSizes) {
    const RansacParameters parameters = seededParameters(5);
    const MeanEstimator triples(3);
    testing::internal::CaptureStdout();
    auto consensus = theia::createSampleConsensus(theia::kExhaustiveRansac, parameters, triples);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "Could not initialize ransac estimator for estimating two view reconstructions\n");
    ASSERT_NE(consensus, nullptr);
    double model = 0;
    RansacSummary summary;
    summary.inliers = {1};
    EXPECT_FALSE(consensus->estimate({1, 2, 3, 4}, &model, &summary));
    EXPECT_TRUE(summary.inliers.empty());
}

// Fewer data than a sample: false before anything is sampled, whatever the variant.
TEST(SampleConsensus, TooFewDataFailWithoutSampling) {
    const RansacParameters parameters = seededParameters(6);
    const theia::CalibratedAbsolutePoseEstimator estimator;
    for (theia::RansacType type : {theia::kRansac, theia::kProsac}) {
        auto consensus = theia::createAbsolutePoseRansac(type, parameters, estimator);
        for (int n = 0; n < 3; ++n) {
            // 0, 1 and 2 default-constructed correspondences all fail.
            const std::vector<theia::FeatureCorrespondence2D3D> data(static_cast<std::size_t>(n));
            theia::CalibratedAbsolutePose pose;
            RansacSummary summary;
            summary.inliers = {0};
            EXPECT_FALSE(consensus->estimate(data, &pose, &summary)) << "type " << type << " n " << n;
            EXPECT_TRUE(summary.inliers.empty());
            EXPECT_EQ(summary.numIterations, 0);
        }
    }
}

// The error is the squared distance between the feature and the normalised projection of the world
// point. The offset (0.03, -0.04) gives 0.0009 + 0.0016 = 0.0025.
TEST(CalibratedAbsolutePoseEstimator, ErrorIsTheSquaredReprojectionWithoutDepthTest) {
    const theia::CalibratedAbsolutePoseEstimator estimator;
    theia::CalibratedAbsolutePose pose;
    pose.rotation = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
    pose.position = Eigen::Vector3d(0.5, -1, 2);
    auto datumFor = [&](const Eigen::Vector3d &cameraPoint, const Eigen::Vector2d &offset) {
        theia::FeatureCorrespondence2D3D datum;
        // The world point is built so that rotation * (worldPoint - position) is exactly
        // `cameraPoint`.
        datum.worldPoint = pose.rotation.transpose() * cameraPoint + pose.position;
        // The feature is the pinhole projection x/z, y/z of the camera point, shifted by `offset`.
        datum.feature = Eigen::Vector2d(cameraPoint.x() / cameraPoint.z(), cameraPoint.y() / cameraPoint.z()) + offset;
        return datum;
    };
    EXPECT_NEAR(estimator.error(datumFor({0.4, 0.2, 4}, {0.03, -0.04}), pose), 0.0025, 1e-15);
    // Behind the camera: compared like any other.
    EXPECT_NEAR(estimator.error(datumFor({0.4, 0.2, -4}, {0, 0}), pose), 0, 1e-15);
    // In the camera plane: never an inlier.
    theia::CalibratedAbsolutePose upright = pose;
    upright.rotation.setIdentity();
    theia::FeatureCorrespondence2D3D plane;
    // With identity rotation the camera point is (1.5 - 0.5, 0 + 1, 2 - 2) = (1, 1, 0), so the
    // depth is zero.
    plane.worldPoint = Eigen::Vector3d(1.5, 0, 2); // camera point (1, 1, 0)
    // The negated comparison passes for both infinity and NaN.
    EXPECT_FALSE(estimator.error(plane, upright) < 1e300);
    // The value-initialised pose gives NaN for every datum.
    EXPECT_TRUE(std::isnan(estimator.error(datumFor({0.4, 0.2, 4}, {0, 0}), theia::CalibratedAbsolutePose())));
}

struct PnpCase {
    theia::RansacType type;
    double noise;
    unsigned seed;
};

class AbsolutePoseRansac : public testing::TestWithParam<PnpCase> {};

// The synthetic problem has 200 matches of which 140 are inliers, a ratio of 0.7. The test expects
// the exact inlier list back, together with a pose close to the true one.
TEST_P(AbsolutePoseRansac, RecoversEveryTrueInlierAndThePose) {
    const PnpCase c = GetParam();
    synthetic::PnpOptions options;
    options.noise = c.noise;
    const synthetic::PnpProblem problem = synthetic::makePnpProblem(options, c.seed);
    ASSERT_EQ(problem.matches.size(), 200u);
    ASSERT_EQ(problem.inliers.size(), 140u);

    RansacParameters parameters = seededParameters(4649);
    parameters.errorThreshold = 1e-4;
    parameters.failureProbability = 1e-4;
    parameters.minIterations = 50;
    parameters.maxIterations = 500;
    parameters.minInlierRatio = 0.1;
    parameters.useMle = true;
    // The handle is built once and reused for both runs below.
    auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(parameters, c.type);
    // PROSAC expects the data best first; synthetic data have no order, which it handles.
    for (int run = 0; run < 2; ++run) {
        theia::CalibratedAbsolutePose pose;
        RansacSummary summary;
        ASSERT_TRUE(estimator->estimate(problem.matches, &pose, &summary));
        EXPECT_EQ(summary.inliers, problem.inliers);
        EXPECT_EQ(summary.numInputDataPoints, 200);
        EXPECT_GE(summary.numIterations, 50);
        EXPECT_LE(summary.numIterations, 500);
        EXPECT_GT(summary.confidence, 0.99);
        // Noise-free data give the exact pose; with noise a minimal sample of noisy points.
        const double rotationTolerance = c.noise == 0 ? 1e-8 : 0.02;
        const double positionTolerance = c.noise == 0 ? 1e-7 : 0.2;
        // This is the angle of the residual rotation between the estimate and the truth.
        const double angle = Eigen::AngleAxisd(pose.rotation * problem.pose.rotation.transpose()).angle();
        EXPECT_LT(angle, rotationTolerance);
        EXPECT_LT((pose.position - problem.pose.position).norm(), positionTolerance);
    }
}

// Four RANSAC cases and two PROSAC cases are run, each on its own synthetic seed, with and without
// noise.
INSTANTIATE_TEST_SUITE_P(Variants, AbsolutePoseRansac,
    testing::Values(PnpCase{theia::kRansac, 0, 1}, PnpCase{theia::kRansac, 0, 2}, PnpCase{theia::kRansac, 0.0005, 3},
        PnpCase{theia::kRansac, 0.0005, 4}, PnpCase{theia::kProsac, 0, 5}, PnpCase{theia::kProsac, 0.0005, 6}));

// Each run makes fresh parameters and a fresh handle seeded with 123. The results must match
// exactly, poses included, not just within a tolerance.
TEST(AbsolutePoseRansac, SameSeedSameResult) {
    synthetic::PnpOptions options;
    options.noise = 0.0005;
    const synthetic::PnpProblem problem = synthetic::makePnpProblem(options, 11);
    std::vector<RansacSummary> summaries(2);
    std::vector<theia::CalibratedAbsolutePose> poses(2);
    for (int run = 0; run < 2; ++run) {
        RansacParameters parameters = seededParameters(123);
        parameters.errorThreshold = 1e-4;
        parameters.minIterations = 10;
        parameters.maxIterations = 500;
        auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(parameters, theia::kRansac);
        ASSERT_TRUE(estimator->estimate(problem.matches, &poses[run], &summaries[run]));
    }
    EXPECT_EQ(summaries[0].numIterations, summaries[1].numIterations);
    EXPECT_EQ(summaries[0].inliers, summaries[1].inliers);
    EXPECT_EQ(poses[0].rotation, poses[1].rotation);
    EXPECT_EQ(poses[0].position, poses[1].position);
}

// Engine and solver storage are per thread: the same seeded run on several threads at
// once gives the same result on each.
TEST(AbsolutePoseRansac, ConcurrentThreadsRunIndependently) {
    synthetic::PnpOptions options;
    options.noise = 0.0005;
    const synthetic::PnpProblem problem = synthetic::makePnpProblem(options, 12);
    constexpr int kThreads = 4;
    std::vector<RansacSummary> summaries(kThreads);
    std::vector<theia::CalibratedAbsolutePose> poses(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // The seed acts on the thread that makes the handle.
            RansacParameters parameters = seededParameters(321);
            parameters.errorThreshold = 1e-4;
            parameters.minIterations = 200;
            parameters.maxIterations = 500;
            auto estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(parameters, theia::kRansac);
            // Only the last of the five runs is kept in the thread's slot. The return value is not
            // checked here, but the inlier comparison at the end is.
            for (int run = 0; run < 5; ++run) estimator->estimate(problem.matches, &poses[i], &summaries[i]);
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(summaries[i].numIterations, summaries[0].numIterations);
        EXPECT_EQ(summaries[i].inliers, summaries[0].inliers);
        EXPECT_EQ(poses[i].rotation, poses[0].rotation);
    }
    // Every thread agrees with thread 0, and thread 0 must also recover the true inliers.
    EXPECT_EQ(summaries[0].inliers, problem.inliers);
}

} // namespace
