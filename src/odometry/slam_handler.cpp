/*
 * Drives an asynchronous SLAM worker from the odometry back end and feeds its results back into
 * the filter and outputs. Each process call buffers lidar samples, may queue the current frame as
 * a key-frame input, turns inputs at least delayFrames old into submitted work, and then takes
 * finished results out in queue order. Inputs pass from pendingInputs to pendingResults, each
 * keyed by its key frame's number. An applied result is matched to trail frames, may constrain the
 * filter through the visual update, and resets the SLAM–odometry alignment held in the shared
 * transformer. Without SLAM, only depth and lidar clouds are processed.
 */
#include "odometry/slam_handler.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/LU>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/absolute_samples.hpp"
#include "odometry/back_end_context.hpp"
#include "odometry/coordinate_transformer.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/lidar_sample.hpp"
#include "odometry/sample_sync.hpp"
#include "odometry/slam_trail_uncertainty.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/ekf_vio_adapter.hpp"
#include "odometry/updates/external_pose.hpp"
#include "odometry/updates/filter_pose.hpp"
#include "odometry/updates/gnss_state.hpp"
#include "odometry/updates/point_cloud_handler.hpp"
#include "odometry/updates/pose_matrices.hpp"
#include "odometry/updates/slam_pose_prior.hpp"
#include "odometry/updates/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/slam.hpp"
#include "slam/sync_slam.hpp"
#include "tracker/image.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

// Lidar samples kept for key-frame clouds.
constexpr std::size_t kMaxLidarSamples = 15;

// Copies the prior field by field: hasOrientation becomes the flag, and the orientation is passed
// as its coefficient vector.
slam::PosePrior toSlamPrior(const SlamPosePrior &prior) {
    slam::PosePrior out;
    out.time = prior.time;
    out.position = prior.position;
    out.positionCovariance = prior.positionCovariance;
    out.flag = prior.hasOrientation;
    out.orientation = prior.orientation.coeffs();
    out.orientationCovariance = prior.orientationCovariance;
    out.matrix = prior.transform;
    return out;
}

// Keeps the whole SLAM round trip in its own members, so each handler owns one worker and its
// queues.
class SlamHandlerImpl : public SlamHandler {
public:
    // everyFrameCandidates is set when keyframeCandidateInterval is 0, and process checks it
    // first, so `frameNumber % interval` is never evaluated with a zero interval.
    SlamHandlerImpl(BackEndContext &context, CoordinateTransformer &transformer, PointCloudHandler &pointCloudHandler)
        : parameters(*context.parameters),
          context(context),
          transformer(transformer),
          pointCloudHandler(pointCloudHandler),
          everyFrameCandidates(parameters.slam.keyframeCandidateInterval == 0) {
        // Without useSlam the worker stays null, the settings are not checked, and process only
        // builds clouds.
        if (!parameters.slam.useSlam) return;
        if (!context.makeSlamDriver) {
            throw std::invalid_argument("Not built with support for SLAM (useSlam): this build has no SLAM driver");
        }
        checkTrailLength(parameters);
        checkCloudNormals(parameters);
        slam::SyncSlam::checkSettings(parameters);
        slam::SyncSlam::checkFiles(parameters);
        worker = slam::Slam::create(parameters, context.outputProcessor, context.makeSlamDriver);
    }

    // Every result in flight is waited for, so the worker is idle when it is destroyed.
    ~SlamHandlerImpl() override {
        for (auto &entry : pendingResults) entry.second->future.wait();
    }

    // A host publisher of kind 1 that is no SLAM publisher is not used.
    void connectDebugAPI() override {
        DebugAPI *debug = context.debug();
        if (!worker || !debug) return;
        // dynamic_cast yields null for a publisher of another type, and that null is what the
        // worker receives.
        worker->setDebugPublisher(dynamic_cast<slam::DebugPublisher *>(debug->getPublisher(1)));
    }

    // Returns true only when a SLAM result was applied to the filter in this call; keyFrameQueued
    // reports whether this frame became a key-frame input.
    bool process(EKF &filter, TrackStore &store, EKFVioAdapter &odometry, std::vector<PointFeature> &,
        ExternalPoseState *externalPose, GnssState *gnss, VisualUpdate &visualUpdate, std::int32_t trackingState,
        const SyncedSample &sample, const std::vector<tracker::Frame *> &frames,
        const TrackerControl::Output &trackerOutput, bool keptInTrail, bool &keyFrameQueued) override;

