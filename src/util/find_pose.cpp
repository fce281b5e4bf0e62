/*
 * Estimates a camera pose from 2D–3D matches. It runs a reusable RANSAC absolute-pose estimator
 * configured from the tracker parameters. Depending on the odometry settings, it then refines the
 * consensus pose with DLS PnP over the inliers, choosing the solution whose camera centre is
 * nearest a prior pose, or replaces it by a rigid 3D alignment of world points onto camera points.
 * Scratch vectors and the estimator live in the object and are reused across calls, so one
 * instance should serve one caller at a time.
 */
#include "util/find_pose.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "estimation/absolute_pose.hpp"
#include "estimation/dls_pnp.hpp"
#include "estimation/random.hpp"
#include "parameters/parameters.hpp"

namespace util {

namespace {

// Minimum match count of a DLS refinement.
constexpr std::size_t kMinDlsPoints = 4;
// A rigid alignment is undetermined by fewer points.
constexpr std::size_t kMinAlignmentPoints = 3;
// Floor of a world point's distance in the alignment threshold.
constexpr double kMinPointDistance = 0.001;
// Used as the RANSAC minimum inlier ratio instead of the tracker's setting when lowInlierRatio is
// requested.
constexpr double kLowInlierRatio = 0.01;

// For a pose [I | t], the centre comes out as −t.
Eigen::Vector3d cameraCentre(const Eigen::Matrix4d &worldToCamera) {
    return worldToCamera.inverse().block<3, 1>(0, 3);
}

} // namespace

// Comparison is strict, so the earliest of equally near candidates wins. The result is −1 for an
// empty list, or when no distance compares below infinity (for example NaN).
int nearestToPrior(const std::vector<Eigen::Matrix4d> &candidates, const Eigen::Matrix4d &prior) {
    const Eigen::Vector3d predictedCentre = cameraCentre(prior);
    double bestDistance = std::numeric_limits<double>::infinity();
    int best = -1;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const double d = (cameraCentre(candidates[k]) - predictedCentre).squaredNorm();
        if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(k);
        }
    }
    return best;
}

namespace {

class FindPoseImpl final : public FindPose {
  public:
    // The generator is seeded from tracker.ransacSeed and later also supplies the random vector
    // handed to DLS.
    FindPoseImpl(const odometry::Parameters &parameters, std::uint32_t minMatches, bool lowInlierRatio)
        : parameters(parameters), minMatches(minMatches) {
        const auto &tracker = parameters.tracker;
        ransacParameters.rng =
            std::make_shared<theia::RandomNumberGenerator>(static_cast<std::uint32_t>(tracker.ransacSeed));
        ransacParameters.errorThreshold = tracker.absolutePoseRansacThreshold;
        ransacParameters.failureProbability = tracker.absolutePoseRansacFailureProbability;
        ransacParameters.useMle = tracker.absolutePoseRansacUseMle;
        ransacParameters.maxIterations = tracker.absolutePoseRansacMaxIterations;
        ransacParameters.minIterations = tracker.absolutePoseRansacMinIterations;
        ransacParameters.minInlierRatio = lowInlierRatio ? kLowInlierRatio : tracker.ransacMinInlierRatio;
    }

    // With fewer than minMatches matches, false is returned before result is reset, so result
    // keeps its previous contents. Once the consensus has run, result.pose may hold the consensus
    // pose even when the call returns false.
    bool find(const std::vector<theia::FeatureCorrespondence2D3D> &matches,
        const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &prior, Result &result,
        std::uint8_t variant) override {
        const std::size_t n = matches.size();
        if (n < minMatches) return false;
        result.pose.setIdentity();
        result.inliers.clear();
        result.pnpRefined = false;
        result.alignedIn3d = false;
        result.consensusCameraToWorld.setIdentity();
        result.alignedCameraToWorld.setIdentity();
        if (n < 3) return false;

        // Built on the first call only, with that call's variant; variants passed later have no
        // effect.
        if (!estimator) estimator = theia::ReusableCalibratedAbsolutePoseEstimator::create(ransacParameters, variant);
        // Value-initialised (all zeros): still zero afterwards means no candidate was accepted.
        theia::CalibratedAbsolutePose consensusPose;
        if (!estimator->estimate(matches, &consensusPose, &summary)) return false;
        // The consensus reports success even when it accepted no candidate; that is no pose.
        if (consensusPose.rotation.isZero(0) || summary.inliers.empty()) return false;

        result.inliers = summary.inliers;
        if (result.inliers.size() < minMatches) return false;

        const Eigen::Matrix3d &R = consensusPose.rotation;
        result.pose.block<3, 3>(0, 0) = R;
        // Turns the camera position from the consensus into a world-to-camera translation: t =
        // −R·C.
        result.pose.block<3, 1>(0, 3) = -R * consensusPose.position;
        result.consensusCameraToWorld = result.pose.inverse().cast<float>();

        const bool refine = parameters.odometry.poseRefineDls;
        // A successful DLS refinement wins. Otherwise the 3D alignment decides when enabled; if
        // not, the consensus pose stands only when no refinement was wanted.
        if (refine && result.inliers.size() >= kMinDlsPoints && refineWithDls(matches, prior, result)) return true;
        if (parameters.odometry.poseAlign3d) return alignIn3d(matches, cameraPoints, result);
        // Without the alignment, the consensus pose stands only when no refinement was wanted.
        return !refine;
    }

