/*
 * Looks for a place the map already holds in a new key frame's view, and returns the matched map
 * points, the recognised key frame and a pose estimate. Each entry point fills the candidates
 * list, then recognize tries a reprojection search from the key frame's own pose and, failing
 * that, descriptor matching, a first RANSAC check and a second search from the RANSAC pose.
 * verifyPose merges the search matches into the working list, runs a second RANSAC check and lets
 * the matched older map points vote for a key frame. Every set and list is a member reused between
 * calls and cleared at the start of its stage.
 */
#include "slam/re_recognition.hpp"

#include <array>
#include <cmath>
#include <map>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/orb_descriptors.hpp"
#include "slam/reprojection_search.hpp"

namespace slam {
namespace {

// Key frames sharing this many map points with the new one belong to its local map.
constexpr int kCovisibleMinShared = 50;

// Codes passed to the debug publisher when a stage gives up, numbered from 1 in the order the
// stages run.
enum FailureReason { kNoCandidates = 1, kFewRansacMatches, kFewReprojectionMatches, kFewVerifiedMatches, kFewVotes };

class ReRecognitionImpl : public ReRecognition {
public:
    ReRecognitionImpl(const odometry::Parameters &parameters, DebugPublisher *publisher)
        : slamParameters(parameters.slam), descriptors(OrbDescriptors::create(parameters.slam)),
          reprojectionSearch(ReprojectionSearch::create(parameters.slam)),
          ransac(LoopClosureRansac::create(parameters, parameters.odometry.loopClosureRansacSetting, publisher)),
          mapSearch(MapSearch::create()), publisher(publisher) {}

    void matchMapPointsOutsideLocalMap(Map &map, const KeyFrame &keyFrame, const Camera &camera, bool tryCurrentPose,
        bool tryRansac, Result &r) override {
        r.matches.clear();
        r.recognizedKeyFrame = nullptr;

        // Key frames sharing at least kCovisibleMinShared map points with this one form its local
        // map, and their points are not candidates.
        covisible.clear();
        mapSearch->forEachCovisibleKeyFrame(
            map, keyFrame.id, [this](int id) { covisible.insert(id); }, kCovisibleMinShared);
        seen.clear();
        // Seeding seen with the new key frame's own points keeps those out of the candidates and
        // lets each older point enter at most once.
        for (int id : map.keyFrameMapPointIds(keyFrame.id)) seen.insert(id);

        candidates.clear();
        const double minAge = slamParameters.reRecognitionMinTime;
        for (const KeyFrame &older : map.keyFrames()) {
            // The loop stops at the first key frame less than reRecognitionMinTime older than this
            // one, so key frames after it in the map's order are never visited; with a 5 s minimum
            // and this key frame at 12 s, it stops at the first one later than 7 s.
            if (keyFrame.time - older.time < minAge) break;
            if (covisible.count(older.id)) continue;
            for (int id : map.keyFrameMapPointIds(older.id)) {
                if (!seen.insert(id).second) continue;
                // ownPoints still holds the points gathered by the previous searchByReprojection
                // call, and those ids are left out too.
                if (!ownPoints.count(id)) candidates.push_back(id);
            }
        }

        // The camera's world-to-camera pose, which keyFramePoseOf undoes; centre is the camera's
        // position in the world.
        const Pose worldToCamera = Pose::compose(camera.pose, Pose::inverse(keyFrame.pose));
        const Eigen::Vector3d centre = Pose::inverse(worldToCamera).position;
        // A 60 degree limit gives 0.5: a stored view direction must have a dot product above this
        // with the direction from the camera to the point.
        const float minCosine = std::cos(descriptors->maxViewingAngle() * static_cast<float>(M_PI) / 180);
        std::size_t kept = 0;
        // Compaction in place: survivors keep their order, and the vector is then cut to the
        // number kept.
        for (int id : candidates) {
            if (isVisibleCandidate(map, id, worldToCamera, centre, camera, minCosine)) candidates[kept++] = id;
        }
        candidates.resize(kept);
        // Only key frames at least the minimum age older may vote, the same age rule the
        // candidates followed.
        votesNeedAge = true;
        recognize(map, keyFrame, camera, tryCurrentPose, tryRansac, r);
    }