    bool isLocalized() const override { return localized; }
    // Positions here are already mapped into the odometry frame by the transformer's pose
    // transform when the result was applied.
    const std::vector<SlamMapPoint> &mapPoints() const override { return slamMapPoints; }
    // Maps an odometry track id to the index of its point in mapPoints(); points without a track
    // are absent.
    const absl::flat_hash_map<std::int32_t, std::int32_t> &mapPointIndexByTrackId() const override {
        return mapPointIndex;
    }
    std::shared_ptr<const reconstruction::Mesh> latestMesh() const override { return mesh; }

    // Results still in flight are waited for but not applied.
    void finish() override {
        if (!worker) return;
        for (auto &entry : pendingResults) entry.second->future.wait();
        worker->finish();
    }

private:
    using PendingInput = std::pair<std::int32_t, std::shared_ptr<slam::Slam::Input>>;
    using PendingResult = std::pair<std::int32_t, std::shared_ptr<slam::Slam::AsyncResult>>;

    static void checkTrailLength(const Parameters &parameters) {
        const auto &s = parameters.slam;
        // The sum is taken in 64 bits, so two large int32 settings cannot overflow. For example,
        // delay 2 and wait 3 give 6, and the trail length must then be at least 7.
        const std::int64_t needed = std::int64_t{s.delayFrames} + s.waitForResultsFrames + 1;
        // As an unsigned comparison would: a negative sum is refused too.
        if (needed < 0 || parameters.odometry.camPoseCount <= needed) {
            // snprintf cuts the message at 255 characters rather than overrunning the buffer.
            char text[256];
            std::snprintf(text, sizeof text,
                "Invalid SLAM config: odometry.cameraTrailLength (%d) <= slam.delayFrames (%d) + "
                "slam.waitForResultsFrames (%d) + 1",
                parameters.odometry.camPoseCount, s.delayFrames, s.waitForResultsFrames);
            throw std::invalid_argument(text);
        }
    }

    // The key frames' clouds carry normals only where these settings make them (odometry clouds
    // with pointCloudNormalsEnabled, depth clouds with depthCloudNormals); without them a
    // registration that needs normals would fail at every key frame.
    static void checkCloudNormals(const Parameters &parameters) {
        // Only the first enabled registration and the first normals-needing option are named, and
        // only to build the message.
        const auto &s = parameters.slam;
        const char *registration = s.icpEnabled ? "icpEnabled"
            : s.multiwayAfterLoopClosure        ? "multiwayAfterLoopClosure"
            : s.finalMultiwayRegistration       ? "finalMultiwayRegistration"
                                                : nullptr;
        const char *needsNormals = s.icpPointToPlane ? "icpPointToPlane"
            : s.icpMaxCorrespondenceAngle > 0        ? "icpMaxCorrespondenceAngle > 0"
                                                     : nullptr;
        if (!registration || !needsNormals || s.pointCloudNormalsEnabled) return;
        // Depth clouds get their normals from depthCloudNormals, so that setting is enough when
        // the key frames do not use the odometry point cloud.
        if (!s.keyframeOdometryPointCloud && parameters.tracker.depthCloudNormals) return;
        // Example: icpEnabled, icpPointToPlane and keyframeOdometryPointCloud set, with
        // pointCloudNormalsEnabled off, throw with the remedy pointCloudNormalsEnabled.
        const char *remedy =
            s.keyframeOdometryPointCloud ? "pointCloudNormalsEnabled" : "depthCloudNormals or pointCloudNormalsEnabled";
        throw std::invalid_argument(std::string(registration) + " with " + needsNormals +
            " needs normals in the key frames' point clouds: set " + remedy + ".");
    }

    // Appends the samples of the configured lidar (a negative lidarIndex takes every model), then
    // trims from the front. The scan assumes the buffer is ordered by time.
    void bufferLidar(const EKF &filter, const SyncedSample &sample) {
        const std::int32_t wanted = parameters.odometry.lidarIndex;
        for (const auto &lidar : sample.lidarSamples) {
            if (wanted < 0 || lidar->model == wanted) lidarSamples.push_back(lidar);
        }
        if (lidarSamples.empty()) return;
        // Samples before this trail time can no longer be placed on the trail, so they are counted
        // for removal first.
        const double oldest = filter.getTrailTime(filter.getPoseTrailSize() - 2);
        std::size_t drop = 0;
        while (drop < lidarSamples.size() && oldest > lidarSamples[drop]->time) ++drop;
        // If more than kMaxLidarSamples remain, only the newest 15 are kept; for example, 20
        // recent samples give drop = 5.
        if (lidarSamples.size() - drop > kMaxLidarSamples) drop = lidarSamples.size() - kMaxLidarSamples;
        lidarSamples.erase(lidarSamples.begin(), lidarSamples.begin() + static_cast<std::ptrdiff_t>(drop));
    }

