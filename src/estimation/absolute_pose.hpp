#ifndef MURVEX_ESTIMATION_ABSOLUTE_POSE_HPP
#define MURVEX_ESTIMATION_ABSOLUTE_POSE_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "estimation/estimator.hpp"
#include "estimation/ransac_parameters.hpp"
#include "estimation/sample_consensus.hpp"

namespace theia {

// One 2-D/3-D match. Value-initialised (zeros) by default.
struct FeatureCorrespondence2D3D {
    // Normalised image point: x/z and y/z of the camera-frame ray.
    Eigen::Vector2d feature = Eigen::Vector2d::Zero();
    Eigen::Vector3d worldPoint = Eigen::Vector3d::Zero();
};

// World point X maps to the camera-frame point rotation · (X − position).
// The default is all zeros: not a pose, and every datum scores a NaN error under it, so
// a consensus run that accepts no candidate reports no inliers for it.
struct CalibratedAbsolutePose {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Zero(); // world to camera
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // camera centre in the world
};

// Camera pose from three correspondences with the three-point solver. Holds no settings;
// its solver storage is per thread.
class CalibratedAbsolutePoseEstimator final : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
  public:
    double sampleSize() const override { return 3; }
    bool estimateModel(
        const std::vector<FeatureCorrespondence2D3D> &data, std::vector<CalibratedAbsolutePose> *models) const override;
    // Squared reprojection error in normalised image units; the sign of the depth is not
    // tested, a depth of 0 gives an infinite or NaN error.
    double error(const FeatureCorrespondence2D3D &datum, const CalibratedAbsolutePose &pose) const override {
        const Eigen::Vector3d p = pose.rotation * (datum.worldPoint - pose.position);
        const double dx = p.x() / p.z() - datum.feature.x();
        const double dy = p.y() / p.z() - datum.feature.y();
        return dx * dx + dy * dy;
    }
    // The default behaviour, with `error` bound statically for the consensus loop.
    void residuals(const std::vector<FeatureCorrespondence2D3D> &data, const CalibratedAbsolutePose &pose,
        std::vector<double> *residuals) const override {
        residuals->resize(data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
            (*residuals)[i] = CalibratedAbsolutePoseEstimator::error(data[i], pose);
    }
};

// The consensus variant the type code selects, over `estimator`, already initialised;
// keeps references to both arguments.
std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> createAbsolutePoseRansac(
    RansacType type, const RansacParameters &parameters, const CalibratedAbsolutePoseEstimator &estimator);

// Absolute-pose consensus made once (sampler and quality measurement included) and used
// for many estimates by one thread at a time.
class ReusableCalibratedAbsolutePoseEstimator {
  public:
    // Keeps a reference to `parameters`, which must outlive the estimator.
    static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> create(
        const RansacParameters &parameters, RansacType type);
    virtual ~ReusableCalibratedAbsolutePoseEstimator();

    // See SampleConsensusEstimator::estimate: true with no accepted candidate leaves `pose`
    // as passed in (pass a value-initialised pose and judge by summary->inliers).
    virtual bool estimate(
        const std::vector<FeatureCorrespondence2D3D> &data, CalibratedAbsolutePose *pose, RansacSummary *summary) = 0;
};

} // namespace theia

#endif
