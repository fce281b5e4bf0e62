#ifndef MURVEX_ESTIMATION_RELATIVE_POSE_ESTIMATOR_HPP
#define MURVEX_ESTIMATION_RELATIVE_POSE_ESTIMATOR_HPP

#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "estimation/estimator.hpp"
#include "estimation/ransac_parameters.hpp"
#include "estimation/relative_pose.hpp"
#include "estimation/sample_consensus.hpp"

namespace theia {

// Relative pose of two calibrated views, with the conventions of relative_pose.hpp:
// X in the first camera is rotation·(X − position) in the second, |position| = 1.
// The default is all zeros: no correspondence is in front of both cameras under it, so a
// consensus run that accepts no candidate reports no inliers for it.
struct RelativePose {
    Eigen::Matrix3d essentialMatrix = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Zero();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Five-point minimal solver with cheirality-checked candidates; errors are squared Sampson
// distances. Its solver storage is per thread.
class RelativePoseEstimator final : public Estimator<FeatureCorrespondence, RelativePose> {
  public:
    double sampleSize() const override { return 5; }
    // One model per five-point candidate that puts at least 4 of the sample's
    // correspondences in front of both cameras.
    bool estimateModel(
        const std::vector<FeatureCorrespondence> &data, std::vector<RelativePose> *models) const override;
    // Squared Sampson error; the largest double for a correspondence behind either camera.
    double error(const FeatureCorrespondence &datum, const RelativePose &pose) const override {
        if (!pointInFrontOfBothCameras(datum, pose.rotation, pose.position)) return std::numeric_limits<double>::max();
        return squaredSampsonError(pose.essentialMatrix, datum.feature1, datum.feature2);
    }
    // The default behaviour, with `error` bound statically for the consensus loop.
    void residuals(const std::vector<FeatureCorrespondence> &data, const RelativePose &pose,
        std::vector<double> *residuals) const override {
        residuals->resize(data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
            (*residuals)[i] = RelativePoseEstimator::error(data[i], pose);
    }
};

// The consensus variant the type code selects, over `estimator`, already initialised;
// keeps references to both arguments.
std::unique_ptr<SampleConsensusEstimator<RelativePoseEstimator>> createRelativePoseRansac(
    RansacType type, const RansacParameters &parameters, const RelativePoseEstimator &estimator);

// One consensus run over a fresh estimator, sampler and quality measurement. Returns what
// the consensus `estimate` returns: true even when no candidate was accepted, `pose` then
// keeping the value passed in; judge the result by summary->inliers.
bool estimateRelativePose(const RansacParameters &parameters, RansacType type,
    const std::vector<FeatureCorrespondence> &data, RelativePose *pose, RansacSummary *summary);

} // namespace theia

#endif
