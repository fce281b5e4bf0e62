/*
 * Tracks binary-descriptor features across the frame sets of a multi-camera rig, for 32-byte ORB
 * or 64-byte FREAK descriptors. Each process call builds a per-camera observation list and cell
 * grid for the current frame set and keeps the previous frame set's lists beside them. It matches
 * previous lists to current ones per camera, gives unmatched primary observations new tracks, then
 * matches lower cameras into higher ones through the overlap rectangles. RANSAC rejection and
 * TrackCuller thinning mark tracks and strip their observations. The rest, with their latest
 * descriptors, go to TrackerOutput, and tracks idle longer than camPoseCount frames are forgotten.
 */
#include "tracker/descriptor_tracker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "api/frame_visualization.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "odometry/debug_api.hpp"
#include "slam/map/descriptor_observation.hpp"
#include "tracker/descriptor_culling.hpp"
#include "tracker/descriptor_distance.hpp"
#include "tracker/epipolar.hpp"
#include "tracker/node_pool.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "util/image_cell_grid.hpp"
#include "util/logging.hpp"
#include "util/unique_matcher.hpp"

namespace tracker {

DescriptorTracker::~DescriptorTracker() = default;

namespace {

// ORB: 32-byte descriptors; a size of -1 turns off the scale term in findMatches and makes
// storeDescriptor record 1.
struct OrbKind {
    static constexpr std::size_t N = 32;
    using Input = OrbDescriptorFeature;
    static const std::vector<Input> &inputs(const Frame &frame) { return frame.orbFeatures; }
    static float size(const Input &) { return -1.0f; } // ORB features carry no size
};

// FREAK: 64-byte descriptors carrying the feature's own size.
struct FreakKind {
    static constexpr std::size_t N = 64;
    using Input = odometry::FreakDescriptorFeature;
    static const std::vector<Input> &inputs(const Frame &frame) { return frame.descriptorFeatures; }
    static float size(const Input &input) { return input.size; }
};

// One tracker per descriptor kind; N sizes every stored and compared descriptor.
template <class Kind> class DescriptorTrackerImpl final : public DescriptorTracker {
public:
    static constexpr std::size_t N = Kind::N;

    // maxTracks comes from the cell or no-cell setting, and a negative value turns culling off in
    // filterTracks. The engine is seeded from the settings, so the shuffles repeat from run to
    // run.
    DescriptorTrackerImpl(bool cellCulling, const std::vector<OverlapRect> &overlaps,
        const odometry::Parameters &parameters)
        : parameters(parameters),
          settings(parameters.tracker),
          matcher(util::UniqueMatcher::create()),
          overlaps(overlaps),
          cellCulling(cellCulling),
          maxTracks(cellCulling ? settings.descriptorMaxTracks : settings.descriptorMaxTracksNoCells),
          engine(settings.trackerSeed),
          tracks(TrackMap::key_compare(), TrackMap::allocator_type(&trackPool)),
          previousTracks(TrackMap::key_compare(), TrackMap::allocator_type(&trackPool)),
          stores{Store(typename Store::key_compare(), typename Store::allocator_type(&storePool)),
              Store(typename Store::key_compare(), typename Store::allocator_type(&storePool))} {
        // overlapOrder starts as 0..n-1 and is reshuffled in place each frame set.
        for (std::size_t k = 0; k < overlaps.size(); ++k) overlapOrder.push_back(k);
    }

    void process(const std::vector<Frame *> &frames, const PredictPoints &predict, double, std::int32_t frameNumber,
        TrackerOutput &output, FrameVisualization *visualization) override {
        // A refused frame set changes no tracker state and outputs nothing.
        if (!acceptFrames(frames)) {
            clearOutput(output);
            return;
        }
        if (visualization) {
            // One prediction collection per camera, emptied each frame set.
            visualization->predictedPoints.resize(frames.size());
            for (auto &predictions : visualization->predictedPoints) predictions.clear();
        }
        // The descriptor stores hold only this frame set's descriptors, so a track not re-observed
        // in a slot outputs nothing for that slot.
        stores[0].clear();
        stores[1].clear();
        // Snapshot taken before matching, so filterTracks can pair each track with its state from
        // the last frame set.
        previousTracks = tracks;
        bucketFeatures(frames);
        // Order matters: temporal matches claim observations first, startNewTracks gives ids only
        // to what is left, and stereo matching needs those ids on the lower camera's observations.
        matchTemporal(frames, predict, visualization, frameNumber);
        startNewTracks(frameNumber);
        matchStereo(frames, predict, visualization, frameNumber);
        filterTracks(frames, frameNumber, visualization);
        writeOutput(frameNumber, output);
        // The next filterTracks pairs only tracks whose previous state carries this number.
        lastFrameNumber = frameNumber;
    }

    void connectDebugAPI(odometry::DebugAPI *api) override { debugApi = api; }

private:
    // One usable feature of one camera in one frame set; trackId stays -1 until a match or a new
    // track claims it.
    struct Observation {
        std::array<std::uint8_t, N> descriptor;
        float x;
        float y;
        std::int32_t trackId;
        float size;
        bool primary; // only primary observations start tracks and are followed over time
    };
    using Observations = std::vector<Observation>;

    // Indices into the source and target observation lists, with the score given to the matcher.
    struct Match {
        std::size_t source;
        std::size_t target;
        float score;
    };

    // The two flags go to the prediction function; equal flags with different cameras make a
    // cross-camera pass.
    struct MatchContext {
        const Observations &source;
        const Observations &target;
        const util::ImageCellGrid &targetGrid;
        const Frame &sourceFrame;
        const Frame &targetFrame;
        int sourceIsPrevious;
        int targetIsPrevious;
        const PredictPoints &predict;
        FrameVisualization *visualization;
    };

    using DescriptorRecord = slam::DescriptorObservationImpl<N>;
    using Store = std::map<int, DescriptorRecord, std::less<int>, PoolAllocator<std::pair<const int, DescriptorRecord>>>;

    // A frame set that does not fit would index outside the per-camera state (or leave the
    // tracker half processed), so it is refused before anything changes.
    bool acceptFrames(const std::vector<Frame *> &frames) {
        const std::size_t count = frames.size();
        // The first accepted frame set fixes cameraCount; later ones must have the same count, and
        // every overlap must name frames inside it.
        bool fits = count > 0 && (cameraCount == 0 || count == cameraCount);
        for (const OverlapRect &r : overlaps) fits = fits && r.frame < count && r.otherFrame < count;
        for (const Frame *frame : frames) {
            fits = fits && frame && frame->camera && frame->getWidth() > 0 && frame->getHeight() > 0;
        }
        if (!fits) {
            // Warns for the 1st, 101st, 201st and so on skipped frame set.
            if (skippedFrameSets++ % 100 == 0) {
                util::warn("Descriptor tracker skipped a frame set with %zu tracked frames that do not fit its layout.",
                    count);
            }
            return false;
        }
        cameraCount = count;
        return true;
    }

    static void clearOutput(TrackerOutput &output) {
        output.tracks.clear();
        output.descriptorSize = 0;
        output.keyPoints.clear();
        output.descriptors.clear();
        output.trackDescriptors.clear();
    }

    // Cameras that start tracks and are matched over time.
    std::size_t matchedCameraCount() const {
        const int limit = settings.descriptorMaxCameras;
        // A limit of 0 or below means every camera; a limit of 2 on a four-camera rig matches only
        // cameras 0 and 1.
        return limit > 0 ? std::min(static_cast<std::size_t>(limit), cameraCount) : cameraCount;
    }

    Observations &currentList(std::size_t camera) { return history[current][camera]; }

    void bucketFeatures(const std::vector<Frame *> &frames) {
        grids.resize(frames.size());
        // Two entries, reused alternately: the previous frame set's and the current one.
        if (historyCount == 0) {
            historyCount = 1;
        } else {
            current ^= 1;
            historyCount = 2;
        }
        auto &entry = history[current];
        entry.resize(frames.size());
        for (std::size_t j = 0; j < frames.size(); ++j) {
            const Frame &frame = *frames[j];
            Observations &list = entry[j];
            list.clear();
            util::ImageCellGrid &grid = grids[j];
            const float width = static_cast<float>(frame.getWidth());
            const float height = static_cast<float>(frame.getHeight());
            grid.resize(frame.getWidth(), frame.getHeight(), settings.descriptorBucketCellSize);
            Eigen::Vector3d ray;
            for (const auto &input : Kind::inputs(frame)) {
                // Outside the image a pinhole still gives a ray, but the grid has no cell there.
                if (!(input.x >= 0.0f && input.x < width && input.y >= 0.0f && input.y < height)) continue;
                if (!frame.camera->pixelToRay(Eigen::Vector2d(input.x, input.y), ray)) continue;
                // The grid stores the index the observation is about to take in list.
                grid.add(input.x, input.y, list.size());
                Observation &o = list.emplace_back();
                std::memcpy(o.descriptor.data(), input.descriptor, N);
                o.x = input.x;
                o.y = input.y;
                o.trackId = -1;
                o.size = Kind::size(input);
                o.primary = true;
            }
            // The grid is queried only after build, once all points are added.
            grid.build();
        }
        // What a lower camera also sees is tracked from there.
        for (const OverlapRect &r : overlaps) {
            // Only overlaps with frame below otherFrame act. Observations of the higher camera
            // inside the rectangle become non-primary: they neither start tracks nor seed temporal
            // matches, but can still be stereo targets.
            if (r.frame >= r.otherFrame) continue;
            for (Observation &o : entry[r.otherFrame]) {
                if (o.x >= r.x0 && o.x < r.x1 && o.y >= r.y0 && o.y < r.y1) o.primary = false;
            }
        }
    }

    void storeDescriptor(int slot, int trackId, const Observation &o) {
        // operator[] creates the record or overwrites the earlier one, so each slot keeps the
        // latest descriptor of the track.
        DescriptorRecord &record = stores[slot][trackId];
        record.viewDirection = {0.0f, 0.0f, 0.0f};
        record.zero = o.size > 0.0f ? o.size : 1.0f;
        record.logScaledDistance = -1.0f;
        std::memcpy(record.descriptor.data(), o.descriptor.data(), N);
    }

    void startNewTracks(std::int32_t frameNumber) {
        const std::size_t n = matchedCameraCount();
        // Only matched cameras start tracks.
        for (std::size_t i = 0; i < n; ++i) {
            Observations &list = currentList(i);
            for (std::size_t p = 0; p < list.size(); ++p) {
                Observation &o = list[p];
                // Observations already claimed by a temporal match keep their track.
                if (!o.primary || o.trackId >= 0) continue;
                const int id = nextTrackId++;
                o.trackId = id;
                Feature track;
                track.id = id;
                track.frameIndex[0] = static_cast<std::int32_t>(i);
                track.frameIndex[1] = -1;
                track.status[0] = Feature::TRACKED;
                track.status[1] = Feature::UNSET;
                track.point[0] = {o.x, o.y};
                track.point[1] = {-1.0f, -1.0f};
                track.depth = -1.0f;
                track.age = 1;
                track.frameNumber = frameNumber;
                track.observationIndex[0] = static_cast<std::int32_t>(p);
                track.observationIndex[1] = -1;
                // Ids only grow, so a hint at the end makes each insertion amortized constant
                // time.
                tracks.emplace_hint(tracks.end(), id, track);
                storeDescriptor(0, id, o);
            }
        }
    }

    bool passesEpipolarCheck(const Feature::Point &source, const Feature::Point &candidate, float threshold,
        FrameVisualization *visualization) const {
        // An empty curve rejects every candidate.
        if (curve.empty()) return false;
        if (isNearPolyline(candidate, curve, threshold)) return true;
        // Rejected pairs are drawn only in the epipolar debug visualization.
        if (visualization && settings.epipolarVisualization == kEpipolarDebug) {
            visualization->epipolarPoints.emplace_back(source.x, source.y);
            visualization->epipolarTargets.emplace_back(candidate.x, candidate.y);
            auto &drawn = visualization->epipolarCurves.emplace_back();
            for (const Feature::Point &p : curve) drawn.emplace_back(p.x, p.y);
        }
        return false;
    }

    void findMatches(const MatchContext &context) {
        matches.clear();
        matcher->clear();
        const Frame &sourceFrame = context.sourceFrame;
        const Frame &targetFrame = context.targetFrame;
        const float width = static_cast<float>(sourceFrame.getWidth());
        const float height = static_cast<float>(sourceFrame.getHeight());
        // The target grid covers the target image; a point beyond it has no cell.
        const float targetWidth = static_cast<float>(targetFrame.getWidth());
        const float targetHeight = static_cast<float>(targetFrame.getHeight());
        const float shorter = std::min(width, height);
        // Pixel offsets and the epipolar threshold are scaled to a 720-pixel shorter side: a
        // 640x480 frame gives pixelScale 0.667, so a 4-pixel offset counts as 6.
        const float pixelScale = static_cast<float>(static_cast<double>(shorter) / 720.0);
        const float threshold = static_cast<float>(static_cast<double>(shorter) * settings.epipolarThreshold / 720.0);
        // Cross-camera means two cameras in the same frame set; temporal passes use one camera at
        // two times.
        const bool crossCamera = sourceFrame.getCameraIndex() != targetFrame.getCameraIndex() &&
            context.sourceIsPrevious == context.targetIsPrevious;
        const bool epipolarCheck = crossCamera && settings.epipolarThreshold > 0.0f;
        // The pose is computed once per call, and only when the epipolar check runs.
        const Eigen::Matrix4d relativePose = epipolarCheck ? sourceToTarget(sourceFrame, targetFrame)
                                                           : Eigen::Matrix4d::Identity();

        const Observations &source = context.source;
        const Observations &target = context.target;
        sourcePoints.clear();
        sourceIds.clear();
        for (const Observation &o : source) {
            sourcePoints.push_back({o.x, o.y});
            sourceIds.push_back(o.trackId);
        }
        // Without a prediction function the search centres on the source points.
        const bool predicting = static_cast<bool>(context.predict);
        if (predicting) {
            context.predict(sourcePoints, sourceIds, &sourceFrame, &targetFrame, context.sourceIsPrevious,
                context.targetIsPrevious, predicted);
            // The prediction must return at least one point per source observation.
            if (predicted.size() < source.size()) throw std::out_of_range("invalid vector subscript");
        } else {
            predicted = sourcePoints;
        }
        // Temporal passes show in flow visualisation mode 1, cross-camera passes in mode 2.
        const int mode = context.sourceIsPrevious ? 1 : 2;
        if (predicting && context.visualization && settings.flowVisualization == mode) {
            const Frame &shown = mode == 1 ? sourceFrame : targetFrame;
            const auto camera = static_cast<std::size_t>(shown.getCameraIndex());
            if (camera >= context.visualization->predictedPoints.size()) {
                throw std::out_of_range("invalid vector subscript");
            }
            auto &predictions = context.visualization->predictedPoints[camera];
            for (std::size_t j = 0; j < source.size(); ++j) predictions[sourceIds[j]] = predicted[j];
        }

        const float maxDistance = settings.descriptorMaxDistance;
        const float pixelWeight = settings.descriptorPixelDistanceWeight;
        const float scaleWeight = settings.descriptorScaleRatioWeight;
        for (std::size_t j = 0; j < source.size(); ++j) {
            const Observation &o = source[j];
            // Temporal passes start only from primary observations; cross-camera passes use all
            // observations.
            if (!crossCamera && !o.primary) continue;
            const auto track = tracks.find(o.trackId);
            if (track == tracks.end()) continue;
            if (crossCamera && track->second.frameIndex[1] != -1 &&
                track->second.frameIndex[1] != targetFrame.getCameraIndex()) {
                continue; // a track keeps matching the camera it was first matched with
            }
            const float px = predicted[j].x;
            const float py = predicted[j].y;
            // The prediction must lie inside both the source and the target image; NaN fails these
            // tests.
            if (!(px >= 0.0f && px < width && py >= 0.0f && py < height)) continue;
            if (!(px < targetWidth && py < targetHeight)) continue;
            if (epipolarCheck) {
                // The curve is sampled once per source point and reused for each of its
                // candidates.
                sampleEpipolarCurve({o.x, o.y}, *sourceFrame.camera, *targetFrame.camera, relativePose, curve,
                    static_cast<float>(settings.minDepth));
                if (curve.empty()) continue;
            }
            // Candidates are indices of target observations near the predicted point.
            context.targetGrid.query(px, py, candidates);
            for (const std::uint64_t c : candidates) {
                if (c >= target.size()) throw std::out_of_range("invalid vector subscript");
                const Observation &candidate = target[c];
                // In a cross-camera pass, a target observation already owned by a track is not
                // taken.
                if (crossCamera && candidate.trackId >= 0) continue;
                const float distance = descriptorDistance<N>(o.descriptor.data(), candidate.descriptor.data());
                if (distance > maxDistance) continue;
                if (epipolarCheck &&
                    !passesEpipolarCheck({o.x, o.y}, {candidate.x, candidate.y}, threshold, context.visualization)) {
                    continue;
                }
                // Lower scores are better. For example, bit distance 0.2 plus a 6-pixel offset at
                // pixelScale 0.5 (12 normalized) times weight 0.01 adds 0.12. Sizes 10 and 12 at
                // scale weight 0.5 add 0.1, giving 0.42.
                float score = distance;
                if (pixelWeight > 0.0f) {
                    const float dx = (px - candidate.x) / pixelScale;
                    const float dy = (py - candidate.y) / pixelScale;
                    score += std::sqrt(dx * dx + dy * dy) * pixelWeight;
                }
                if (scaleWeight > 0.0f && o.size > 0.0f && candidate.size > 0.0f) {
                    const double larger = std::max(o.size, candidate.size);
                    const double smaller = std::min(o.size, candidate.size);
                    const float ratio = static_cast<float>(larger / smaller);
                    score = (ratio - 1.0f) * scaleWeight + score;
                }
                matcher->add(cv::DMatch(static_cast<int>(j), static_cast<int>(c), -1, score));
            }
        }
        // Only the pairs uniqueMatches returns become matches.
        for (const cv::DMatch &m : matcher->uniqueMatches()) {
            matches.push_back({static_cast<std::size_t>(m.queryIdx), static_cast<std::size_t>(m.trainIdx), m.distance});
        }
    }

    void applyMatches(const Observations &source, Observations &target, int targetCamera, std::int32_t frameNumber,
        bool overTime) {
        for (const Match &m : matches) {
            Observation &o = target[m.target];
            o.trackId = source[m.source].trackId;
            // findMatches skipped sources without a live track, so at finds this one.
            Feature &track = tracks.at(o.trackId);
            if (overTime) {
                // A temporal match updates slot 0 and clears slot 1's status and point for this
                // frame set; frameIndex[1] stays, so the track keeps the partner camera that
                // findMatches checks.
                track.age += 1;
                track.status[0] = Feature::TRACKED;
                track.status[1] = Feature::UNSET;
                track.point[0] = {o.x, o.y};
                track.point[1] = {-1.0f, -1.0f};
                track.frameNumber = frameNumber;
                track.observationIndex[0] = static_cast<std::int32_t>(m.target);
            } else {
                // A stereo match fills slot 1 with the target camera.
                track.frameIndex[1] = targetCamera;
                track.status[1] = Feature::TRACKED;
                track.point[1] = {o.x, o.y};
                track.observationIndex[1] = static_cast<std::int32_t>(m.target);
            }
            // Temporal descriptors go to store slot 0, stereo descriptors to slot 1.
            storeDescriptor(overTime ? 0 : 1, o.trackId, o);
        }
    }

    void matchTemporal(const std::vector<Frame *> &frames, const PredictPoints &predict,
        FrameVisualization *visualization, std::int32_t frameNumber) {
        const std::size_t n = matchedCameraCount();
        // Needs the previous frame set's lists, so the first call only starts tracks.
        if (historyCount < 2 || n == 0) return;
        auto &previousEntry = history[current ^ 1];
        for (std::size_t i = 0; i < n; ++i) {
            Observations &target = currentList(i);
            // Same camera, previous to current: flags 1 and 0 make this a temporal pass without an
            // epipolar check.
            findMatches({previousEntry[i], target, grids[i], *frames[i], *frames[i], 1, 0, predict, visualization});
            applyMatches(previousEntry[i], target, static_cast<int>(i), frameNumber, true);
        }
    }

    void matchStereo(const std::vector<Frame *> &frames, const PredictPoints &predict,
        FrameVisualization *visualization, std::int32_t frameNumber) {
        const std::size_t n = matchedCameraCount();
        // Shuffled so that no camera pair always gets first claim on shared observations.
        shuffleWithEngine(overlapOrder, engine);
        for (const std::size_t k : overlapOrder) {
            const std::size_t a = overlaps[k].frame;
            const std::size_t b = overlaps[k].otherFrame;
            if (!(b < a && b < n)) continue; // always from the lower camera to the higher
            const Observations &source = currentList(b);
            Observations &target = currentList(a);
            // Matches the lower camera's current observations into the higher camera's grid.
            findMatches({source, target, grids[a], *frames[b], *frames[a], 0, 0, predict, visualization});
            applyMatches(source, target, static_cast<int>(a), frameNumber, false);
            // For the pair 0 to 1 in tracked-epipolar mode, the curves of the accepted matches are
            // drawn.
            if (visualization && settings.epipolarVisualization == kEpipolarTracked && b == 0 && a == 1) {
                epipolarSources.clear();
                epipolarTargets.clear();
                for (const Match &m : matches) {
                    epipolarSources.push_back({source[m.source].x, source[m.source].y});
                    epipolarTargets.push_back({target[m.target].x, target[m.target].y});
                }
                recordEpipolarCurves(epipolarSources, epipolarTargets, *frames[0], *frames[1], noStatuses,
                    *visualization, static_cast<float>(settings.minDepth));
            }
        }
    }

    void filterTracks(const std::vector<Frame *> &frames, std::int32_t frameNumber, FrameVisualization *visualization) {
        // Built on first use from the tracker settings.
        if (!ransac) ransac = RansacPipeline::build(settings);
        currentState.clear();
        previousState.clear();
        for (const auto &[id, track] : tracks) {
            if (track.frameNumber < frameNumber) continue;
            const auto before = previousTracks.find(id);
            // Only tracks present in the last processed frame set are paired; tracks started in
            // this frame set are not in previousTracks.
            if (before == previousTracks.end() || before->second.frameNumber != lastFrameNumber) continue;
            currentState.push_back(track);
            previousState.push_back(before->second);
        }
        // RANSAC marks outliers in currentState, and the statuses are read back below.
        ransac->process(previousState, currentState, frames, frames, overlaps, nullptr);
        if (visualization && settings.flowVisualization != 0) {
            visualization->previousTracks = previousState;
            visualization->currentTracks = currentState;
        }

        removed.clear();
        for (const Feature &record : currentState) {
            for (int s = 0; s < 2; ++s) {
                if (record.status[s] != Feature::RANSAC_OUTLIER) continue;
                // The outlier flag is copied to the live track; an id may be added twice, once per
                // slot.
                tracks.at(record.id).status[s] = Feature::RANSAC_OUTLIER;
                removed.push_back(record.id);
            }
        }

        // A negative maxTracks disables culling.
        if (maxTracks >= 0) {
            const float share = TrackCuller::monoShare(settings.cameraOverlapMode, settings.monoTrackFraction);
            if (cellCulling) {
                // The cells cover frame 0's size; points of other cameras are clamped into it.
                culler.cullWithCells(tracks, frames[0]->getWidth(), frames[0]->getHeight(), frames.size(), frameNumber,
                    maxTracks, share, settings.descriptorCullingCellSize, engine, removed);
            } else {
                culler.cullWithoutCells(tracks, frameNumber, maxTracks, share, engine, removed);
            }
        }

        // Rejected and culled tracks lose their observations, so they can never be matched again.
        if (removed.empty()) return;
        // Sorted once, so each observation's id can be checked by binary search.
        std::sort(removed.begin(), removed.end());
        // Only the current lists are filtered; they become the previous lists that the next
        // temporal pass matches from.
        for (Observations &list : history[current]) {
            list.erase(std::remove_if(list.begin(), list.end(),
                           [this](const Observation &o) {
                               return std::binary_search(removed.begin(), removed.end(), o.trackId);
                           }),
                list.end());
        }
    }

    void writeOutput(std::int32_t frameNumber, TrackerOutput &output) {
        clearOutput(output);
        const bool debug = debugApi && settings.trackerDebugOutput;
        currentState.clear(); // the debug list
        for (const auto &[id, track] : tracks) {
            if (track.frameNumber < frameNumber) continue;
            // The debug list also holds this frame set's tracks that are not good in slot 0.
            if (debug) currentState.push_back(track);
            if (!Feature::isGood(track.status[0])) continue;
            output.tracks.push_back(track);
            TrackerOutput::TrackDescriptors &slots = output.trackDescriptors.emplace_back();
            // Each present slot adds one key point and N descriptor bytes, and its index points at
            // that key point; descriptorSize stays 0 when no slot is present.
            for (int s = 0; s < 2; ++s) {
                const auto stored = stores[s].find(id);
                if (stored == stores[s].end()) continue;
                const DescriptorRecord &record = stored->second;
                output.descriptorSize = static_cast<std::int64_t>(N);
                slots.slot[s].present = true;
                slots.slot[s].index = static_cast<std::int64_t>(output.keyPoints.size());
                output.keyPoints.push_back({{record.viewDirection[0], record.viewDirection[1], record.viewDirection[2],
                    record.zero, record.logScaledDistance}});
                output.descriptors.insert(output.descriptors.end(), record.descriptor.begin(), record.descriptor.end());
            }
        }
        if (debug) debugApi->publishTrackerFeatures(currentState);

        const std::int64_t forgetAfter = parameters.odometry.camPoseCount;
        for (auto it = tracks.begin(); it != tracks.end();) {
            // A track idle for more than camPoseCount frames is erased: with a count of 10 at
            // frame 25, a track last updated at 14 goes and one updated at 15 stays.
            if (static_cast<std::int64_t>(frameNumber) - it->second.frameNumber > forgetAfter) {
                it = tracks.erase(it);
            } else {
                ++it;
            }
        }
    }

    const odometry::Parameters &parameters;
    const odometry::Parameters::TrackerGroup &settings;
    std::unique_ptr<RansacPipeline> ransac;
    std::unique_ptr<util::UniqueMatcher> matcher;
    const std::vector<OverlapRect> overlaps;
    std::vector<std::size_t> overlapOrder;
    const bool cellCulling;
    const int maxTracks;
    std::mt19937 engine;

    // history[current] holds the current frame set's observations per camera, the other entry
    // the previous frame set's once historyCount is 2.
    std::array<std::vector<Observations>, 2> history;
    int historyCount = 0;
    int current = 0;
    std::vector<util::ImageCellGrid> grids;
    std::size_t cameraCount = 0; // fixed by the first frame set
    std::size_t skippedFrameSets = 0;

    // Track ids start at 1; -1 marks an observation without a track.
    int nextTrackId = 1;
    NodePool trackPool; // before the maps that use it
    TrackMap tracks;
    TrackMap previousTracks;
    NodePool storePool;
    std::array<Store, 2> stores; // latest descriptor of observation 0 / 1 by track id

    // Work area, emptied at each use.
    std::vector<Feature::Point> sourcePoints;
    std::vector<int> sourceIds;
    std::vector<Feature::Point> predicted;
    std::vector<std::uint64_t> candidates;
    mutable std::vector<Feature::Point> curve;
    std::vector<Feature::Point> epipolarSources;
    std::vector<Feature::Point> epipolarTargets;
    // An empty status list for recordEpipolarCurves.
    const std::vector<int> noStatuses;
    std::vector<Match> matches;
    TrackCuller culler;
    std::vector<int> removed; // rejected or culled in this frame set
    std::vector<Feature> currentState;
    std::vector<Feature> previousState;

    // Starts at -1, so the first filterTracks pairs no tracks.
    std::int32_t lastFrameNumber = -1;
    odometry::DebugAPI *debugApi = nullptr;
};

} // namespace

std::unique_ptr<DescriptorTracker> DescriptorTracker::build(int frameDescriptorKind, bool cellCulling,
    const std::vector<OverlapRect> &overlaps, const odometry::Parameters &parameters) {
    // Kind 1 selects ORB and kind 2 FREAK; any other value throws.
    switch (frameDescriptorKind) {
    case 1:
        return std::make_unique<DescriptorTrackerImpl<OrbKind>>(cellCulling, overlaps, parameters);
    case 2:
        return std::make_unique<DescriptorTrackerImpl<FreakKind>>(cellCulling, overlaps, parameters);
    default:
        throw std::invalid_argument("Unknown FrameDescriptorKind.");
    }
}

} // namespace tracker