    // Checks images[0] without a size test, so a frame set that is not multi-camera must have at
    // least one image slot.
    bool hasImageData(const tracker::FrameSet &frameSet) const {
        return frameSet.isMultiCamera() || (frameSet.images[0] && frameSet.images[0]->hasBitmap()) ||
               frameSet.usesDescriptors();
    }

    // False when the key frame was dropped.
    bool queueInput(const EKFVioAdapter &odometry, TrackStore &store, const ExternalPoseState *externalPose,
        const SyncedSample &sample, const std::vector<tracker::Frame *> &frames,
        const TrackerControl::Output &trackerOutput);
    void completeInputs(EKF &filter, TrackStore &store, EKFVioAdapter &odometry, ExternalPoseState *externalPose,
        GnssState *gnss, std::int32_t trackingState, const std::vector<tracker::Frame *> &frames,
        std::int32_t frameNumber);
    void fillInput(slam::Slam::Input &input, const EKF &filter, const TrackStore &store, std::int32_t frameNumber);
    std::optional<SlamPosePrior> posePrior(const EKFVioAdapter &odometry, ExternalPoseState *externalPose,
        GnssState *gnss, const std::vector<tracker::Frame *> &frames, double time);
    bool applyResult(slam::Slam::AsyncResult &asyncResult, EKF &filter, TrackStore &store,
        VisualUpdate &visualUpdate, const std::vector<tracker::Frame *> &frames);
    void updateAlignment(const Eigen::Matrix4d &odometryPose, const Eigen::Matrix4d &slamPose);
    Eigen::Matrix4d odometryPoseForSlam(const EKF &filter, int trailIndex) const;

    const Parameters &parameters;
    BackEndContext &context;
    CoordinateTransformer &transformer;
    PointCloudHandler &pointCloudHandler;
    std::unique_ptr<slam::Slam> worker;
    bool everyFrameCandidates;
    std::vector<SlamMapPoint> slamMapPoints;
    absl::flat_hash_map<std::int32_t, std::int32_t> mapPointIndex;
    std::shared_ptr<const reconstruction::Mesh> mesh;
    // Oldest first; a handful at most, so popping the front shifts the rest in place and no
    // frame allocates.
    std::vector<PendingInput> pendingInputs;
    std::vector<PendingResult> pendingResults;
    bool localized = false;
    util::PointCloud workCloud;
    std::vector<SlamTrailMatch> trailMatches;
    std::vector<std::int32_t> matchedFrameNumbers;
    std::vector<std::shared_ptr<util::LidarSample>> lidarSamples; // oldest first
    std::vector<tracker::Frame *> trackedFrames;
    // The applied result as the visual update reads it.
    SlamResult feedback;
};

