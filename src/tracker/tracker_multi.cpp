/*
 * Implements TrackerMulti for rigs with any number of cameras; each camera has its own pyramid,
 * feature detector and rectangles of overlap with other cameras. track flows each track's
 * observation 0 over time within its own camera. matchOverlaps then gives tracks without a good
 * observation 1 a match in an overlapping camera by flowing their points across. detect runs each
 * camera's detector away from that camera's existing good points, matches the new corners across
 * overlaps in the same way, and shuffles them. collect and flowWithPrediction share the member
 * lists ids, indices, sourcePoints, targetPoints and matchStatuses, which stay aligned by index.
 * The generator is seeded from trackerSeed and drawn from in call order, so the same seed and
 * input give the same shuffles.
 */
#include "tracker/tracker_multi.hpp"

#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>

#include "api/frame_visualization.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "cameras/image_pyramid.hpp"
#include "tracker/epipolar.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/flow_visualization.hpp"
#include "tracker/optical_flow.hpp"
#include "util/bitmap.hpp"
#include "util/checked_index.hpp"

namespace tracker {
namespace {

using Points = std::vector<Feature::Point>;

class TrackerMultiImpl : public TrackerMulti {
public:
    TrackerMultiImpl(const FrameSet &frameSet, const std::vector<OverlapRect> *overlaps,
        const odometry::Parameters &parameters)
        : settings(parameters.tracker), generator(parameters.tracker.trackerSeed),
          flow(OpticalFlow::build(parameters.tracker)), pyramids(ImagePyramid::Factory::build(parameters.tracker)) {
        // Kept by value: the caller's list is valid only during this call.
        if (overlaps) this->overlaps = *overlaps;
        // overlapOrder starts as the identity permutation 0..m-1; each matchOverlaps call
        // reshuffles it in place.
        const size_t m = this->overlaps.size();
        overlapOrder.resize(m);
        std::iota(overlapOrder.begin(), overlapOrder.end(), size_t{0});
        frameSet.getTrackedFrames(frames);
        std::vector<cv::Mat> masks;
        // One mask per tracked frame, height by width, all 1.
        for (const Frame *frame : frames) masks.emplace_back(frame->getHeight(), frame->getWidth(), CV_8UC1, cv::Scalar(1));
        for (size_t k = 0; k < m; ++k) {
            const OverlapRect &o = this->overlaps[k];
            // Only overlaps whose otherFrame is not lower than frame are written. Each zeroes its
            // rectangle in otherFrame's mask, in otherFrame's pixel coordinates, the same
            // coordinates matchOverlaps tests points against.
            if (o.otherFrame < o.frame) continue;
            // Corners are truncated to int. For example, x0 600.7 and x1 700.2 give left 600 and
            // width 99.
            const int left = static_cast<int>(o.x0), top = static_cast<int>(o.y0);
            const int width = static_cast<int>(o.x1 - o.x0), height = static_cast<int>(o.y1 - o.y0);
            if (width <= 0 || height <= 0) continue;
            cv::Mat &mask = util::checkedAt(masks, o.otherFrame);
            // Clipped to the image: a rectangle reaching past it must not write outside the mask.
            const cv::Rect area = cv::Rect(left, top, width, height) & cv::Rect(0, 0, mask.cols, mask.rows);
            // For example, left 600 and width 99 on a 640-wide image: the intersection keeps
            // columns 600 to 639, width 40.
            if (area.area() > 0) mask(area).setTo(0);
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            // Detector i is built for frame i's size with mask i, so the detectors follow
            // tracked-frame order.
            detectors.push_back(FeatureDetector::build(
                frames[i]->getWidth(), frames[i]->getHeight(), parameters.tracker, &masks[i], i));
        }
    }

    void track(const TrackerInput &input, const FrameSet *previousFrameSet, const std::vector<Feature> &previous,
        std::vector<Feature> &current, FrameVisualization *record) override {
        // Frames are paired by position: previousFrames[i] and frames[i] are assumed to be the
        // same camera in both sets.
        previousFrameSet->getTrackedFrames(previousFrames);
        input.frameSet->getTrackedFrames(frames);
        const size_t k = frames.size();
        if (record) {
            record->predictedPoints.resize(k);
            record->detectionMasks.resize(k);
        }
        for (size_t i = 0; i < k; ++i) {
            Frame &before = *util::checkedAt(previousFrames, i);
            Frame &now = *frames[i];
            // Both pyramids are ensured before flowing, because the flow reads source.pyramid and
            // target.pyramid.
            ensurePyramid(before, *pyramids);
            ensurePyramid(now, *pyramids);
            // Each camera flows only the tracks whose observation 0 lies in it; a track never
            // changes its primary camera here.
            collect(current, [i](const Feature &f) { return f.frameIndex[0] == static_cast<int>(i); });
            flowWithPrediction(input, before, now, 1, kPrimaryFlowMode, record);
            for (size_t j = 0; j < indices.size(); ++j) {
                Feature &track = current[indices[j]];
                track.status[0] = matchStatuses[j];
                // Observation 1 is reset before matchOverlaps, but frameIndex[1] is kept. A
                // matched track can therefore only be matched again into the camera it was matched
                // into before.
                track.status[1] = Feature::UNSET;
                track.point[0] = targetPoints[j];
                track.point[1] = Feature::Point{};
            }
        }
        // Passing previous as history lets matchOverlaps find mono tracks that gain a match; it
        // relies on current[j] continuing previous[j].
        matchOverlaps(input, &previous, current, record);
    }

