/*
 * Runs one SLAM step per call and keeps the map between calls. process turns a Slam::Input into a
 * pending key frame and may refine its odometry link with ICP. It then either relocalizes, when
 * the driver is lost, or searches for loop closures and tracks the pose against the local map.
 * After that it commits the key frame, runs bundle adjustment, culls or drops the previous key
 * frame and fills the Result. SyncSlamImpl holds the state that spans steps (tracked, localized,
 * lost counters, prior start state, gravity counter), while a Step record carries one step's
 * findings between the private operations. finish, or else the destructor, runs the final
 * optimisation and writes the map, trajectory, mapper output and mesh exactly once.
 */
#include "slam/sync_slam.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "cameras/depth_frame.hpp"
#include "cameras/frame_set.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/reconstruction.hpp"
#include "slam/debug_publisher.hpp"
#include "api/output_processor.hpp"
#include "slam/april_tag.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/deduplicator.hpp"
#include "slam/image_pyramid.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/landmark_localizer.hpp"
#include "slam/localizer.hpp"
#include "slam/loop_closure_optimizer.hpp"
#include "slam/map_culling.hpp"
#include "slam/map_point_creator.hpp"
#include "slam/mapping/mapper.hpp"
#include "slam/re_recognition.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/pose_optimizer.hpp"
#include "slam/registration/icp.hpp"
#include "slam/registration/multiway_registration.hpp"
#include "tracker/frame_set_images.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/files.hpp"
#include "util/logging.hpp"
#include "util/timing_statistics.hpp"

namespace slam {

namespace {

using KeyFrameFlags = DebugPublisher::KeyFrameFlags;

// Builds a flag set with only `bit` on, for key frames that are published with one marker such as
// the odometry pose or the discarded flag.
KeyFrameFlags singleFlag(int bit) {
    KeyFrameFlags flags;
    flags.set(static_cast<std::size_t>(bit));
    return flags;
}

// The camera's z axis in the map frame.
Eigen::Vector3d viewingDirection(const KeyFrame &keyFrame) {
    // keyFrameDecision compares dot products of these vectors with the cosine of an angle, which
    // assumes unit length. Normalising the pose first keeps the rotation matrix orthonormal, so
    // its column has length one.
    return Pose::rotationMatrix(Pose::normalized(keyFrame.pose)).col(2);
}

// Key frames take their clouds from the odometry, from the stereo pair or from depth pictures of
// the input. Without any, a reconstruction's mesh stays empty, which would show only at the end.
void warnWithoutKeyFrameDepth(const odometry::Parameters &parameters, const tracker::FrameSet &first) {
    const auto &slam = parameters.slam;
    // There is nothing to warn about when reconstruction is off or when the odometry's own cloud
    // is taken for key frames.
    if (!slam.reconstructionEnabled || slam.keyframeOdometryPointCloud) return;
    // All three must hold for stereo depth: depth frames asked for, stereo depth or disparity on,
    // and rectified images (rectified here or on input).
    const bool stereoDepth = slam.keyframeDepthFrames &&
        (parameters.odometry.stereoDepthEnabled || parameters.odometry.stereoDisparityEnabled) &&
        (parameters.tracker.useRectification || parameters.tracker.inputRectified);
    if (stereoDepth) return;
    const tracker::Image *image = first.images[0].get();
    const tracker::DepthFrame *depth = first.frames.empty() ? nullptr : first.frames.front()->depthFrame.get();
    // When the first input has an image, only that image's depth counts and the depth frame is not
    // consulted. The check only warns and never stops the run.
    if (image ? image->hasDepth() : depth && depth->hasDepth()) return;
    util::warn("reconstruction gets no depth for its key frames, so it makes no mesh: give the input depth "
               "pictures, or for a stereo camera set -useRectification=true -keyframeDepthFrames=true "
               "-stereoDepthEnabled=true");
}

} // namespace

// The one SyncSlam made by SyncSlam::create. It keeps its map and step state across process calls
// and must be called in input order.
class SyncSlamImpl : public SyncSlam {
public:
    SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput,
        api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher);
    ~SyncSlamImpl() override;

    void process(const Slam::Input &input, Slam::Result &result) override;
    void finish() override;

private:
    // What the sparse and the ICP loop-closure searches of one step found.
    struct LoopClosureResult {
        // Set by sparseLoopClosure when the loop-closure optimiser accepted the recognised
        // candidate.
        bool sparseFound = false;
        // Points at the map's own record of the recognised key frame, looked up by id, so it stays
        // valid only while that key frame is in the map.
        const KeyFrame *candidate = nullptr;
        // True when the closure was aligned by ICP instead of by the sparse matches alone. In that
        // case icpAlignedPose and icpAlignment hold the outcome.
        bool icpAlignmentUsed = false;
        // The key frame's pose relative to the candidate, that is inverse(candidate pose) composed
        // with the ICP-placed pose; it is stored as the recorded loop closure's relative pose.
        Pose icpAlignedPose;
        ICP::Result icpAlignment; // the registration behind icpAlignedPose, for display
        // True only when the ICP proximity search ran, after the sparse search found nothing.
        bool icpTried = false;
        bool icpFound = false;
        // Filled by the ICP proximity detection, which can succeed without naming one; both must
        // be set for a closure attempt.
        const KeyFrame *icpCandidate = nullptr;
        ICP::Result icp;
    };

    // Per-step facts shared by the private operations.
    struct Step {
        // These pointers are valid only during runStep. keyFrame first points at the pending
        // record and after the commit at the map's own record.
        const Slam::Input *input = nullptr;
        KeyFrame *keyFrame = nullptr;
        // Becomes null once the step removed this key frame, so later operations do not touch it.
        KeyFrame *previous = nullptr;
        // Filled by refineOdometryLink; tracking reads success to choose the pose optimiser's
        // mode.
        ICP::Result linkIcp;
        // True when ICP is on and the key frame has a cloud; this gates ICP loop-closure search
        // and ICP alignment in confirm.
        bool icpTried = false;
        // True only when the previous key frame also had a cloud and link refinement is enabled;
        // only then is the refinement drawn for debugging.
        bool icpRefinementAttempted = false;
        LoopClosureResult loopClosure;
        // The landmark localiser's answer; a true value skips pose tracking.
        bool landmarkAnswer = false;
        // Passed to the key-frame creator's map correction: true after relocalisation, a loop
        // closure, a removed previous key frame or a gravity alignment.
        bool mapMoved = false;
        const Camera *camera = nullptr; // the map's first camera
        const cv::Mat *image = nullptr; // of the first frame, when it has one
    };

    void runStep(const Slam::Input &input, Slam::Result &result);
    bool isLost() const;
    bool relocalize(Step &step);
    bool confirm(Step &step);
    void detectLoopClosure(Step &step);
    void sparseLoopClosure(Step &step);
    void icpLoopClosure(Step &step);
    bool icpAlignToCandidate(Step &step, const KeyFrame &candidate, Pose &out);
    Uncertainty loopClosureUncertainty(const Step &step) const;
    void publishImage(const Step &step, int channel, const std::function<cv::Mat(const cv::Mat &)> &draw);
    bool localMapTracking(KeyFrame &keyFrame, bool relaxed);
    bool keyFrameDecision(const KeyFrame &previous) const;
    void removeKeyFrame(int currentId, const KeyFrame &toRemove);
    void assembleResult(const KeyFrame &keyFrame, Slam::Result &result, bool full);
    void setKeyFrameResult(const KeyFrame &keyFrame, Slam::Result &result) const;
    void attachPointCloud(const Slam::Input &input, KeyFrame &keyFrame) const;
    void refineOdometryLink(Step &step, Slam::Result &result);
    void endStep(Step &step, bool keep, Slam::Result &result);
    void finalMapWork();
    std::unique_ptr<Mapper> buildMapper(api::OutputProcessor *outputProcessor, const tracker::FrameSet &firstFrameSet);

