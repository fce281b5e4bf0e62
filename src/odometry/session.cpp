/*
 * Runs the filter-based odometry back end. Each synchronised step goes through process:
 * processInertial integrates the IMU sample and applies the IMU-rate updates (GNSS, stationarity,
 * speed, altitude, conditioning). When the step carries a frame set, processFrame then applies
 * tracker control, visual, VPS, level and SLAM updates in a fixed order and fills the Output
 * through outputAt. The filter, the track store, the transformer and the SLAM handler are shared
 * by all these stages. The diverged flag, once set, stops all filter use. BackEnd::build and
 * rebuild create sessions, and rebuild moves one BackEndContext from the old session into the new
 * one.
 */
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "api/frame_visualization.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/back_end.hpp"
#include "odometry/back_end_context.hpp"
#include "odometry/coordinate_transformer.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/duplicate_frame_check.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/next_gen_session.hpp"
#include "odometry/output.hpp"
#include "odometry/slam_handler.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/ekf_init.hpp"
#include "odometry/updates/ekf_vio_adapter.hpp"
#include "odometry/updates/external_pose.hpp"
#include "odometry/updates/filter_pose.hpp"
#include "odometry/updates/frame_track_intake.hpp"
#include "odometry/updates/gnss_state.hpp"
#include "odometry/updates/point_cloud_handler.hpp"
#include "odometry/updates/pose_matrices.hpp"
#include "odometry/updates/stationarity_detector.hpp"
#include "odometry/updates/tracker_control.hpp"
#include "odometry/updates/tracking_quality.hpp"
#include "odometry/updates/visual_stationarity.hpp"
#include "odometry/updates/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/rate_limit.hpp"

