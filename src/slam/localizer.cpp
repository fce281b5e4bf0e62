/*
 * Implements the single-shot localiser. localize has the shared re-recognition match the pending
 * key frame against the map points. On any match it adopts the estimated pose as both the map pose
 * and the VIO pose, enables the VIO prior, and then places the key frame's not-yet-existing map
 * points. The debug image comes straight from the same re-recognition.
 */
#include "slam/localizer.hpp"

#include <opencv2/core.hpp>

#include "slam/map/map.hpp"
#include "util/logging.hpp"

namespace slam {

namespace {

class SingleShotLocalizer : public Localizer {
public:
    explicit SingleShotLocalizer(ReRecognition &reRecognition) : reRecognition(reRecognition) {}

    bool localize(Map &map, const Camera &camera, ReRecognition::Result &record) override {
        KeyFrame *keyFrame = map.pendingKeyFrame();
        if (!keyFrame) return false;
        reRecognition.matchAllMapPoints(map, *keyFrame, camera, record);
        if (record.matches.empty()) return false;
        keyFrame->pose = record.pose;
        keyFrame->vioPose = record.pose;
        keyFrame->vioPriorEnabled = true;
        // Only points absent from the map get a new position, computed from the observation under
        // the new pose.
        for (const KeyPointObservation &observation : map.keyFrameObservations(keyFrame->id)) {
            if (map.hasMapPoint(observation.mapPointId)) {
                util::warn("unexpected existing map point in localization");
                continue;
            }
            MapPoint &point = map.mapPoint(observation.mapPointId, true);
            KeyPoint::worldPosition(observation, keyFrame->pose, map, point.position);
        }
        return true;
    }

    cv::Mat drawDebugImage(const cv::Mat &image) override { return reRecognition.drawDebugImage(image); }

private:
    ReRecognition &reRecognition;
};

} // namespace

std::unique_ptr<Localizer> Localizer::create(ReRecognition &reRecognition) {
    return std::make_unique<SingleShotLocalizer>(reRecognition);
}

} // namespace slam
