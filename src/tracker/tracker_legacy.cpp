/*
 * Implements TrackerLegacy for rigs with one or two cameras whose processed images sit in
 * frameSet.images[0] and [1]. track copies each camera's previous points into per-camera lists and
 * flows camera 0 from the previous image to the current one. When a secondary image exists, it
 * flows into it either from the current primary points or, with trackSecondaryOverTime, from its
 * own previous points. It then settles mono upgrades, epipolar rejections and the mono policy
 * before writing points, statuses and frame indices back into `current`. detect finds corners in
 * the primary image and matches them the same way into the secondary one. All point and status
 * lists are members indexed like the track list, so nothing is reallocated once they have grown.
 */
#include "tracker/tracker_legacy.hpp"

#include <stdexcept>

#include "api/frame_visualization.hpp"
#include "cameras/frame_at.hpp"
#include "cameras/frame_set.hpp"
#include "tracker/epipolar.hpp"
#include "tracker/flow_visualization.hpp"
#include "tracker/image.hpp"
#include "util/checked_index.hpp"

namespace tracker {
namespace {

using Points = std::vector<Feature::Point>;

class TrackerLegacyImpl : public TrackerLegacy {
public:
    // n is the tracked-frame count of the first frame set and sizes the per-camera point lists;
    // the check below accepts only mono or stereo.
    TrackerLegacyImpl(int trackedFrames, const odometry::Parameters &parameters)
        : settings(parameters.tracker), n(static_cast<size_t>(trackedFrames)), currentPoints(n), previousPoints(n) {
        if (trackedFrames < 1 || trackedFrames > 2) {
            throw std::invalid_argument("the mono and stereo tracker takes one or two cameras");
        }
    }

