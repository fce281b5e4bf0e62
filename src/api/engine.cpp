/*
 * Implements the engine behind the public API. The constructor turns the builder's parameters and
 * camera calibration into per-camera frame sizes, rolling-shutter data, layout options, optional
 * auto exposure, an output processor, the odometry control (unless recording only) and an optional
 * recorder. Each input method records first and then forwards to the control only while
 * odometryRuns() holds, so recordings keep inputs that the odometry ignores. The control calls
 * handleOutput, which turns each core output into a pooled public Output, drops non-finite ones,
 * adds travelled distance and extras, records the result and queues it on the output processor.
 * outputMutex guards the recorder, the output store, the travel state, the extras document and the
 * output camera lists.
 */
#include "api/engine_implementation.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "api/calibration.hpp"
#include "api/conversions.hpp"
#include "api/debug_parameters.hpp"
#include "api/engine_settings.hpp"
#include "api/gnss_output.hpp"
#include "api/output.hpp"
#include "api/output_conversion.hpp"
#include "api/output_processor.hpp"
#include "cameras/frame_rectifier.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/lidar_sample.hpp"
#include "odometry/output.hpp"
#include "recording/recorder.hpp"
#include "util/allocator.hpp"
#include "util/auto_exposure.hpp"
#include "util/gnss_converter.hpp"
#include "util/logging.hpp"

namespace api {
namespace {

// Fields the output conversion fills when the extras setting is on; the rest keep these values.
const char *const kOutputExtrasTemplate = R"({
    "positionCovariance": null, "velocityCovariance": null, "focalLength": 0.0,
    "travelledDistance": 0.0, "travelledDistanceXY": 0.0,
    "biasMean": {"gyroscopeAdditive": null, "accelerometerAdditive": null, "accelerometerTransform": null},
    "biasCovarianceDiagonal": {"gyroscopeAdditive": null, "accelerometerAdditive": null, "accelerometerTransform": null},
    "stationary": false, "stationaryVisual": false, "poseTrail": []})";

nlohmann::json vectorToJson(const Eigen::Vector3d &v) { return {{"x", v.x()}, {"y", v.y()}, {"z", v.z()}}; }

// Nested arrays in row order: element r of the result is row r of the matrix.
nlohmann::json matrix3ToJson(const Eigen::Matrix3d &m) {
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 0; r < 3; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2)});
    return rows;
}

} // namespace

InternalAPIImplementation::InternalAPIImplementation(EngineSetup setup, const ControlBuilder &buildControl)
    : outputExtras(nlohmann::json::parse(kOutputExtrasTemplate)), parameters(std::move(setup.parameters)),
      calibration(Calibration::create(setup.cameras, parameters->cameraScales, *parameters)),
      frontend(std::move(setup.frontend)), gnssConverter(util::GnssConverter::create()),
      lidarSamples("LidarSample"),
      outputStore(std::make_unique<util::Allocator<Output>>("API output store")), frameSets("FrameSet") {
    checkLowerLayerSettings(*parameters);
    warnSlamFilesWithoutSlam(*parameters);
    // One size entry per calibrated camera, using the same index i into cameraScales, so the
    // scales list needs at least as many entries as there are cameras.
    for (std::size_t i = 0; i < calibration->getImuToCameraMatrices().size(); ++i) {
        const CameraCalibration camera = calibration->getCameraCalibration(static_cast<int>(i));
        calibratedFrameSizes.push_back({camera.imageWidth, camera.imageHeight, parameters->cameraScales[i]});
    }
    frameSetConfigs.push_back(tracker::FrameSetConfig::create());
    frameSetConfigs.push_back(tracker::FrameSetConfig::create());
    for (const Calibration::RollingShutter &shutter : calibration->getRollingShutterParameters()) {
        rollingShutter.push_back({shutter.shutterRollTimeSeconds, shutter.rollingShutterLeftToRight});
    }
    const odometry::Parameters::TrackerGroup &tracker = parameters->tracker;
    layoutOptions.cameraOverlapMode = tracker.cameraOverlapMode;
    layoutOptions.cameraOverlapFraction = tracker.cameraOverlapFraction;
    layoutOptions.overlapProjectionDistance = tracker.overlapProjectionDistance;
    layoutOptions.useOrbDescriptors = tracker.useOrbDescriptors;
    layoutOptions.detectFreakFeatures = tracker.detectFreakFeatures;
    layoutOptions.loadFreakFeatures = tracker.loadFreakFeatures;
    // Calibrated sizes refuse no build: only the input calls say which cameras are fed and flowed
    // against each other, and each call checks its own pictures (checkFlowedFrameSizes).
    if (parameters->odometry.aeEnabled || parameters->autoExposureCallback) {
        // Auto exposure is created when the odometry setting enables it or the caller supplied a
        // callback; either one is enough.
        autoExposure =
            util::AutoExposure::create(autoExposureSettings(*parameters), parameters->autoExposureCallback);
    }
    OutputProcessor::Options outputOptions;
    outputOptions.vioQueueCapacity = parameters->odometry.vioOutputQueueSize;
    outputOptions.mapperQueueCapacity = parameters->odometry.mapperOutputQueueSize;
    outputOptions.dropOldest = parameters->odometry.outputQueueDropOldest;
    outputOptions.separateThreads = parameters->odometry.separateOutputThreads;
    imageFactory = tracker::Image::Factory::build(*parameters);
    outputProcessor = OutputProcessor::create(outputOptions);
    // In recording-only mode no control is built, so odometryRuns() is false for every input and
    // requireControl throws. Otherwise the control sends every core output back through
    // handleOutput and is given a raw pointer to the output processor.
    if (!parameters->recordingOnly) {
        control = buildControl(
            *parameters, [this](const odometry::Output &output) { handleOutput(output); }, outputProcessor.get());
    }
    const int threads = parameters->odometry.imageLibraryThreads;
    // This can only lower the image library's thread count: with 8 threads available, a setting of
    // 2 sets 2, and a setting of 16 leaves 8.
    if (threads < cv::getNumThreads()) cv::setNumThreads(threads);
    if (!parameters->recordingFolder.empty()) {
        recorder = recorder::Recorder::create(parameters->recordingFolder, *parameters);
    }
    keepColorFrames = parameters->odometry.storeColorFrames;
    outputProcessor->setMapperOutputCallback(parameters->mapperCallback);
}