bool SlamHandlerImpl::process(EKF &filter, TrackStore &store, EKFVioAdapter &odometry, std::vector<PointFeature> &,
    ExternalPoseState *externalPose, GnssState *gnss, VisualUpdate &visualUpdate, std::int32_t trackingState,
    const SyncedSample &sample, const std::vector<tracker::Frame *> &frames,
    const TrackerControl::Output &trackerOutput, bool keptInTrail, bool &keyFrameQueued) {
    tracker::FrameSet &frameSet = *sample.frameSet;
    const std::int32_t frameNumber = frameSet.frameNumber;
    // The adapter is refreshed first, so that the clouds and the feature distances in queueInput
    // see this frame's filter state.
    odometry.update(frames);
    bufferLidar(filter, sample);
    keyFrameQueued = false;

    // Here lidar goes into a scratch cloud at time -1.0 with the current camera pose, and nothing
    // is queued.
    if (!worker) {
        pointCloudHandler.processDepth(frameSet, frames);
        if (!lidarSamples.empty()) {
            const Eigen::Matrix4d worldToCamera =
                worldToCameraMatrix(filter.getPosition(), filter.getOrientation(), frames.at(0)->getCameraPose());
            pointCloudHandler.processLidar(odometry, lidarSamples, workCloud, frameNumber, -1.0, worldToCamera);
        }
        return false;
    }

    const auto &s = parameters.slam;
    const std::int32_t interval = s.keyframeCandidateInterval;
    const std::int32_t delay = s.delayFrames;
    const std::int32_t wait = s.waitForResultsFrames;

    const bool imageData = hasImageData(frameSet);
    // The flag is a member, so one frame without image data makes every later frame a candidate.
    if (!imageData) everyFrameCandidates = true;
    if (everyFrameCandidates && frameSet.usesDescriptors()) util::warn("Switching SLAM mode.");
    // With interval 3, frames 0, 3, 6, … are candidates.
    const bool candidate = everyFrameCandidates || frameNumber % interval == 0;
    // A frame dropped from the trail may still be used when there is no delay, no wait and every
    // frame is a candidate interval.
    const bool allowed = keptInTrail || (delay + wait == 0 && interval <= 1);
    // A limit of 0 disables the check. The count covers results in flight, not inputs still
    // waiting in pendingInputs.
    const bool belowLimit = s.slamMaxPendingResults == 0 ||
                            pendingResults.size() <= static_cast<std::size_t>(s.slamMaxPendingResults);
    // Queues only in tracking state 2, with image data and under the limit; the pool may still
    // refuse the input.
    if (allowed && candidate && trackingState == 2 && imageData && belowLimit) {
        keyFrameQueued = queueInput(odometry, store, externalPose, sample, frames, trackerOutput);
    }

    if (keyFrameQueued) {
        const auto &o = parameters.odometry;
        // A queued key frame can get a stored depth frame only when stereo disparity or stereo
        // depth is on.
        if (s.keyframeDepthFrames && (o.stereoDisparityEnabled || o.stereoDepthEnabled)) {
            pointCloudHandler.createDepthFrame(frameSet);
        }
        pointCloudHandler.processDepth(frameSet, frames);
    } else if (s.slamDepthOnEveryFrame) {
        pointCloudHandler.processDepth(frameSet, frames);
    }

    // Inputs are completed before results are polled. With delay and wait both 0, a result
    // submitted now meets the age test at once and is waited for in this same call.
    completeInputs(filter, store, odometry, externalPose, gnss, trackingState, frames, frameNumber);

    bool applied = false;
    while (!pendingResults.empty()) {
        PendingResult &front = pendingResults.front();
        // In ready mode only finished results are taken, however old. Otherwise a result is taken
        // by age and future.get may block; for example, with delay 2 and wait 3, a key frame from
        // frame 10 is applied at frame 15.
        if (s.slamResultsOnlyWhenReady) {
            if (front.second->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
        } else if (frameNumber - front.first < delay + wait) {
            break;
        }
        // Once one result was applied, the older ones left in the same call are dropped unread.
        const PendingResult entry = std::move(front);
        pendingResults.erase(pendingResults.begin());
        // applied stays false when a result fails or matches no trail frame, so the next result in
        // the queue gets its turn.
        if (!applied) applied = applyResult(*entry.second, filter, store, visualUpdate, frames);
    }
    return applied;
}

bool SlamHandlerImpl::queueInput(const EKFVioAdapter &odometry, TrackStore &store,
    const ExternalPoseState *externalPose, const SyncedSample &sample, const std::vector<tracker::Frame *> &frames,
    const TrackerControl::Output &trackerOutput) {
    // Each input holds its frame set until the worker is done with it: when the worker falls
    // behind, the pool's capacity bounds them and further key frames are dropped (the pool warns).
    std::shared_ptr<slam::Slam::Input> input = context.slamInputPool.allocateWithinCapacity();
    // When the pool is at capacity, the frame is not queued and keyFrameQueued stays false.
    if (!input) return false;
    const std::int32_t frameNumber = sample.frameSet->frameNumber;
    // The trail is cleared because fillInput appends to it, and the prior is cleared because it is
    // set only when a sample is found.
    input->poseTrail.clear();
    input->trackerOutput = trackerOutput;
    input->frameSet = sample.frameSet;
    input->externalPosesInUse = externalPose && externalPose->hasPoseSamples();
    input->frameNumber = frameNumber;
    input->posePrior.reset();
    Eigen::Vector3d point;
    // Each feature gets the distance from its first frame's camera centre to its triangulated
    // track point, or -1 when there is no point or the frame index is out of range.
    for (tracker::Feature &feature : input->trackerOutput.tracks) {
        feature.distance = -1;
        if (!odometry.findTrackPointWithParameters(feature.id, parameters, false, point)) continue;
        const std::int32_t f = feature.frameIndex[0];
        if (f < 0 || static_cast<std::size_t>(f) >= frames.size()) continue;
        const Eigen::Vector3d centre = odometry.getCameraToWorld(frames[f]->getCameraPose()).block<3, 1>(0, 3);
        feature.distance = static_cast<float>((point - centre).norm());
    }
    // The store keeps this frame until completeInputs releases the frames before a later key
    // frame.
    store.keepFrame(frameNumber);
    pendingInputs.emplace_back(frameNumber, std::move(input));
    return true;
}

void SlamHandlerImpl::completeInputs(EKF &filter, TrackStore &store, EKFVioAdapter &odometry,
    ExternalPoseState *externalPose, GnssState *gnss, std::int32_t trackingState,
    const std::vector<tracker::Frame *> &frames, std::int32_t frameNumber) {
    const std::int32_t delay = parameters.slam.delayFrames;
    // With delay 2, an input queued at frame 10 is completed at frame 12 or later.
    while (!pendingInputs.empty() && frameNumber - pendingInputs.front().first >= delay) {
        const PendingInput entry = std::move(pendingInputs.front());
        pendingInputs.erase(pendingInputs.begin());
        store.releaseKeptFramesBefore(entry.first);
        // In any other tracking state the input is dropped unsubmitted; its frame set is released
        // along with it.
        if (trackingState != 2) continue;
        slam::Slam::Input &input = *entry.second;
        fillInput(input, filter, store, frameNumber);
        // An empty trail ends the loop; that input is lost, and later inputs wait for the next
        // call.
        if (input.poseTrail.empty()) break;
        const slam::Slam::Input::TrailPose &first = input.poseTrail.front();
        input.pointCloud.clear();
        // The lidar cloud is built for the trail's first record, at its time and pose.
        if (!lidarSamples.empty()) {
            odometry.update(frames);
            pointCloudHandler.processLidar(
                odometry, lidarSamples, input.pointCloud, first.frameNumber, first.time, first.pose);
        }
        if (const std::optional<SlamPosePrior> prior = posePrior(odometry, externalPose, gnss, frames, first.time)) {
            input.posePrior = toSlamPrior(*prior);
        }
        // The worker's async result is queued under the key frame's number, which process uses to
        // judge its age.
        pendingResults.emplace_back(entry.first, worker->addInput(entry.second));
    }
}

std::optional<SlamPosePrior> SlamHandlerImpl::posePrior(const EKFVioAdapter &odometry,
    ExternalPoseState *externalPose, GnssState *gnss, const std::vector<tracker::Frame *> &frames, double time) {
    SlamPosePriorRequest request;
    // followTrail and the frames let makeSlamPosePrior place the sample on the odometry trail.
    request.adapter = &odometry;
    request.followTrail = true;
    request.frames = &frames;
    request.parameters = &parameters;
    // Both queues are popped up to the key frame's time; a GNSS fix serves only without an
    // external pose.
    std::optional<PoseSample> poseSample;
    if (externalPose) poseSample = externalPose->popPoseSample(time);
    std::optional<GnssSample> fix;
    if (gnss) fix = gnss->popGnssSample(time);
    if (!poseSample && fix) {
        poseSample = poseSampleFromFix(*fix);
        request.isGnss = true;
    }
    if (!poseSample) return std::nullopt;
    // The request points at the local optional, so it is only valid within this call.
    request.sample = &*poseSample;
    const SlamPosePrior prior = makeSlamPosePrior(request);
    if (!prior.hasValue) return std::nullopt;
    return prior;
}

void SlamHandlerImpl::fillInput(
    slam::Slam::Input &input, const EKF &filter, const TrackStore &store, std::int32_t frameNumber) {
    // Record k uses store frame k + 1. Record 0 carries the current filter pose, time and frame
    // number; the others carry trail pose k with the store's time and number.
    const int n = static_cast<int>(store.frameCount());
    const std::int32_t delay = parameters.slam.delayFrames;
    input.frameSet->getTrackedFrames(trackedFrames);
    const Eigen::Matrix3d cameraRotation = trackedFrames.at(0)->getCameraPose().topLeftCorner<3, 3>();
    const bool verticalFrames = parameters.slam.slamVerticalFrames;
    for (int k = 0; k + 1 < n; ++k) {
        // With a delay, store frames newer than the key frame are skipped, so the trail starts at
        // the key frame.
        if (delay != 0 && store.frameNumberAt(k + 1) > input.frameNumber) continue;
        slam::Slam::Input::TrailPose record;
        // Uncertainty links trail poses k and k + 1, so the last record keeps its default. For
        // example, n = 5 gives records 0 to 3, and record 3 has no uncertainty.
        if (k + 1 < n - 1) {
            const TrackStore::Frame *a = store.frameAt(k);
            const TrackStore::Frame *b = store.frameAt(k + 1);
            const bool vertical = verticalFrames && a && b && a->level && b->level;
            // The camera rotation of the first tracked frame is composed with trail orientation k
            // + 1 to express the step in camera axes.
            const Eigen::Matrix3d r = cameraRotation * rotationOf(filter.getTrailOrientation(k + 1));
            record.uncertainty =
                slamTrailUncertainty(filter.getCovariance(), filter.getStateLayout(), k, k + 1, r, vertical);
        }
        if (k == 0) {
            record.pose = odometryPoseForSlam(filter, -1);
            filter.getTime(record.time);
            record.frameNumber = frameNumber;
        } else {
            record.pose = odometryPoseForSlam(filter, k);
            record.time = store.timeAt(k + 1);
            record.frameNumber = store.frameNumberAt(k + 1);
        }
        input.poseTrail.push_back(record);
    }
}

// A negative index selects the filter's current pose instead of a trail pose; the IMU-to-camera
// transform must already be set.
Eigen::Matrix4d SlamHandlerImpl::odometryPoseForSlam(const EKF &filter, int trailIndex) const {
    MURVEX_ASSERT(transformer.imuToCameraSet, "x:44");
    const Eigen::Vector3d p = trailIndex < 0 ? filter.getPosition() : filter.getTrailPosition(trailIndex);
    const Eigen::Vector4d q = trailIndex < 0 ? filter.getOrientation() : filter.getTrailOrientation(trailIndex);
    return worldToCameraMatrix(p, q, transformer.imuToCamera);
}

bool SlamHandlerImpl::applyResult(slam::Slam::AsyncResult &asyncResult, EKF &filter, TrackStore &store,
    VisualUpdate &visualUpdate, const std::vector<tracker::Frame *> &frames) {
    std::shared_ptr<slam::Slam::Result> result;
    try {
        result = asyncResult.future.get();
    } catch (const std::exception &) {
        // The worker has reported the failed step; the odometry goes on without its result.
        return false;
    }
    trailMatches.clear();
    matchedFrameNumbers.clear();
    // Key frames are matched to store frames by frame number. Those no longer in the store are
    // left out, and the result is skipped if none remain.
    for (std::size_t i = 0; i < result->keyFrames.size(); ++i) {
        const std::int32_t number = result->keyFrames[i].frameNumber;
        const std::int32_t j = store.frameIndexOf(number);
        if (j < 0) continue;
        trailMatches.push_back({j, i});
        matchedFrameNumbers.push_back(number);
    }
    if (trailMatches.empty()) return false;
    // localized changes only for results that matched at least one trail frame.
    localized = result->localized;

    const auto &s = parameters.slam;
    // Feedback runs only with a fixed map, or fixed-map feedback, and a nonzero feedback mode.
    if ((s.fixedMap || s.fixedMapFeedback) && s.slamFeedbackMode != 0) {
        // The visual update reads the result in its own record; the lists are lent, not copied.
        feedback.localized = result->localized;
        feedback.icpRefined = result->icpApplied;
        // Swapping lends the lists without copying. The second swap gives them back, which is
        // required because the map-point loop below still reads result->mapPoints.
        feedback.mapPoints.swap(result->mapPoints);
        feedback.keyFrames.resize(result->keyFrames.size());
        for (std::size_t i = 0; i < result->keyFrames.size(); ++i) {
            feedback.keyFrames[i].worldToCamera = result->keyFrames[i].pose;
            feedback.keyFrames[i].keyPoints.swap(result->keyFrames[i].observations);
        }
        visualUpdate.applySlamMapConstraints(filter, store, frames, feedback, trailMatches);
        feedback.mapPoints.swap(result->mapPoints);
        for (std::size_t i = 0; i < result->keyFrames.size(); ++i) {
            feedback.keyFrames[i].keyPoints.swap(result->keyFrames[i].observations);
        }
        // The store is handed the frame numbers that matched this result.
        store.setFrameNumbers(matchedFrameNumbers);
    }

    // The alignment pairs the first matched key frame's odometry pose with its own SLAM pose.
    const SlamTrailMatch &first = trailMatches.front();
    // frameIndex - 1 is the trail slot of the matched store frame.
    updateAlignment(odometryPoseForSlam(filter, first.frameIndex - 1), result->keyFrames[first.keyFrameIndex].pose);

    // Without a mesh in the result, the previous mesh is kept.
    if (result->mesh) {
        mesh = result->mesh;
        if (DebugAPI *debug = context.debug()) debug->addSlamMesh(mesh);
    }

    mapPointIndex.clear();
    slamMapPoints.clear();
    // The map points are rebuilt after the alignment update, so positions use the newest pose
    // transform. A repeated track id keeps the last index.
    for (std::size_t n = 0; n < result->mapPoints.size(); ++n) {
        const SlamMapPoint &point = result->mapPoints[n];
        if (point.trackId >= 0) mapPointIndex[point.trackId] = static_cast<std::int32_t>(n);
        slamMapPoints.push_back(point);
        slamMapPoints.back().position = (transformer.poseTransform * point.position.homogeneous()).head<3>();
    }
    return true;
}

// The alignment lives in the transformer, so that the outputs are expressed in the SLAM map's
// frame: its pose transform is SLAM to odometry (a world-to-camera matrix times it maps SLAM
// points), its point transform odometry to SLAM.
void SlamHandlerImpl::updateAlignment(const Eigen::Matrix4d &odometryPose, const Eigen::Matrix4d &slamPose) {
    // odometryPose is world-to-camera, so its inverse is camera-to-world, and column 3 is the
    // odometry camera centre.
    const Eigen::Matrix4d odometryInverse = odometryPose.inverse();
    // The two new transforms are inverses of each other. The point transform carries the odometry
    // camera centre onto the SLAM camera centre.
    const Eigen::Matrix4d newSlamToOdometry = odometryInverse * slamPose;
    const Eigen::Matrix4d newOdometryToSlam = slamPose.inverse() * odometryPose;
    const Eigen::Vector4d centre = odometryInverse.col(3);
    // Both transforms are replaced together, and only when the old point transform puts the centre
    // farther than slamAlignmentUpdateDistance from where the new one puts it. With a 0.5 m
    // threshold, a 0.3 m shift leaves the alignment unchanged.
    if ((transformer.pointTransform * centre - newOdometryToSlam * centre).norm() >
        parameters.slam.slamAlignmentUpdateDistance) {
        transformer.poseTransform = newSlamToOdometry;
        transformer.pointTransform = newOdometryToSlam;
    }
}

} // namespace