    void matchAllMapPoints(Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &r) override {
        candidates.clear();
        for (const MapPoint &point : map.mapPoints()) {
            if (map.hasDescriptors(point.id)) candidates.push_back(point.id);
        }
        // Localising in a loaded map: every committed key frame is the map's own, however its time
        // compares with this session's clock (a replay of the same recording, a restarted clock).
        votesNeedAge = false;
        recognize(map, keyFrame, camera, false, true, r);
    }

    bool debugMapPointFlag(int mapPointId) override { return reprojectionSearch->debugMapPointFlag(mapPointId); }
    cv::Mat drawDebugImage(const cv::Mat &image) override { return image; }

private:
    bool isVisibleCandidate(const Map &map, int id, const Pose &worldToCamera, const Eigen::Vector3d &centre,
        const Camera &camera, float minCosine) const {
        if (!map.hasDescriptors(id)) return false;
        const Eigen::Vector3d position = map.mapPoint(id, true).position;
        Eigen::Vector2f projected;
        if (!camera.model->projectPoint(worldToCamera.transformPoint(position), projected)) return false;
        Eigen::Vector3f direction = (position - centre).cast<float>();
        // Dividing by the largest absolute component first keeps the float norm from overflowing
        // or underflowing; a zero vector (camera at the point) or a NaN fails this test and
        // rejects the point. Example: (4, 0, 3) becomes (1, 0, 0.75), then (0.8, 0, 0.6).
        const float largest = direction.cwiseAbs().maxCoeff();
        if (!(largest > 0)) return false;
        direction = (direction / largest).normalized();
        const ConstDescriptors stored = map.descriptors(id);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            // The stored descriptor size picks the concrete observation type to read; any size
            // other than 32 is read as the 64 one.
            const std::array<float, 3> view = stored.descriptorSize() == 32 ? viewDirection<32>(stored[i])
                                                                           : viewDirection<64>(stored[i]);
            if (Eigen::Vector3f(view[0], view[1], view[2]).dot(direction) > minCosine) return true;
        }
        return false;
    }

    template <std::size_t N> static std::array<float, 3> viewDirection(const DescriptorObservation &descriptor) {
        // static_cast does no check, so the caller's size test is what picks the type.
        return static_cast<const DescriptorObservationImpl<N> &>(descriptor).viewDirection;
    }

    void recognize(Map &map, const KeyFrame &keyFrame, const Camera &camera, bool tryCurrentPose, bool tryRansac,
        Result &r) {
        // The caller's result is reset first, so a failed call leaves no matches, no recognised
        // key frame and the key frame's own pose as the estimate.
        r.matches.clear();
        r.recognizedKeyFrame = nullptr;
        r.pose = keyFrame.pose;
        r.stats = {};
        if (publisher) {
            r.stats.candidates = static_cast<int>(candidates.size());
            for (int id : map.keyFrameMapPointIds(keyFrame.id)) r.stats.describedMapPoints += map.hasDescriptors(id);
        }
        if (candidates.empty()) {
            fail(kNoCandidates);
            return;
        }
        // The cheap route first: when a search from the pose the key frame already has is
        // confirmed, descriptor matching and the first RANSAC check are skipped.
        if (tryCurrentPose) {
            matches.clear();
            if (verifyPose(map, keyFrame, camera, keyFrame.pose, r)) {
                r.foundWithCurrentPose = true;
                return;
            }
        }
        if (tryRansac) {
            r.foundWithCurrentPose = false;
            matches.clear();
            // The RANSAC check then thins this list in place, which is why its size is read again
            // after it.
            descriptors->matchMapPoints(map, keyFrame.id, candidates, matches, slamParameters.descriptorBitRatio);
            if (publisher) r.stats.descriptorMatches = static_cast<int>(matches.size());
            ransac->check(map, keyFrame, camera, matches, r.ransac);
            if (publisher) r.stats.matchesAfterFirstRansac = static_cast<int>(matches.size());
            // The count left after the first check decides whether its pose is worth verifying;
            // verifyPose then searches from that pose and merges the new matches with these
            // inliers.
            if (static_cast<int>(matches.size()) < slamParameters.reRecognitionMinDescriptorMatches) {
                fail(kFewRansacMatches);
                return;
            }
            verifyPose(map, keyFrame, camera, keyFramePoseOf(r.ransac.pose, camera), r);
        }
        if (!tryCurrentPose && !tryRansac) r.matches.clear();
    }

