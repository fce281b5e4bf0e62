/*
 * Runs the map-based back end as a BackEnd session that feeds each synced sample to a NextGenSlam
 * component and to the tracking, point-cloud, pose-prior and quality modules around it. process
 * runs the IMU step first; for samples with a frame set it then updates the tracker view and runs
 * tracker control and point-cloud handling. It builds the step input (a pose prior from an
 * external pose or GNSS fix, plus buffered lidar) and, after a frame step yields output, completes
 * the Output and the tracking quality. State that must survive a session lives in
 * NextGenSessionContext, which rebuildNextGenSession moves into a new session whose SLAM component
 * and modules are made anew.
 */
#include "odometry/next_gen_session.hpp"

#include <array>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "cameras/frame_set.hpp"
#include "odometry/absolute_samples.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/lidar_sample.hpp"
#include "odometry/updates/external_pose.hpp"
#include "odometry/updates/filter_pose.hpp"
#include "odometry/updates/gnss_state.hpp"
#include "odometry/updates/next_gen_vio_adapter.hpp"
#include "odometry/updates/point_cloud_handler.hpp"
#include "odometry/updates/tracking_quality.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"
#include "util/rate_limit.hpp"

namespace odometry {
namespace {

// Cap on the lidar buffer; bufferLidar keeps the newest this many.
constexpr std::size_t kMaxBufferedLidarSamples = 15;

std::array<float, 3> floatTriple(const Eigen::Vector3d &v) {
    return {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
}

class NextGenSession : public BackEnd {
public:
    // externalPose and gnss stay null when their fusion is disabled, and every use checks them
    // first.
    explicit NextGenSession(std::unique_ptr<NextGenSessionContext> ownedContext)
        : context(std::move(ownedContext)),
          trackerControl(TrackerControl::build(*context->parameters)),
          view(NextGenVioAdapter::build(*context->parameters)),
          pointCloudHandler(PointCloudHandler::build(*context->parameters)),
          externalPose(context->parameters->odometry.externalPoseFusionEnabled
                           ? ExternalPoseState::build(*context->parameters)
                           : nullptr),
          gnss(context->parameters->odometry.gnssFusionEnabled ? GnssState::build(*context->parameters) : nullptr),
          trackingQuality(TrackingQualityEstimator::build(*context->parameters)) {
        if (DebugAPI *debug = context->debug()) connectModules(debug);
    }

    // --- BackEndBase

    // Neither is possible without a filter; the request changes nothing.
    void lockBiases() override { util::warn("lockBiases is not supported by the map-based back end"); }
    void conditionOnLastPose() override {
        util::warn("conditionOnLastPose is not supported by the map-based back end");
    }

    // The slot is stored in the context before context->debug() is asked for the pointer handed to
    // the modules.
    void connectDebugAPI(DebugApiSlot slot) override {
        context->debugApi = slot;
        connectModules(context->debug());
    }

    std::string getStatusString() const override;

    // --- BackEnd

    int process(SyncedSample &sample, Output &out) override;

    void addPoseSample(const SampleSync::PoseSample &sample) override {
        if (externalPose) externalPose->addPoseSample(sample, nullptr, nullptr);
    }

    // Triggers are not supported: the record stays as it is.
    void outputAt(double t, Output &, bool) override { util::warn("ignoring trigger %g", t); }

    // An orientation with every component within 1e-12 of zero is ignored; otherwise the pair
    // becomes the last good pose passed to the next IMU step.
    void restorePose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override {
        if (orientation.cwiseAbs().maxCoeff() <= 1e-12) return;
        context->lastGoodPosition = position;
        context->lastGoodOrientation = orientation;
    }

    // t is written even when false is returned. The result is true once any step has produced
    // output, and t is the latest processed sample's time, not necessarily that output's.
    bool getTime(double &t) const override {
        t = lastSampleTime;
        return hasOutput;
    }
    double getTimeShift() const override { return 0.0; }
    Eigen::Vector3d getLastGoodPosition() const override { return context->lastGoodPosition; }
    Eigen::Vector4d getOrientation() const override { return context->lastGoodOrientation; }

    // Takes the context out; the session must not be used afterwards.
    std::unique_ptr<NextGenSessionContext> releaseContext() { return std::move(context); }

private:
    // Only the point-cloud handler and tracker control take the debug API; the session calls it
    // itself in process and finishFrameOutput.
    void connectModules(DebugAPI *debug) {
        pointCloudHandler->connectDebugAPI(debug);
        trackerControl->connectDebugAPI(debug);
    }

    NextGenImuInput imuInput(const SyncedSample &sample) const;
    void fillStepInput(const SyncedSample &sample);
    void bufferLidar(const SyncedSample &sample);
    void finishFrameOutput(const SyncedSample &sample, Output &out, DebugAPI *debug);

    // Member order is the construction order.
    std::unique_ptr<NextGenSessionContext> context;
    // Held by the session, not the context, so a rebuilt session creates a new one.
    std::unique_ptr<NextGenSlam> slam; // made at the first step
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<NextGenVioAdapter> view;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    std::unique_ptr<ExternalPoseState> externalPose;
    std::unique_ptr<GnssState> gnss;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    bool hasOutput = false;
    // Set at the start of process, before any early return.
    double lastSampleTime = 0.0;
    util::RateLimit framesWithoutTrackedFrames;
};

// The quality part appears only once an output with a non-zero status exists; the frame number and
// key-point count always come from the latest step input.
std::string NextGenSession::getStatusString() const {
    const Output &last = context->lastOutput;
    std::ostringstream text;
    if (last.status != 0) {
        // Without a point-feature list the count reads as -1 in 64 unsigned bits.
        const std::uint64_t points =
            last.pointFeatures ? static_cast<std::uint64_t>(last.pointFeatures->size()) : ~std::uint64_t{0};
        // The keyframe count is the pose-trail size plus one.
        text << "KFs " << last.getPoseTrailSize() + 1 << ", MPs " << points << ", t " << last.time << ", quality "
             << trackingQuality->getStatusText();
    } else {
        text << "UNINITIALIZED";
    }
    text << ", frame " << context->stepInput.frameNumber << ", KPs " << context->stepInput.tracker.tracks.size();
    return text.str();
}

// lastGoodOrientation is set only when the stored one is non-zero, otherwise the field keeps the
// value NextGenImuInput gives it.
NextGenImuInput NextGenSession::imuInput(const SyncedSample &sample) const {
    NextGenImuInput input;
    input.time = sample.time;
    input.hasFrame = sample.frameSet != nullptr;
    input.gyroscope = sample.gyroscope.cast<float>();
    input.accelerometer = sample.accelerometer.cast<float>();
    input.lastGoodPosition = context->lastGoodPosition;
    const Eigen::Vector4d &q = context->lastGoodOrientation;
    if (q.cwiseAbs().maxCoeff() > 0) input.lastGoodOrientation = q.cast<float>();
    return input;
}

// Returns 1 only when a sample with a frame set produced an output, else 0; an IMU-only step may
// still yield output, which sets hasOutput but returns 0.
int NextGenSession::process(SyncedSample &sample, Output &out) {
    NextGenSessionContext &c = *context;
    DebugAPI *debug = c.debug();
    lastSampleTime = sample.time;
    // Made on first use, with the debug API in effect at that moment.
    if (!slam) slam = c.createSlam(*c.parameters, c.outputProcessor, debug);
    // A factory may still give none: no step can produce an output then.
    if (!slam) return 0;
    if (gnss && sample.hasGnss) gnss->addGnssSample(sample.gnss, nullptr);

    Eigen::Vector3d predictedPosition;
    Eigen::Vector4d predictedOrientation;
    // When the IMU step is refused, no tracking, pose prior or frame step runs for this sample.
    if (!slam->processImu(imuInput(sample), predictedPosition, predictedOrientation)) return 0;

    tracker::FrameSet *frameSet = sample.frameSet.get();
    if (frameSet) {
        // c.frames is reused by fillStepInput, whose lidar call reads c.frames[0]; the empty check
        // below guarantees that element.
        frameSet->getTrackedFrames(c.frames);
        if (c.frames.empty()) {
            // Nothing to track and no camera pose: the frame set cannot be processed.
            if (framesWithoutTrackedFrames.next()) {
                util::warn("dropping frame set %d without tracked frames (%ld so far)", frameSet->index,
                    framesWithoutTrackedFrames.total());
            }
            return 0;
        }
        if (view->isTracking() && debug) debug->onFrame(lastSampleTime, *view, *frameSet);
        // The view's trail takes the IMU step's predicted pose before tracker control reads the
        // view.
        if (c.parameters->odometry.nextGenTrailFromOutput) {
            view->update(sample.time, predictedPosition, predictedOrientation);
        }
        trackerControl->apply(*view, sample.frameSet, c.trackerOutput);
        pointCloudHandler->process(*frameSet, c.frames, c.trackerOutput);
    } else {
        // The step input is copied from this tracker output, so clearing it keeps a frameless step
        // from carrying the previous frame's tracks and descriptors.
        c.trackerOutput.tracks.clear();
        c.trackerOutput.descriptorSize = 0;
        c.trackerOutput.keyPoints.clear();
        c.trackerOutput.descriptors.clear();
        c.trackerOutput.trackDescriptors.clear();
    }

    fillStepInput(sample);

    int result = 0;
    if (slam->processFrame(c.stepInput, out)) {
        hasOutput = true;
        if (frameSet) {
            finishFrameOutput(sample, out, debug);
            result = 1;
        }
    }
    if (view->isTracking() && debug) debug->onFrameDone();
    return result;
}

// The pose prior and lidar flag are reset first so a frameless step carries neither; t is read
// before the early return but used only for frame steps.
void NextGenSession::fillStepInput(const SyncedSample &sample) {
    NextGenSessionContext &c = *context;
    NextGenStepInput &input = c.stepInput;
    input.tracker = c.trackerOutput;
    input.frameSet = sample.frameSet;
    // A step without frames keeps the frame number of the last frame set.
    if (sample.frameSet) input.frameNumber = sample.frameSet->frameNumber;
    input.tracker.backEndImageStill = c.trackerOutput.imageStill;
    input.hasLidar = false;
    input.posePrior = SlamPosePrior();
    const double t = view->getTrailTime(-1);
    if (!sample.frameSet) return;

    SlamPosePriorRequest request;
    request.adapter = view.get();
    request.followTrail = true;
    request.frames = &c.frames;
    request.parameters = c.parameters;
    std::optional<PoseSample> poseSample;
    // An external pose sample comes first; a GNSS fix is asked for only when none is available at
    // t, and is then marked with isGnss.
    if (externalPose) poseSample = externalPose->popPoseSample(t);
    if (!poseSample && gnss) {
        if (const std::optional<GnssSample> fix = gnss->popGnssSample(t)) {
            poseSample = poseSampleFromFix(*fix);
            request.isGnss = true;
        }
    }
    if (poseSample) {
        // request.sample points into the local poseSample, which outlives the makeSlamPosePrior
        // call.
        request.sample = &*poseSample;
        input.posePrior = makeSlamPosePrior(request);
    }

    // Only steps with a frame set get here, so only their lidar samples are buffered.
    bufferLidar(sample);
    if (!c.lidarBuffer.empty()) {
        input.hasLidar = true;
        const tracker::FrameSet &frameSet = *sample.frameSet;
        // The cloud uses the first tracked frame's camera pose; c.frames is non-empty because
        // process returns earlier otherwise.
        pointCloudHandler->processLidar(*view, c.lidarBuffer, input.lidarCloud, frameSet.frameNumber, frameSet.time,
            view->getWorldToCamera(c.frames[0]->getCameraPose()));
    }
}

// Keeps samples of the chosen sensor (all when lidarIndex is negative), drops those older than the
// time of the trail's entry at index size-1, and keeps at most the newest
// kMaxBufferedLidarSamples. The age scan stops at the first sample not older than that time.
void NextGenSession::bufferLidar(const SyncedSample &sample) {
    NextGenSessionContext &c = *context;
    // A sample's sensor is told by its model code.
    const std::int32_t wanted = c.parameters->odometry.lidarIndex;
    for (const auto &lidar : sample.lidarSamples) {
        if (wanted < 0 || lidar->model == wanted) c.lidarBuffer.push_back(lidar);
    }
    auto &buffer = c.lidarBuffer;
    std::size_t drop = 0;
    if (view->getTrailSize() > 0) {
        const double oldestTrailTime = view->getTrailTime(view->getTrailSize() - 1);
        while (drop < buffer.size() && oldestTrailTime > buffer[drop]->time) ++drop;
    }
    // Example: 20 buffered with 2 too old leaves 18 > 15, so drop becomes 5 and the newest 15
    // remain.
    if (buffer.size() - drop > kMaxBufferedLidarSamples) drop = buffer.size() - kMaxBufferedLidarSamples;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The view takes the SLAM result first; time and tag are then overwritten with the sample time and
// the frame-set index.
void NextGenSession::finishFrameOutput(const SyncedSample &sample, Output &out, DebugAPI *debug) {
    NextGenSessionContext &c = *context;
    view->setFromSlamResult(out);
    out.time = sample.time;
    out.tag = sample.frameSet->index;
    // Quality counts: tracker tracks, then output point features (0 without a list).
    c.qualityCounts[0] = static_cast<std::int32_t>(c.trackerOutput.tracks.size());
    c.qualityCounts[1] = out.pointFeatures ? static_cast<std::int32_t>(out.pointFeatures->size()) : 0;
    trackingQuality->update(c.trackerOutput.imageStill, c.qualityCounts, out.time);
    // Status 2 is replaced by the quality estimator's state, and only then can the pose become the
    // last good pose.
    if (out.status == 2) {
        out.status = trackingQuality->getState();
        if (trackingQuality->isGood()) {
            c.lastGoodPosition = out.getPosition();
            c.lastGoodOrientation = out.getOrientation();
        }
    }
    // Kept for getStatusString.
    c.lastOutput = out;
    if (!debug) return;
    // Debug only: gyroscope and scaled accelerometer readings are rotated with the output
    // orientation and reported with the bias terms taken off.
    const Eigen::Matrix3d toWorld = rotationOf(out.getOrientation()).transpose();
    const Eigen::Vector3d rate = toWorld * (sample.gyroscope - out.gyroscopeBias);
    const Eigen::Vector3d acceleration =
        toWorld * sample.accelerometer.cwiseProduct(out.accelerometerTransform) - out.accelerometerBias;
    debug->onImuSample(sample.time, floatTriple(rate), floatTriple(acceleration));
    debug->onOutputPose(out.time, out.getPosition(), out.getOrientation());
}

} // namespace

// Returns no component when useSlam is off; buildNextGenSession treats that null as unsupported
// and throws, so this factory never yields a session.
std::unique_ptr<NextGenSlam> createNextGenSlamHandler(const Parameters &parameters, api::OutputProcessor *, DebugAPI *) {
    if (parameters.slam.useSlam) {
        throw std::invalid_argument("Not built with support for the map-based back end's SLAM component (useSlam)");
    }
    return nullptr;
}

// Parameters is kept by pointer in the context and must outlive the session. The factory is called
// once here as a probe with no debug API, and its result is destroyed at once.
std::unique_ptr<BackEnd> buildNextGenSession(
    const Parameters &parameters, api::OutputProcessor *outputProcessor, NextGenSlamFactory createSlam) {
    // Asked on the caller's thread, where a refusal can reach the user; the component that runs
    // is made at the first step.
    if (!createSlam || !createSlam(parameters, outputProcessor, nullptr)) {
        throw std::invalid_argument(
            "Not built with support for the map-based back end's SLAM component (nextGenBackEnd)");
    }
    auto context = std::make_unique<NextGenSessionContext>();
    context->parameters = &parameters;
    context->outputProcessor = outputProcessor;
    context->createSlam = std::move(createSlam);
    return std::make_unique<NextGenSession>(std::move(context));
}

// The context (last good pose, last output, buffers, SLAM factory) moves to a session built for
// the new parameters. The dynamic_cast to a reference throws std::bad_cast when previous is not a
// NextGenSession.
std::unique_ptr<BackEnd> rebuildNextGenSession(const Parameters &parameters, std::unique_ptr<BackEnd> previous) {
    std::unique_ptr<NextGenSessionContext> context = dynamic_cast<NextGenSession &>(*previous).releaseContext();
    context->parameters = &parameters;
    auto next = std::make_unique<NextGenSession>(std::move(context));
    // The old session, with its SLAM component, is destroyed only after the new one is built.
    previous.reset();
    return next;
}

} // namespace odometry