std::unique_ptr<SlamHandler> SlamHandler::create(
    BackEndContext &context, CoordinateTransformer &transformer, PointCloudHandler &pointCloudHandler) {
    return std::make_unique<SlamHandlerImpl>(context, transformer, pointCloudHandler);
}

// Fills out[i] with one pixel per map point, in mapPoints order, for each frame i. A point that
// rayToPixel rejects becomes (-1, -1), so the indices stay aligned.
void projectMapPointsToCameras(const VioAdapter &odometry, const std::vector<tracker::Frame *> &frames,
    const std::vector<SlamMapPoint> &mapPoints, std::vector<std::vector<Eigen::Vector2f>> &out) {
    out.resize(frames.size());
    Eigen::Vector2d pixel;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        out[i].clear();
        // Map points are taken to be in the odometry world frame, as mapPoints() returns them.
        const Eigen::Matrix4d worldToCamera = odometry.getWorldToCamera(frames[i]->getCameraPose());
        for (const SlamMapPoint &m : mapPoints) {
            const Eigen::Vector3d point = (worldToCamera * m.position.homogeneous()).head<3>();
            out[i].push_back(frames[i]->camera->rayToPixel(point, pixel) ? pixel.cast<float>()
                                                                          : Eigen::Vector2f(-1, -1));
        }
    }
}

} // namespace odometry