    void track(const TrackerInput &input, std::shared_ptr<FrameSet> previousFrameSet,
        const std::vector<Feature> &previous, std::vector<Feature> &current, FrameVisualization *record) override {
        FrameSet &frameSet = *input.frameSet;
        // Rebuilt from `previous` in its order, so index j of every list below means previous[j]
        // and also current[j], since current starts as its copy.
        ids.clear();
        for (Points &points : previousPoints) points.clear();
        for (const Feature &track : previous) {
            ids.push_back(track.id);
            for (size_t c = 0; c < n; ++c) previousPoints[c].push_back(track.point[c]);
        }
        Image &primary = image(frameSet, 0);
        const Frame &frame0 = frameAt(frameSet.frames, 0);
        // Camera 0 flows from the previous set's primary image into the current one. Both frame
        // arguments are the current frame 0, and 1 is passed to the prediction as
        // sourceIsPrevious.
        flowWithPrediction(input, image(*previousFrameSet, 0), primary, previousPoints[0],
            util::checkedAt(currentPoints, 0), status0, frame0, frame0, 1, kPrimaryFlowMode, record);

        // Stereo is decided per frame set by whether slot 1 holds an image, not by n.
        const bool stereo = static_cast<bool>(frameSet.images[1]);
        if (stereo) {
            const Frame &frame1 = frameAt(frameSet.frames, 1);
            Points &matches = util::checkedAt(currentPoints, 1);
            const bool overTime = settings.trackSecondaryOverTime;
            // Without trackSecondaryOverTime, the secondary points are matched afresh each frame
            // from the just-tracked primary points, with sourceIsPrevious 0.
            Image &source = overTime ? image(*previousFrameSet, 1) : primary;
            const Points &sourcePoints = overTime ? util::checkedAt(previousPoints, 1) : currentPoints[0];
            const Frame &sourceFrame = overTime ? frame1 : frame0;
            // Rebuilt from current for the secondary flow; current is still the copy of previous,
            // so these are the same ids in the same order.
            ids.clear();
            for (const Feature &track : current) ids.push_back(track.id);
            flowWithPrediction(input, source, *frameSet.images[1], sourcePoints, matches, status1, sourceFrame,
                frame1, overTime ? 1 : 0, kSecondaryFlowMode, record);

            if (settings.allowMonoTracks) {
                const bool upgrade = settings.useStereoObservations && settings.upgradeMonoTracks;
                // Applies only to tracks that were mono and now have both observations TRACKED.
                // Example: previous statuses good/not good and new statuses TRACKED/TRACKED. With
                // useStereoObservations and upgradeMonoTracks both set, they become
                // NEW_STEREO/NEW_STEREO; otherwise they become TRACKED/FLOW_FAILED, so the track
                // stays mono.
                for (size_t j = 0; j < previous.size(); ++j) {
                    const bool wasMono =
                        Feature::isGood(previous[j].status[0]) && !Feature::isGood(previous[j].status[1]);
                    if (!wasMono || status0[j] != Feature::TRACKED || status1[j] != Feature::TRACKED) continue;
                    if (upgrade) {
                        status0[j] = status1[j] = Feature::NEW_STEREO;
                    } else {
                        status1[j] = Feature::FLOW_FAILED;
                    }
                }
            }
            // The epipolar test needs a same-time pair, so it is skipped when the secondary flow
            // runs over time; it receives both status lists.
            if (!overTime && settings.epipolarThreshold > 0 && primary.supportsEpipolarCheck()) {
                checkEpipolar(currentPoints[0], matches, frame0, frame1, status0, status1, curve, settings,
                    settings.allowMonoTracks, record);
            }
            if (record && settings.epipolarVisualization == kEpipolarTracked) {
                recordEpipolarCurves(sourcePoints, matches, frame0, frame1, status0, *record,
                    static_cast<float>(settings.minDepth));
            }
            // Without mono tracks, a good primary observation whose secondary match failed takes
            // over that failure status, so the track no longer counts as good in camera 0.
            if (!settings.allowMonoTracks) {
                for (size_t j = 0; j < status0.size(); ++j) {
                    if (Feature::isGood(status0[j]) && !Feature::isGood(status1[j])) status0[j] = status1[j];
                }
            }
        }

        // Observation 1 is cleared first and only refilled when stereo and observation 0 is good,
        // so a track lost in camera 0 keeps no secondary point or index.
        for (size_t j = 0; j < current.size(); ++j) {
            Feature &track = current[j];
            track.point[0] = currentPoints[0][j];
            track.status[0] = status0[j];
            track.status[1] = Feature::UNSET;
            track.frameIndex[0] = 0;
            track.frameIndex[1] = -1;
            if (stereo && Feature::isGood(status0[j])) {
                track.point[1] = currentPoints[1][j];
                track.status[1] = status1[j];
                track.frameIndex[1] = 1;
            }
        }
    }

    void detect(const TrackerInput &input, const std::vector<Feature> &existing, std::vector<Feature> &detections,
        int minDistance, FrameVisualization *record) override {
        FrameSet &frameSet = *input.frameSet;
        detections.clear();
        // Only good observation-0 points are collected, so lost tracks do not keep new corners
        // away from their old positions.
        existingPoints.clear();
        for (const Feature &track : existing) {
            if (Feature::isGood(track.status[0])) existingPoints.push_back(track.point[0]);
        }
        if (record) record->detectionMasks.resize(n);
        Image &primary = image(frameSet, 0);
        Points &corners = util::checkedAt(currentPoints, 0);
        primary.detectFeatures(existingPoints, minDistance, corners, record);
        // Every corner starts TRACKED; only the epipolar test or the mono policy below can change
        // status0.
        status0.assign(corners.size(), Feature::TRACKED);
        for (const Feature::Point &corner : corners) {
            Feature &detection = detections.emplace_back();
            detection.point[0] = corner;
        }

        const bool stereo = static_cast<bool>(frameSet.images[1]);
        if (stereo) {
            const Frame &frame0 = frameAt(frameSet.frames, 0);
            const Frame &frame1 = frameAt(frameSet.frames, 1);
            Points &matches = util::checkedAt(currentPoints, 1);
            // Corners are matched straight from the primary into the secondary image with
            // prediction off, so no track ids are needed.
            frameSet.images[1]->computeOpticalFlow(primary, corners, matches, status1, false, -1);
            if (settings.epipolarThreshold > 0 && primary.supportsEpipolarCheck()) {
                checkEpipolar(corners, matches, frame0, frame1, status0, status1, curve, settings,
                    settings.allowMonoTracks, record);
            }
            for (size_t j = 0; j < corners.size(); ++j) {
                detections[j].point[1] = matches[j];
                // Without mono tracks, a corner whose match failed gets FLOW_FAILED. By contrast,
                // track() copies the secondary failure status itself.
                if (!settings.allowMonoTracks && !Feature::isGood(status1[j])) status0[j] = Feature::FLOW_FAILED;
            }
            if (record && settings.epipolarVisualization == kEpipolarDetected) {
                recordEpipolarCurves(corners, matches, frame0, frame1, status1, *record,
                    static_cast<float>(settings.minDepth));
            }
        }
        for (size_t j = 0; j < detections.size(); ++j) {
            Feature &detection = detections[j];
            detection.status[0] = status0[j];
            detection.status[1] = Feature::UNSET;
            detection.frameIndex[0] = 0;
            detection.frameIndex[1] = -1;
            if (stereo && Feature::isGood(status0[j])) {
                detection.status[1] = status1[j];
                detection.frameIndex[1] = 1;
            }
        }
    }

private:
    // Slot and camera index coincide here; an empty slot throws instead of being dereferenced.
    static Image &image(const FrameSet &frameSet, size_t slot) {
        if (!frameSet.images[slot]) throw std::invalid_argument("a legacy frame set has no processed image");
        return *frameSet.images[slot];
    }