    void publishDebugKeyFrame(const KeyFrame &keyFrame, KeyFrameFlags flags);
    void publishDebugMap(const KeyFrame &keyFrame, const ICP::Result *linkIcp, const LoopClosureResult &loopClosure,
        const tracker::FrameSet &frameSet);

    // 1-3: settings, publisher, the shared map-point counter.
    const odometry::Parameters &parameters;
    // A reference into `parameters`, which therefore must outlive the driver.
    const odometry::Parameters::SlamGroup &settings;
    DebugPublisher *debugPublisher;
    // Shared by pointer with the key-frame creator. After a map is loaded it is raised above the
    // largest loaded id, so new points never reuse one; for example, loaded ids up to 41 give 42.
    int nextMapPointId = 1;
    // 4-19: the components, in construction order.
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    // The members below are declared in construction order, so destruction runs in reverse: the
    // mapper, whose callback uses reconstructionWorker, goes before it.
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<BundleAdjuster> bundleAdjuster;
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<ReRecognition> reRecognition;
    std::unique_ptr<MapCulling> mapCulling;
    std::unique_ptr<MapSearch> mapSearch;
    // Outlives the mapper, whose callback feeds it; destroying it writes the last mesh.
    std::unique_ptr<reconstruction::Reconstruction> reconstructionWorker; // only with dense reconstruction on
    std::unique_ptr<Map> map;
    std::unique_ptr<ICP> icp; // only with ICP on
    std::unique_ptr<MultiwayRegistration> multiway; // only when a multiway registration is asked for
    std::unique_ptr<Mapper> mapper; // only when mapping output is wanted or reconstruction is on
    std::unique_ptr<Localizer> localizer;
    std::unique_ptr<AprilTag> aprilTag; // only with tag detection on
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;
    // 20: step state.
    bool loadedMap = false;
    // Set before the final work runs, so a failing finish is not repeated by the destructor.
    bool finished = false; // the final map work ran (or failed)
    bool tracked = false;
    bool localized = false;
    int lostSteps = 0;
    int failedReRecognitions = 0;
    Eigen::Vector3d priorStartReference = Eigen::Vector3d::Zero();
    int priorStartState = 0;
    std::uint64_t gravityAlignmentCounter = 0;
    std::optional<int> stepKeyFrameId; // of the running step, once its key frame exists
    // The motion from the newest key frame left to the previous key frame the running step removed.
    std::optional<Pose> removedPreviousMotion;
    bool useOdometryPointCloud = false;
    // 21: what the trajectory file is expressed with.
    Eigen::Matrix4d outputTransform = Eigen::Matrix4d::Identity();
    // The first tracked frame's camera pose of the first input. It stays identity when that frame
    // set has no tracked frame and is written with outputTransform into the trajectory file.
    Eigen::Matrix4d firstCameraPose = Eigen::Matrix4d::Identity();
    // 22: per-step scratch.
    std::unique_ptr<ReRecognition::Result> candidateRecord = std::make_unique<ReRecognition::Result>();
    // Scratch sets reused across steps so that no step allocates them anew.
    absl::flat_hash_set<int> secondNeighbors;
    std::vector<tracker::Frame *> trackedFrames;
};

void SyncSlam::checkSettings(const odometry::Parameters &parameters) {
    // These checks run again in the constructor, so a driver made without them still refuses the
    // same settings.
    const auto &s = parameters.slam;
    if (!s.mapLoadPath.empty() && !s.fixedMap) throw std::invalid_argument("mapLoadPath requires: -fixedMap");
    if (s.orbFeatureCount > 0) ImagePyramid::checkSettings(s);
    // The level budgets are signed: a larger count is most often a negative one read as unsigned.
    if (s.orbFeatureCount > static_cast<unsigned>(std::numeric_limits<int>::max())) {
        throw std::invalid_argument(
            "orbFeatureCount must be at most 2147483647, got " + std::to_string(s.orbFeatureCount));
    }
}

namespace {

// A map to continue from: readable, and with key frames and map points both present or both absent.
void loadMapToTrackIn(Map &map, const std::string &path) {
    // loadMap's own failure, such as an unreadable file, passes through unchanged.
    loadMap(map, path);
    // Both parts empty is a valid start on an empty map. For example, 3 key frames with 0 map
    // points are refused.
    if ((map.keyFrameCount() == 0) != (map.mapPointCount() == 0)) {
        throw std::runtime_error(
            "Inconsistent map in " + path + ": key frames and map points must both be present or both absent");
    }
}

// The message of a file's error, with the file named once.
std::string namingFile(const std::string &key, const std::string &path, const std::exception &error) {
    const std::string text = error.what();
    // Example: with path "tags.json", the message "cannot read tags.json" stays as it is, while
    // "bad size" becomes "aprilTagPath tags.json: bad size".
    if (text.find(path) != std::string::npos) return text;
    return key + " " + path + ": " + text;
}

} // namespace

void SyncSlam::checkFiles(const odometry::Parameters &parameters) {
    const auto &s = parameters.slam;
    if (!s.mapLoadPath.empty()) {
        // The map is loaded into a throw-away map, only to fail before the run starts; the
        // constructor loads it again.
        std::unique_ptr<Map> map = Map::create();
        loadMapToTrackIn(*map, s.mapLoadPath);
    }
    if (AprilTag::isEnabled(parameters)) {
        try {
            // The detector is made without a publisher and dropped at once, only to surface file
            // and setting errors early.
            AprilTag::create(parameters, nullptr);
        } catch (const std::invalid_argument &e) {
            // An invalid_argument keeps its type, so callers can tell a setting error from a file
            // error; any other failure becomes a runtime_error.
            throw std::invalid_argument(namingFile("aprilTagPath", s.aprilTagPath, e));
        } catch (const std::exception &e) {
            throw std::runtime_error(namingFile("aprilTagPath", s.aprilTagPath, e));
        }
    }
    if (!s.mapSavePath.empty()) {
        const std::size_t slash = s.mapSavePath.find_last_of('/');
        // Example: "out/map.bin" gives "out/", "map.bin" gives "." and "/map.bin" gives "/". Only
        // the folder's existence is checked.
        const std::string folder = slash == std::string::npos ? "." : s.mapSavePath.substr(0, slash + 1);
        if (!util::isDirectory(folder)) {
            throw std::runtime_error("mapSavePath " + s.mapSavePath + ": the folder " + folder + " does not exist");
        }
    }
}

std::unique_ptr<SyncSlam> SyncSlam::create(const odometry::Parameters &parameters, const Slam::Input &firstInput,
    api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher) {
    return std::make_unique<SyncSlamImpl>(parameters, firstInput, outputProcessor, debugPublisher);
}

