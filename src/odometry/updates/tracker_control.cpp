/*
 * Runs one feature-tracking step per frame set and derives motion flags from its result. apply
 * uses the descriptor tracker when the frame set reports a nonzero descriptor kind and the
 * optical-flow tracker otherwise, builds each on first use, and hands it a point predictor bound
 * to the current odometry. After the tracker part of Output is refilled, the bearing rays of good
 * tracks feed the still-image test. Its reference bearings and reference time persist across calls
 * and set imageMoved and imageStill. The overlap rectangles are computed once and shared with both
 * trackers and the visualization.
 */
#include "odometry/updates/tracker_control.hpp"

#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include "api/frame_visualization.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/updates/point_prediction.hpp"
#include "odometry/updates/still_image.hpp"
#include "odometry/updates/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/tracker.hpp"

namespace odometry {

namespace {

using tracker::Feature;

// Throws std::out_of_range instead of reading past the end, so an empty tracked-frame list or an
// out-of-range track frame index fails loudly.
template <class T> T &checkedAt(std::vector<T> &list, std::size_t i) {
    if (i >= list.size()) throw std::out_of_range("invalid vector subscript");
    return list[i];
}

class TrackerControlImpl : public TrackerControl {
public:
    explicit TrackerControlImpl(const Parameters &parameters) : parameters(parameters) {}

    void apply(const VioAdapter &odometry, std::shared_ptr<tracker::FrameSet> frameSet, Output &out) override {
        clearTrackerPart(out);
        frameSet->getTrackedFrames(trackedFrames);
        // Overlaps come only from the first frame set seen, and the descriptor tracker is built
        // with that same list. This must follow getTrackedFrames, because buildOverlaps reads
        // trackedFrames.
        if (!overlaps) buildOverlaps(*frameSet);
        FrameVisualization *visualization = frameSet->visualization.get();
        if (visualization) visualization->overlaps = overlaps;

        // The predictor captures odometry by reference, so it is valid only during this call.
        const tracker::PredictPoints predict = [this, &odometry](const std::vector<Feature::Point> &points,
                                                   const std::vector<int> &trackIds, const tracker::Frame *frameA,
                                                   const tracker::Frame *frameB, int aIsPrevious, int bIsPrevious,
                                                   std::vector<Feature::Point> &predicted) {
            predictPoints(odometry, parameters, points, trackIds, *frameA, *frameB, aIsPrevious, bIsPrevious,
                predicted);
        };

        const int kind = frameSet->getFrameDescriptorKind();
        if (kind != 0) {
            if (!descriptorTracker) {
                descriptorTracker = tracker::DescriptorTracker::build(kind, true, *overlaps, parameters);
                if (debugApi) descriptorTracker->connectDebugAPI(debugApi);
            }
            clearTrackerPart(descriptorOutput);
            descriptorTracker->process(
                trackedFrames, predict, frameSet->time, frameSet->frameNumber, descriptorOutput, visualization);
            // Assigns only the TrackerOutput base, leaving the still flags and frame interval of
            // out to be set below.
            static_cast<tracker::TrackerOutput &>(out) = descriptorOutput;
        } else {
            runTracker(odometry, frameSet, predict, out);
        }
        if (visualization) {
            visualization->tracks.insert(visualization->tracks.end(), out.tracks.begin(), out.tracks.end());
        }

        collectBearings(out);
        const bool still = isImageStill(referenceBearings, currentBearings, parameters);
        out.imageMoved = !still;
        // A failed test makes the current bearings the new reference and restarts the still period
        // at this frame set's time.
        if (!still) {
            referenceBearings = currentBearings;
            stillReferenceTime = frameSet->time;
        }
        // Until the first reset, stillReferenceTime is infinity, so the difference is negative
        // infinity and imageStill stays false. Example: a reset at t = 10 s with
        // stillImageMinDuration 2 s gives imageStill from t = 12 s, until another frame set fails
        // the test.
        out.imageStill = frameSet->time - stillReferenceTime >= static_cast<double>(parameters.odometry.stillImageMinDuration);
        out.frameInterval = firstFrame ? 0.0 : frameSet->time - previousTime;
        previousTime = frameSet->time;
        firstFrame = false;
    }

    void forwardToTracker(int trackId) override {
        if (tracker) tracker->removeTrack(trackId);
    }

