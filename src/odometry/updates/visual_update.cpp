/*
 * Fuses the tracker's feature tracks into the filter once per frame. update first orders the
 * candidate tracks: they are shuffled or sampled by score, and tracks that already have a filter
 * state point are moved to the front. processTrack then handles each track. It selects frames,
 * takes the point from the state, from a SLAM map point or by triangulation, stacks the
 * measurement rows and runs the filter's gate test. Accepted rows are applied at once, or stacked
 * in the workspace matrices and flushed when full and at the end of the call. Gates widen after
 * each rejection within a call. Tracks rejected in one call are skipped in the next.
 */
#include "odometry/updates/visual_update.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <stdexcept>

#include "api/frame_visualization.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/track_measurement.hpp"
#include "odometry/updates/track_triangulation.hpp"
#include "odometry/updates/visual_update_workspace.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

// Triangulation outcome codes: 0 is success, and only 1 (point taken from the state or the map)
// and 5 (outside the distance limits) are set here.
enum Outcome : std::uint8_t { OUTCOME_KNOWN_POINT = 1, OUTCOME_OUT_OF_RANGE = 5 };

// The filter's test returns 0 for accepted rows; 1 marks a track that never reached the test.
enum TestResult : int { TEST_ACCEPTED = 0, TEST_NOT_TESTED = 1 };

// Per-outcome counts of the tracks of each call and of the whole run (kept, not printed).
class VisualUpdateStats {
public:
    enum Category {
        ACCEPTED = 0,
        TOO_SHORT = 1,
        PREVIOUSLY_REMOVED = 2,
        NO_POINT = 3,
        NOT_STACKABLE = 4,
        RMS_GATE = 5,
        CHI2_GATE = 6,
        UNCLASSIFIED = 8,
        COUNT = 9,
    };

    explicit VisualUpdateStats(bool enabled) : enabled(enabled) {}

    void countCandidate() {
        if (enabled) ++candidates;
    }
    void count(Category category) {
        if (enabled) ++perCall[category];
    }

    // Classifies one track that reached the measurement stage, taking the first rule that matches.
    // Outcome 1 matches none of the point rules, so a known point is judged by its stacking and
    // test results. The early exits of processTrack call count directly instead.
    void record(int outcome, int stackResult, int testResult, bool reachedTest) {
        if (!enabled) return;
        if (outcome >= 2 && outcome <= 6) {
            if (reachedTest) util::warn("Visual update stats logic bug? 1");
            count(NO_POINT);
        } else if (stackResult == 1 || stackResult == 2) {
            if (reachedTest) util::warn("Visual update stats logic bug? 2");
            count(NOT_STACKABLE);
        } else if (testResult == 2) {
            count(RMS_GATE);
        } else if (testResult == 3) {
            count(CHI2_GATE);
        } else if (reachedTest) {
            count(ACCEPTED);
        } else {
            util::warn("Visual update stats logic bug? 3");
            count(UNCLASSIFIED);
        }
    }

    // Candidates never classified go to UNCLASSIFIED in the totals. Example: 10 candidates and 7
    // classified add 3.
    void endCall() {
        if (!enabled) return;
        long classified = 0;
        for (int i = 0; i < COUNT; ++i) {
            classified += perCall[i];
            total[i] += perCall[i];
        }
        total[UNCLASSIFIED] += std::max(0L, candidates - classified);
        candidateTotal += candidates;
        perCall.fill(0);
        candidates = 0;
    }

private:
    bool enabled;
    std::array<long, COUNT> perCall{};
    std::array<long, COUNT> total{};
    long candidates = 0;
    long candidateTotal = 0;
};

// Constants of one update call.
struct CallSettings {
    // The gate thresholds are multiplied by visualUpdateGateInflation on each rejection and reset
    // at the start of each call.
    double rmsThreshold = 0;
    double gatingNoise = 0;
    double updateNoise = 0;
    double minDistance = 0; // <= 0: no limit
    double maxDistance = 0; // <= 0: no limit
    std::size_t minTrackLength = 0; // a negative setting asks for no minimum
    int stateSize = 0;
    // Row capacity of the batch stack; a track with more rows is applied alone.
    int maxRows = 0;
    bool batching = false;
    bool fullUpdateFrame = false;
    bool trackingGood = false;
};

