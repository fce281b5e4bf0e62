/*
 * Implements the tracker step behind Tracker::build. The first accepted frame set only picks the
 * worker (TrackerMulti for multi-camera sets, TrackerLegacy for legacy ones) and becomes the
 * previous set; each later set runs mainStep against it. mainStep snapshots the live tracks into
 * `previous` and lets the worker rewrite `current`. It then rejects tracks outside the image or in
 * a mask, runs the RANSAC pipeline, prunes, and publishes the survivors. Last, it asks the worker
 * for detections and appends them within the maxTracks budget. The RANSAC pipeline, the statistics
 * and the pixel mask rectangles are built on first use, and all work lists are members reused from
 * step to step.
 */
#include "tracker/tracker.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "api/frame_visualization.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/debug_api.hpp"
#include "tracker/image.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/track_rules.hpp"
#include "tracker/track_statistics.hpp"
#include "tracker/tracker_legacy.hpp"
#include "tracker/tracker_multi.hpp"

namespace tracker {
namespace {

class TrackerImpl : public Tracker {
public:
    explicit TrackerImpl(const odometry::Parameters &parameters)
        : parameters(parameters), settings(parameters.tracker) {
        // Clamped at 0 so a negative maxTracks does not turn into a huge size_t reservation.
        current.reserve(static_cast<size_t>(std::max(0, settings.maxTracks)));
    }

    void process(const TrackerInput &input, TrackerOutput &output) override {
        if (!input.frameSet) throw std::invalid_argument("the tracker input has no frame set");
        FrameSet &frameSet = *input.frameSet;
        frameSet.getTrackedFrames(currentFrames);
        // The rig kind is fixed once: later frame sets reuse whichever worker was built, even if
        // their kind differs.
        if (!legacy && !multi) {
            if (frameSet.isMultiCamera()) {
                multi = TrackerMulti::build(frameSet, input.overlaps, parameters);
            } else if (frameSet.isLegacy()) {
                // Sized by the tracked-frame count of this first set; the legacy worker throws
                // unless that count is 1 or 2.
                legacy = TrackerLegacy::build(static_cast<int>(currentFrames.size()), parameters);
            } else {
                // Returning here also leaves previousFrameSet unset, so an ignored set never
                // becomes the reference for the next step.
                return;
            }
        }
        // The first accepted set only becomes previousFrameSet. mainStep first runs on the next
        // one, when `current` is still empty, so that step only detects.
        if (previousFrameSet) {
            if (!ransac) ransac = RansacPipeline::build(settings);
            if (!statistics && settings.trackStatistics) {
                if (currentFrames.empty()) throw std::out_of_range("invalid vector subscript");
                // The statistics grid takes the size of tracked frame 0 of the first stepped set
                // and is never rebuilt.
                statistics = TrackStatistics::build(currentFrames[0]->getWidth(), currentFrames[0]->getHeight());
            }
            mainStep(input, output);
        }
        // Stored after mainStep, which still reads the old value as the previous set.
        previousFrameSet = input.frameSet;
    }

    // Ids are only queued; mainStep erases them before snapshotting `previous`, so the worker
    // never sees a removed track.
    void removeTrack(int trackId) override { toRemove.insert(trackId); }

