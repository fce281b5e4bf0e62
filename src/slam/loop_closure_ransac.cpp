/*
 * Geometrically checks loop-closure candidate matches. check sorts the matches by descriptor
 * distance and turns those whose own key point lies in the given camera into 2D-3D
 * correspondences, each an unprojected bearing against the candidate map point. For each it also
 * records the own point's predicted camera-frame position, then runs the pose finder. On success
 * only inlier matches stay, and then only the first match for each query id and each train id.
 * Debug fields are filled only when a publisher exists; all buffers are members reused between
 * calls.
 */
#include "slam/loop_closure_ransac.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "estimation/absolute_pose.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "util/find_pose.hpp"

namespace slam {

namespace {

class LoopClosureRansacImpl : public LoopClosureRansac {
public:
    LoopClosureRansacImpl(const odometry::Parameters &parameters, DebugPublisher *publisher)
        : findPose(util::FindPose::create(parameters, parameters.slam.loopClosureMinMatches, true)),
          slamParameters(parameters.slam), publisher(publisher) {}

    void check(const Map &map, const KeyFrame &keyFrame, const Camera &camera, std::vector<cv::DMatch> &matches,
        Result &result) override {
        // Sorted in place, so the caller's vector comes back in this order once filtered.
        std::sort(matches.begin(), matches.end(),
            [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        result.success = false;
        result.clearDebug();
        correspondences.clear();
        predicted.clear();
        matchOfCorrespondence.clear();

        // Maps map-frame points into the camera: into the key frame by its inverse pose, then into
        // the camera by camera.pose.
        const Pose worldToCamera = Pose::compose(camera.pose, Pose::inverse(keyFrame.pose));
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const cv::DMatch &match = matches[i];
            const MapPoint &candidate = map.mapPoint(match.trainIdx, true);
            const MapPoint &own = map.mapPoint(match.queryIdx, true);
            // Only the observation's first key point is used; matches in other cameras or that
            // fail to unproject are skipped, so correspondence indices can differ from match
            // indices.
            const KeyPoint &keyPoint = util::checkedAt(map.observation(keyFrame.id, own.id).keyPoints, 0);
            if (keyPoint.cameraId != camera.id) continue;
            theia::FeatureCorrespondence2D3D correspondence;
            if (!camera.model->unproject({keyPoint.x, keyPoint.y}, correspondence.feature)) continue;
            correspondence.worldPoint = candidate.position;
            correspondences.push_back(correspondence);
            // The own map point's position in this camera under the key frame's current pose, one
            // per correspondence.
            predicted.push_back(worldToCamera.transformPoint(own.position));
            matchOfCorrespondence.push_back(static_cast<int>(i));
        }

        // The finder leaves its record untouched when it has too few matches: no stale flags.
        estimate.pnpRefined = estimate.alignedIn3d = false;
        estimate.inliers.clear();
        // PROSAC: the matches arrive sorted by descriptor distance, best first.
        const bool found =
            findPose->find(correspondences, predicted, Pose::toMatrix(worldToCamera), estimate, 1);
        // success reflects a refined PnP or a 3D alignment even when the finder returns false or
        // too few inliers remain; matches are emptied in those cases.
        result.success = estimate.pnpRefined || estimate.alignedIn3d;
        if (publisher) {
            result.pnpRefined = estimate.pnpRefined;
            result.alignedIn3d = estimate.alignedIn3d;
            result.consensusCameraToWorld = estimate.consensusCameraToWorld;
            result.alignedCameraToWorld = estimate.alignedCameraToWorld;
        }
        if (!found) {
            matches.clear();
            return;
        }
        if (publisher) fillDebugMatches(map, matches, result);
        // With loopClosureMinMatches 20 and 15 inliers, matches are cleared and result.pose is not
        // set.
        if (estimate.inliers.size() < slamParameters.loopClosureMinMatches) {
            matches.clear();
            return;
        }
        result.pose = Pose::fromMatrix(estimate.pose);

        // Inlier indices number the correspondences, which skip matches of other cameras.
        std::size_t kept = 0;
        // Each inlier index is mapped back through matchOfCorrespondence; if match 0 was in
        // another camera, correspondence 0 refers to match 1.
        for (int index : estimate.inliers) matches[kept++] = matches[matchOfCorrespondence[index]];
        matches.resize(kept);

        usedIds.clear();
        candidateIds.clear();
        kept = 0;
        // The first match in the current order is kept; later ones reusing its query or train id
        // are dropped.
        for (const cv::DMatch &match : matches) {
            if (candidateIds.count(match.trainIdx) || usedIds.count(match.queryIdx)) continue;
            candidateIds.insert(match.trainIdx);
            usedIds.insert(match.queryIdx);
            matches[kept++] = match;
        }
        matches.resize(kept);
    }

private:
    void fillDebugMatches(const Map &map, const std::vector<cv::DMatch> &matches, Result &result) {
        inlierMatch.assign(matches.size(), false);
        for (int index : estimate.inliers) inlierMatch[matchOfCorrespondence[index]] = true;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            DebugMatch entry;
            const Eigen::Vector3d candidate = map.mapPoint(matches[i].trainIdx, true).position;
            entry.candidatePosition = candidate.cast<float>();
            entry.ownPosition = map.mapPoint(matches[i].queryIdx, true).position.cast<float>();
            // The candidate position moved by the estimated pose matrix, so it can be shown next
            // to the own point.
            entry.mappedCandidate =
                (estimate.pose.topLeftCorner<3, 3>() * candidate + estimate.pose.topRightCorner<3, 1>()).cast<float>();
            entry.inlier = inlierMatch[i];
            result.debugMatches.push_back(entry);
        }
    }

    std::unique_ptr<util::FindPose> findPose;
    const odometry::Parameters::SlamGroup &slamParameters;
    DebugPublisher *publisher;
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> predicted;
    std::vector<int> matchOfCorrespondence;
    std::vector<bool> inlierMatch;
    util::FindPose::Result estimate;
    absl::flat_hash_set<int> usedIds;
    absl::flat_hash_set<int> candidateIds;
};

} // namespace

std::unique_ptr<LoopClosureRansac> LoopClosureRansac::create(const odometry::Parameters &parameters, int seed,
    DebugPublisher *publisher) {
    (void)seed; // the pose finder seeds itself from the tracker settings
    return std::make_unique<LoopClosureRansacImpl>(parameters, publisher);
}

} // namespace slam