// The returned pointer aims into the map and is null for an absent key. It stays valid only while
// the map is unchanged.
template <class Map>
const typename Map::mapped_type *findValue(const Map &map, std::int32_t key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Grows a buffer to hold at least rows x columns; blocks of it then serve smaller sizes.
void ensureSize(Eigen::MatrixXd &m, Eigen::Index rows, Eigen::Index columns) {
    // Only grows. Eigen's resize does not keep the contents, so callers overwrite the block they
    // use.
    if (m.rows() < rows || m.cols() < columns) m.resize(std::max(rows, m.rows()), std::max(columns, m.cols()));
}

void ensureSize(Eigen::VectorXd &v, Eigen::Index rows) {
    if (v.size() < rows) v.resize(rows);
}

// The pixel is meaningful only when ok comes back true.
std::array<float, 2> toPixel(const tracker::Camera &camera, const Eigen::Vector2d &normalized, bool &ok) {
    Eigen::Vector2d pixel;
    ok = camera.rayToPixel(Eigen::Vector3d(normalized.x(), normalized.y(), 1), pixel);
    return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

class VisualUpdateImplementation : public VisualUpdate {
public:
    // Parameters are held by reference and must outlive the object.
    explicit VisualUpdateImplementation(const Parameters &parameters)
        : parameters(parameters), triangulator(parameters), ws(parameters),
          stats(parameters.odometry.visualUpdateStatistics) {}

    void connectDebugAPI(DebugAPI *debugApi) override { ws.debugApi = debugApi; }

    std::int32_t updateWithVps(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &frames,
        const VpsSample &sample, FrameVisualization *visualization) override {
        return fuseVpsSample(ws, filter, store, frames, sample, visualization);
    }

    void applySlamMapConstraints(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &frames,
        const SlamResult &result, const std::vector<SlamTrailMatch> &trailMatches) override {
        applySlamFeedback(ws, filter, store, frames, result, trailMatches);
    }

    void update(EKF &filter, TrackStore &store, const VioAdapter &odometry,
        const std::vector<tracker::Frame *> &frames, const std::vector<tracker::Feature> &features,
        const std::vector<SlamMapPoint> &mapPoints,
        const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId,
        std::vector<PointFeature> &framePoints, bool fullUpdateFrame, bool trackingGood,
        std::vector<std::int64_t> &candidates, VisualUpdateResult &result,
        FrameVisualization *visualization) override;

private:
    // References to the arguments of one update call, bundled so processTrack takes one argument;
    // valid only during that call.
    struct TrackContext {
        EKF &filter;
        TrackStore &store;
        const VioAdapter &odometry;
        const std::vector<tracker::Frame *> &frames;
        const std::vector<tracker::Feature> &features;
        const std::vector<SlamMapPoint> &mapPoints;
        const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId;
        std::vector<PointFeature> &framePoints;
        VisualUpdateResult &result;
        FrameVisualization *visualization;
    };

    void orderCandidates(const TrackStore &store, const std::vector<tracker::Feature> &features,
        const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId,
        std::vector<std::int64_t> &candidates);
    float scoreTrackCandidate(const TrackStore &store, const tracker::Feature &feature,
        const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId) const;
    void sampleByScore(std::vector<std::int64_t> &candidates);
    // False when the call's limits are reached.
    bool processTrack(TrackContext &c, std::int64_t candidate);
    bool isFarStereoTrack(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &frames,
        const tracker::Feature &feature);
    void applyAccepted(TrackContext &c, const EKF::ConstMatrixRef &Hk, const EKF::ConstVectorRef &zPredictedK,
        const EKF::ConstVectorRef &zK);
    void flushStacked(EKF &filter);
    void storeInverseDepth(TrackContext &c, std::int32_t trackId);
    void fillTrackDebug(TrackContext &c, const tracker::Feature &feature, int stackResult, int outcome,
        int layout, bool accepted, bool removed, const EKF::ConstVectorRef &prediction,
        const EKF::ConstVectorRef &measurement);

    const Parameters &parameters;
    TrackTriangulator triangulator;
    VisualUpdateWorkspace ws;
    VisualUpdateStats stats;
    // Swapped at the end of update: the rejections of this call become the skip list of the next.
    std::vector<std::int32_t> previousRejectedTracks, currentRejectedTracks;
    // Maps a track id to its filter state-point slot, rebuilt from the store at each call.
    std::map<std::int32_t, std::int32_t> statePointSlots;
    std::vector<float> scores;
    std::vector<std::int64_t> sampled;
    // Scratch of the far-stereo test, so that it leaves a running batch alone.
    std::vector<ObservationKey> farKeys;
    std::vector<ObservationCamera> farPoses;
    std::vector<Eigen::Vector2d> farNormalized, farVelocities;
    TriangulationResult farPoint;
    // Reused so that its frame list keeps its capacity.
    TriangulationRequest request;

    CallSettings call;
    int stackedRows = 0;
    int triangulations = 0;
};

// The weight is 10 for tracks with a map point in feedback modes 3 and 4, times the mono weight
// for first-camera-only tracks when gaps are not allowed, and divided by the clamped depth.
// Example: depth weighting on, weight 2 → 0.5, which method 2 returns as it is.
float VisualUpdateImplementation::scoreTrackCandidate(const TrackStore &store, const tracker::Feature &feature,
    const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId) const {
    const auto &p = parameters.odometry;
    const int method = p.visualUpdateScoringMethod;
    float w = 1;
    const int feedbackMode = parameters.slam.slamFeedbackMode;
    if ((feedbackMode == 3 || feedbackMode == 4) && mapPointIndexByTrackId.contains(feature.id)) w = 10;
    const float m = p.limitStereoDepth ? 1.0f : p.monoTrackWeight;
    const bool firstCameraOnly = tracker::Feature::isGood(feature.status[0]) && !tracker::Feature::isGood(feature.status[1]);
    if (!p.allowTrackGaps && firstCameraOnly) w *= m;
    if (p.depthScoreWeighting) {
        float d = store.observationWeight(feature.id);
        // Zero, negative or NaN depths count as the far limit 20.
        if (!(d > 0)) d = 20;
        // Nearer tracks score higher; a track without a depth counts as far.
        w /= std::clamp(d, 0.1f, 20.0f);
    }
    if (method == 1) return w * store.trackObservationScore(feature.id, m, p.trackFrameSelectionMode);
    if (method == 2) return w;
    // Reached only with method 0; build rejects other values, and method 0 never scores.
    util::fatal("invalid scoring method");
}

// Weighted sampling without replacement. Each draw picks within the first i + 1 scores, moves the
// pick to position i and removes its score. Example: scores [1, 3], t = 2.5 picks index 1, then s
// = 1 and the last draw takes index 0.
void VisualUpdateImplementation::sampleByScore(std::vector<std::int64_t> &candidates) {
    float s = 0;
    for (float score : scores) s += score;
    sampled.clear();
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(candidates.size()) - 1; i >= 0; --i) {
        // Stays 0 when all scores are zero or rounding keeps the running sum at or below t.
        std::ptrdiff_t j = 0;
        if (s > 0) {
            const std::uint64_t a = ws.twister();
            const std::uint64_t b = ws.twister();
            // Two draws, the second scaled by 2^32, divided by 2^64, give a fraction of the
            // remaining total score.
            const double r = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) / 18446744073709551616.0;
            const float t = static_cast<float>(r * s);
            float running = 0;
            for (std::ptrdiff_t k = 0; k <= i; ++k) {
                running += scores[static_cast<std::size_t>(k)];
                if (running > t) {
                    j = k;
                    break;
                }
            }
        }
        const auto uj = static_cast<std::size_t>(j), ui = static_cast<std::size_t>(i);
        sampled.push_back(candidates[uj]);
        const float taken = scores[uj];
        std::swap(candidates[uj], candidates[ui]);
        std::swap(scores[uj], scores[ui]);
        s -= taken;
    }
    candidates.swap(sampled);
}