InternalAPIImplementation::~InternalAPIImplementation() {
    // The odometry thread may still record outputs: take the recorder away under the lock
    // it records under, then let it drain.
    std::unique_ptr<recorder::Recorder> closing;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        closing = std::move(recorder);
    }
    closing.reset();
    // The control goes before the output processor whose pointer it holds, so no more outputs
    // arrive while the processor drains.
    control.reset();
    // The output processor drops what is still queued: the last frames' poses would be lost.
    outputProcessor->waitUntilDelivered();
    outputProcessor.reset();
}

void InternalAPIImplementation::setOutputCallback(OutputCallback callback) {
    outputProcessor->setVioOutputCallback(std::move(callback));
}

void InternalAPIImplementation::addAcc(double time, const murvex::Vector3d &acceleration) {
    if (recorder) recorder->recordAcc(time, acceleration);
    if (!odometryRuns()) return;
    // The control is asked to emit front-end outputs after accelerometer, gyroscope and trigger
    // inputs only; altitude, GNSS, VPS, pose and lidar inputs do not trigger this.
    control->addAcc(time, copyVector3d(acceleration));
    control->emitFrontEndOutputs();
}

void InternalAPIImplementation::addGyro(double time, const murvex::Vector3d &angularVelocity) {
    if (recorder) recorder->recordGyro(time, angularVelocity);
    if (!odometryRuns()) return;
    control->addGyro(time, copyVector3d(angularVelocity));
    control->emitFrontEndOutputs();
}

void InternalAPIImplementation::addAltitude(double time, float altitude) {
    if (recorder) recorder->recordAltitude(time, altitude);
    // Altitude, VPS and lidar each also need their own input switch; altitude and VPS samples are
    // still recorded when their switch is off.
    if (parameters->recordingOnly || !parameters->odometry.altitudeInputEnabled || !odometryRuns()) return;
    control->addAltitude(time, altitude);
}

void InternalAPIImplementation::addGnss(
    double time, const murvex::WgsCoordinates &coordinates, const murvex::Matrix3d &covariance) {
    // Accuracy is derived before recording so that the recording stores it next to the raw
    // covariance.
    const double accuracy = horizontalAccuracyFromCovariance(covariance);
    if (recorder) recorder->recordGnss(time, coordinates, covariance, accuracy);
    if (parameters->recordingOnly) return;
    // Even without fusion the first fix fixes the converter's origin.
    const Eigen::Vector3d enu = gnssConverter->toEnu(coordinates, accuracy, -1);
    if (!parameters->odometry.gnssFusionEnabled || !odometryRuns()) return;
    control->addGnss(time, enu, fromArray3x3(covariance));
}

