/*
 * Compiles the consensus templates for calibrated absolute pose once, and supplies the three-point
 * model estimator and a reusable estimator that owns its consensus object. The estimator turns the
 * solver's world-to-camera rotation and translation into the rotation and camera centre of
 * CalibratedAbsolutePose. The reusable wrapper builds its consensus over its own estimator member
 * and forwards each estimate call to it.
 */
#include "estimation/absolute_pose.hpp"

#include "estimation/sample_consensus_impl.hpp"
#include "estimation/three_point_pose.hpp"

namespace theia {

template class SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>;
template class Ransac<CalibratedAbsolutePoseEstimator>;
template class Prosac<CalibratedAbsolutePoseEstimator>;
template class ExhaustiveRansac<CalibratedAbsolutePoseEstimator>;

namespace {

class ReusableCalibratedAbsolutePoseEstimatorImpl final : public ReusableCalibratedAbsolutePoseEstimator {
  public:
    ReusableCalibratedAbsolutePoseEstimatorImpl(const RansacParameters &parameters, RansacType type)
        : consensus(createAbsolutePoseRansac(type, parameters, estimator)) {}

    bool estimate(const std::vector<FeatureCorrespondence2D3D> &data, CalibratedAbsolutePose *pose,
        RansacSummary *summary) override {
        return consensus->estimate(data, pose, summary);
    }

  private:
    // Declared before `consensus`, which refers to it.
    CalibratedAbsolutePoseEstimator estimator;
    std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> consensus;
};

} // namespace

bool CalibratedAbsolutePoseEstimator::estimateModel(
    const std::vector<FeatureCorrespondence2D3D> &data, std::vector<CalibratedAbsolutePose> *models) const {
    // Solver outputs per thread: the consensus loop calls this once per iteration.
    thread_local std::vector<Eigen::Matrix3d> rotations;
    thread_local std::vector<Eigen::Vector3d> translations;
    // Only the first three data are read, so the caller must pass at least three.
    const Eigen::Vector2d features[3] = {data[0].feature, data[1].feature, data[2].feature};
    const Eigen::Vector3d worldPoints[3] = {data[0].worldPoint, data[1].worldPoint, data[2].worldPoint};
    // A failing solver returns false without appending.
    if (!solveThreePointPose(features, worldPoints, &rotations, &translations)) return false;
    for (std::size_t k = 0; k < rotations.size(); ++k) {
        CalibratedAbsolutePose pose;
        pose.rotation = rotations[k];
        // The solver maps X to R·X + t, so the centre C satisfies R·C + t = 0 and C = −Rᵀ·t;
        // rotation·(X − position) then equals R·X + t.
        pose.position = -rotations[k].transpose() * translations[k];
        models->push_back(pose);
    }
    // Entries already in models before the call also count toward the result.
    return !models->empty();
}

std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> createAbsolutePoseRansac(
    RansacType type, const RansacParameters &parameters, const CalibratedAbsolutePoseEstimator &estimator) {
    return createSampleConsensus(type, parameters, estimator);
}

ReusableCalibratedAbsolutePoseEstimator::~ReusableCalibratedAbsolutePoseEstimator() = default;

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> ReusableCalibratedAbsolutePoseEstimator::create(
    const RansacParameters &parameters, RansacType type) {
    return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(parameters, type);
}

} // namespace theia