    void detect(const TrackerInput &input, const std::vector<Feature> &existing, std::vector<Feature> &detections,
        int minDistance, FrameVisualization *record) override {
        input.frameSet->getTrackedFrames(frames);
        detections.clear();
        if (record) record->detectionMasks.resize(frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            // Refilled per camera, so detection in camera i keeps its distance only from tracks
            // whose observation 0 lies in camera i.
            existingPoints.clear();
            for (const Feature &track : existing) {
                if (track.frameIndex[0] == static_cast<int>(i) && Feature::isGood(track.status[0])) {
                    existingPoints.push_back(track.point[0]);
                }
            }
            const Frame &frame = *frames[i];
            if (!frame.bitmap) throw std::invalid_argument("a multi-camera frame has no image");
            util::checkedAt(detectors, i)->detectNewFeatures(*frame.bitmap, corners, existingPoints, minDistance, record);
            for (const Feature::Point &corner : corners) {
                Feature &detection = detections.emplace_back();
                detection.point[0] = corner;
                detection.status[0] = Feature::TRACKED;
                detection.frameIndex[0] = static_cast<int>(i);
            }
        }
        // matchOverlaps flows between current frames, so every current pyramid is ensured first.
        for (Frame *frame : frames) ensurePyramid(*frame, *pyramids);
        // With no history, a corner that matches across an overlap keeps the flow and epipolar
        // status directly, skipping the mono-upgrade rule. Without a record, detection matches are
        // not drawn.
        matchOverlaps(input, nullptr, detections, nullptr);
        // Shuffled last, so the detection order does not follow camera order; this also advances
        // the generator.
        shuffle(detections);
    }

private:
    // Fills ids, indices and sourcePoints in step for each accepted record, and indices maps flow
    // result j back to records[indices[j]]. For example, records with frameIndex[0] 1, 0, 1 and a
    // camera-1 predicate give indices {0, 2}.
    template <typename Predicate> void collect(const std::vector<Feature> &records, Predicate accept) {
        ids.clear();
        indices.clear();
        sourcePoints.clear();
        for (size_t j = 0; j < records.size(); ++j) {
            if (!accept(records[j])) continue;
            ids.push_back(records[j].id);
            indices.push_back(j);
            sourcePoints.push_back(records[j].point[0]);
        }
    }

    // Flows sourcePoints from `source` into `target`: targetPoints and matchStatuses.
    void flowWithPrediction(const TrackerInput &input, const Frame &source, const Frame &target, int sourceIsPrevious,
        int visualizationMode, FrameVisualization *record) {
        // Without a prediction function the flow starts from the source points.
        const bool predict = settings.useFlowPrediction && input.predictPoints && *input.predictPoints;
        // Unlike the legacy worker, a pre-tracked target does not turn prediction off here.
        if (predict) {
            (*input.predictPoints)(sourcePoints, ids, &source, &target, sourceIsPrevious, 0, targetPoints);
            // A prediction of the wrong size throws rather than leaving the flow with mismatched
            // lists.
            if (targetPoints.size() != sourcePoints.size()) throw std::out_of_range("invalid vector subscript");
            // kNoVisualization skips drawing even when flowVisualization is set.
            if (record && visualizationMode != kNoVisualization && settings.flowVisualization == visualizationMode) {
                const Frame &frame = visualizationMode == kPrimaryFlowMode ? source : target;
                auto &predicted = util::checkedAt(record->predictedPoints, static_cast<size_t>(frame.getCameraIndex()));
                for (size_t i = 0; i < targetPoints.size(); ++i) predicted[ids[i]] = targetPoints[i];
            }
        }
        // Results land in targetPoints and matchStatuses, aligned with sourcePoints.
        flow->track(*source.pyramid, *target.pyramid, sourcePoints, targetPoints, matchStatuses, predict, -1);
    }