void VisualUpdateImplementation::orderCandidates(const TrackStore &store, const std::vector<tracker::Feature> &features,
    const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId,
    std::vector<std::int64_t> &candidates) {
    auto featureOf = [&](std::int64_t candidate) -> const tracker::Feature & {
        return features.at(static_cast<std::uint32_t>(candidate));
    };
    if (parameters.odometry.visualUpdateScoringMethod == 0) {
        shuffleWithTwister(candidates, ws.twister);
    } else {
        scores.clear();
        for (std::int64_t candidate : candidates) {
            scores.push_back(scoreTrackCandidate(store, featureOf(candidate), mapPointIndexByTrackId));
        }
        sampleByScore(candidates);
    }
    // Tracks with a filter state point first, in their sampled order.
    std::size_t write = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (statePointSlots.count(featureOf(candidates[i]).id)) std::swap(candidates[write++], candidates[i]);
    }
}

// Uses its own scratch vectors so ws.selectedFrames of the track being processed stays intact.
// request is shared but fully reassigned before each use. A selection other than layout 1, or one
// shorter than the minimum, counts as not far.
bool VisualUpdateImplementation::isFarStereoTrack(EKF &filter, TrackStore &store,
    const std::vector<tracker::Frame *> &frames, const tracker::Feature &feature) {
    const auto &p = parameters.odometry;
    std::size_t frameCount = 0;
    const int layout = store.selectTrackFrames(feature.id, farKeys, p.trackFrameSelectionMode, ws.twister, true, frameCount);
    if (layout != 1 || frameCount < call.minTrackLength) return false;
    store.collectTrackObservations(feature.id, farKeys, farNormalized, farVelocities);
    computeObservationCameras(filter, frames, farKeys, farPoses);
    const bool stereoFlag = store.checkTrackFrames(feature.id, farKeys, farPoses);
    request.observations = farKeys;
    request.coordinates = &farNormalized;
    request.velocities = &farVelocities;
    request.cameras = &farPoses;
    request.layout = 1;
    request.stereoPoints = stereoFlag;
    request.withDerivatives = false;
    request.withTimeShift = false;
    triangulator.triangulate(request, farPoint, nullptr);
    // Whatever the result code: a failed far point is as good as far.
    return (farPoint.point - farPoses.at(0).centre).norm() > static_cast<double>(p.maxStereoDepth);
}