void InternalAPIImplementation::addVps(double time, const std::vector<murvex::CameraRayTo3DMatch> &matches) {
    if (recorder) recorder->recordVps(time, matches);
    if (parameters->recordingOnly || !parameters->odometry.vpsInputEnabled || !odometryRuns()) return;
    control->addVps(time, matches);
}

void InternalAPIImplementation::addTrigger(double time, std::int32_t tag) {
    if (recorder) recorder->recordJson({{"time", time}, {"trigger", {{"tag", tag}}}});
    if (!odometryRuns()) return;
    control->addTrigger(time, tag);
    control->emitFrontEndOutputs();
}

void InternalAPIImplementation::addAbsolutePose(
    const murvex::Pose &pose, const murvex::Matrix3d &positionCovariance, double orientationVariance) {
    if (recorder) recorder->recordExternalPose(pose, positionCovariance, orientationVariance);
    if (parameters->recordingOnly) return;
    const murvex::Quaternion &q = pose.orientation;
    const double length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Drops orientations whose norm is not within 0.001 of 1: 1.0005 passes and 1.002 is dropped.
    // The negated comparison also drops NaN, and the rejected pose has already been recorded
    // above.
    if (!std::isfinite(length) || !(std::abs(length - 1.0) < 0.001)) return;
    if (!parameters->odometry.externalPoseFusionEnabled || !odometryRuns()) return;
    murvex::Pose outputPose = pose;
    // The pose is right-multiplied by imuToOutput before fusion; when that matrix is the identity,
    // this step is skipped and the pose is used as given.
    if (parameters->imuToOutput != Eigen::Matrix4d::Identity()) {
        outputPose = murvex::Pose::fromMatrix(pose.time, toArray4x4(poseToMatrix(pose) * parameters->imuToOutput));
    }
    odometry::SampleSync::PoseSample sample;
    sample.time = outputPose.time;
    sample.position = copyVector3d(outputPose.position);
    sample.orientation = fromPublicQuaternion(outputPose.orientation);
    sample.positionCovariance = fromArray3x3(positionCovariance);
    sample.orientationVariance = orientationVariance;
    control->addPoseSample(sample);
}

void InternalAPIImplementation::addLidar(const util::LidarSample &sample) {
    if (parameters->recordingOnly || !parameters->odometry.lidarInputEnabled || !odometryRuns()) return;
    // Lidar input is not recorded. The fields are assigned into a sample from the LidarSample
    // pool, and the control receives that pooled shared pointer.
    std::shared_ptr<util::LidarSample> pooled = lidarSamples.allocate();
    pooled->model = sample.model;
    pooled->startTime = sample.startTime;
    pooled->time = sample.time;
    pooled->points = sample.points;
    control->addLidar(pooled);
}

// Blocks until the output processor has delivered everything queued; the destructor does the same
// before dropping the processor.
void InternalAPIImplementation::waitForOutputs() { outputProcessor->waitUntilDelivered(); }

void InternalAPIImplementation::finishOdometry() {
    // With no control, as in recording-only mode or after glCleanup, this does nothing.
    if (control) control->finish();
}

void InternalAPIImplementation::glCleanup() {
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        // Resetting the store under outputMutex makes a concurrent handleOutput return early
        // instead of allocating from a destroyed pool.
        outputStore.reset();
    }
    // From here on odometryRuns() is false, so each later input is only recorded, with a single
    // warning.
    control.reset();
    // Inputs stop at countFrame() from now on, before any of these would be used again.
    visualizationHelper.reset();
    colorCopyPool.reset();
    grayCopyPool.reset();
    frameCopyPool.reset();
    imageFactory.reset();
}

// Both throw std::logic_error when there is no control.
void InternalAPIImplementation::lockBiases() { requireControl("lockBiases").lockBiases(); }
void InternalAPIImplementation::conditionOnLastPose() {
    requireControl("conditionOnLastPose").conditionOnLastPose();
}

void InternalAPIImplementation::connectDebugApi(odometry::DebugAPI &api) {
    // Recording-only mode returns quietly here, while a call after glCleanup reaches
    // requireControl and throws.
    if (parameters->recordingOnly) return;
    odometry::Control &odometry = requireControl("connectDebugApi");
    debugApi = &api;
    odometry.connectDebugAPI(debugApi);
    if (autoExposure) {
        // The auto-exposure debug hook is connected only when the debug API returns a non-null
        // one.
        if (void *hook = api.autoExposureDebugHook()) autoExposure->connectDebugApi(hook);
    }
}