    void flowWithPrediction(const TrackerInput &input, Image &source, Image &target, const Points &sourcePoints,
        Points &targetPoints, std::vector<int> &statuses, const Frame &sourceFrame, const Frame &targetFrame,
        int sourceIsPrevious, int visualizationMode, FrameVisualization *record) {
        // Prediction needs the setting, a non-null pointer to a non-empty prediction function, and
        // a target image that is not pre-tracked. Otherwise predict false goes to
        // computeOpticalFlow.
        const bool predict = settings.useFlowPrediction && input.predictPoints && *input.predictPoints &&
                             !target.isPreTracked();
        if (predict) {
            (*input.predictPoints)(sourcePoints, ids, &sourceFrame, &targetFrame, sourceIsPrevious, 0, targetPoints);
            // The prediction must write one guess per source point into targetPoints, which the
            // flow then starts from; any other count throws.
            if (targetPoints.size() != sourcePoints.size()) {
                throw std::out_of_range("invalid vector subscript"); // a broken prediction function
            }
            // Predictions are drawn keyed by track id, so ids must be aligned with sourcePoints.
            // In primary mode they go to the source frame's camera, otherwise to the target
            // frame's.
            if (record && settings.flowVisualization == visualizationMode) {
                const Frame &frame = visualizationMode == kPrimaryFlowMode ? sourceFrame : targetFrame;
                auto &predicted = util::checkedAt(record->predictedPoints, static_cast<size_t>(frame.getCameraIndex()));
                for (size_t i = 0; i < targetPoints.size(); ++i) predicted[util::checkedAt(ids, i)] = targetPoints[i];
            }
        }
        target.computeOpticalFlow(source, sourcePoints, targetPoints, statuses, predict, -1);
    }

    const odometry::Parameters::TrackerGroup &settings;
    const size_t n;
    // Track ids aligned with the source points of the current flow call; passed to the prediction
    // and used as visualization keys.
    std::vector<int> ids;
    std::vector<int> status0;
    std::vector<int> status1;
    // Scratch list handed to checkEpipolar and recordEpipolarCurves.
    Points curve;
    // One list per camera (n of them): flow targets in track, corners and secondary matches in
    // detect.
    std::vector<Points> currentPoints;
    std::vector<Points> previousPoints;
    Points existingPoints;
};

} // namespace

TrackerLegacy::~TrackerLegacy() = default;

std::unique_ptr<TrackerLegacy> TrackerLegacy::build(int trackedFrames, const odometry::Parameters &parameters) {
    return std::make_unique<TrackerLegacyImpl>(trackedFrames, parameters);
}

} // namespace tracker