// Applies all stacked rows as one filter update with the call's noise and empties the stack.
// Called before an overflow and once at the end of update.
void VisualUpdateImplementation::flushStacked(EKF &filter) {
    if (stackedRows == 0) return;
    filter.updateBlock(ws.H.topRows(stackedRows), ws.zPredicted.head(stackedRows), ws.z.head(stackedRows), call.updateNoise);
    stackedRows = 0;
}

// Example with maxRows 40: 36 rows stacked and 6 new ones first flush, then stack at row 0. A
// 50-row track flushes and is applied alone.
void VisualUpdateImplementation::applyAccepted(TrackContext &c, const EKF::ConstMatrixRef &Hk,
    const EKF::ConstVectorRef &zPredictedK, const EKF::ConstVectorRef &zK) {
    if (!call.batching) {
        c.filter.updateBlock(Hk, zPredictedK, zK, call.updateNoise);
        return;
    }
    const int n = static_cast<int>(Hk.rows());
    if (stackedRows + n > call.maxRows) flushStacked(c.filter);
    if (n > call.maxRows) {
        // Too long for the stack: applied alone rather than written past it.
        c.filter.updateBlock(Hk, zPredictedK, zK, call.updateNoise);
        return;
    }
    // When batching, Hk spans all state columns (compactColumns false), matching the maxRows ×
    // stateSize stack.
    ws.H.block(stackedRows, 0, n, Hk.cols()) = Hk;
    ws.zPredicted.segment(stackedRows, n) = zPredictedK;
    ws.z.segment(stackedRows, n) = zK;
    stackedRows += n;
}

// Stores the accepted point as inverse depth (x/z, y/z, 1/z) in the camera of the first selected
// frame. Throws when the store's first frame has no observation of the track. Observations seen in
// both cameras keep theirs.
void VisualUpdateImplementation::storeInverseDepth(TrackContext &c, std::int32_t trackId) {
    auto &observations = c.store.firstFrame().observations;
    const auto it = observations.find(trackId);
    if (it == observations.end()) throw std::out_of_range("accepted track missing from the newest frame");
    TrackStore::Observation &observation = it->second;
    if (observation.cameraIndex[0] >= 0 && observation.cameraIndex[1] >= 0) return;
    Eigen::Vector3d centre;
    Eigen::Matrix3d worldToCamera;
    observationCameraPose(c.filter, c.frames, ws.selectedFrames.at(0), centre, worldToCamera);
    const Eigen::Vector3d pc = worldToCamera * (ws.trackPoint.point - centre);
    const double d2 = pc.squaredNorm();
    // Squared distances avoid a root; with no minimum set, only a point at the camera centre is
    // refused.
    const bool nearEnough = call.maxDistance <= 0 || d2 < call.maxDistance * call.maxDistance;
    const bool farEnough = call.minDistance > 0 ? d2 > call.minDistance * call.minDistance : d2 > 0;
    if (nearEnough && farEnough) {
        observation.stereoPoint = Eigen::Vector3d(pc.x() / pc.z(), pc.y() / pc.z(), 1 / pc.z());
    }
}

