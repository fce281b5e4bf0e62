/*
 * Builds relative-pose models from five-point samples and instantiates the generic consensus
 * variants for them. estimateModel copies the sample into per-thread point lists, solves for
 * essential candidates, picks a pose for each by cheirality and keeps the well-supported ones.
 * estimateRelativePose runs one consensus pass over a local estimator.
 */
#include "estimation/relative_pose_estimator.hpp"

#include "estimation/sample_consensus_impl.hpp"

namespace theia {

// Explicit instantiations compile the template bodies from sample_consensus_impl.hpp here for this
// estimator.
template class SampleConsensusEstimator<RelativePoseEstimator>;
template class Ransac<RelativePoseEstimator>;
template class Prosac<RelativePoseEstimator>;
template class ExhaustiveRansac<RelativePoseEstimator>;

namespace {

// More than 3 of the 5 sample correspondences must lie in front of both cameras.
constexpr int kMinSampleInFront = 4;

} // namespace

bool RelativePoseEstimator::estimateModel(
    const std::vector<FeatureCorrespondence> &data, std::vector<RelativePose> *models) const {
    // Per thread: the consensus loop calls this once per iteration.
    thread_local std::vector<Eigen::Vector2d> points1;
    thread_local std::vector<Eigen::Vector2d> points2;
    thread_local std::vector<Eigen::Matrix3d> essentials;
    // Cleared on every call, because the thread-local lists keep their previous contents and
    // solveFivePointEssential appends to its output.
    points1.clear();
    points2.clear();
    essentials.clear();
    for (const FeatureCorrespondence &datum : data) {
        points1.push_back(datum.feature1);
        points2.push_back(datum.feature2);
    }
    if (!solveFivePointEssential(points1, points2, &essentials)) return false;
    for (const Eigen::Matrix3d &essential : essentials) {
        RelativePose pose;
        pose.essentialMatrix = essential;
        // Each candidate gets its own cheirality choice. `models` is only appended to, so entries
        // present before the call also make the return true.
        if (selectPoseByCheirality(essential, data, &pose.rotation, &pose.position) >= kMinSampleInFront)
            models->push_back(pose);
    }
    return !models->empty();
}

std::unique_ptr<SampleConsensusEstimator<RelativePoseEstimator>> createRelativePoseRansac(
    RansacType type, const RansacParameters &parameters, const RelativePoseEstimator &estimator) {
    return createSampleConsensus(type, parameters, estimator);
}

bool estimateRelativePose(const RansacParameters &parameters, RansacType type,
    const std::vector<FeatureCorrespondence> &data, RelativePose *pose, RansacSummary *summary) {
    // The consensus object keeps references to the estimator and the parameters, so both must
    // outlive it. Locals are destroyed in reverse order, which keeps that true here.
    const RelativePoseEstimator estimator;
    const auto consensus = createRelativePoseRansac(type, parameters, estimator);
    return consensus->estimate(data, pose, summary);
}

} // namespace theia