SyncSlamImpl::SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput,
    api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher)
    : parameters(parameters), settings(parameters.slam), debugPublisher(debugPublisher) {
    checkSettings(parameters);
    // MapPointCreator and the depth warning both read the first frame set, so a missing one stops
    // construction before any component is built.
    if (!firstInput.frameSet) throw std::invalid_argument("The first SLAM input has no frame set");
    // The key-frame creator takes the counter's address while the map-point creator takes it as an
    // argument, and both draw from the same counter.
    keyFrameCreator = KeyFrameCreator::create(&nextMapPointId, parameters,
        MapPointCreator::create(nextMapPointId, *firstInput.frameSet, parameters, debugPublisher));
    poseOptimizer = PoseOptimizer::create(parameters);
    bundleAdjuster = BundleAdjuster::create(parameters);
    deduplicator = Deduplicator::create(settings);
    // Components that take another by reference are built after it: the deduplicator before the
    // loop-closure optimiser, mapSearch before ICP, reRecognition before the localiser, and the
    // optimiser before the landmark localiser.
    loopClosureOptimizer = LoopClosureOptimizer::create(parameters, *deduplicator, debugPublisher);
    reRecognition = ReRecognition::create(parameters, debugPublisher);
    mapCulling = MapCulling::create(settings);
    mapSearch = MapSearch::create();
    reconstructionWorker = reconstruction::createAsyncReconstruction(parameters);
    warnWithoutKeyFrameDepth(parameters, *firstInput.frameSet);
    map = Map::create();
    // Built only where used, so that settings only they refuse stop nothing else.
    if (settings.icpEnabled) icp = ICP::create(parameters, *mapSearch);
    if (settings.multiwayAfterLoopClosure || settings.finalMultiwayRegistration) {
        multiway = MultiwayRegistration::create(parameters);
    }
    // It must come after reconstructionWorker, because its callback hands mapper output to that
    // worker.
    mapper = buildMapper(outputProcessor, *firstInput.frameSet);
    localizer = Localizer::create(*reRecognition);
    if (AprilTag::isEnabled(parameters)) aprilTag = AprilTag::create(parameters, debugPublisher);
    landmarkLocalizer = LandmarkLocalizer::create(parameters, *loopClosureOptimizer);

    useOdometryPointCloud = settings.keyframeOdometryPointCloud;
    outputTransform = parameters.imuToOutput;

    if (!settings.mapLoadPath.empty()) {
        loadMapToTrackIn(*map, settings.mapLoadPath);
        // The key-frame ids then continue after the last key frame in the map's reversed order.
        for (const MapPoint &point : map->mapPoints()) nextMapPointId = std::max(nextMapPointId, point.id + 1);
        if (map->keyFrameCount() > 0) keyFrameCreator->setNextKeyFrameId(map->keyFramesReversed().begin()->id + 1);
    }

    if (firstInput.frameSet) {
        firstInput.frameSet->getTrackedFrames(trackedFrames);
        // firstCameraPose keeps identity when the first input has no tracked frame.
        if (!trackedFrames.empty()) firstCameraPose = trackedFrames.front()->getCameraPose();
    }
    loadedMap = map->keyFrameCount() != 0;
    // Only an empty start counts as tracked. With a loaded map, the first step is lost and must
    // relocalize against it.
    tracked = map->keyFrameCount() == 0;
}

std::unique_ptr<Mapper> SyncSlamImpl::buildMapper(
    api::OutputProcessor *outputProcessor, const tracker::FrameSet &firstFrameSet) {
    // The callback captures `this` and feeds every mapper output to the reconstruction. A mapper
    // made here exists even without an output processor.
    if (reconstructionWorker) {
        return Mapper::create(outputProcessor, [this](std::shared_ptr<const murvex::mapping::MapperOutput> output) {
            reconstruction::handOverMapperOutput(*reconstructionWorker, parameters, std::move(output));
        }, firstFrameSet);
    }
    // Without reconstruction, a mapper exists only when the processor wants mapper output;
    // otherwise no mapping work is done at all.
    if (outputProcessor && outputProcessor->hasMapperOutputCallback()) {
        return Mapper::create(outputProcessor, nullptr, firstFrameSet);
    }
    return nullptr;
}

SyncSlamImpl::~SyncSlamImpl() {
    // The final work must not throw out of a destructor: a failure is reported and the rest goes on.
    try {
        // finish returns at once when it already ran, so this only does work when the owner never
        // called finish.
        finish();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Murvex ERROR: SLAM shut-down: %s\n", e.what());
    }
    // Members go in reverse order of construction.
}

void SyncSlamImpl::finish() {
    if (finished) return;
    finished = true;
    finalMapWork();
}

void SyncSlamImpl::finalMapWork() {
    // The final optimisation runs only when its result is used: by a map file or by a mapper.
    const bool wanted = !settings.mapSavePath.empty() || mapper;
    // One failure must not cost the other outputs: each is still written and handed on, and the
    // failures end the work after that, in one error.
    std::string failures;
    const auto noteFailure = [&](const std::string &failure) {
        failures += (failures.empty() ? "" : "; ") + failure;
    };
    try {
        // One try spans every round, so the first failing round ends the whole optimisation, and
        // the map is then saved as it stands. Zero rounds skip it.
        for (int round = 0; round < settings.finalOptimizationRounds; ++round) {
            // multiway exists here because the constructor builds it whenever
            // finalMultiwayRegistration is set.
            if (settings.finalMultiwayRegistration && wanted) multiway->registerAndOptimize(*map);
            if (settings.finalGlobalBundleAdjustment && wanted) bundleAdjuster->globalBundleAdjustment(*map);
        }
    } catch (const std::exception &e) {
        noteFailure(std::string("final map optimisation failed: ") + e.what());
    }
    // Each output has its own try, so, for example, a failed save still lets the trajectory be
    // written. The error then reads "final map optimisation failed: ...; mapSavePath ...: ...".
    if (!settings.mapSavePath.empty()) {
        try {
            saveMap(*map, settings.mapSavePath);
        } catch (const std::exception &e) {
            noteFailure(namingFile("mapSavePath", settings.mapSavePath, e));
        }
    }
    if (mapper) {
        mapper->updateMap(*map);
        // The argument marks this as the final callback, unlike the per-step trigger in endStep.
        mapper->triggerCallback(true);
        mapper->waitUntilIdle();
    }
    if (!settings.trajectoryPath.empty()) {
        try {
            writeTrajectoryJson(*map, outputTransform, firstCameraPose, settings.trajectoryPath);
        } catch (const std::exception &e) {
            noteFailure(namingFile("trajectoryPath", settings.trajectoryPath, e));
        }
    }
    // After the final mapping output, which is the mesh's last job.
    if (reconstructionWorker) {
        try {
            reconstructionWorker->finish();
        } catch (const std::exception &e) {
            noteFailure(e.what());
        }
    }
    if (!failures.empty()) throw std::runtime_error(failures);
}

// A step that throws takes its key frame and what it added back out of the map: the worker goes
// on with the next input, whose look-ups must not meet a key frame that is gone.
void SyncSlamImpl::process(const Slam::Input &input, Slam::Result &result) {
    // Snapshots taken so that a failed step leaves the lost and localisation state as if the step
    // never ran.
    const bool wasTracked = tracked, wasLocalized = localized;
    const int lostStepsBefore = lostSteps, failedReRecognitionsBefore = failedReRecognitions;
    try {
        runStep(input, result);
    } catch (...) {
        // A failure before the commit leaves the key frame pending. After the commit it is in the
        // map under stepKeyFrameId, unless it was already removed.
        if (map->pendingKeyFrame()) {
            map->discardPendingKeyFrame();
        } else if (stepKeyFrameId && map->findKeyFrame(*stepKeyFrameId)) {
            map->removeKeyFrame(*stepKeyFrameId);
        }
        stepKeyFrameId.reset();
        // The odometry held for the next link starts at the removed previous key frame: let it
        // start at the newest key frame left.
        if (removedPreviousMotion) keyFrameCreator->extendOdometryBack(*removedPreviousMotion);
        // Cleared so the next step starts without a motion from this one.
        removedPreviousMotion.reset();
        tracked = wasTracked;
        localized = wasLocalized;
        lostSteps = lostStepsBefore;
        failedReRecognitions = failedReRecognitionsBefore;
        // Rethrows the step's own exception, so the worker can answer this input with it.
        throw;
    }
}