// Pixel arrays hold an x, y pair at 2 × frameIndex, sized by the largest selected frame index.
// Slots without a projection stay 0. The rows of prediction and measurement follow the selection
// order, pair k at 2k.
void VisualUpdateImplementation::fillTrackDebug(TrackContext &c, const tracker::Feature &feature, int stackResult,
    int outcome, int layout, bool accepted, bool removed, const EKF::ConstVectorRef &prediction,
    const EKF::ConstVectorRef &measurement) {
    VisualUpdateTrackDebug &debug = c.visualization->visualUpdateTracks.emplace_back();
    debug.stackResult = stackResult;
    debug.outcome = static_cast<std::uint8_t>(outcome);
    debug.layout = layout;
    debug.accepted = accepted;
    debug.removed = removed;
    debug.frameIndex[0] = feature.frameIndex[0];
    debug.frameIndex[1] = feature.frameIndex[1];
    int last = 0;
    for (const ObservationKey &key : ws.selectedFrames) last = std::max(last, key.frameIndex);
    const std::size_t size = 2 * (static_cast<std::size_t>(last) + 1);
    for (auto *v : {&debug.predictedFirst, &debug.observedFirst, &debug.predictedOther, &debug.observedOther}) {
        v->assign(size, 0.0);
    }
    for (std::size_t k = 0; k < ws.selectedFrames.size(); ++k) {
        const ObservationKey &key = ws.selectedFrames[k];
        const tracker::Camera &camera = *c.frames.at(static_cast<std::size_t>(key.cameraIndex))->camera;
        // Observations from the feature's first camera go to the First arrays, all others to the
        // Other arrays.
        const bool first = key.cameraIndex == feature.frameIndex[0];
        const auto row = static_cast<Eigen::Index>(2 * k);
        const std::size_t at = 2 * static_cast<std::size_t>(key.frameIndex);
        bool ok = false;
        if (row + 1 < prediction.size()) {
            const auto pixel = toPixel(camera, prediction.segment<2>(row), ok);
            if (ok) {
                auto &out = first ? debug.predictedFirst : debug.predictedOther;
                out[at] = pixel[0], out[at + 1] = pixel[1];
            }
        }
        if (row + 1 < measurement.size()) {
            const auto pixel = toPixel(camera, measurement.segment<2>(row), ok);
            if (ok) {
                auto &out = first ? debug.observedFirst : debug.observedOther;
                out[at] = pixel[0], out[at + 1] = pixel[1];
            }
        }
    }
}

