/*
 * Wires the gravity-aligned two-point solver into the theia sample-consensus framework and runs it
 * over stereo tracks. Each call triangulates the candidates from the previous stereo pair, pairs
 * them with current rays of camera a, and rotates both by the given upright matrices. It then sets
 * the estimator's back-rotation and runs the consensus object built once in the constructor.
 * Inlier indices of the run are mapped back to candidate positions through a parallel index list.
 */
#include "tracker/stereo_upright_2p.hpp"

#include <Eigen/LU>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "estimation/random.hpp"
#include "estimation/sample_consensus_impl.hpp"
#include "estimation/upright_two_point.hpp"
#include "tracker/stereo_candidate.hpp"

namespace theia {
// Explicit instantiations of the theia consensus templates for this estimator, so the templates
// are compiled here from the implementation header.
template class SampleConsensusEstimator<tracker::UprightEstimator>;
template class Ransac<tracker::UprightEstimator>;
template class Prosac<tracker::UprightEstimator>;
template class ExhaustiveRansac<tracker::UprightEstimator>;
} // namespace theia

namespace tracker {

bool UprightEstimator::estimateModel(
    const std::vector<UprightCorrespondence> &data, std::vector<UprightPose> *models) const {
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    // Only the first two correspondences are read, so the consensus framework must pass samples of
    // exactly sampleSize() entries. The solver fills at most two solutions.
    const int count = theia::solveUprightTwoPoint(
        up, data[0].point, data[1].point, data[0].ray, data[1].ray, rotations, translations);
    for (int i = 0; i < count; ++i)
        models->push_back({rotations[i], translations[i]});
    return count > 0;
}

std::unique_ptr<theia::SampleConsensusEstimator<UprightEstimator>> buildUprightRansac(
    theia::RansacType type, const theia::RansacParameters &parameters, const UprightEstimator &estimator) {
    return theia::createSampleConsensus(type, parameters, estimator);
}

namespace {

class StereoUpright2pImplementation final : public StereoUpright2p {
public:
    explicit StereoUpright2pImplementation(const odometry::Parameters::TrackerGroup &p) {
        settings.rng = std::make_shared<theia::RandomNumberGenerator>(static_cast<std::uint32_t>(p.ransacSeed));
        settings.errorThreshold = p.upright2pRansacThreshold;
        settings.failureProbability = p.upright2pRansacFailureProbability;
        settings.minInlierRatio = p.ransacMinInlierRatio;
        settings.minIterations = p.upright2pRansacMinIterations;
        settings.maxIterations = p.upright2pRansacMaxIterations;
        settings.useMle = p.upright2pRansacUseMle;
        // Made once: the sampler restarts on every estimate and the scoring keeps no state,
        // so each call runs as on fresh objects, without allocating.
        consensus = buildUprightRansac(theia::kRansac, settings, estimator);
    }

    bool estimate(const std::vector<Frame *> &previousFrames, const std::vector<Frame *> &currentFrames,
        const std::array<CandidatePoints, 2> &points, const double *upright, RansacResult &result,
        std::vector<bool> &inliers) override {
        const Frame &previousA = *previousFrames.at(0);
        const Frame &previousB = *previousFrames.at(1);
        const Frame &currentA = *currentFrames.at(0);
        // Relative pose between the previous frames of cameras a and b. It is the same matrix the
        // triangulation takes as the map from camera b into camera a.
        const Eigen::Matrix4d bToA = previousA.getCameraPose() * previousB.getCameraPose().inverse();
        // Each Map views 16 doubles in column-major order, so `upright` must point to at least 32
        // values.
        const Eigen::Map<const Eigen::Matrix4d> previousUpright(upright);
        const Eigen::Map<const Eigen::Matrix4d> currentUpright(upright + 16);
        const Eigen::Matrix3d A = previousUpright.topLeftCorner<3, 3>();
        const Eigen::Matrix3d B = currentUpright.topLeftCorner<3, 3>();

        correspondences.clear();
        candidates.clear();
        const std::size_t n = points[0].previous.size();
        // The candidate count comes from slot 0's previous list. The .at calls throw
        // std::out_of_range if slot 1's previous list or slot 0's current list is shorter.
        for (std::size_t k = 0; k < n; ++k) {
            Eigen::Vector3d X;
            if (!triangulateStereoCandidate(points[0].previous[k], points[1].previous.at(k), *previousA.camera,
                    *previousB.camera, bToA, X)) {
                continue;
            }
            const Feature::Point &pixel = points[0].current.at(k);
            Eigen::Vector3d ray;
            if (!currentA.camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) continue;
            UprightCorrespondence c;
            // Rotating both sides by their upright matrices leaves only a rotation about z and a
            // translation between them, which is what the two-point solver assumes.
            c.point = A * X;
            c.ray = B * ray;
            // The observation keeps the unrotated ray's projection because error() rotates the
            // prediction back with B⁻¹ before comparing.
            c.observation = ray.head<2>() / ray.z();
            correspondences.push_back(c);
            // candidates[j] is the candidate index of correspondence j. It is used after the run
            // to turn consensus indices into flags in `inliers`.
            candidates.push_back(k);
        }
        if (correspondences.size() < 2) return false;

        // This must be set before the run, since the consensus object holds a reference to this
        // estimator and scores every hypothesis with it.
        estimator.backRotation = B.inverse();
        UprightPose pose;
        if (!consensus->estimate(correspondences, &pose, &summary)) return false;
        result.inlierCount = summary.inliers.size();
        for (int i : summary.inliers)
            inliers.at(candidates[static_cast<std::size_t>(i)]) = true;
        result.kind = RansacResult::STEREO_UPRIGHT;
        return true;
    }

private:
    theia::RansacParameters settings;
    UprightEstimator estimator;
    std::unique_ptr<theia::SampleConsensusEstimator<UprightEstimator>> consensus;
    theia::RansacSummary summary;
    std::vector<UprightCorrespondence> correspondences;
    std::vector<std::size_t> candidates;
};

} // namespace

StereoUpright2p::~StereoUpright2p() = default;

std::unique_ptr<StereoUpright2p> StereoUpright2p::build(const odometry::Parameters::TrackerGroup &parameters) {
    return std::make_unique<StereoUpright2pImplementation>(parameters);
}

} // namespace tracker