void SyncSlamImpl::runStep(const Slam::Input &input, Slam::Result &result) {
    // Reset first, so a rollback after an early failure does not touch the previous step's key
    // frame.
    stepKeyFrameId.reset();
    removedPreviousMotion.reset();
    if (auto statistics = util::globalTimingStatistics(util::GlobalTimingStatistics::Slam)) statistics->nextFrame();
    // The trail's front supplies the key frame's time and pose just below, so an empty trail
    // cannot be served.
    MURVEX_ASSERT(!input.poseTrail.empty(), "x:909");

    // Result records are pooled, so every field this step reports is reset before use.
    result.localized = false;
    result.mapPoints.clear();
    result.keyFrames.clear();
    result.mesh.reset();
    result.icpApplied = false;
    {
        // A record from the trail's front exists even when the step ends lost; setKeyFrameResult
        // then overwrites it, and a full result replaces the list.
        Slam::Result::KeyFrame record;
        record.time = input.poseTrail.front().time;
        record.pose = input.poseTrail.front().pose;
        record.frameNumber = input.frameNumber;
        result.keyFrames.push_back(std::move(record));
    }
    if (input.externalPosesInUse) bundleAdjuster->releaseFirstKeyFrame();

    keyFrameCreator->createKeyFrame(*map, input, !tracked);
    Step step;
    step.input = &input;
    // createKeyFrame leaves its key frame pending in the map; the step later commits or discards
    // it.
    step.keyFrame = map->pendingKeyFrame();
    MURVEX_ASSERT(step.keyFrame != nullptr, "x:910");
    // Kept for process, which needs the id to remove the key frame after a failure past the
    // commit.
    stepKeyFrameId = step.keyFrame->id;
    step.previous = step.keyFrame->previous;
    KeyFrame &keyFrame = *step.keyFrame;
    // Without cameras in the map, step.camera stays null, and relocalisation and sparse loop
    // closure then do nothing.
    if (map->cameraCount() > 0) step.camera = &*map->cameras().begin();
    input.frameSet->getTrackedFrames(trackedFrames);
    if (const util::Bitmap *image = tracker::frameSetBitmap(*input.frameSet, trackedFrames, 0)) {
        step.image = &image->getMat();
    }

    // The cloud must be attached before refineOdometryLink, which needs it on the key frame.
    attachPointCloud(input, keyFrame);
    if (aprilTag) aprilTag->process(*input.frameSet, *map);
    refineOdometryLink(step, result);

    // Cleared each step so that no step reads the previous step's recognised key frame.
    candidateRecord->recognizedKeyFrame = nullptr;
    const bool lost = isLost();
    // A search needs internally produced poses, a tracked state, a map that may change (not a
    // fixed loaded one) and the search setting.
    const bool searchAllowed =
        !input.externalPosesInUse && tracked && !(loadedMap && settings.fixedMap) && settings.loopClosureSearch;

    bool trackingAnswer = true;
    if (lost) {
        // With landmarks, a lost step goes on to the commit whatever the landmark localiser
        // answers.
        if (settings.useLandmarks) {
            step.landmarkAnswer = landmarkLocalizer->localize(*map, *candidateRecord);
        } else if (!relocalize(step)) {
            assembleResult(keyFrame, result, false);
            endStep(step, false, result);
            return;
        }
    } else {
        if (searchAllowed) {
            if (settings.useLandmarks) {
                step.landmarkAnswer = landmarkLocalizer->localize(*map, *candidateRecord);
                // Clearing the map and running the same input again starts a new map from this key
                // frame. The outer step returns at once, because the inner one ran its own
                // endStep.
                if (!step.landmarkAnswer && landmarkLocalizer->shouldReset(*map)) {
                    // Start over on an empty map with the same input.
                    map->clear();
                    process(input, result);
                    return;
                }
            } else {
                detectLoopClosure(step);
            }
        }
        // A loop closure or a landmark answer has already placed the key frame, so pose tracking
        // runs only without them. With tracking off, trackingAnswer stays true.
        if (!step.loopClosure.sparseFound && !step.loopClosure.icpFound && !step.landmarkAnswer &&
            settings.slamPoseTracking) {
            // After a successful ICP link refinement, the pose optimiser runs in its other mode
            // and skips the map-point count of localMapTracking.
            if (step.linkIcp.success) {
                trackingAnswer = poseOptimizer->optimizePose(*map, keyFrame, true);
            } else {
                trackingAnswer = localMapTracking(keyFrame, false);
                publishImage(step, DebugPublisher::kChannelPoseOptimization,
                    [&](const cv::Mat &image) { return poseOptimizer->drawDebugImage(*map, image, keyFrame); });
            }
            if (trackingAnswer) {
                tracked = localized = true;
                lostSteps = failedReRecognitions = 0;
            } else if (loadedMap && settings.fixedMap) {
                // With lostStepLimit 3, the third consecutive failure marks the driver lost,
                // removes the previous key frame and discards this one.
                if (++lostSteps >= settings.lostStepLimit) {
                    tracked = false;
                    if (step.previous) removeKeyFrame(keyFrame.id, *step.previous);
                    assembleResult(keyFrame, result, false);
                    endStep(step, false, result);
                    return;
                }
            }
        }
    }

    // From here on the map's own record: optimisation and alignment move it, not the pending copy.
    KeyFrame &committed = map->commitPendingKeyFrame();
    step.keyFrame = &committed;
    // The previous key frame's odometry prior is turned off only when the newest one has a prior
    // to take over.
    if (settings.keepOnlyNewestKeyframePrior && committed.vioPriorEnabled && step.previous) {
        step.previous->vioPriorEnabled = false;
    }

    // A fixed map is never optimised; only sparse closures trigger the global adjustment, and
    // every other step adjusts locally.
    if (!settings.fixedMap) {
        const bool closed = step.loopClosure.sparseFound || step.loopClosure.icpFound;
        if (settings.multiwayAfterLoopClosure && closed) multiway->registerAndOptimize(*map);
        if (settings.globalBundleAdjustmentAfterLoopClosure && step.loopClosure.sparseFound) {
            bundleAdjuster->globalBundleAdjustment(*map);
        } else {
            bundleAdjuster->localBundleAdjustment(*map, -1, {});
        }
    }

    // The result is assembled before the previous key frame is removed, so its predecessor chain
    // can still include that key frame.
    assembleResult(committed, result, trackingAnswer);

    if (step.previous) {
        // The previous key frame's points are culled first, whether it is then kept or removed.
        mapCulling->cullKeyFrameMapPoints(*map, step.previous->id);
        // In a fixed map the previous key frame is always removed, so only the loaded key frames
        // and the newest one stay.
        if (settings.fixedMap || !keyFrameDecision(*step.previous)) {
            step.mapMoved = true;
            removeKeyFrame(committed.id, *step.previous);
            step.previous = nullptr;
        } else {
            mapCulling->cullAfterKeyFrame(*map);
        }
    }

    if (!settings.fixedMap && !settings.useLandmarks && !settings.useAbsolutePosePrior) {
        // The counter grows on every step, and `<=` lets alignment be tried for the first
        // gravityAlignmentKeyframes + 1 steps: a setting of 3 covers counters 0 to 3.
        if (gravityAlignmentCounter++ <= settings.gravityAlignmentKeyframes &&
            alignMapToGravity(*map, settings.gravityAlignmentMinAngle)) {
            step.mapMoved = true;
        }
    }
    // External poses are not corrected. Otherwise the creator learns the committed pose and
    // whether the map moved under it.
    if (!input.externalPosesInUse) keyFrameCreator->updateMapCorrection(committed.pose, step.mapMoved);
    if (mapper) mapper->addKeyFrame(committed, *input.frameSet);
    endStep(step, true, result);
}