// Returns false only when the call's accepted-update or triangulation limit is reached. Every
// other exit lets the loop continue.
bool VisualUpdateImplementation::processTrack(TrackContext &c, std::int64_t candidate) {
    const auto &p = parameters.odometry;
    stats.countCandidate();
    const tracker::Feature &feature = c.features.at(static_cast<std::uint32_t>(candidate));
    const std::int32_t id = feature.id;
    const std::int32_t *stateSlot = findValue(statePointSlots, id);
    std::int32_t mapIndex = -1;
    if (parameters.slam.slamFeedback && parameters.slam.slamFeedbackMode == 3) {
        if (const std::int32_t *index = findValue(c.mapPointIndexByTrackId, id)) mapIndex = *index;
    }
    // Known points skip the length and full-frame checks below.
    const bool knownPoint = stateSlot || mapIndex != -1;

    bool stereo = parameters.tracker.useStereo;
    if (p.limitStereoDepth && stereo && tracker::Feature::isGood(feature.status[0]) &&
        tracker::Feature::isGood(feature.status[1]) && isFarStereoTrack(c.filter, c.store, c.frames, feature)) {
        stereo = false;
    }
    std::size_t frameCount = 0;
    const int layout = c.store.selectTrackFrames(id, ws.selectedFrames, p.trackFrameSelectionMode, ws.twister, stereo, frameCount);
    if (!knownPoint && frameCount < call.minTrackLength) {
        stats.count(VisualUpdateStats::TOO_SHORT);
        return true;
    }
    // Without a full update frame only known points go on. These exits are not counted and end up
    // UNCLASSIFIED in the totals.
    if (!knownPoint && !call.fullUpdateFrame) return true;
    if (p.removeRejectedTracks &&
        std::find(previousRejectedTracks.begin(), previousRejectedTracks.end(), id) != previousRejectedTracks.end()) {
        // Re-listed so the track stays skipped in the next call as well.
        currentRejectedTracks.push_back(id);
        stats.count(VisualUpdateStats::PREVIOUSLY_REMOVED);
        return true;
    }

    // Per-track rows go to the front of the track buffers (the stacked ones when not batching).
    Eigen::VectorXd &zBuffer = call.batching ? ws.zTrack : ws.z;
    Eigen::MatrixXd &HBuffer = call.batching ? ws.HTrack : ws.H;
    Eigen::VectorXd &zPredictedBuffer = call.batching ? ws.zPredictedTrack : ws.zPredicted;
    c.store.collectTrackObservations(id, ws.selectedFrames, ws.observedNormalized, ws.observedVelocities);
    // Two rows per observation, one per normalised coordinate.
    const auto rows = static_cast<Eigen::Index>(2 * ws.observedNormalized.size());
    ensureSize(zBuffer, rows);
    ensureSize(zPredictedBuffer, rows);
    auto zK = zBuffer.head(rows);
    auto zPredictedK = zPredictedBuffer.head(rows);
    for (std::size_t k = 0; k < ws.observedNormalized.size(); ++k) {
        zK.segment<2>(static_cast<Eigen::Index>(2 * k)) = ws.observedNormalized[k];
    }
    computeObservationCameras(c.filter, c.frames, ws.selectedFrames, ws.framePoses);
    const bool stereoJacobian = stereo && p.useStereoTriangulation &&
        (c.store.checkTrackFrames(id, ws.selectedFrames, ws.framePoses) || p.allowTrackGaps);
    if (ws.debugApi) ws.debugApi->addTrackObservations(c.odometry, ws.selectedFrames, ws.observedNormalized);

    int outcome = 0;
    std::int32_t kind = PointFeature::TRIANGULATED;
    std::int32_t slot = -1;
    if (stateSlot) {
        slot = *stateSlot;
        // The blocks are cleared so a known point carries none left over from an earlier track.
        ws.trackPoint.point = c.filter.getStatePoint(slot);
        kind = PointFeature::STATE_POINT;
        outcome = OUTCOME_KNOWN_POINT;
        ws.trackPoint.positionBlocks.clear();
        ws.trackPoint.orientationBlocks.clear();
    } else if (mapIndex != -1) {
        ws.trackPoint.point = c.mapPoints.at(static_cast<std::size_t>(mapIndex)).position;
        kind = PointFeature::SLAM_MAP_POINT;
        outcome = OUTCOME_KNOWN_POINT;
        ws.trackPoint.positionBlocks.clear();
        ws.trackPoint.orientationBlocks.clear();
    } else {
        request.observations = ws.selectedFrames;
        request.coordinates = &ws.observedNormalized;
        request.velocities = &ws.observedVelocities;
        request.cameras = &ws.framePoses;
        request.layout = layout;
        request.stereoPoints = stereoJacobian;
        request.withDerivatives = true;
        request.withTimeShift = p.estimateTimeShift;
        outcome = triangulator.triangulate(request, ws.trackPoint, ws.debugApi);
        if (ws.framePoses.empty()) throw std::out_of_range("no observation camera after triangulation");
        const double distance = (ws.trackPoint.point - ws.framePoses.front().centre).norm();
        // The limits are measured from the first observation camera and apply to triangulated
        // points only.
        if ((call.minDistance > 0 && distance < call.minDistance) || (call.maxDistance > 0 && distance > call.maxDistance)) {
            outcome = OUTCOME_OUT_OF_RANGE;
        }
        if (outcome != 0) {
            ws.trackPoint.positionBlocks.clear();
            ws.trackPoint.orientationBlocks.clear();
        }
        // Counts every attempt, including failed and out-of-range ones, against
        // maxVisualUpdateTriangulations.
        ++triangulations;
    }
    ++c.result.attempted;

    TrackMeasurementRequest stackRequest;
    stackRequest.triangulation = &ws.trackPoint;
    stackRequest.velocities = &ws.observedVelocities;
    stackRequest.cameras = &ws.framePoses;
    stackRequest.observations = &ws.selectedFrames;
    stackRequest.stateSize = call.stateSize;
    stackRequest.layout = layout;
    // Compact columns only without batching, because stacked rows must share the full state width.
    stackRequest.compactColumns = !call.batching;
    stackRequest.statePointIndex = c.filter.getStatePointIndex(slot);
    stackRequest.withTimeShift = p.estimateTimeShift;
    Eigen::Index stackRows = 0, columns = 0;
    trackMeasurementSize(stackRequest, c.filter.getStateLayout(), stackRows, columns);
    ensureSize(HBuffer, rows, columns);
    auto Hk = HBuffer.topLeftCorner(rows, columns);
    const int stackResult = stackTrackMeasurement(stackRequest, Hk, zPredictedK, c.filter.getStateLayout());

    int testResult = TEST_NOT_TESTED;
    bool reachedTest = false;
    // Tested only when stacking succeeded and the point is usable. A failed triangulation of an
    // unknown track goes untested.
    if (stackResult == 0 && (outcome == 0 || knownPoint)) {
        reachedTest = true;
        testResult = c.filter.testMeasurementBlock(Hk, zPredictedK, zK, call.gatingNoise, call.rmsThreshold);
        if (testResult != TEST_ACCEPTED) {
            kind = PointFeature::REJECTED;
            // Example with inflation 1.5: gating noise 2/f becomes 3/f after one rejection and
            // 4.5/f after two, for the rest of this call.
            call.gatingNoise *= p.visualUpdateGateInflation;
            call.rmsThreshold *= p.visualUpdateGateInflation;
        } else {
            bool applied = false;
            // A new state point needs an unknown track, good tracking, enough frames, a feedback
            // mode other than 4 and an observation in the newest frame. If no slot is free, the
            // rows are applied as usual.
            if (!knownPoint && call.trackingGood && frameCount >= call.minTrackLength &&
                parameters.slam.slamFeedbackMode != 4 && feature.frameIndex[0] == 0) {
                const std::int32_t newSlot = c.store.allocateSlot(id);
                if (newSlot >= 0) {
                    // The point joins the state; its rows would count twice if applied now.
                    c.filter.setStatePoint(newSlot, ws.trackPoint.point);
                    applied = true;
                }
            }
            if (!applied) applyAccepted(c, Hk, zPredictedK, zK);
            ++c.result.accepted;
            c.store.markTrackUsed(id, ws.selectedFrames, p.trackFrameSelectionMode);
            storeInverseDepth(c, id);
        }
    }
    // Logged only without batching, since batched rows are not yet applied here.
    if (ws.debugApi && testResult == TEST_ACCEPTED && !call.batching) {
        ws.debugApi->addAcceptedTrack(c.odometry, ws.selectedFrames, ws.observedNormalized);
    }
    // Any track not accepted counts as removed, including one never tested.
    const bool removed = p.removeRejectedTracks && testResult != TEST_ACCEPTED;
    if (removed) {
        currentRejectedTracks.push_back(id);
        c.result.removedTracks.push_back(id);
    }
    if (c.visualization) {
        fillTrackDebug(c, feature, stackResult, outcome, layout, testResult == TEST_ACCEPTED, removed, zPredictedK, zK);
    }
    stats.record(outcome, stackResult, testResult, reachedTest);

    // Checked after this track's update, so the track that reaches a limit is still applied.
    // Returning here also leaves it out of framePoints.
    if ((p.maxSuccessfulVisualUpdates > 0 && c.result.accepted >= p.maxSuccessfulVisualUpdates) ||
        (p.maxVisualUpdateTriangulations > 0 && triangulations >= p.maxVisualUpdateTriangulations)) {
        return false;
    }
    // Lists tracks seen in the newest frame that have a usable point, rejected ones included with
    // kind REJECTED.
    if (feature.frameIndex[0] == 0 && (outcome == 0 || knownPoint)) {
        c.framePoints.push_back({id, kind, feature.point[0].x, feature.point[0].y, ws.trackPoint.point});
    }
    return true;
}

