/*
 * Implements LandmarkLocalizer. localize needs the pending key frame to see at least one landmark.
 * While the map is not yet localised, it also waits until the landmarks together have enough
 * observations. Once they do, it rigidly shifts the trajectory onto the first landmark and then
 * runs the loop-closure optimiser's landmark closure over the whole map. The failure counter is
 * shared by localize and shouldReset: each refused optimisation raises it, and a success or a true
 * shouldReset clears it.
 */
#include "slam/landmark_localizer.hpp"

#include <cstdint>

#include "parameters/parameters.hpp"
#include "slam/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"

namespace slam {
namespace {

class LandmarkLocalizerImpl : public LandmarkLocalizer {
public:
    LandmarkLocalizerImpl(const odometry::Parameters &parameters, LoopClosureOptimizer &optimizer)
        : settings(parameters.slam), optimizer(optimizer) {}

    bool isLocalized() const override { return localized; }

    bool localize(Map &map, ReRecognition::Result &record) override {
        record.recognizedKeyFrame = nullptr;
        KeyFrame *pending = map.pendingKeyFrame();
        // The landmark list must be non-empty here, because moveTrajectoryToLandmarks takes its
        // front.
        if (!pending || map.keyFrameLandmarkIds(pending->id).empty()) return false;

        if (!localized) {
            std::size_t observations = 0;
            // Observations are summed over all landmarks, not only the pending key frame's; two
            // landmarks seen 3 and 4 times give 7.
            for (const Landmark &landmark : map.landmarks()) observations += map.landmarkObservationCount(landmark.id);
            if (observations < settings.landmarkLocalizerMinObservations) return false;
            // This runs on every unlocalised call that passes the count, so after a refused
            // optimisation the next call shifts again from the already shifted poses.
            moveTrajectoryToLandmarks(map, *pending);
        }

        if (!optimizer.optimizeLandmarkClosure(map, record.stats)) {
            ++failures;
            return false;
        }
        failures = 0;
        localized = true;
        return true;
    }

    bool shouldReset(const Map &map) override {
        const unsigned limit = settings.landmarkLocalizerMaxFailures;
        // A limit of 0 disables resets; with a limit of 3, the third consecutive failure makes
        // this return true once.
        if (map.keyFrameCount() == 0 || limit == 0 || failures < limit) return false;
        failures = 0;
        return true;
    }

private:
    // Moves every key frame rigidly so that the pending one sits where its first landmark
    // observation puts it; map points stay (the optimisation that follows pulls them along).
    void moveTrajectoryToLandmarks(Map &map, KeyFrame &pending) {
        const int landmarkId = map.keyFrameLandmarkIds(pending.id).front();
        const LandmarkObservation &observation = map.landmarkObservation(pending.id, landmarkId);
        // Camera poses map key-frame points into the camera, so the key frame is at
        // tagToWorld · cameraToTag · keyFrameToCamera.
        const Pose keyFramePose = Pose::compose(Pose::compose(map.landmark(landmarkId).pose, observation.pose),
            map.camera(observation.cameraId).pose);
        // correction carries the pending key frame's current pose onto keyFramePose; composing it
        // onto every key frame keeps their relative poses.
        const Pose correction = Pose::compose(keyFramePose, Pose::inverse(pending.pose));
        pending.pose = Pose::normalized(Pose::compose(correction, pending.pose));
        for (KeyFrame &keyFrame : map.keyFrames()) keyFrame.pose = Pose::compose(correction, keyFrame.pose);
    }

    const odometry::Parameters::SlamGroup &settings;
    LoopClosureOptimizer &optimizer;
    // Consecutive refused optimisations, cleared by a success or by shouldReset.
    std::uint64_t failures = 0;
    bool localized = false;
};

} // namespace

std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::create(const odometry::Parameters &parameters,
    LoopClosureOptimizer &optimizer) {
    return std::make_unique<LandmarkLocalizerImpl>(parameters, optimizer);
}

} // namespace slam