    // The key frame's map pose from a world-to-camera pose of one of its cameras.
    static Pose keyFramePoseOf(const Pose &worldToCamera, const Camera &camera) {
        // compose(inverse(camera.pose), worldToCamera) cancels the camera part of the composition
        // built in matchMapPointsOutsideLocalMap, leaving the inverse key frame pose, which is
        // inverted back.
        return Pose::inverse(Pose::compose(Pose::inverse(camera.pose), worldToCamera));
    }

    bool verifyPose(Map &map, const KeyFrame &keyFrame, const Camera &camera, const Pose &pose, Result &r) {
        const std::vector<cv::DMatch> &found = searchByReprojection(map, keyFrame, pose, camera);
        // The search from a RANSAC pose finds that RANSAC's inliers again: count each pair once.
        listed.clear();
        // Pairs already listed (the RANSAC inliers, or none on the current-pose route) are
        // recorded as (older, own), and only new pairs from the search are appended.
        for (const cv::DMatch &match : matches) listed.insert({match.trainIdx, match.queryIdx});
        for (const cv::DMatch &match : found) {
            if (listed.insert({match.trainIdx, match.queryIdx}).second) matches.push_back(match);
        }
        if (publisher) r.stats.reprojectionMatches = static_cast<int>(matches.size());
        if (static_cast<int>(matches.size()) < slamParameters.reRecognitionMinMatches) {
            fail(kFewReprojectionMatches);
            return false;
        }
        ransac->check(map, keyFrame, camera, matches, r.workingRansac);
        if (publisher) r.stats.matchesAfterSecondRansac = static_cast<int>(matches.size());
        // Enough merged matches earned the second RANSAC check; now enough must survive it and it
        // must report success.
        if (static_cast<int>(matches.size()) < slamParameters.reRecognitionMinRansacMatches ||
            !r.workingRansac.success) {
            fail(kFewVerifiedMatches);
            return false;
        }
        const Pose verified = keyFramePoseOf(r.workingRansac.pose, camera);
        // The working RANSAC result becomes the accepted one once the pose passes, before the vote
        // is taken.
        r.ransac = r.workingRansac;
        if (publisher) {
            r.stats.ransacPnpRefined = r.ransac.pnpRefined;
            r.stats.ransacAlignedIn3d = r.ransac.alignedIn3d;
        }
        KeyFrame *best = voteKeyFrame(map, keyFrame, r);
        if (!best) {
            fail(kFewVotes);
            return false;
        }
        r.recognizedKeyFrame = best;
        r.pose = verified;
        r.matches.swap(matches); // keeps both capacities for the next calls
        matches.clear();
        return true;
    }

    KeyFrame *voteKeyFrame(Map &map, const KeyFrame &keyFrame, Result &r) {
        votes.clear();
        const double minAge = slamParameters.reRecognitionMinTime;
        // Every key frame observing a matched older map point gets one vote per match; with
        // votesNeedAge, key frames under the minimum age do not vote.
        for (const cv::DMatch &match : matches) {
            for (int id : map.observingKeyFrames(match.trainIdx)) {
                if (!votesNeedAge || keyFrame.time - map.keyFrame(id, true).time >= minAge) ++votes[id];
            }
        }
        int bestId = -1;
        unsigned bestCount = 0;
        // votes is ordered by id and only a strictly larger count replaces the best, so a tie goes
        // to the lowest id: {3: 12, 7: 12} picks key frame 3.
        for (const auto &[id, count] : votes) {
            if (count > bestCount) {
                bestId = id;
                bestCount = count;
            }
        }
        // No vote at all gives null with no stats; too few votes gives null after the stats are
        // filled.
        if (bestId < 0) return nullptr;
        KeyFrame &best = map.keyFrame(bestId);
        if (publisher) {
            r.stats.bestVotes = static_cast<int>(bestCount);
            r.stats.candidateDistance = (keyFrame.pose.position - best.pose.position).norm();
        }
        if (bestCount < slamParameters.reRecognitionMinVotes) return nullptr;
        return &best;
    }