void SyncSlamImpl::endStep(Step &step, bool keep, Slam::Result &result) {
    if (debugPublisher) {
        // Publishing comes before the discard, so a key frame that is about to be discarded is
        // still drawn with the discarded flag.
        publishDebugMap(*step.keyFrame, step.icpRefinementAttempted ? &step.linkIcp : nullptr, step.loopClosure,
            *step.input->frameSet);
    }
    if (!keep) map->discardPendingKeyFrame();
    result.mesh.reset();
    // The newest mesh the reconstruction has, which may lag the current step.
    if (reconstructionWorker) result.mesh = reconstructionWorker->latestMesh();
    if (mapper) {
        mapper->updateMap(*map);
        mapper->setMesh(result.mesh);
        mapper->triggerCallback(false);
    }
    // Last: a step that fails before this point leaves its odometry to the next key frame's link.
    keyFrameCreator->resetOdometryAccumulator();
}

void SyncSlamImpl::publishImage(const Step &step, int channel,
    const std::function<cv::Mat(const cv::Mat &)> &draw) {
    // draw runs only when an image exists and its channel is on, so the drawing costs nothing
    // otherwise.
    if (step.image && debugPublisher && debugPublisher->isEnabled(channel)) {
        debugPublisher->publishImage(channel, draw(*step.image));
    }
}

void SyncSlamImpl::attachPointCloud(const Slam::Input &input, KeyFrame &keyFrame) const {
    if (useOdometryPointCloud) {
        // Copy-constructed into a new shared cloud, so the key frame owns its own copy. An empty
        // odometry cloud leaves the key frame without one.
        if (!input.pointCloud.points.empty()) keyFrame.pointCloud = std::make_shared<util::PointCloud>(input.pointCloud);
        return;
    }
    // Plain stereo pictures carry a depth frame without depth, whose cloud is empty: no cloud then.
    const std::shared_ptr<tracker::DepthFrame> depthFrame = tracker::frameSetDepthFrame(*input.frameSet, trackedFrames);
    if (!depthFrame) return;
    std::shared_ptr<const util::PointCloud> cloud = depthFrame->getPointCloud();
    // A missing depth frame or a null cloud leaves the key frame without a cloud, and ICP then
    // skips it.
    if (cloud) keyFrame.pointCloud = std::make_shared<util::PointCloud>(*cloud);
}

void SyncSlamImpl::refineOdometryLink(Step &step, Slam::Result &result) {
    KeyFrame &keyFrame = *step.keyFrame;
    // Without a cloud neither ICP path can run, so icpTried stays false.
    if (!icp || !settings.icpEnabled || !keyFrame.pointCloud) return;
    step.icpTried = true;
    const KeyFrame *previous = step.previous;
    if (!previous || !previous->pointCloud || !settings.icpRefineOdometryLinks) return;
    // Without a link (the previous key frame left the pose trail) the refinement fails.
    step.icpRefinementAttempted = true;
    step.linkIcp = icp->refineVioTransform(*map, *previous, keyFrame);
    if (!step.linkIcp.success) return;
    // The old link's uncertainty is read before the link is removed, then reused for the ICP link.
    const Uncertainty uncertainty = map->odometryLink(previous->id, keyFrame.id).uncertainty();
    map->removeOdometryLink(previous->id, keyFrame.id);
    // The stored link is the inverse of the ICP pose, while the key frame is placed with the pose
    // itself, previous pose composed with ICP pose.
    map->addOdometryLink(previous->id, keyFrame.id) = OdometryLink(Pose::inverse(step.linkIcp.pose), uncertainty);
    keyFrame.pose = Pose::compose(previous->pose, step.linkIcp.pose);
    result.icpApplied = true;
}

bool SyncSlamImpl::isLost() const {
    // With landmarks, being lost means not localised by the landmark localiser; the tracked flag
    // is then ignored.
    if (settings.useLandmarks) return !landmarkLocalizer->isLocalized();
    return !tracked;
}

bool SyncSlamImpl::relocalize(Step &step) {
    KeyFrame &keyFrame = *step.keyFrame;
    if (!step.camera) return false;
    // Matching and tracking move the key frame's pose; a failed attempt restores it so the
    // discarded key frame leaves no trace.
    const Pose saved = keyFrame.pose;
    // Once localised, the cheaper re-recognition is tried first; each empty match counts as a
    // failure.
    if (localized) {
        reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, *step.camera, false, true, *candidateRecord);
        if (candidateRecord->matches.empty()) {
            ++failedReRecognitions;
        } else {
            failedReRecognitions = 0;
            publishImage(step, DebugPublisher::kChannelReRecognition,
                [&](const cv::Mat &image) { return reRecognition->drawDebugImage(image); });
            deduplicator->merge(*map, candidateRecord->matches);
            // Matches found but not confirmed reset the failure count, so the full localiser then
            // waits unless the driver was never localised.
            if (confirm(step)) return true;
        }
    }
    // Example with lostStepLimit 3 after an earlier localisation: two steps with no matches try
    // only re-recognition, and the third also runs the localiser.
    if (!localized || failedReRecognitions >= settings.lostStepLimit) {
        if (localizer->localize(*map, *step.camera, *candidateRecord)) {
            deduplicator->merge(*map, candidateRecord->matches);
            publishImage(step, DebugPublisher::kChannelLocalization,
                [&](const cv::Mat &image) { return localizer->drawDebugImage(image); });
            if (confirm(step)) return true;
        }
    }
    keyFrame.pose = saved;
    return false;
}

bool SyncSlamImpl::confirm(Step &step) {
    KeyFrame &keyFrame = *step.keyFrame;
    LoopClosureResult &loopClosure = step.loopClosure;
    bool ok = false;
    bool aligned = false;
    Pose alignedPose;
    // ICP alignment is used only when ICP ran this step and loop-closure alignment is on; without
    // a recognised key frame, relaxed local tracking decides.
    if (step.icpTried && settings.icpAlignLoopClosures) {
        loopClosure.icpAlignmentUsed = true;
        if (candidateRecord->recognizedKeyFrame) {
            ok = aligned = icpAlignToCandidate(step, *candidateRecord->recognizedKeyFrame, alignedPose);
        } else {
            ok = localMapTracking(keyFrame, true);
        }
    } else {
        loopClosure.icpAlignmentUsed = false;
        ok = localMapTracking(keyFrame, true);
    }
    if (!ok) return false;
    // A confirmed relocalisation moves the key frame against the odometry, so the map correction
    // must learn of it.
    step.mapMoved = true;
    tracked = localized = true;
    lostSteps = failedReRecognitions = 0;
    // The ICP-aligned pose is applied only after success, so a failure leaves the key frame's pose
    // untouched.
    if (aligned) keyFrame.pose = alignedPose;
    return true;
}

