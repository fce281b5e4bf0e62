#ifndef MURVEX_UTIL_FIND_POSE_HPP
#define MURVEX_UTIL_FIND_POSE_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}
namespace theia {
struct FeatureCorrespondence2D3D;
}

namespace util {

// Camera pose from 2-D/3-D matches: absolute-pose sample consensus, then optionally a DLS
// PnP refinement on the inliers (candidates disambiguated by a predicted pose) or, when
// that yields nothing, a least-squares rigid alignment of the inliers' world points onto
// their camera-frame points. Used by one thread at a time.
class FindPose {
  public:
    struct Result {
        // World-to-camera transform: a camera-frame point is pose·(X, 1).
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        // Ascending indices into the matches of the consensus inliers.
        std::vector<int> inliers;
        // The DLS refinement chose `pose`.
        bool pnpRefined = false;
        // The 3-D alignment chose `pose`.
        bool alignedIn3d = false;
        // Inverse of the consensus pose.
        Eigen::Matrix4f consensusCameraToWorld = Eigen::Matrix4f::Identity();
        // Inverse of the aligned pose; identity unless the alignment ran.
        Eigen::Matrix4f alignedCameraToWorld = Eigen::Matrix4f::Identity();
    };

    // Consensus settings from the tracker group of `parameters` (absolutePoseRansac*,
    // ransacSeed; minimum inlier ratio 0.01 with `lowInlierRatio`, else
    // ransacMinInlierRatio); the stage switches poseRefineDls and poseAlign3d are read on
    // every call, so `parameters` must outlive the finder. Constructing reseeds the calling
    // thread's random generator with ransacSeed. `minMatches` is the minimum number of
    // matches and of inliers.
    static std::unique_ptr<FindPose> create(
        const odometry::Parameters &parameters, std::uint32_t minMatches, bool lowInlierRatio);
    virtual ~FindPose();

    // cameraPoints[i] is the point of matches[i] measured in the current camera frame;
    // prior a predicted world-to-camera transform, of which only the camera centre is used.
    // `variant` picks the consensus (1 PROSAC, 3 exhaustive, else RANSAC) at the first call
    // only; later values are ignored. True when result.pose holds a pose. On false: with
    // fewer than minMatches matches the result is untouched; otherwise it is reset
    // (identity poses, no inliers, flags off), and when the consensus succeeded `inliers`
    // (and, past the minimum-inlier test, `pose` and consensusCameraToWorld) hold its
    // result. Throws std::out_of_range when the alignment needs a camera point that
    // cameraPoints lacks.
    virtual bool find(const std::vector<theia::FeatureCorrespondence2D3D> &matches,
        const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &prior, Result &result,
        std::uint8_t variant) = 0;
};

// Index of the world-to-camera pose whose camera centre is nearest that of `prior`; the first
// of equal distances; -1 when there is none (also for a non-finite prior).
int nearestToPrior(const std::vector<Eigen::Matrix4d> &candidates, const Eigen::Matrix4d &prior);

} // namespace util

#endif