    void connectDebugAPI(odometry::DebugAPI *api) override { debugApi = api; }

private:
    void mainStep(const TrackerInput &input, TrackerOutput &output) {
        FrameSet &frameSet = *input.frameSet;
        frameSet.getTrackedFrames(currentFrames);
        if (currentFrames.empty()) throw std::out_of_range("invalid vector subscript");
        const Frame &frame0 = *currentFrames[0];
        const double time = frameSet.time;
        FrameVisualization *record = frameSet.visualization.get();

        // The exponent adapts to how full the track list was after the last step. The resulting
        // spacing d is used by both pruning and detection below.
        spacingExponent = nextSpacingExponent(spacingExponent, current.size(), settings.maxTracks);
        const int d = minFeatureDistance(
            spacingExponent, frame0.getWidth(), frame0.getHeight(), settings.minFeatureDistanceRelative);

        if (!toRemove.empty()) {
            current.erase(std::remove_if(current.begin(), current.end(),
                              [this](const Feature &f) { return toRemove.count(f.id) > 0; }),
                current.end());
            toRemove.clear();
        }
        // Taken after the removals and before tracking: the workers pair previous[j] with
        // current[j], which starts as its copy.
        previous = current;
        for (Feature &track : current) track.frameNumber = frameSet.frameNumber;
        if (record) {
            record->predictedPoints.resize(currentFrames.size());
            // Emptied per camera so that only this step's predictions are drawn.
            for (auto &map : record->predictedPoints) map.clear();
        }

        if (legacy) {
            legacy->track(input, previousFrameSet, previous, current, record);
        } else {
            multi->track(input, previousFrameSet.get(), previous, current, record);
        }
        rejectOutsideImage(currentFrames, current, settings);
        // Converted to pixels once, with the size of frame 0 of the first stepped set.
        if (!maskRectangles) {
            maskRectangles = std::make_unique<std::vector<MaskRectangle>>(
                maskRectanglesInPixels(settings.maskRectangles, frame0.getWidth(), frame0.getHeight()));
        }
        rejectMasked(*maskRectangles, current);

        previousFrameSet->getTrackedFrames(previousFrames);
        // When the input has no overlaps, RANSAC gets the empty noOverlaps list instead.
        ransac->process(previous, current, previousFrames, currentFrames, input.overlaps ? *input.overlaps : noOverlaps,
            input.cameraPoses);
        if (settings.flowVisualization != 0 && record) {
            record->previousTracks = previous;
            record->currentTracks = current;
        }

        // Only image slot 0 decides whether pruning treats the set as pre-tracked.
        const bool preTracked = frameSet.images[0] && frameSet.images[0]->isPreTracked();
        const bool debug = debugApi && settings.trackerDebugOutput;
        if (debug) debugApi->publishTrackerFeatures(current);
        pruneTracks(current, time, preTracked, d, statistics.get(), currentFrames.size(), settings, pruneWork);

        // Published before detection, so tracks added in this step first appear in the next step's
        // output.
        output.tracks.clear();
        // camPoseCount, clamped at 0, caps the age. With 10, a track of age 10 stays at 10; with
        // 0, every age stays 0.
        const std::uint64_t maxAge = static_cast<std::uint64_t>(std::max(0, parameters.odometry.camPoseCount));
        for (Feature &track : current) {
            track.age = std::min(track.age + 1, maxAge);
            output.tracks.push_back(track);
        }

        // Taken after pruning, so the slots pruning freed can be refilled in this same step.
        const int budget = settings.maxTracks - static_cast<int>(current.size());
        if (legacy) {
            legacy->detect(input, previous, detections, d, record);
        } else {
            multi->detect(input, previous, detections, d, record);
        }
        rejectOutsideImage(currentFrames, detections, settings);
        rejectMasked(*maskRectangles, detections);
        addNewTracks(detections, budget, settings.allowMonoTracks, frameSet.frameNumber, time, statistics.get(),
            nextId, current);
        if (debug) {
            // The frame number is set on detections only for the debug output; addNewTracks
            // receives it separately.
            for (Feature &detection : detections) detection.frameNumber = frameSet.frameNumber;
            debugApi->publishTrackerFeatures(detections);
        }
        // Filled only when both a visualization record and statistics exist.
        if (record && statistics) record->trackStatisticsSummary = statistics->summarize(time);
    }

    const odometry::Parameters &parameters;
    // Refers into `parameters`, so it also depends on the parameters outliving the tracker.
    const odometry::Parameters::TrackerGroup &settings;
    odometry::DebugAPI *debugApi = nullptr;
    std::unique_ptr<TrackerLegacy> legacy;
    std::unique_ptr<TrackerMulti> multi;
    std::vector<Feature> current;
    std::vector<Feature> previous;
    // Handed to addNewTracks on each step; starts at 1.
    std::int32_t nextId = 1;
    std::unique_ptr<TrackStatistics> statistics;
    std::shared_ptr<FrameSet> previousFrameSet;
    std::unique_ptr<RansacPipeline> ransac;
    std::set<int> toRemove;
    double spacingExponent = 0;
    std::unique_ptr<std::vector<MaskRectangle>> maskRectangles;
    std::vector<Feature> detections;
    PruneWork pruneWork;
    std::vector<Frame *> currentFrames;
    std::vector<Frame *> previousFrames;
    const std::vector<OverlapRect> noOverlaps;
};

} // namespace

Tracker::~Tracker() = default;

std::unique_ptr<Tracker> Tracker::build(const odometry::Parameters &parameters) {
    return std::make_unique<TrackerImpl>(parameters);
}

} // namespace tracker