void SyncSlamImpl::detectLoopClosure(Step &step) {
    LoopClosureResult &loopClosure = step.loopClosure;
    KeyFrame &keyFrame = *step.keyFrame;
    // The ICP proximity search runs only when the sparse search found nothing.
    sparseLoopClosure(step);
    if (loopClosure.sparseFound) {
        step.mapMoved = true;
        if (settings.recordLoopClosures && loopClosure.candidate) {
            LoopClosure &record = map->addLoopClosure(keyFrame.id, loopClosure.candidate->id);
            // An ICP-aligned closure records its aligned relative pose; otherwise the pose comes
            // from the candidate's and key frame's poses, inverse(candidate) composed with the key
            // frame.
            record.relativePose = loopClosure.icpAlignmentUsed
                ? loopClosure.icpAlignedPose
                : Pose::compose(Pose::inverse(loopClosure.candidate->pose), keyFrame.pose);
            record.uncertainty = loopClosureUncertainty(step);
        }
        return;
    }
    // ICP proximity search needs the key frame's cloud.
    if (!step.icpTried) return;
    if (!settings.icpLoopClosureSearch) {
        loopClosure.icpTried = false;
        return;
    }
    loopClosure.icpTried = true;
    icpLoopClosure(step);
    if (loopClosure.icpFound) {
        step.mapMoved = true;
        if (settings.recordLoopClosures && loopClosure.icpCandidate) {
            LoopClosure &record = map->addLoopClosure(keyFrame.id, loopClosure.icpCandidate->id);
            record.relativePose = loopClosure.icp.pose;
            record.uncertainty = loopClosureUncertainty(step);
        }
    }
}

void SyncSlamImpl::sparseLoopClosure(Step &step) {
    LoopClosureResult &loopClosure = step.loopClosure;
    KeyFrame &keyFrame = *step.keyFrame;
    // Without a map camera no match is tried and the step stays without a candidate.
    if (!step.camera) return;
    if (debugPublisher) debugPublisher->setStage(DebugPublisher::kStageSearchStarted);
    reRecognition->matchMapPointsOutsideLocalMap(*map, keyFrame, *step.camera, false, true, *candidateRecord);
    if (candidateRecord->matches.empty()) return;
    publishImage(step, DebugPublisher::kChannelReRecognition,
        [&](const cv::Mat &image) { return reRecognition->drawDebugImage(image); });
    if (!settings.loopClosureSearch) return;
    std::optional<Pose> aligned;
    if (candidateRecord->recognizedKeyFrame) {
        // The candidate is looked up again by id, so a recognised key frame no longer in the map
        // gives no closure.
        loopClosure.candidate = map->findKeyFrame(candidateRecord->recognizedKeyFrame->id);
        if (loopClosure.candidate && step.icpTried && settings.icpAlignLoopClosures) {
            loopClosure.icpAlignmentUsed = true;
            Pose pose;
            // A failed ICP alignment ends the closure attempt; the sparse matches alone are not
            // used then.
            if (!icpAlignToCandidate(step, *loopClosure.candidate, pose)) return;
            aligned = pose;
            // pose is candidate pose composed with the ICP pose, so this relative pose equals that
            // ICP pose.
            loopClosure.icpAlignedPose = Pose::compose(Pose::inverse(loopClosure.candidate->pose), pose);
        } else {
            loopClosure.icpAlignmentUsed = false;
        }
    }
    if (!loopClosure.candidate) return;
    // aligned, when set, is the ICP placement of the key frame; otherwise the optimiser places it
    // from the matches.
    loopClosure.sparseFound = loopClosureOptimizer->optimizeLoopClosure(*map, keyFrame, loopClosure.candidate->id,
        aligned, candidateRecord->matches, true, settings.loopPathMaxIdGap, candidateRecord->stats);
    if (debugPublisher) {
        debugPublisher->setStage(
            loopClosure.sparseFound ? DebugPublisher::kStageLoopClosure : DebugPublisher::kStageNoLoopClosure);
    }
}

void SyncSlamImpl::icpLoopClosure(Step &step) {
    LoopClosureResult &loopClosure = step.loopClosure;
    KeyFrame &keyFrame = *step.keyFrame;
    // icpCandidate is passed in and tested afterwards; a successful result without a candidate is
    // not used.
    loopClosure.icp = icp->proximityDetection(*map, loopClosure.icpCandidate, keyFrame);
    if (!loopClosure.icp.success || !loopClosure.icpCandidate) return;
    // The ICP pose is relative to the candidate, so it is composed with the candidate's pose to
    // place the key frame in the map.
    const Pose placement = Pose::compose(loopClosure.icpCandidate->pose, loopClosure.icp.pose);
    // The optimiser needs statistics to fill, but an ICP closure publishes none, so these are
    // dropped.
    DebugPublisher::CurrentLoopClosureStats scratch;
    loopClosure.icpFound = loopClosureOptimizer->optimizeLoopClosure(*map, keyFrame, loopClosure.icpCandidate->id,
        placement, {}, true, settings.loopPathMaxIdGap, scratch);
}

bool SyncSlamImpl::icpAlignToCandidate(Step &step, const KeyFrame &candidate, Pose &out) {
    // The result stays in the step for publishDebugMap. Its start guess is the pose the
    // recognition estimated.
    const ICP::Result &r = step.loopClosure.icpAlignment =
        icp->refineLoopClosureTransform(*map, candidate, *step.keyFrame, candidateRecord->pose);
    // out is written only on success.
    if (r.success) out = Pose::compose(candidate.pose, r.pose);
    return r.success;
}

Uncertainty SyncSlamImpl::loopClosureUncertainty(const Step &step) const {
    // Value-initialised to zero, and returned so when there is no previous key frame or no link to
    // it.
    Uncertainty out{};
    if (!step.previous) return out;
    const OdometryLink *link = map->findOdometryLink(step.previous->id, step.keyFrame->id);
    if (!link) return out;
    const Uncertainty base = link->uncertainty();
    // Each entry is the odometry link's entry times the factor; for example, a factor of 2 turns
    // 0.01 into 0.02.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = settings.loopClosureRecordUncertaintyFactor * base[i];
    return out;
}

bool SyncSlamImpl::localMapTracking(KeyFrame &keyFrame, bool relaxed) {
    // The pose optimiser's false mode is used here, unlike the ICP-refined path in runStep.
    if (!poseOptimizer->optimizePose(*map, keyFrame, false)) return false;
    int count = 0;
    for (KeyPointObservation &observation : map->keyFrameObservations(keyFrame.id)) {
        const int id = observation.mapPointId;
        // A point seen only by this key frame has no other support, so it is re-placed from the
        // new pose instead of being counted.
        if (map->observationCount(id) == 1) {
            MapPoint &point = map->mapPoint(id, true);
            KeyPoint::worldPosition(observation, keyFrame.pose, *map, point.position);
        } else if (map->hasDescriptors(id)) {
            ++count;
        }
    }
    // Example with thresholds 20 and 10: 15 supported points pass only the relaxed check used in
    // relocalisation.
    return count >= (relaxed ? settings.localMapTrackingRelaxedMapPoints : settings.localMapTrackingMinMapPoints);
}