    void connectDebugAPI(DebugAPI *api) override {
        debugApi = api;
        if (tracker) tracker->connectDebugAPI(api);
        if (descriptorTracker) descriptorTracker->connectDebugAPI(api);
    }

private:
    static void clearTrackerPart(tracker::TrackerOutput &out) {
        out.tracks.clear();
        out.keyPoints.clear();
        out.descriptors.clear();
        out.trackDescriptors.clear();
        out.descriptorSize = 0;
    }

    void buildOverlaps(const tracker::FrameSet &frameSet) {
        frameSet.getOverlappingFramePairs(trackedFrames, pairs);
        auto list = std::make_shared<std::vector<tracker::OverlapRect>>();
        for (const tracker::FrameSet::OverlappingPair &p : pairs) {
            list->push_back({p.framePosition, p.otherFramePosition, p.x0, p.y0, p.x1, p.y1});
        }
        overlaps = std::move(list);
    }

    void runTracker(const VioAdapter &odometry, const std::shared_ptr<tracker::FrameSet> &frameSet,
        const tracker::PredictPoints &predict, Output &out) {
        tracker::TrackerInput input;
        if (parameters.odometry.trackerVioPoses) {
            // Tracked frame 0's camera pose serves for both poses; throws std::out_of_range when
            // there are no tracked frames.
            const Eigen::Matrix4d imuToCamera = checkedAt(trackedFrames, 0)->getCameraPose();
            const Eigen::Matrix4d previous = odometry.getTrailCameraToWorld(imuToCamera);
            const Eigen::Matrix4d current = odometry.getCameraToWorld(imuToCamera);
            // Each 4x4 matrix is copied in Eigen's default column-major order, with entries 0 to
            // 15 holding the trail camera-to-world pose and 16 to 31 the current one, in a member
            // array the input points to.
            std::copy(previous.data(), previous.data() + 16, cameraPoses.begin());
            std::copy(current.data(), current.data() + 16, cameraPoses.begin() + 16);
            input.cameraPoses = cameraPoses.data();
        }
        input.frameSet = frameSet;
        input.overlaps = overlaps.get();
        input.predictPoints = &predict;
        clearTrackerPart(out);
        if (!tracker) {
            tracker = tracker::Tracker::build(parameters);
            if (debugApi) tracker->connectDebugAPI(debugApi);
        }
        tracker->process(input, out);
    }

    void collectBearings(const Output &out) {
        // Sized once, to the tracked-frame count of the first call; later calls only clear each
        // map.
        if (currentBearings.empty()) currentBearings.resize(trackedFrames.size());
        for (BearingMap &map : currentBearings) map.clear();
        for (const Feature &f : out.tracks) {
            // Only the first slot's status, pixel and frame count; a pixel the camera cannot turn
            // into a ray is skipped.
            if (!Feature::isGood(f.status[0])) continue;
            const auto index = static_cast<std::size_t>(f.frameIndex[0]);
            const tracker::Frame *frame = checkedAt(trackedFrames, index);
            Eigen::Vector3d ray;
            if (!frame->camera->pixelToRay(Eigen::Vector2d(f.point[0].x, f.point[0].y), ray)) continue;
            // Keyed by track id so the still test can pair rays across frame sets; every map is
            // finished after all adds.
            checkedAt(currentBearings, index).add(f.id, ray.cast<float>());
        }
        for (BearingMap &map : currentBearings) map.finish();
    }

    const Parameters &parameters;
    DebugAPI *debugApi = nullptr;
    std::unique_ptr<tracker::Tracker> tracker;
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker;
    std::shared_ptr<const std::vector<tracker::OverlapRect>> overlaps;
    std::vector<BearingMap> referenceBearings;
    bool firstFrame = true;
    double previousTime = 0;
    double stillReferenceTime = std::numeric_limits<double>::infinity();
    tracker::TrackerOutput descriptorOutput;
    std::vector<tracker::Frame *> trackedFrames;
    std::vector<BearingMap> currentBearings;
    std::vector<tracker::FrameSet::OverlappingPair> pairs;
    std::array<double, 32> cameraPoses{};
};

} // namespace

TrackerControl::~TrackerControl() = default;

std::unique_ptr<TrackerControl> TrackerControl::build(const Parameters &parameters) {
    return std::make_unique<TrackerControlImpl>(parameters);
}

} // namespace odometry