    void matchOverlaps(const TrackerInput &input, const std::vector<Feature> *history, std::vector<Feature> &records,
        FrameVisualization *record) {
        if (overlaps.empty()) return;
        // Reshuffled on each call. Together with the frameIndex[1] test below, the order decides
        // which overlap tries a record that has no secondary camera yet.
        shuffle(overlapOrder);
        const bool upgrade = settings.useStereoObservations && settings.upgradeMonoTracks;
        for (size_t k : overlapOrder) {
            const OverlapRect &o = util::checkedAt(overlaps, k);
            // Only overlaps whose frame is not lower than otherFrame are used; points flow from
            // camera b (otherFrame) into camera a (frame).
            if (o.frame < o.otherFrame) continue;
            const size_t a = o.frame, b = o.otherFrame;
            const int target = static_cast<int>(a);
            // Candidates have a good observation 0 in b, no good observation 1, and observation 1
            // either unset (-1) or already in a. Every candidate then gets frameIndex[1] = a, so a
            // record is tried against at most one target camera per call.
            collect(records, [b, target](const Feature &f) {
                return f.frameIndex[0] == static_cast<int>(b) && Feature::isGood(f.status[0]) &&
                       !Feature::isGood(f.status[1]) && (f.frameIndex[1] == -1 || f.frameIndex[1] == target);
            });
            if (ids.empty()) continue;
            const Frame &source = *util::checkedAt(frames, b);
            const Frame &targetFrame = *util::checkedAt(frames, a);
            const bool hasHistory = history && !history->empty();
            flowWithPrediction(input, source, targetFrame, 0, hasHistory ? kSecondaryFlowMode : kNoVisualization, record);
            for (size_t j = 0; j < sourcePoints.size(); ++j) {
                const Feature::Point &p = sourcePoints[j];
                // Source points outside the half-open rectangle [x0, x1) x [y0, y1), in b's
                // coordinates, get INVALID_AREA whatever the flow found.
                if (!(o.x0 <= p.x && p.x < o.x1 && o.y0 <= p.y && p.y < o.y1)) matchStatuses[j] = Feature::INVALID_AREA;
            }
            // Primary statuses start TRACKED, so only the epipolar test and the mono policy below
            // can change them.
            primaryStatuses.assign(ids.size(), Feature::TRACKED);
            if (settings.epipolarThreshold > 0) {
                checkEpipolar(sourcePoints, targetPoints, source, targetFrame, primaryStatuses, matchStatuses, curve,
                    settings, true, record);
            }
            if (hasHistory) {
                // history[indices[j]] is the record's previous state. A previously mono track
                // whose new match is TRACKED becomes NEW_STEREO when upgrading is on, otherwise
                // FLOW_FAILED. Unlike in the legacy worker, this applies even when mono tracks are
                // not allowed.
                for (size_t j = 0; j < indices.size(); ++j) {
                    const Feature &before = util::checkedAt(*history, indices[j]);
                    const bool wasMono = Feature::isGood(before.status[0]) && !Feature::isGood(before.status[1]);
                    if (wasMono && matchStatuses[j] == Feature::TRACKED) {
                        matchStatuses[j] = upgrade ? Feature::NEW_STEREO : Feature::FLOW_FAILED;
                    }
                }
            }
            for (size_t j = 0; j < indices.size(); ++j) {
                // Without mono tracks, a failed match's status overwrites the primary one; for
                // example, a point outside the rectangle gets INVALID_AREA in observation 0 too.
                if (!settings.allowMonoTracks && !Feature::isGood(matchStatuses[j])) primaryStatuses[j] = matchStatuses[j];
                Feature &f = records[indices[j]];
                f.status[0] = primaryStatuses[j];
                f.status[1] = matchStatuses[j];
                f.point[1] = targetPoints[j];
                // Set even when the match failed, which ties the record to camera a for later
                // calls.
                f.frameIndex[1] = target;
            }
        }
    }

    // Fisher–Yates shuffle drawing from the member generator. A list of 3 draws j in [0, 2] for i
    // 2, then j in [0, 1] for i 1; lists shorter than 2 draw nothing.
    template <typename T> void shuffle(std::vector<T> &list) {
        for (size_t i = list.size(); i-- > 1;) {
            const size_t j = static_cast<size_t>(generator()) % (i + 1);
            std::swap(list[i], list[j]);
        }
    }

    const odometry::Parameters::TrackerGroup &settings;
    // Seeded once from trackerSeed; both shuffles draw from it, so the results depend on the order
    // of calls.
    std::mt19937 generator;
    // A copy fixed at construction, so the overlaps in later inputs do not change masks or
    // matching.
    std::vector<OverlapRect> overlaps;
    std::vector<size_t> overlapOrder;
    std::vector<std::unique_ptr<FeatureDetector>> detectors;
    std::unique_ptr<OpticalFlow> flow;
    std::unique_ptr<ImagePyramid::Factory> pyramids;
    std::vector<Frame *> frames;
    std::vector<Frame *> previousFrames;
    // ids, indices and sourcePoints come from collect, and targetPoints and matchStatuses from
    // flowWithPrediction; index j means the same record in all of them.
    std::vector<int> ids;
    std::vector<size_t> indices;
    Points sourcePoints;
    Points targetPoints;
    std::vector<int> primaryStatuses;
    std::vector<int> matchStatuses;
    Points existingPoints;
    Points corners;
    Points curve;
};

} // namespace

TrackerMulti::~TrackerMulti() = default;

std::unique_ptr<TrackerMulti> TrackerMulti::build(const FrameSet &frameSet, const std::vector<OverlapRect> *overlaps,
    const odometry::Parameters &parameters) {
    return std::make_unique<TrackerMultiImpl>(frameSet, overlaps, parameters);
}

} // namespace tracker