bool SyncSlamImpl::keyFrameDecision(const KeyFrame &previous) const {
    // Returns true to keep the previous key frame. Key frames holding loop closures are always
    // kept.
    if (!map->loopClosures(previous.id).empty()) return true;
    const bool notLocalized = settings.useLandmarks ? !landmarkLocalizer->isLocalized() : !tracked;
    if (notLocalized && !map->keyFrameLandmarkIds(previous.id).empty()) return true;
    // A key frame with a kind-1 prior is kept when its predecessor had none, so the first prior
    // after a gap survives.
    if (map->findPrior(previous.id, 1) && previous.previous && !map->findPrior(previous.previous->id, 1)) return true;
    // Example: an angle of 20 degrees gives a minimum cosine of about 0.94; an older key frame 10
    // degrees apart (cosine 0.985) and closer than the distance makes the previous one redundant.
    const double minCosine = std::cos(settings.keyframeDecisionAngle * M_PI / 180.0);
    const Eigen::Vector3d direction = viewingDirection(previous);
    for (const KeyFrame &other : map->keyFrames()) {
        // The loop stops at the first key frame whose id is not below the previous one's, so only
        // earlier entries in the map's order are compared.
        if (other.id >= previous.id) break;
        if (direction.dot(viewingDirection(other)) >= minCosine &&
            (previous.pose.position - other.pose.position).norm() < settings.keyframeDecisionDistance) {
            return false;
        }
    }
    return true;
}

void SyncSlamImpl::removeKeyFrame(int currentId, const KeyFrame &toRemove) {
    const int removedId = toRemove.id;
    const KeyFrame *before = toRemove.previous;
    // Chaining needs the link into the removed key frame; without it the motion is taken from
    // poses.
    const bool linkedBefore = before && map->hasOdometryLink(before->id, removedId);
    // A motion, not poses: the rest of the step may still move the whole map (gravity alignment).
    if (linkedBefore) {
        removedPreviousMotion = map->odometryLink(before->id, removedId).relativePose();
    } else {
        // The nearest older key frame in reversed order gives the motion from the removed key
        // frame's pose.
        for (const KeyFrame &older : map->keyFramesReversed()) {
            if (older.id >= removedId) continue;
            removedPreviousMotion = Pose::compose(Pose::inverse(toRemove.pose), older.pose);
            break;
        }
    }
    // Both links must exist for a chain; otherwise the key frame is removed and its links are not
    // bridged.
    if (linkedBefore && map->hasOdometryLink(removedId, currentId)) {
        const int beforeId = before->id;
        const OdometryLink chained =
            OdometryLink::chain(map->odometryLink(beforeId, removedId), map->odometryLink(removedId, currentId));
        map->removeOdometryLink(beforeId, removedId);
        map->removeOdometryLink(removedId, currentId);
        map->removeKeyFrame(removedId);
        map->addOdometryLink(beforeId, currentId) = chained;
        return;
    }
    map->removeKeyFrame(removedId);
}

void SyncSlamImpl::assembleResult(const KeyFrame &keyFrame, Slam::Result &result, bool full) {
    if (settings.useLandmarks) {
        result.localized = landmarkLocalizer->isLocalized();
    } else if (settings.useAbsolutePosePrior) {
        // Only kind-1 priors, the pose priors, count; steps without one leave the state unchanged.
        if (const Prior *prior = map->findPrior(keyFrame.id, 1)) {
            const Eigen::Vector3d &position = prior->payload().position;
            // State 0 means no prior was seen yet, 1 means the first prior's position is the
            // reference, and 2 means a later prior lay beyond absolutePriorStartDistance. State 2
            // is final.
            if (priorStartState == 0) {
                priorStartReference = position;
                priorStartState = 1;
            } else if (priorStartState == 1 &&
                       (position - priorStartReference).norm() > settings.absolutePriorStartDistance) {
                priorStartState = 2;
            }
        }
        result.localized = priorStartState == 2;
    } else {
        result.localized = localized;
    }

    const bool allPoints = settings.slamReportAllMapPoints;
    if (allPoints) {
        for (const MapPoint &point : map->mapPoints()) {
            Slam::Result::MapPoint record;
            record.id = point.id;
            record.trackId = keyFrameCreator->trackIdOfMapPoint(point.id);
            record.position = point.position;
            result.mapPoints.push_back(std::move(record));
        }
    }
    // A partial answer carries only the step's own key-frame record, plus every map point when
    // those are reported.
    if (!full) {
        setKeyFrameResult(keyFrame, result);
        return;
    }
    if (!allPoints) {
        for (const int id : map->keyFrameMapPointIds(keyFrame.id)) {
            const int trackId = keyFrameCreator->trackIdOfMapPoint(id);
            // Points seen once and not linked to an odometry track are left out, as are points
            // without descriptors.
            if ((map->observationCount(id) > 1 || trackId != -1) && map->hasDescriptors(id)) {
                Slam::Result::MapPoint record;
                record.id = id;
                record.trackId = trackId;
                record.position = map->mapPoint(id, true).position;
                result.mapPoints.push_back(std::move(record));
            }
        }
    }

    result.keyFrames.clear();
    const KeyFrame *current = &keyFrame;
    // The step's key frame and at most four predecessors, following the previous pointers.
    for (int n = 0; current && n < 5; ++n, current = current->previous) {
        Slam::Result::KeyFrame record;
        record.time = current->time;
        record.frameNumber = current->frameNumber;
        // The map's pose is inverted to give the record's matrix.
        record.pose = Pose::toMatrix(Pose::inverse(current->pose));
        const std::uint64_t recordIndex = result.keyFrames.size();
        // Each result map point observed by this key frame gets an observation whose index is the
        // point's position in mapPoints.
        for (std::size_t j = 0; j < result.mapPoints.size(); ++j) {
            Slam::Result::MapPoint &point = result.mapPoints[j];
            if (!map->hasObservation(current->id, point.id)) continue;
            Slam::Result::KeyFrameObservation observation;
            observation.index = j;
            const KeyPointObservation &keyPoints = map->observation(current->id, point.id);
            if (!keyPoints.keyPoints.empty()) {
                const KeyPoint &first = keyPoints.keyPoints.front();
                Eigen::Vector2d normalized;
                if (map->hasCamera(first.cameraId) && map->camera(first.cameraId).model &&
                    map->camera(first.cameraId).model->unproject({first.x, first.y}, normalized)) {
                    observation.x = static_cast<float>(normalized.x());
                    observation.y = static_cast<float>(normalized.y());
                    // The back-reference pairs this record's index with the observation's coming
                    // position, which equals the list's size before the push below.
                    point.observations.emplace_back(recordIndex, record.observations.size());
                }
            }
            record.observations.push_back(observation);
        }
        result.keyFrames.push_back(std::move(record));
    }
}

void SyncSlamImpl::setKeyFrameResult(const KeyFrame &keyFrame, Slam::Result &result) const {
    // The record pushed first in runStep, so back() always exists here.
    Slam::Result::KeyFrame &record = result.keyFrames.back();
    record.time = keyFrame.time;
    record.frameNumber = keyFrame.frameNumber;
    record.pose = Pose::toMatrix(Pose::inverse(keyFrame.pose));
}