namespace odometry {

// Keeps a pointer to the parameters, so they must outlive the context. The SLAM input pool makes
// empty inputs on demand. Because rebuild moves the context between sessions, the pools outlive
// any single session.
BackEndContext::BackEndContext(const Parameters &parameters)
    : parameters(&parameters),
      pointFeaturePool("session point cloud"),
      slamInputPool([] { return std::make_unique<slam::Slam::Input>(); }, "SLAM input store", 0) {}

namespace {

// Accelerometer and gyroscope samples further apart than this are worth a warning.
constexpr double kMaxAccGyroTimeDifference = 0.025;

// Narrows a vector to the float triple that the debug API callbacks take.
std::array<float, 3> toFloats(const Eigen::Vector3d &v) {
    return {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
}

// Owns every odometry module. The filter and the track store hold parallel trails that the code
// below always grows and shrinks together: addFrame goes with augmentPoseTrail, and
// removeFirstFrame goes with dropFirstTrailPose.
struct Session : BackEnd {
    // Optional modules (external pose, GNSS, duplicate check) stay null when their feature is
    // disabled, and later code tests them before use. The parameters initialiser reads context,
    // which works because context is declared first.
    explicit Session(std::unique_ptr<BackEndContext> ownedContext)
        : context(std::move(ownedContext)),
          parameters(context->parameters),
          filter(EKF::build(*parameters)),
          store(*parameters),
          visualUpdate(VisualUpdate::build(*parameters)),
          externalPose(parameters->odometry.externalPoseFusionEnabled ? ExternalPoseState::build(*parameters) : nullptr),
          gnss(parameters->odometry.gnssFusionEnabled ? GnssState::build(*parameters) : nullptr),
          trackingQuality(TrackingQualityEstimator::build(*parameters)),
          trackerControl(TrackerControl::build(*parameters)),
          vioAdapter(EKFVioAdapter::build(*filter, store, *parameters)),
          duplicateFrameCheck(
              parameters->odometry.duplicateFrameCheckEnabled ? DuplicateFrameCheck::build(*parameters) : nullptr),
          stationarityDetector(*parameters),
          transformer(*parameters),
          pointCloudHandler(PointCloudHandler::build(*parameters)),
          visualStationarity() {
        // Seeds the store with one frame. Otherwise firstFrame, timeAt(0) and the status trail
        // length would have no frame before the first frame set, and removeFirstFrame only runs
        // with two or more frames, so this slot is never dropped.
        store.addFrame(0, 0.0);
        // Made in the body, after the transformer and point-cloud handler it takes references to
        // have been constructed.
        slamHandler = SlamHandler::create(*context, transformer, *pointCloudHandler);
        if (parameters->odometry.ekfInitAllowed && parameters->tracker.useStereo) ekfInit = EkfInit::build(*parameters);
        // The debug slot may already be set in a reused context; otherwise connectDebugAPI
        // connects the modules later.
        if (context->debug()) connectModules();
    }

    // The SLAM hand-over works with the transformer and the point-cloud handler (and may wait
    // for its worker): it goes before them.
    ~Session() override { slamHandler.reset(); }

    // --- BackEndBase

    void lockBiases() override { filter->lockBiases(); }

    // Unlike the periodic path, this ignores conditionOnLastPoseInterval.
    void conditionOnLastPose() override { condition(false); }

    // Stores the slot first, so that context->debug() can return the new debug API before modules
    // are connected.
    void connectDebugAPI(DebugApiSlot slot) override {
        context->debugApi = slot;
        if (context->debug()) connectModules();
    }

    // Trail length is the time of store index 0 minus the time of the last index. For example,
    // 12.5 and 11.0 give 1.5.
    std::string getStatusString() const override {
        std::ostringstream text;
        text << filter->debugString() << ", trail len (s) "
             << store.timeAt(0) - store.timeAt(static_cast<std::int32_t>(store.frameCount()) - 1);
        const std::string quality = trackingQuality->getStatusText();
        if (!quality.empty()) text << ", " << quality;
        return text.str();
    }

    // --- BackEnd

    int process(SyncedSample &sample, Output &output) override;

    // Ignored when external pose fusion is disabled. externalPoseInUse only ever becomes true
    // here, and it lifts the waitForExternalPose status override in outputAt.
    void addPoseSample(const SampleSync::PoseSample &sample) override {
        MURVEX_ASSERT(started, "x:526");
        if (!externalPose) return;
        externalPose->addPoseSample(sample, filter.get(), &store);
        if (externalPose->hasPoseSamples()) externalPoseInUse = true;
    }

    void outputAt(double t, Output &out, bool interpolate) override;

    // Applied in two stages. On the first integrable IMU sample the orientation is yaw-aligned and
    // the position set. Once tracking quality reaches state 2, the position is applied again.
    // Until then getLastGoodPosition returns the restored position.
    void restorePose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        lastGoodPosition = position;
        restoreOrientation = orientation;
        restorePending = true;
    }

    // False until the filter has a time, that is, before the first sample it integrated.
    bool getTime(double &t) const override { return filter->getTime(t); }
    // The controller feeds it to the synchroniser: a diverged filter's shift falls back to the
    // rebuilt one's, 0.
    double getTimeShift() const override {
        const double shift = filter->getTimeShift();
        return std::isfinite(shift) ? shift : 0.0;
    }
    Eigen::Vector3d getLastGoodPosition() const override { return lastGoodPosition; }
    // A diverged filter hands over its last finite orientation, so a reset keeping the pose can
    // start from it.
    Eigen::Vector4d getOrientation() const override {
        const Eigen::Vector4d q = filter->getOrientation();
        return q.allFinite() ? q : lastFiniteOrientation;
    }

    // Delegates to the SLAM handler, which owns any pending SLAM work.
    void finish() override { slamHandler->finish(); }

    // Takes the context out; the session must not be used afterwards.
    std::unique_ptr<BackEndContext> releaseContext() { return std::move(context); }

private:
    // Can run from both the constructor and connectDebugAPI. ekfInit is skipped when the stereo
    // EKF initialiser was not built.
    void connectModules() {
        DebugAPI *debug = context->debug();
        slamHandler->connectDebugAPI();
        pointCloudHandler->connectDebugAPI(debug);
        if (ekfInit) ekfInit->connectDebugAPI(debug);
        visualUpdate->connectDebugAPI(debug);
        trackerControl->connectDebugAPI(debug);
    }

    // The interface call is refused (ignored) before the first IMU sample; the periodic one
    // waits for conditionOnLastPoseInterval seconds of filter time between runs.
    void condition(bool periodic) {
        // Example with an interval of 5 s and the last run at 10 s: at t = 13, 5 > 3 so it
        // returns; at t = 16 it runs. lastConditionTime 0 means it has never run, so the first
        // periodic call runs at once.
        double t;
        if (!filter->getTime(t)) return;
        if (periodic && lastConditionTime != 0.0 &&
            parameters->odometry.conditionOnLastPoseInterval > t - lastConditionTime) {
            return;
        }
        // The store's slots are cleared before the filter conditions on its last pose.
        store.clearSlots();
        filter->conditionOnLastPose();
        lastConditionTime = t;
    }

    // Once the filter state holds a non-finite value (or an IMU gap was too long to integrate)
    // nothing brings it back: the session stops using it and reports lost tracking, which makes
    // the controller rebuild the back end.
    // Checks the state and the variances (O(n)).
    bool checkFinite() {
        // Sticky: after the first failure the O(n) check is skipped and only false is returned.
        if (diverged) return false;
        if (filter->getStateVector().allFinite() && filter->getCovariance().diagonal().allFinite()) return true;
        diverged = true;
        util::warn("filter state is not finite: reporting lost tracking until the back end is rebuilt");
        return false;
    }

    void processInertial(const SyncedSample &sample);
    int processFrame(SyncedSample &sample, Output &output);
    void fillPointFeatures(std::vector<PointFeature> &points) const;
    void visualizeFrame(FrameVisualization &visualization, DebugAPI *debug);

    // Member order is the construction order (see the constructor's initialisers).
    std::unique_ptr<BackEndContext> context;
    const Parameters *parameters;
    std::unique_ptr<EKF> filter;
    TrackStore store;
    std::unique_ptr<SlamHandler> slamHandler; // made last but one, destroyed after its users
    std::unique_ptr<VisualUpdate> visualUpdate;
    std::unique_ptr<EkfInit> ekfInit;
    std::unique_ptr<ExternalPoseState> externalPose;
    std::unique_ptr<GnssState> gnss;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<EKFVioAdapter> vioAdapter;
    std::unique_ptr<DuplicateFrameCheck> duplicateFrameCheck;
    StationarityDetector stationarityDetector;
    CoordinateTransformer transformer;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    VisualStationarityUpdate visualStationarity;

    bool started = false;
    bool restorePending = false;
    bool diverged = false;
    Eigen::Vector3d lastGoodPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d lastFiniteOrientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector4d restoreOrientation = Eigen::Vector4d(1, 0, 0, 0);
    double lastConditionTime = 0.0;
    bool externalPoseInUse = false;

    std::vector<PointFeature> framePoints;
    bool slamKeepFrame = false;
    std::vector<std::int64_t> updateCandidates;
    TrackerControl::Output trackerOutput;
    VisualUpdateResult visualUpdateResult;
    std::vector<tracker::Frame *> frames;
    VpsSample vpsSample;
    util::RateLimit noTrackedFrames;
    util::RateLimit framesBeforeImu;
};

// Returns 0 when no output was produced, 1 when output was filled, and 2 when the SLAM handler
// also reported a result. IMU processing always comes first, so the frame sees the filter
// propagated to the sample time.
int Session::process(SyncedSample &sample, Output &output) {
    // processInertial may itself set diverged (gap or non-finite state), and the checks below see
    // that at once.
    if (!diverged) processInertial(sample);
    if (!sample.frameSet) return 0;
    double filterTime = 0.0;
    if (!diverged && !filter->getTime(filterTime)) {
        // A trail pose needs a filter time: frames wait for the first integrable IMU sample.
        if (framesBeforeImu.next()) {
            util::warn("dropping frame set %d before the first integrable IMU sample (%ld so far)",
                sample.frameSet->index, framesBeforeImu.total());
        }
        return 0;
    }
    // A diverged session skips the filter-time check and frame processing and only reports the
    // lost status.
    if (!diverged) return processFrame(sample, output);
    // Only the lost status: the filter is not used any more.
    output.tag = sample.frameSet->index;
    outputAt(sample.time, output, false);
    output.pointFeatures = context->pointFeaturePool.allocate();
    output.pointFeatures->clear();
    return 1;
}

void Session::processInertial(const SyncedSample &sample) {
    const auto &p = parameters->odometry;
    // Compares the gyroscope time with the accelerometer time. For example, 0.030 s exceeds 0.025
    // s and is warned about, but the sample is still used.
    const double accGyroDifference = std::abs(sample.time - sample.accelerometerTime);
    if (accGyroDifference > kMaxAccGyroTimeDifference) {
        util::warn("Large acc-gyro timestamp difference: %.3f", accGyroDifference);
    }
    // The filter drops (and reports) samples it cannot integrate; nothing else may use them.
    const bool integrable = isIntegrableImuSample(sample.gyroscope, sample.accelerometer);
    // Only the first integrable sample seeds the orientation from the accelerometer. Later
    // samples, and non-integrable ones before it, leave started unchanged.
    if (!started && integrable) {
        filter->initializeOrientation(sample.accelerometer);
        if (restorePending) {
            // Keeps the restored orientation aligned in yaw to the freshly seeded one and moves
            // the filter to the restored position. restorePending stays set for the second stage
            // in processFrame.
            const Eigen::Vector4d aligned = alignYaw(restoreOrientation, filter->getOrientation());
            filter->transformToPose(lastGoodPosition, aligned, -1);
        }
        started = true;
    }
    double filterTime = 0.0;
    // A maxImuGap of 0 disables the check. Before the first integrated sample getTime fails, so
    // the first sample never trips it. Example: a limit of 0.5 s, filter time 10.0 and sample time
    // 10.7 give 0.7 > 0.5, so the sample is not predicted.
    if (p.maxImuGap > 0 && filter->getTime(filterTime) && sample.time - filterTime > p.maxImuGap) {
        // Integrating over the gap would invent the motion: the filter is not used any more.
        util::warn("IMU gap of %.3f s exceeds maxImuGap (%.3f s): reporting lost tracking until the back end is "
                   "rebuilt",
            sample.time - filterTime, p.maxImuGap);
        diverged = true;
        return;
    }
    // Every sample goes to predict, including non-integrable ones, which the filter itself drops.
    filter->predict(sample.time, sample.gyroscope, sample.accelerometer);
    filter->normalizeQuaternions(true);
    // Returns before lastFiniteOrientation is overwritten, so it keeps the last finite orientation
    // for getOrientation.
    if (!checkFinite()) return;
    lastFiniteOrientation = filter->getOrientation();
    if (gnss && sample.hasGnss) gnss->addGnssSample(sample.gnss, filter.get());
    // Visual stationarity and the stationarity detector only see samples the filter accepted.
    if (integrable) visualStationarity.addImuSample(sample.gyroscope, sample.accelerometer);
    if (p.stationarityDetectionEnabled && integrable) {
        stationarityDetector.push(sample.accelerometer.x(), sample.accelerometer.y(), sample.accelerometer.z());
        // The stationary flag set here is what processFrame reads to freeze the trail and what the
        // outputs report.
        filter->setStationary(stationarityDetector.isStationary());
    }
    if (p.startupZeroVelocityEnabled) filter->updateStartupZeroVelocity();
    // The speed update only acts while the horizontal speed is above the threshold.
    if (p.horizontalSpeedUpdateEnabled && filter->getHorizontalSpeed() > p.horizontalSpeedUpdateThreshold) {
        filter->updateHorizontalSpeed(p.horizontalSpeedTarget, p.horizontalSpeedVariance);
    }
    // Altitude is fused only while the filter height exceeds maxStereoDepth. Store index i maps to
    // trail pose i - 1, the same offset used by augmentPoseTrail and outputAt.
    if (sample.hasAltitude && filter->getPosition().z() > static_cast<double>(p.maxStereoDepth)) {
        const std::int32_t i = store.nearestFrameIndex(sample.altitude.time);
        if (i < filter->getCamPoseCount()) filter->updateAltitude(sample.altitude.altitude, p.altitudeStd, i - 1);
    }
    if (p.conditionOnLastPoseInterval > 0) condition(true);
    DebugAPI *debug = context->debug();
    // Debug rates: the bias-corrected gyroscope reading and the scaled accelerometer reading are
    // rotated to world axes with the transposed rotation.
    if (debug && integrable) {
        const Eigen::Matrix3d toWorld = rotationOf(filter->getOrientation()).transpose();
        const Eigen::Vector3d rate = toWorld * (sample.gyroscope - filter->getGyroscopeBias());
        const Eigen::Vector3d acceleration =
            toWorld * sample.accelerometer.cwiseProduct(filter->getAccelerometerScale()) - filter->getAccelerometerBias();
        debug->onImuSample(sample.time, toFloats(rate), toFloats(acceleration));
    }
    // Cleared on every IMU step, so framePoints only holds points collected by the current step's
    // frame.
    framePoints.clear();
}

// Order matters. Camera poses are refreshed before tracker control, tracks are added before the
// visual update, and the visual update runs before quality, SLAM and output.
int Session::processFrame(SyncedSample &sample, Output &output) {
    const auto &p = parameters->odometry;
    tracker::FrameSet &frameSet = *sample.frameSet;
    // Fills the reused frames vector. Its first element supplies the camera pose and the camera
    // for the rest of the step.
    frameSet.getTrackedFrames(frames);
    if (frames.empty()) {
        // Nothing to track and no camera pose: the frame set cannot be processed.
        if (noTrackedFrames.next()) {
            util::warn("dropping frame set %d without tracked frames (%ld so far)", frameSet.index,
                noTrackedFrames.total());
        }
        return 0;
    }
    DebugAPI *debug = context->debug();
    if (debug) debug->onFrame(sample.time, *vioAdapter, frameSet);
    // Sets the IMU-to-camera transform that outputAt asserts on before converting trail poses.
    transformer.imuToCamera = frames[0]->getCameraPose();
    transformer.imuToCameraSet = true;
    // A repeated frame set produces no output, but the transform above has already been updated.
    if (duplicateFrameCheck && !duplicateFrameCheck->isNew(sample.frameSet)) return 0;

    // Refreshes the adapter's camera poses from the filter before tracker control uses them.
    vioAdapter->update(frames);
    trackerControl->apply(*vioAdapter, sample.frameSet, trackerOutput);
    pointCloudHandler->process(frameSet, frames, trackerOutput);

    // dt is the tracker's frame interval, used by the gyroscope-bias measurement. Any frame that
    // is not still ends the still run.
    const double dt = trackerOutput.frameInterval;
    // A sample the filter refused must not reach the gyroscope-bias measurement either.
    if (p.visualStationarityUpdateEnabled && trackerOutput.imageStill &&
        isIntegrableImuSample(sample.gyroscope, sample.accelerometer)) {
        visualStationarity.apply(*filter, sample.gyroscope, dt, *parameters);
    } else {
        visualStationarity.endStillRun();
    }

    // The stride is at least 1 (checked when the track store is built).
    const bool fullUpdateFrame = frameSet.frameNumber % p.visualUpdateFrameStride == 0 || store.frameCount() < 2;
    // slamKeepFrame comes from the previous frame's SLAM hand-over. A moving image on a full
    // update frame also keeps the previous slot.
    const bool keepPrevious = slamKeepFrame || (fullUpdateFrame && trackerOutput.imageMoved);
    FrameVisualization *visualization = frameSet.visualization.get();

    const int camPoseCount = filter->getCamPoseCount();
    // The trail is frozen when the filter is stationary and the store already has camPoseCount + 1
    // frames. The visual block is then skipped, and the trail is not grown unless visual updates
    // are disabled entirely.
    const bool frozenTrail =
        filter->isStationary() && store.frameCount() >= static_cast<std::size_t>(camPoseCount) + 1;
    const bool visualBlock = p.visualUpdatesEnabled && !frozenTrail;
    if (visualBlock) {
        // Store frame and filter trail pose are dropped together, so the two trails stay the same
        // length.
        if (!keepPrevious && store.frameCount() >= 2) {
            store.removeFirstFrame();
            filter->dropFirstTrailPose();
        }
        TrackStore::Frame &current = store.firstFrame();
        current.frameNumber = frameSet.frameNumber;
        current.time = sample.time;
        // Offset of the image time from the matched IMU sample. For example, 5.012 and 5.010 give
        // 0.002 s.
        current.imageOffset = frameSet.time - sample.time;
        addFrameTracks(store, trackerOutput, output, updateCandidates, frames, *parameters, visualization);
        // Until the initialiser is done it replaces the visual update. Its result is reported as
        // all attempts accepted or none, so tracking quality sees a full success or a full
        // failure, and nothing is forwarded to the tracker.
        if (ekfInit && !ekfInit->isDone()) {
            const bool ok =
                ekfInit->tryInitialize(*filter, store, *frames[0]->camera, trackerOutput.tracks, frames, frameSet);
            visualUpdateResult.removedTracks.clear();
            visualUpdateResult.attempted = p.maxSuccessfulVisualUpdates;
            visualUpdateResult.accepted = ok ? p.maxSuccessfulVisualUpdates : 0;
        } else if (fullUpdateFrame || p.visualUpdateOnAllFrames) {
            visualUpdate->update(*filter, store, *vioAdapter, frames, trackerOutput.tracks, slamHandler->mapPoints(),
                slamHandler->mapPointIndexByTrackId(), framePoints, fullUpdateFrame, trackingQuality->isGood(),
                updateCandidates, visualUpdateResult, visualization);
            // Tracks the visual update discarded are passed back so the tracker can act on them.
            for (std::int32_t id : visualUpdateResult.removedTracks) trackerControl->forwardToTracker(id);
        }
        if (fullUpdateFrame) {
            // Tracking quality only advances on full update frames, with the attempted and
            // accepted counts from whichever path ran.
            const std::int32_t counts[2] = {visualUpdateResult.attempted, visualUpdateResult.accepted};
            trackingQuality->update(trackerOutput.imageStill, counts, sample.time);
        }
        // Second stage of restorePose: the position is applied once the quality state is 2, and
        // then the pending flag is cleared.
        if (restorePending && trackingQuality->getState() == 2) {
            filter->translateToPosition(lastGoodPosition);
            restorePending = false;
        }
        if (p.trackPointCloudEnabled) {
            // The visual update moved the filter: the view's camera poses are refreshed first.
            vioAdapter->update(frames);
            pointCloudHandler->collectTrackPoints(
                *vioAdapter, store, *frames[0]->camera, frames, frameSet, framePoints);
        }
    }
    // With visual updates disabled, a frame is added on every frame set. With them enabled, a
    // frame is added only when the trail is not frozen. The filter trail grows at pose i - 1 for
    // store index i.
    if (!p.visualUpdatesEnabled || visualBlock) {
        const std::int32_t i = store.addFrame(frameSet.frameNumber, sample.time);
        filter->augmentPoseTrail(i - 1);
    }

    if (sample.hasVps) {
        vpsSample.time = sample.vpsTime;
        // Copies the matches into the reused member sample, so its allocation is kept between
        // frames.
        vpsSample.matches.resize(sample.vpsMatches.size());
        for (std::size_t i = 0; i < sample.vpsMatches.size(); ++i) {
            vpsSample.matches[i] = {sample.vpsMatches[i].cameraRay, sample.vpsMatches[i].point};
        }
        const std::int32_t r = visualUpdate->updateWithVps(*filter, store, frames, vpsSample, visualization);
        // When no VPS match was applied and the option is set, the external pose state is reset.
        if (r == VisualUpdate::VPS_NONE_APPLIED && p.resetExternalPoseOnVps && externalPose) externalPose->reset();
        if (debug) debug->onVpsSample(vpsSample);
    }

    if (p.levelVerticalVelocityUpdateEnabled) {
        const Eigen::Matrix3d r = rotationOf(filter->getOrientation());
        // Example: a 10 degree threshold gives a cosine of about 0.985, and the pose counts as
        // level when -r(2, 2) is at least that. A level pose gets a zero vertical-velocity update.
        const float cosThreshold = std::cos(p.levelAngleThreshold * static_cast<float>(M_PI) / 180.0f);
        const bool level = -r(2, 2) >= cosThreshold;
        if (level) {
            filter->updateVerticalVelocity(0.0f, p.levelVerticalVelocityStd);
            filter->normalizeQuaternions(false);
        }
        // The level flag is stored on the first frame whether or not the update ran.
        store.firstFrame().level = level;
    }

    // slamKeepFrame, passed here, is the value keepPrevious reads on the next frame set.
    const bool slamResult = slamHandler->process(*filter, store, *vioAdapter, framePoints, externalPose.get(),
        gnss.get(), *visualUpdate, trackingQuality->getState(), sample, frames, trackerOutput, keepPrevious,
        slamKeepFrame);

    if (visualization) visualizeFrame(*visualization, debug);

    // Runs after every update of the step, so a non-finite result already forces status 3 below
    // and stops lastGoodPosition from being updated.
    checkFinite();
    output.tag = frameSet.index;
    outputAt(sample.time, output, false);
    if (debug && !p.frontEndEnabled) debug->onOutputRates(output.angularVelocity, output.acceleration);
    // Overwrites the false that outputAt sets, because only a frame step knows whether the image
    // was still.
    output.stationaryVisual = trackerOutput.imageStill;
    output.stationaryImu = filter->isStationary();
    // lastGoodPosition only follows the filter while tracking quality is good and the state is
    // finite.
    if (trackingQuality->isGood() && !diverged) lastGoodPosition = filter->getPosition();
    output.pointFeatures = context->pointFeaturePool.allocate();
    fillPointFeatures(*output.pointFeatures);
    // The mesh comes from the SLAM handler's latest result.
    output.mesh = slamHandler->latestMesh();
    if (debug) {
        debug->onOutputPose(output.time, output.getPosition(), output.getOrientation());
        debug->onFrameDone();
    }
    return slamResult ? 2 : 1;
}

// The map points as the frame's cameras see them, and which tracks have one.
void Session::visualizeFrame(FrameVisualization &visualization, DebugAPI *debug) {
    // Poses are refreshed again because the updates above moved the filter after the last refresh.
    vioAdapter->update(frames);
    projectMapPointsToCameras(*vioAdapter, frames, slamHandler->mapPoints(), visualization.mapPointPixels);
    const auto &mapPointIndex = slamHandler->mapPointIndexByTrackId();
    visualization.mapPointIndices.clear();
    for (const tracker::Feature &track : trackerOutput.tracks) {
        const auto found = mapPointIndex.find(track.id);
        // One entry per track, in track order, with -1 when the track has no map point.
        visualization.mapPointIndices.push_back(found == mapPointIndex.end() ? -1 : found->second);
    }
    if (!debug) return;
    // Only publishes when a debug API exists and publisher 0 is present.
    if (DebugPublisher *publisher = debug->getPublisher(0)) publisher->publishFrame(visualization);
}

// Fills the output pose from the transformer's filter, completes the pose trail, optionally
// interpolates back to time t, then derives the status. Later status overrides win over earlier
// ones.
void Session::outputAt(double t, Output &out, bool interpolate) {
    out.time = t;
    transformer.update(*filter);
    out.setFromFilter(*transformer.outputFilter, store, transformer.poseTrailPool.allocate());

    // With n = frameCount - 1 trail poses expected (for example, 4 stored frames give 3), any gap
    // is filled from the filter trail. Each pose is taken through world-to-camera form so the
    // transformer can apply its camera-pose transform, then converted back to an IMU pose. Trail
    // pose i takes the time of store index i + 1.
    const int n = static_cast<int>(store.frameCount()) - 1;
    if (n > 0 && out.getPoseTrailSize() < static_cast<std::size_t>(n)) {
        MURVEX_ASSERT(transformer.imuToCameraSet, "x:44");
        for (int i = 0; i < n; ++i) {
            const Eigen::Matrix4d m = transformer.transformCameraPose(worldToCameraMatrix(
                filter->getTrailPosition(i), filter->getTrailOrientation(i), transformer.imuToCamera));
            Eigen::Vector3d position;
            Eigen::Vector4d orientation;
            imuPoseOfWorldToCamera(m, transformer.imuToCamera, position, orientation);
            out.setPoseTrailPose(i, store.timeAt(i + 1), position, orientation);
        }
    }

    const std::size_t trailSize = out.getPoseTrailSize();
    if (trailSize > 0) {
        double now;
        MURVEX_ASSERT(filter->getTime(now), "x:564");
        // Walks from the filter time back through the trail to the first pose older than t and
        // interpolates toward the next later one. Example: now 10.0, trail times 9.9 and 9.8, t
        // 9.85: 9.9 is not older, 9.8 is, so a = 0.05 / 0.1 = 0.5. If no trail pose is older than
        // t, the current filter pose stays.
        if (interpolate && now > t) {
            Eigen::Vector3d laterPosition = out.getPosition();
            Eigen::Vector4d laterOrientation = out.getOrientation();
            double laterTime = now;
            for (std::size_t i = 0; i < trailSize; ++i) {
                const double ti = out.getPoseTrailTime(i);
                const Eigen::Vector3d pi = out.getPoseTrailPosition(i);
                const Eigen::Vector4d qi = out.getPoseTrailOrientation(i);
                if (ti < t) {
                    const double a = (t - ti) / (laterTime - ti);
                    out.setPosition(pi + a * (laterPosition - pi));
                    const Eigen::Quaterniond earlier(qi(0), qi(1), qi(2), qi(3));
                    const Eigen::Quaterniond later(
                        laterOrientation(0), laterOrientation(1), laterOrientation(2), laterOrientation(3));
                    const Eigen::Quaterniond q = earlier.slerp(a, later);
                    out.setOrientation(Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
                    out.angularVelocity = orientationRate(qi, laterOrientation, laterTime - ti).cast<float>();
                    break;
                }
                laterPosition = pi;
                laterOrientation = qi;
                laterTime = ti;
            }
        } else if (trailSize > 1) {
            out.angularVelocity =
                orientationRate(out.getPoseTrailOrientation(1), out.getOrientation(), now - out.getPoseTrailTime(1))
                    .cast<float>();
        }
    }

    const auto &p = parameters->odometry;
    const auto &slam = parameters->slam;
    out.status = trackingQuality->getState();
    // Status 2 is lowered to 1 while SLAM is used but not yet localised in feedback,
    // landmark-localiser or distance-start mode.
    if (out.status == 2 && slam.useSlam && !slamHandler->isLocalized() &&
        (slam.slamFeedback || slam.slamLandmarkLocalizerMode || slam.slamDistanceStartMode)) {
        out.status = 1;
    }
    if (p.waitForExternalPose && !externalPoseInUse) out.status = 0;
    // A pose that is not finite is never reported as tracking.
    if (diverged || !out.pose.position.allFinite() || !out.pose.orientation.allFinite()) out.status = 3;
    // Frame steps overwrite this afterwards; on the diverged path it stays false.
    out.stationaryVisual = false;
    out.stationaryImu = filter->isStationary();
    // GNSS output is produced only when GNSS fusion is enabled.
    if (gnss) out.gnss = gnss->createEnuOutput(*filter);
}

void Session::fillPointFeatures(std::vector<PointFeature> &points) const {
    points.clear();
    for (const SlamMapPoint &m : slamHandler->mapPoints()) {
        float pixel[2] = {-1, -1};
        std::size_t frameIndex = 0;
        std::int32_t camera = 0;
        // A map point whose track the current frame observes is shown by its track.
        if (m.trackId >= 0 && store.findFirstObservation(m.trackId, pixel, frameIndex, camera) && frameIndex == 0) {
            continue;
        }
        PointFeature feature;
        // A map point without a track takes its negated id, for example 7 becomes -7.
        feature.id = m.trackId >= 0 ? m.trackId : -m.id;
        feature.kind = PointFeature::SLAM_MAP_POINT;
        feature.pixelX = pixel[0];
        feature.pixelY = pixel[1];
        feature.position = m.position;
        points.push_back(feature);
    }
    const auto &mapPointIndex = slamHandler->mapPointIndexByTrackId();
    for (const PointFeature &e : framePoints) {
        // Track points collected this step are kept only when their track has no map point.
        if (!mapPointIndex.contains(e.id)) points.push_back(e);
    }
    for (PointFeature &point : points) {
        // Every point is moved into the output coordinates with the transformer's point transform.
        point.position = (transformer.pointTransform * point.position.homogeneous()).head<3>();
    }
}

} // namespace

std::unique_ptr<BackEnd> BackEnd::build(const Parameters &parameters, api::OutputProcessor *outputProcessor) {
    // Uses the default synchronous SLAM driver factory.
    return buildWithSlamDriver(parameters, outputProcessor, &slam::SyncSlam::create);
}

std::unique_ptr<BackEnd> BackEnd::buildWithSlamDriver(
    const Parameters &parameters, api::OutputProcessor *outputProcessor, slam::SyncSlam::Factory makeSlamDriver) {
    // The next-generation back end takes its own path. Otherwise a fresh context is made, holding
    // the output processor and the SLAM driver factory.
    if (parameters.odometry.nextGenBackEnd) return buildNextGenSession(parameters, outputProcessor);
    auto context = std::make_unique<BackEndContext>(parameters);
    context->outputProcessor = outputProcessor;
    context->makeSlamDriver = std::move(makeSlamDriver);
    return std::make_unique<Session>(std::move(context));
}

std::unique_ptr<BackEnd> BackEnd::rebuild(const Parameters &parameters, std::unique_ptr<BackEnd> previous) {
    if (parameters.odometry.nextGenBackEnd) return rebuildNextGenSession(parameters, std::move(previous));
    // The reference cast throws std::bad_cast when the previous back end is not a Session.
    auto &session = dynamic_cast<Session &>(*previous);
    std::unique_ptr<BackEndContext> context = session.releaseContext();
    // The context keeps its pools, debug slot, output processor and driver factory, but it is
    // pointed at the new parameters before the new session reads them.
    context->parameters = &parameters;
    auto next = std::make_unique<Session>(std::move(context));
    // The old session, now without a context, is destroyed only after the new one has been built.
    previous.reset();
    return next;
}

} // namespace odometry