util::GnssConverter &InternalAPIImplementation::getGnssConverter() { return *gnssConverter; }

void InternalAPIImplementation::recordJsonString(const std::string &jsonText) {
    if (!recorder) return;
    // Parsing with exceptions off gives a discarded value for bad text, which is turned into
    // std::invalid_argument; without a recorder the text is not parsed at all.
    const nlohmann::json value = nlohmann::json::parse(jsonText, nullptr, false);
    if (value.is_discarded()) throw std::invalid_argument("recordJsonString: the text is not valid JSON");
    recorder->recordJson(value);
}

void InternalAPIImplementation::recordJson(const nlohmann::json &value) {
    if (recorder) recorder->recordJson(value);
}

bool InternalAPIImplementation::odometryRuns() {
    if (parameters->recordingOnly) return false;
    if (control) return true;
    // The warning is issued once per engine and only in the after-cleanup case; recording-only
    // mode returns false silently.
    if (!warnedAfterCleanup) {
        warnedAfterCleanup = true;
        util::warn("input after GL cleanup is ignored");
    }
    return false;
}

odometry::Control &InternalAPIImplementation::requireControl(const char *operation) {
    if (!control) {
        throw std::logic_error(std::string(operation) + ": no odometry runs (recording only or after glCleanup)");
    }
    return *control;
}

void InternalAPIImplementation::handleOutput(const odometry::Output &core) {
    std::shared_ptr<Output> output;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (!outputStore) return; // after glCleanup
        output = outputStore->allocate();
        // Camera set-up on the input thread may be changing the lists.
        output->outputCameras.cameraToOutput = outputCameras.cameraToOutput;
        output->outputCameras.cameras = outputCameras.cameras;
    }
    // The conversion below runs without the lock, which is taken again only for the travel state,
    // extras, recording and queueing.
    const Eigen::Matrix4d &imuToOutput = parameters->imuToOutput;
    // A recycled output: every field is written again.
    output->tag = core.tag;
    output->poseTrail.clear();
    bool finite = true;
    if (core.poseTrail) {
        output->poseTrail.reserve(core.poseTrail->size());
        for (const auto &element : *core.poseTrail) {
            output->poseTrail.push_back(
                toOutputPose(imuToOutput, element.time, element.position, element.orientation));
            // A single non-finite pose in the trail is enough to drop the whole output.
            finite = finite && isFinite(output->poseTrail.back());
        }
    }
    output->pose = toOutputPose(imuToOutput, core.time, core.pose.position, core.pose.orientation);
    // A pose no caller can use: never published, and never counted as travelled distance.
    if (!finite || !isFinite(output->pose)) {
        nonFiniteOutputs.drop("output");
        return;
    }
    output->points.clear();
    if (core.pointFeatures) {
        for (const auto &point : *core.pointFeatures) {
            output->points.push_back({point.id, copyVector3d(point.position), point.kind});
        }
    }
    output->status = odometry::toTrackingStatus(core.status);
    const Eigen::Vector3d angularVelocity = core.angularVelocity.cast<double>();
    output->angularVelocity = copyVector3d(angularVelocity);
    Eigen::Vector3d velocity, acceleration;
    // applyLeverArm fills velocity and acceleration from the IMU values, the orientation, the
    // angular velocity and imuToOutput.
    applyLeverArm(imuToOutput, core.pose.orientation, core.velocity, angularVelocity,
        core.acceleration.cast<double>(), velocity, acceleration);
    output->velocity = copyVector3d(velocity);
    output->acceleration = copyVector3d(acceleration);
    output->focalLength = core.focalLength;
    output->positionCovariance = toArray3x3(core.positionCovariance);
    output->velocityCovariance = toArray3x3(core.velocityCovariance);
    output->gyroscopeAdditiveBiasMean = copyVector3d(core.gyroscopeBias);
    output->accelerometerAdditiveBiasMean = copyVector3d(core.accelerometerBias);
    output->accelerometerTransformBiasMean = copyVector3d(core.accelerometerTransform);
    output->gyroscopeAdditiveBiasVariance = copyVector3d(core.gyroscopeBiasVariance);
    output->accelerometerAdditiveBiasVariance = copyVector3d(core.accelerometerBiasVariance);
    output->accelerometerTransformBiasVariance = copyVector3d(core.accelerometerTransformVariance);
    output->stationaryVisual = core.stationaryVisual;
    output->stationaryImu = core.stationaryImu;
    // Cleared first so that a recycled output never keeps an earlier GNSS pose.
    output->globalPose.reset();
    if (core.gnss) {
        const murvex::Pose enuPose =
            toOutputPose(imuToOutput, core.time, core.gnss->position, core.gnss->orientation);
        // A non-finite GNSS pose drops the whole output, including a finite local pose, and also
        // skips the distance update.
        if (!isFinite(enuPose)) {
            nonFiniteOutputs.drop("output");
            return;
        }
        output->globalPose = makeGnssVioOutput(output->outputCameras, enuPose, core.gnss->velocity,
            core.gnss->positionCovariance, core.gnss->velocityCovariance, *gnssConverter);
    }

    std::lock_guard<std::mutex> lock(outputMutex);
    // The totals are read before update adds this pose, so an output reports the distance up to
    // the previous pose: with 10 m so far, this output says 10 m and its own step is added
    // afterwards.
    output->travelledDistance = travelState.total;
    output->travelledDistanceXY = travelState.horizontalTotal;
    travelState.update(core.time, core.pose.position);
    output->extrasJson.clear();
    // fillExtras edits the shared outputExtras document, so it depends on running under this lock.
    if (parameters->odometry.outputJsonExtras) fillExtras(core, *output);
    // Recording happens under outputMutex, the same lock under which the destructor takes the
    // recorder away.
    if (recorder) recorder->recordVioOutput(output);
    outputProcessor->addVioOutput(std::move(output));
}