void SyncSlamImpl::publishDebugKeyFrame(const KeyFrame &keyFrame, KeyFrameFlags flags) {
    DebugPublisher &publisher = *debugPublisher;
    publisher.publishKeyFrame(keyFrame.id, keyFrame.time, Pose::toMatrix(keyFrame.pose), flags);
    if (keyFrame.previous) publisher.publishLink(keyFrame.id, keyFrame.previous->id, DebugPublisher::kLinkPrevious);
    mapSearch->forEachCovisibleKeyFrame(
        *map, keyFrame.id,
        [&](int other) {
            // Only links to older key frames are drawn, so each covisible pair is drawn once when
            // every key frame is published.
            if (other < keyFrame.id) publisher.publishLink(other, keyFrame.id, DebugPublisher::kLinkCovisible);
        },
        1);
    if (keyFrame.pointCloud) publisher.publishPointCloud(keyFrame.id, keyFrame.pointCloud);
    for (const LoopClosure &closure : map->loopClosures(keyFrame.id)) {
        const KeyFrame *a = map->findKeyFrame(closure.keyFrameA, true);
        const KeyFrame *b = map->findKeyFrame(closure.keyFrameB, true);
        if (a && b) publisher.publishLoopClosureLink(a->pose.position, b->pose.position, closure.weight);
    }
    for (const Prior &prior : map->priors(keyFrame.id)) {
        // Only kind-1 priors carry a PosePrior payload, so other kinds are skipped.
        if (prior.kind() != 1) continue;
        const PosePrior &p = prior.payload();
        publisher.publishPrior(p.position, p.flag, p.orientation, p.matrix, Pose::toMatrix(keyFrame.pose));
    }
    for (const int landmarkId : map->keyFrameLandmarkIds(keyFrame.id)) {
        publisher.publishLandmarkObservation(Pose::toMatrix(map->landmark(landmarkId).pose),
            Pose::toMatrix(map->landmarkObservation(keyFrame.id, landmarkId).pose));
    }
}

void SyncSlamImpl::publishDebugMap(const KeyFrame &keyFrame, const ICP::Result *linkIcp,
    const LoopClosureResult &loopClosure, const tracker::FrameSet &frameSet) {
    DebugPublisher &publisher = *debugPublisher;
    publisher.beginFrame();
    if (frameSet.visualization) publisher.publishFrameVisualization(*frameSet.visualization);
    publisher.publishMap(*map);
    secondNeighbors.clear();
    mapSearch->findSecondNeighborMapPoints(
        *map, keyFrame, [&](int id) { secondNeighbors.insert(id); }, false, 1);
    // The odometry pose is drawn under a reserved id, separate from the map's key frames.
    publisher.publishKeyFrame(DebugPublisher::kOdometryPoseKeyFrameId, keyFrame.time,
        Pose::toMatrix(keyFrame.vioPose), singleFlag(DebugPublisher::kKeyFrameOdometryPose));
    publisher.publishRansacDebug(candidateRecord->ransac);

    // False for a discarded key frame, which is then drawn separately with the discarded flag.
    const bool committed = map->findKeyFrame(keyFrame.id) != nullptr;
    if (const KeyFrame *candidate = candidateRecord->recognizedKeyFrame) {
        if (committed && map->findKeyFrame(candidate->id)) {
            publisher.publishLink(keyFrame.id, candidate->id, DebugPublisher::kLinkCandidate);
        }
        // The pose the recognition estimated is drawn with every flag set, under the reserved
        // odometry id.
        publisher.publishKeyFrame(DebugPublisher::kOdometryPoseKeyFrameId, keyFrame.time,
            Pose::toMatrix(candidateRecord->pose), KeyFrameFlags().set());
    }
    for (const KeyFrame &other : map->keyFrames()) {
        KeyFrameFlags flags;
        flags.set(DebugPublisher::kKeyFrameInBundleAdjustment, bundleAdjuster->hadKeyFrame(other.id));
        flags.set(DebugPublisher::kKeyFrameFixedInBundleAdjustment, bundleAdjuster->isKeyFrameFixed(other.id));
        flags.set(DebugPublisher::kKeyFrameGauge, bundleAdjuster->isGaugeKeyFrame(other.id));
        publishDebugKeyFrame(other, flags);
    }
    if (!committed) publishDebugKeyFrame(keyFrame, singleFlag(DebugPublisher::kKeyFrameDiscarded));

    for (const MapPoint &point : map->mapPoints()) {
        int flags = 0;
        if (map->observationCount(point.id) < 2) flags |= DebugPublisher::kMapPointWeak;
        if (bundleAdjuster->hadMapPoint(point.id)) flags |= DebugPublisher::kMapPointInBundleAdjustment;
        if (bundleAdjuster->isMapPointFixed(point.id)) flags |= DebugPublisher::kMapPointFixedInBundleAdjustment;
        if (map->hasDescriptors(point.id)) flags |= DebugPublisher::kMapPointDescribed;
        if (map->hasObservation(keyFrame.id, point.id)) flags |= DebugPublisher::kMapPointInKeyFrame;
        if (secondNeighbors.contains(point.id)) flags |= DebugPublisher::kMapPointSecondNeighbor;
        if (keyFrameCreator->debugMapPointFlag(point.id)) flags |= DebugPublisher::kMapPointKeyFrameCreator;
        if (poseOptimizer->debugObservationFlag(keyFrame.id, point.id, 0)) {
            flags |= DebugPublisher::kMapPointPoseOptimizer;
        }
        if (reRecognition->debugMapPointFlag(point.id)) flags |= DebugPublisher::kMapPointReRecognition;
        if (poseOptimizer->isOutlier(point.id)) flags |= DebugPublisher::kMapPointOutlier;
        publisher.publishMapPoint(point.id, point.position, flags);
    }

    if (linkIcp) {
        // After a successful refinement the key frame's pose is the previous pose composed with
        // the ICP pose, so this reference is the previous key frame's placement.
        const Pose reference = Pose::compose(keyFrame.pose, Pose::inverse(linkIcp->pose));
        publisher.publishIcpRefinement(linkIcp->success, Pose::toMatrix(Pose::compose(reference, linkIcp->initialGuess)),
            Pose::toMatrix(Pose::compose(reference, linkIcp->pose)), Pose::toMatrix(reference),
            linkIcp->referenceDebug, linkIcp->readingDebug);
    }
    if (loopClosure.icpAlignmentUsed && loopClosure.candidate) {
        const Pose reference = loopClosure.candidate->pose;
        const ICP::Result &alignment = loopClosure.icpAlignment;
        publisher.publishLoopClosureAlignment(alignment.success,
            Pose::toMatrix(Pose::compose(reference, alignment.initialGuess)),
            Pose::toMatrix(Pose::compose(reference, alignment.pose)), Pose::toMatrix(reference),
            alignment.referenceDebug, alignment.readingDebug);
    }
    if (loopClosure.icpTried && loopClosure.icpCandidate && loopClosure.icp.referenceDebug &&
        loopClosure.icp.readingDebug) {
        const Pose reference = loopClosure.icpCandidate->pose;
        publisher.publishIcpLoopClosure(loopClosure.icp.success,
            Pose::toMatrix(Pose::compose(reference, loopClosure.icp.initialGuess)),
            Pose::toMatrix(Pose::compose(reference, loopClosure.icp.pose)), Pose::toMatrix(reference),
            loopClosure.icp.referenceDebug, loopClosure.icp.readingDebug);
    }
    for (const Landmark &landmark : map->landmarks()) publisher.publishLandmark(Pose::toMatrix(landmark.pose));
    publisher.endFrame();
    // The shared recognition record is emptied after drawing, so its matches and debug data do not
    // carry into the next step's picture.
    candidateRecord->recognizedKeyFrame = nullptr;
    candidateRecord->matches.clear();
    candidateRecord->ransac.clearDebug();
}

} // namespace slam