    const std::vector<cv::DMatch> &searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Pose &pose,
        const Camera &camera) {
        entries.clear();
        ownPoints.clear();
        // Only observations whose first key point is in this camera are used; each of their map
        // points enters ownPoints, with or without descriptors, and is kept out of the search
        // results.
        for (const KeyPointObservation &observation : map.keyFrameObservations(keyFrame.id)) {
            const KeyPoint &first = util::checkedAt(observation.keyPoints, 0);
            if (first.cameraId != camera.id) continue;
            const MapPoint &point = map.mapPoint(observation.mapPointId, true);
            ownPoints.insert(point.id);
            Eigen::Vector2f pixel;
            // A key point that cannot be mapped to a pixel gets (-1, -1) instead of being dropped,
            // so its descriptors still take part.
            if (!camera.model->normalizedToPixel({first.x, first.y}, pixel)) pixel = {-1, -1};
            if (!map.hasDescriptors(point.id)) continue;
            const ConstDescriptors stored = map.descriptors(point.id);
            // One entry per stored descriptor, so a map point with several descriptors appears
            // several times; the search's queryIdx indexes these entries.
            for (std::size_t i = 0; i < stored.size(); ++i) entries.push_back({pixel.x(), pixel.y(), point.id, &stored[i]});
        }
        // The search runs on a copy carrying the pose under test, so the map's key frame keeps its
        // own pose.
        searchKeyFrame = keyFrame;
        searchKeyFrame.pose = pose;
        const std::vector<cv::DMatch> &found = reprojectionSearch->searchByReprojection(map, searchKeyFrame, camera,
            candidates, entries, [this](const MapPoint &point) { return !ownPoints.count(point.id); }, false);
        searchMatches.clear();
        pairs.clear();
        // queryIdx turns from an entry index into that entry's group id, and pairs drops repeats
        // left when two descriptors of one own point match the same older point.
        for (cv::DMatch match : found) {
            const int own = entries[match.queryIdx].groupId;
            if (!pairs.insert({match.trainIdx, own}).second) continue;
            match.queryIdx = own;
            searchMatches.push_back(match);
        }
        return searchMatches;
    }

    void fail(FailureReason reason) {
        if (publisher) publisher->reportReRecognitionFailure(reason);
    }

    // Held by reference, so the parameters must outlive this instance.
    const odometry::Parameters::SlamGroup &slamParameters;
    bool votesNeedAge = true; // older key frames only vote when old enough
    std::unique_ptr<OrbDescriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<LoopClosureRansac> ransac;
    std::unique_ptr<MapSearch> mapSearch;
    DebugPublisher *publisher;

    // Ordered by id, which makes the tie-break in voteKeyFrame deterministic.
    std::map<int, unsigned> votes;
    absl::flat_hash_set<int> ownPoints; // kept until the next search: shapes the next candidate list
    absl::flat_hash_set<int> seen;
    absl::flat_hash_set<int> covisible;
    absl::flat_hash_set<std::pair<int, int>> pairs;
    absl::flat_hash_set<std::pair<int, int>> listed; // (older, own) pairs already in the match list
    std::vector<int> candidates;
    std::vector<KeyPointWithDescriptorObservation> entries;
    KeyFrame searchKeyFrame;
    std::vector<cv::DMatch> matches;
    std::vector<cv::DMatch> searchMatches;
};

} // namespace

std::unique_ptr<ReRecognition> ReRecognition::create(const odometry::Parameters &parameters,
    DebugPublisher *publisher) {
    return std::make_unique<ReRecognitionImpl>(parameters, publisher);
}

} // namespace slam