// Keys are overwritten in one long-lived document, so a key not set here keeps its template value
// or a value from an earlier output; poseTrail stays [] while the trail setting is off.
void InternalAPIImplementation::fillExtras(const odometry::Output &core, Output &output) {
    nlohmann::json &extras = outputExtras;
    extras["positionCovariance"] = matrix3ToJson(core.positionCovariance);
    extras["velocityCovariance"] = matrix3ToJson(core.velocityCovariance);
    extras["focalLength"] = static_cast<double>(core.focalLength);
    extras["travelledDistance"] = travelState.total;
    extras["travelledDistanceXY"] = travelState.horizontalTotal;
    extras["biasMean"]["gyroscopeAdditive"] = vectorToJson(core.gyroscopeBias);
    extras["biasMean"]["accelerometerAdditive"] = vectorToJson(core.accelerometerBias);
    extras["biasMean"]["accelerometerTransform"] = vectorToJson(core.accelerometerTransform);
    extras["biasCovarianceDiagonal"]["gyroscopeAdditive"] = vectorToJson(core.gyroscopeBiasVariance);
    extras["biasCovarianceDiagonal"]["accelerometerAdditive"] = vectorToJson(core.accelerometerBiasVariance);
    extras["biasCovarianceDiagonal"]["accelerometerTransform"] = vectorToJson(core.accelerometerTransformVariance);
    // "stationary" is the IMU's verdict, kept under both names.
    extras["stationary"] = core.stationaryImu;
    // stationaryImu is not in the template, so the first call adds this key.
    extras["stationaryImu"] = core.stationaryImu;
    extras["stationaryVisual"] = core.stationaryVisual;
    if (parameters->odometry.outputJsonPoseTrail) {
        nlohmann::json trail = nlohmann::json::array();
        // The trail comes from poses already converted by toOutputPose, and it writes w first,
        // unlike the public x, y, z, w order.
        for (const murvex::Pose &pose : output.poseTrail) {
            trail.push_back({{"time", pose.time},
                {"position", {{"x", pose.position.x}, {"y", pose.position.y}, {"z", pose.position.z}}},
                {"orientation", {{"w", pose.orientation.w}, {"x", pose.orientation.x},
                                    {"y", pose.orientation.y}, {"z", pose.orientation.z}}}});
        }
        extras["poseTrail"] = std::move(trail);
    }
    // Each output gets its own serialised string, so later edits of the document do not change
    // earlier outputs.
    output.extrasJson = extras.dump();
}

std::unique_ptr<InternalAPI> createEngine(EngineSetup setup, const ControlBuilder &buildControl) {
    // Passes buildControl on to the constructor, which calls it once, or not at all in
    // recording-only mode.
    return std::make_unique<InternalAPIImplementation>(std::move(setup), buildControl);
}

} // namespace api