  private:
    bool refineWithDls(
        const std::vector<theia::FeatureCorrespondence2D3D> &matches, const Eigen::Matrix4d &prior, Result &result) {
        points2d.clear();
        points3d.clear();
        rotations.clear();
        translations.clear();
        candidates.clear();
        for (int i : result.inliers) {
            points2d.push_back(matches[static_cast<std::size_t>(i)].feature);
            points3d.push_back(matches[static_cast<std::size_t>(i)].worldPoint);
        }
        // DLS can return several solutions; each one is screened below.
        theia::dlsPnp(points2d, points3d, ransacParameters.rng->randomVector4(), &rotations, &translations);

        for (std::size_t k = 0; k < rotations.size(); ++k) {
            Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
            M.block<3, 3>(0, 0) = rotations[k].toRotationMatrix();
            M.block<3, 1>(0, 3) = translations[k];
            // A solution is kept only if every inlier world point lands at non-negative
            // camera-frame depth.
            const bool inFront = std::all_of(points3d.begin(), points3d.end(),
                [&M](const Eigen::Vector3d &X) { return (M * X.homogeneous()).z() >= 0; });
            if (inFront) candidates.push_back(M);
        }
        if (candidates.empty()) return false;

        const int best = nearestToPrior(candidates, prior);
        // Only a non-finite prior leaves no candidate chosen.
        if (best < 0) return false;
        result.pose = candidates[static_cast<std::size_t>(best)];
        result.pnpRefined = true;
        return true;
    }

    // Least-squares rigid motion (no scale) carrying the kept world points onto their
    // camera points; points beyond twice the harmonic mean of the world-point distances are
    // left out, as their camera points (stereo depth) are the least reliable.
    bool alignIn3d(const std::vector<theia::FeatureCorrespondence2D3D> &matches,
        const std::vector<Eigen::Vector3d> &cameraPoints, Result &result) {
        // The threshold uses all matches, not just the inliers. For example, distances 1, 2 and 4
        // give an inverse sum of 1.75, a harmonic mean of about 1.714 and tau of about 3.43.
        double inverseDistanceSum = 0;
        for (const auto &match : matches)
            inverseDistanceSum += 1 / std::max(match.worldPoint.norm(), kMinPointDistance);
        const double tau = 2 / (inverseDistanceSum / static_cast<double>(matches.size()));
        const double tau2 = tau * tau;

        kept.clear();
        for (int i : result.inliers) {
            const Eigen::Vector3d &X = matches[static_cast<std::size_t>(i)].worldPoint;
            // at() throws std::out_of_range when cameraPoints is shorter than the index of an
            // inlier match.
            const Eigen::Vector3d &Y = cameraPoints.at(static_cast<std::size_t>(i));
            // Both the world point and its camera point must lie within tau of the origin.
            if (std::max(X.squaredNorm(), Y.squaredNorm()) <= tau2) kept.push_back(i);
        }
        if (kept.size() < minMatches || kept.size() < kMinAlignmentPoints) return false;

        const double m = static_cast<double>(kept.size());
        Eigen::Vector3d cX = Eigen::Vector3d::Zero();
        Eigen::Vector3d cY = Eigen::Vector3d::Zero();
        for (int i : kept) {
            cX += matches[static_cast<std::size_t>(i)].worldPoint / m;
            cY += cameraPoints[static_cast<std::size_t>(i)] / m;
        }
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        for (int i : kept) {
            H.noalias() += (matches[static_cast<std::size_t>(i)].worldPoint - cX) *
                           (cameraPoints[static_cast<std::size_t>(i)] - cY).transpose();
        }
        const Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const Eigen::Matrix3d &U = svd.matrixU();
        const Eigen::Matrix3d &V = svd.matrixV();
        // Kabsch solution: R maps world offsets from cX onto camera offsets from cY.
        Eigen::Matrix3d R = V * U.transpose();
        // A reflection is the best orthogonal fit of mirrored point sets; keep a rotation.
        if ((U * V.transpose()).determinant() < 0) R = V * Eigen::Vector3d(1, 1, -1).asDiagonal() * U.transpose();

        // T(cY)·[R 0; 0 1]·T(−cX): X ↦ R·(X − cX) + cY.
        result.pose.setIdentity();
        result.pose.block<3, 3>(0, 0) = R;
        result.pose.block<3, 1>(0, 3) = cY - R * cX;
        result.alignedIn3d = true;
        result.alignedCameraToWorld = result.pose.inverse().cast<float>();
        return true;
    }

    // Created lazily in find and kept for later calls.
    std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> estimator;
    const odometry::Parameters &parameters;
    std::uint32_t minMatches;
    // The estimator keeps a reference to these settings.
    theia::RansacParameters ransacParameters;
    // Filled by each estimate; its inliers are copied into the result.
    theia::RansacSummary summary;
    // Scratch lists, emptied and refilled by every call so that their storage is reused.
    std::vector<Eigen::Matrix4d> candidates;
    std::vector<Eigen::Vector2d> points2d;
    std::vector<Eigen::Vector3d> points3d;
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
    std::vector<int> kept;
};

} // namespace

FindPose::~FindPose() = default;

// The parameters are held by reference and must outlive the returned object.
std::unique_ptr<FindPose> FindPose::create(
    const odometry::Parameters &parameters, std::uint32_t minMatches, bool lowInlierRatio) {
    return std::make_unique<FindPoseImpl>(parameters, minMatches, lowInlierRatio);
}

} // namespace util