void VisualUpdateImplementation::update(EKF &filter, TrackStore &store, const VioAdapter &odometry,
    const std::vector<tracker::Frame *> &frames, const std::vector<tracker::Feature> &features,
    const std::vector<SlamMapPoint> &mapPoints,
    const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId,
    std::vector<PointFeature> &framePoints, bool fullUpdateFrame, bool trackingGood,
    std::vector<std::int64_t> &candidates, VisualUpdateResult &result, FrameVisualization *visualization) {
    const auto &p = parameters.odometry;
    framePoints.clear();
    currentRejectedTracks.clear();
    result.attempted = 0;
    result.accepted = 0;
    result.removedTracks.clear();

    // Rebuilt before ordering, because orderCandidates moves state-point tracks forward using this
    // map.
    statePointSlots.clear();
    const std::vector<std::int32_t> &pointSlots = store.getPointSlots();
    for (std::size_t i = 0; i < pointSlots.size(); ++i) statePointSlots[pointSlots[i]] = static_cast<std::int32_t>(i);
    orderCandidates(store, features, mapPointIndexByTrackId, candidates);

    if (frames.empty() || !frames[0]) throw std::out_of_range("visual update without frame 0");
    const double f = frames[0]->camera->getFocalLength();
    call = CallSettings{};
    // Pixel settings are divided by the focal length to match normalised coordinates. Example: 2
    // px with f = 500 gives 0.004.
    call.rmsThreshold = p.visualUpdateRmsThreshold / f;
    call.gatingNoise = p.visualUpdateGatingNoise / f;
    call.updateNoise = p.visualUpdateNoise / f;
    call.minDistance = p.minTriangulationDistance;
    call.maxDistance = p.maxTriangulationDistance;
    // A negative setting becomes 0, meaning no minimum.
    call.minTrackLength = static_cast<std::size_t>(std::max(0, p.minVisualUpdateTrackLength));
    call.stateSize = filter.getStateSize();
    // Rounded to the nearest integer. Example: 100 states × 1.5 rows per state + 0.5 gives 150
    // rows.
    call.maxRows = static_cast<int>(call.stateSize * p.visualUpdateRowsPerState + 0.5);
    // Frames without a full update always batch.
    call.batching = p.batchVisualUpdates || !fullUpdateFrame;
    call.fullUpdateFrame = fullUpdateFrame;
    call.trackingGood = trackingGood;
    if (call.batching) {
        // The stack has exactly maxRows × stateSize entries and starts zeroed.
        ws.H.setZero(call.maxRows, call.stateSize);
        ws.z.setZero(call.maxRows);
        ws.zPredicted.setZero(call.maxRows);
    }
    stackedRows = 0;
    triangulations = 0;

    TrackContext context{filter, store, odometry, frames, features, mapPoints, mapPointIndexByTrackId, framePoints,
        result, visualization};
    for (std::int64_t candidate : candidates) {
        if (!processTrack(context, candidate)) break;
    }
    // Applies the rows still stacked before the covariance is symmetrised and the rejection lists
    // are swapped.
    flushStacked(filter);
    filter.symmetrizeCovariance();
    previousRejectedTracks.swap(currentRejectedTracks);
    stats.endCall();
}

} // namespace

