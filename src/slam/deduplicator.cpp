/*
 * Merges duplicate map points and moves whole maps. merge points each duplicate's key-frame
 * observations at the kept point, then deletes the duplicates. transformMap applies one rigid pose
 * to every key frame and map point. alignMapToGravity builds a tilt-only rotation from the newest
 * key frame and applies it through transformMap.
 */
#include "slam/deduplicator.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/Geometry>
#include <absl/container/flat_hash_map.h>

#include "slam/map/map.hpp"

namespace slam {
namespace {

class DeduplicatorImpl : public Deduplicator {
public:
    // The kept id is read back through mapPoint(queryIdx, true). Both points stay in the map until
    // every pair is handled, so later pairs can still read a duplicate's observations.
    void merge(Map &map, const std::vector<cv::DMatch> &pairs) override {
        removedToKept.clear();
        for (const cv::DMatch &pair : pairs) {
            const int kept = map.mapPoint(pair.queryIdx, true).id;
            const int removed = pair.trainIdx;
            removedToKept[removed] = kept;
            // Copy: adding observations below may change the observer set.
            observers = map.observingKeyFrames(removed);
            for (int keyFrameId : observers) {
                // A key frame that already sees the kept point keeps its own observation, and the
                // duplicate's observation there is dropped.
                if (map.hasObservation(keyFrameId, kept)) continue;
                KeyPointObservation copy = map.observation(keyFrameId, removed);
                copy.mapPointId = kept;
                map.addObservation(keyFrameId, kept) = std::move(copy);
            }
        }
        // Each duplicate is deleted once, even when it appears in several pairs. For a repeated
        // train index, the last pair decides the kept point.
        for (const auto &entry : removedToKept) map.removeMapPoint(entry.first, true);
    }

private:
    absl::flat_hash_map<int, int> removedToKept;
    std::vector<int> observers;
};

} // namespace

std::unique_ptr<Deduplicator> Deduplicator::create(const odometry::Parameters::SlamGroup &) {
    return std::make_unique<DeduplicatorImpl>();
}

void transformMap(Map &map, const Pose &pose) {
    for (KeyFrame &keyFrame : map.keyFrames()) keyFrame.pose = Pose::compose(pose, keyFrame.pose);
    for (MapPoint &point : map.mapPoints()) point.position = pose.transformPoint(point.position);
}

bool alignMapToGravity(Map &map, float minAngleDegrees) {
    if (map.keyFrameCount() == 0) return false;
    const KeyFrame &newest = *map.keyFramesReversed().begin();
    const Eigen::Matrix3d difference =
        Pose::rotationMatrix(newest.vioPose) * Pose::rotationMatrix(newest.pose).transpose();
    // Setting z to 0 drops the rotation about the vertical axis. If nothing is left, as for a pure
    // half turn about z, there is no tilt to apply.
    Eigen::Quaterniond tilt(difference);
    tilt.z() = 0;
    if (tilt.x() * tilt.x() + tilt.y() * tilt.y() + tilt.w() * tilt.w() < 1e-6) return false;
    tilt.normalize();
    // Angle from the trace: the identity has trace 3, so its cosine is 1 and the angle is 0°. The
    // clamp keeps rounding from pushing the value outside acos's domain.
    const double cosine = std::clamp((tilt.toRotationMatrix().trace() - 1) / 2, -1.0, 1.0);
    const double angleDegrees = std::acos(cosine) * 180 / M_PI;
    // Tilts smaller than minAngleDegrees leave the map untouched.
    if (minAngleDegrees > angleDegrees) return false;
    transformMap(map, Pose(Eigen::Vector3d::Zero(), tilt));
    return true;
}

} // namespace slam