// The random generator is seeded from the configuration, so ordering and sampling repeat for a
// given seed.
VisualUpdateWorkspace::VisualUpdateWorkspace(const Parameters &parameters)
    : parameters(parameters), twister(parameters.odometry.visualUpdateRandomSeed) {}

// Stacks the current workspace track in first-camera layout, with compact columns, no state point
// and no time-shift column, directly into ws.H and ws.zPredicted.
int stackKnownPoint(VisualUpdateWorkspace &ws, const EKF &filter) {
    TrackMeasurementRequest request;
    request.triangulation = &ws.trackPoint;
    request.velocities = &ws.observedVelocities;
    request.cameras = &ws.framePoses;
    request.observations = &ws.selectedFrames;
    request.stateSize = filter.getStateSize();
    request.layout = 2; // first camera only
    request.compactColumns = true;
    request.statePointIndex = -1;
    request.withTimeShift = false;
    return stackTrackMeasurement(request, ws.H, ws.zPredicted, filter.getStateLayout());
}

VisualUpdate::~VisualUpdate() = default;

// Called by build, so scoreTrackCandidate never meets an invalid scoring method.
void VisualUpdate::checkParameters(const Parameters &parameters) {
    const int method = parameters.odometry.visualUpdateScoringMethod;
    if (method < 0 || method > 2) throw std::invalid_argument("visualUpdateScoringMethod must be 0, 1 or 2");
    if (parameters.slam.maxSlamMapPointUpdates < 1) {
        throw std::invalid_argument("maxSlamMapPointUpdates must be at least 1");
    }
}

std::unique_ptr<VisualUpdate> VisualUpdate::build(const Parameters &parameters) {
    checkParameters(parameters);
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

} // namespace odometry
