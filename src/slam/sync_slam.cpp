#include "slam/sync_slam.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <Eigen/Geometry>

#include "cameras/depth_frame.hpp"
#include "cameras/frame_set.hpp"
#include "parameters/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/key_frame_creator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_file.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/pose_optimizer.hpp"
#include "slam/registration/icp.hpp"
#include "slam/registration/multiway_registration.hpp"
#include "util/logging.hpp"
#include "util/timing_statistics.hpp"

namespace slam {

namespace {

using KeyFrameFlags = DebugPublisher::KeyFrameFlags;

KeyFrameFlags singleFlag(int bit) {
    KeyFrameFlags flags;
    flags.set(static_cast<std::size_t>(bit));
    return flags;
}

// The camera's z axis in the map frame.
Eigen::Vector3d viewingDirection(const KeyFrame &keyFrame) {
    return Pose::rotationMatrix(Pose::normalized(keyFrame.pose)).col(2);
}

} // namespace

class SyncSlamImpl : public SyncSlam {
public:
    SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput,
        api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher);
    ~SyncSlamImpl() override;

    void process(const Slam::Input &input, Slam::Result &result) override;

private:
    // What the sparse and the ICP loop-closure searches of one step found.
    struct LoopClosureResult {
        bool sparseFound = false;
        const KeyFrame *candidate = nullptr;
        bool icpAlignmentUsed = false;
        Pose icpAlignedPose;
        bool icpTried = false;
        bool icpFound = false;
        const KeyFrame *icpCandidate = nullptr;
        ICP::Result icp;
    };

    // Per-step facts shared by the private operations.
    struct Step {
        const Slam::Input *input = nullptr;
        KeyFrame *keyFrame = nullptr;
        KeyFrame *previous = nullptr;
        ICP::Result linkIcp;
        bool icpTried = false;
        bool icpRefinementAttempted = false;
        LoopClosureResult loopClosure;
        bool mapMoved = false;
    };

    bool isLost() const;
    bool relocalize(Step &step);
    bool confirm(Step &step);
    void detectLoopClosure(Step &step);
    bool localMapTracking(KeyFrame &keyFrame, bool relaxed);
    bool keyFrameDecision(const KeyFrame &previous) const;
    void removeKeyFrame(int currentId, const KeyFrame &toRemove);
    void assembleResult(const KeyFrame &keyFrame, Slam::Result &result, bool full);
    void setKeyFrameResult(const KeyFrame &keyFrame, Slam::Result &result) const;
    void attachPointCloud(const Slam::Input &input, KeyFrame &keyFrame) const;
    void refineOdometryLink(Step &step, Slam::Result &result);
    void endStep(Step &step, bool keep, Slam::Result &result);
    void finalMapWork();

    void publishDebugKeyFrame(const KeyFrame &keyFrame, KeyFrameFlags flags);
    void publishDebugMap(const KeyFrame &keyFrame, const ICP::Result *linkIcp, const LoopClosureResult &loopClosure,
        const tracker::FrameSet &frameSet);

    // 1-3: settings, publisher, the shared map-point counter.
    const odometry::Parameters &parameters;
    const odometry::Parameters::SlamGroup &settings;
    DebugPublisher *debugPublisher;
    int nextMapPointId = 1;
    // 4-19: the components, in construction order.
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<Map> map;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<MultiwayRegistration> multiway;
    // 20: step state.
    bool loadedMap = false;
    bool tracked = false;
    bool localized = false;
    int lostSteps = 0;
    int failedReRecognitions = 0;
    Eigen::Vector3d priorStartReference = Eigen::Vector3d::Zero();
    int priorStartState = 0;
    std::uint64_t gravityAlignmentCounter = 0;
    bool useOdometryPointCloud = false;
    // 21: what the trajectory file is expressed with.
    Eigen::Matrix4d outputTransform = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d firstCameraPose = Eigen::Matrix4d::Identity();
    // 22: per-step scratch.
    absl::flat_hash_set<int> secondNeighbors;
    std::vector<tracker::Frame *> trackedFrames;
};

void SyncSlam::checkSettings(const odometry::Parameters &parameters) {
    const auto &s = parameters.slam;
    if (!s.mapLoadPath.empty() && !s.fixedMap) throw std::invalid_argument("mapLoadPath requires: -fixedMap");
    if (s.reconstructionEnabled) {
        throw std::invalid_argument("Not built with support for dense reconstruction with SLAM (reconstructionEnabled)");
    }
}

std::unique_ptr<SyncSlam> SyncSlam::create(const odometry::Parameters &parameters, const Slam::Input &firstInput,
    api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher) {
    return std::make_unique<SyncSlamImpl>(parameters, firstInput, outputProcessor, debugPublisher);
}

SyncSlamImpl::SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput,
    api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher)
    : parameters(parameters), settings(parameters.slam), debugPublisher(debugPublisher) {
    (void)outputProcessor;
    checkSettings(parameters);
    keyFrameCreator = KeyFrameCreator::create(&nextMapPointId, parameters, nullptr);
    poseOptimizer = PoseOptimizer::create(parameters);
    mapSearch = MapSearch::create();
    map = Map::create();
    icp = ICP::create(parameters, *mapSearch);
    multiway = MultiwayRegistration::create(parameters);

    useOdometryPointCloud = settings.keyframeOdometryPointCloud;
    outputTransform = parameters.imuToOutput;

    if (!settings.mapLoadPath.empty()) {
        loadMap(*map, settings.mapLoadPath);
        // A file with key frames but no map points (or the reverse) is not a map we can track in.
        if ((map->keyFrameCount() == 0) != (map->mapPointCount() == 0)) {
            throw std::runtime_error("Inconsistent map in " + settings.mapLoadPath +
                                     ": key frames and map points must both be present or both absent");
        }
        for (const MapPoint &point : map->mapPoints()) nextMapPointId = std::max(nextMapPointId, point.id + 1);
        if (map->keyFrameCount() > 0) keyFrameCreator->setNextKeyFrameId(map->keyFramesReversed().begin()->id + 1);
    }

    if (firstInput.frameSet) {
        firstInput.frameSet->getTrackedFrames(trackedFrames);
        if (!trackedFrames.empty()) firstCameraPose = trackedFrames.front()->getCameraPose();
    }
    loadedMap = map->keyFrameCount() != 0;
    tracked = map->keyFrameCount() == 0;
}

SyncSlamImpl::~SyncSlamImpl() {
    // The final work must not throw out of a destructor: a failure is reported and the rest goes on.
    try {
        finalMapWork();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Murvex ERROR: SLAM shut-down: %s\n", e.what());
    }
    // Members go in reverse order of construction.
}

void SyncSlamImpl::finalMapWork() {
    const bool wanted = !settings.mapSavePath.empty();
    for (int round = 0; round < settings.finalOptimizationRounds; ++round) {
        if (settings.finalMultiwayRegistration && wanted) multiway->registerAndOptimize(*map);
    }
    if (!settings.mapSavePath.empty()) saveMap(*map, settings.mapSavePath);
    if (!settings.trajectoryPath.empty()) {
        writeTrajectoryJson(*map, outputTransform, firstCameraPose, settings.trajectoryPath);
    }
}

void SyncSlamImpl::process(const Slam::Input &input, Slam::Result &result) {
    if (auto statistics = util::globalTimingStatistics(util::GlobalTimingStatistics::Slam)) statistics->nextFrame();
    MURVEX_ASSERT(!input.poseTrail.empty(), "x:909");

    result.localized = false;
    result.mapPoints.clear();
    result.keyFrames.clear();
    result.mesh.reset();
    result.icpApplied = false;
    {
        Slam::Result::KeyFrame record;
        record.time = input.poseTrail.front().time;
        record.pose = input.poseTrail.front().pose;
        record.frameNumber = input.frameNumber;
        result.keyFrames.push_back(std::move(record));
    }

    keyFrameCreator->createKeyFrame(*map, input, !tracked);
    Step step;
    step.input = &input;
    step.keyFrame = map->pendingKeyFrame();
    MURVEX_ASSERT(step.keyFrame != nullptr, "x:910");
    step.previous = step.keyFrame->previous;
    KeyFrame &keyFrame = *step.keyFrame;

    attachPointCloud(input, keyFrame);
    refineOdometryLink(step, result);

    const bool lost = isLost();
    const bool searchAllowed =
        !input.externalPosesInUse && tracked && !(loadedMap && settings.fixedMap) && settings.loopClosureSearch;

    bool trackingAnswer = true;
    if (lost) {
        if (!relocalize(step)) {
            assembleResult(keyFrame, result, false);
            endStep(step, false, result);
            return;
        }
    } else {
        if (searchAllowed) detectLoopClosure(step);
        if (!step.loopClosure.sparseFound && !step.loopClosure.icpFound && settings.slamPoseTracking) {
            if (step.linkIcp.success) {
                trackingAnswer = poseOptimizer->optimizePose(*map, keyFrame, true);
            } else {
                trackingAnswer = localMapTracking(keyFrame, false);
            }
            if (trackingAnswer) {
                tracked = localized = true;
                lostSteps = failedReRecognitions = 0;
            } else if (loadedMap && settings.fixedMap) {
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

    map->commitPendingKeyFrame();
    if (settings.keepOnlyNewestKeyframePrior && map->findPrior(keyFrame.id, 1) && step.previous) {
        map->removePriors(step.previous->id);
    }

    assembleResult(keyFrame, result, trackingAnswer);

    if (step.previous) {
        if (settings.fixedMap || !keyFrameDecision(*step.previous)) {
            step.mapMoved = true;
            removeKeyFrame(keyFrame.id, *step.previous);
            step.previous = nullptr;
        }
    }

    if (!settings.fixedMap && !settings.useLandmarks && !settings.useAbsolutePosePrior) ++gravityAlignmentCounter;
    if (!input.externalPosesInUse) keyFrameCreator->updateMapCorrection(keyFrame.pose, step.mapMoved);
    endStep(step, true, result);
}

void SyncSlamImpl::endStep(Step &step, bool keep, Slam::Result &result) {
    keyFrameCreator->resetOdometryAccumulator();
    if (debugPublisher) {
        publishDebugMap(*step.keyFrame, step.icpRefinementAttempted ? &step.linkIcp : nullptr, step.loopClosure,
            *step.input->frameSet);
    }
    if (!keep) map->discardPendingKeyFrame();
    result.mesh.reset();
}

void SyncSlamImpl::attachPointCloud(const Slam::Input &input, KeyFrame &keyFrame) const {
    if (useOdometryPointCloud) {
        if (!input.pointCloud.points.empty()) keyFrame.pointCloud = std::make_shared<util::PointCloud>(input.pointCloud);
        return;
    }
    if (!input.frameSet || input.frameSet->frames.empty()) return;
    const auto &depthFrame = input.frameSet->frames.front()->depthFrame;
    if (!depthFrame) return;
    std::shared_ptr<const util::PointCloud> cloud = depthFrame->getPointCloud();
    if (cloud) keyFrame.pointCloud = std::make_shared<util::PointCloud>(*cloud);
}

void SyncSlamImpl::refineOdometryLink(Step &step, Slam::Result &result) {
    KeyFrame &keyFrame = *step.keyFrame;
    if (!icp || !settings.icpEnabled || !keyFrame.pointCloud) return;
    step.icpTried = true;
    const KeyFrame *previous = step.previous;
    if (!previous || !previous->pointCloud || !settings.icpRefineOdometryLinks) return;
    step.icpRefinementAttempted = true;
    step.linkIcp = icp->refineVioTransform(*map, *previous, keyFrame);
    if (!step.linkIcp.success) return;
    const Uncertainty uncertainty = map->odometryLink(previous->id, keyFrame.id).uncertainty();
    map->removeOdometryLink(previous->id, keyFrame.id);
    map->addOdometryLink(previous->id, keyFrame.id) = OdometryLink(Pose::inverse(step.linkIcp.pose), uncertainty);
    keyFrame.pose = Pose::compose(previous->pose, step.linkIcp.pose);
    result.icpApplied = true;
}

bool SyncSlamImpl::isLost() const {
    return !tracked;
}

bool SyncSlamImpl::relocalize(Step &step) {
    (void)step;
    return false;
}

bool SyncSlamImpl::confirm(Step &step) {
    if (!localMapTracking(*step.keyFrame, true)) return false;
    step.mapMoved = true;
    tracked = localized = true;
    lostSteps = failedReRecognitions = 0;
    return true;
}

void SyncSlamImpl::detectLoopClosure(Step &step) {
    (void)step;
}

bool SyncSlamImpl::localMapTracking(KeyFrame &keyFrame, bool relaxed) {
    if (!poseOptimizer->optimizePose(*map, keyFrame, false)) return false;
    int count = 0;
    for (KeyPointObservation &observation : map->keyFrameObservations(keyFrame.id)) {
        const int id = observation.mapPointId;
        if (map->observationCount(id) == 1) {
            MapPoint &point = map->mapPoint(id, true);
            KeyPoint::worldPosition(observation, keyFrame.pose, *map, point.position);
        } else if (map->hasDescriptors(id)) {
            ++count;
        }
    }
    return count >= (relaxed ? settings.localMapTrackingRelaxedMapPoints : settings.localMapTrackingMinMapPoints);
}

bool SyncSlamImpl::keyFrameDecision(const KeyFrame &previous) const {
    if (!map->loopClosures(previous.id).empty()) return true;
    if (!tracked && map->keyFrameLandmarkIds(previous.id).size() > 0) return true;
    if (map->findPrior(previous.id, 1) && previous.previous && !map->findPrior(previous.previous->id, 1)) return true;
    const double minCosine = std::cos(settings.keyframeDecisionAngle * M_PI / 180.0);
    const Eigen::Vector3d direction = viewingDirection(previous);
    for (const KeyFrame &other : map->keyFrames()) {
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
    if (before && map->hasOdometryLink(before->id, removedId) && map->hasOdometryLink(removedId, currentId)) {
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
    if (settings.useAbsolutePosePrior) {
        if (const Prior *prior = map->findPrior(keyFrame.id, 1)) {
            const Eigen::Vector3d &position = prior->payload().position;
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
    if (!full) {
        setKeyFrameResult(keyFrame, result);
        return;
    }
    if (!allPoints) {
        for (const int id : map->keyFrameMapPointIds(keyFrame.id)) {
            const int trackId = keyFrameCreator->trackIdOfMapPoint(id);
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
    for (int n = 0; current && n < 5; ++n, current = current->previous) {
        Slam::Result::KeyFrame record;
        record.time = current->time;
        record.frameNumber = current->frameNumber;
        record.pose = Pose::toMatrix(Pose::inverse(current->pose));
        const std::uint64_t recordIndex = result.keyFrames.size();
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
                    point.observations.emplace_back(recordIndex, record.observations.size());
                }
            }
            record.observations.push_back(observation);
        }
        result.keyFrames.push_back(std::move(record));
    }
}

void SyncSlamImpl::setKeyFrameResult(const KeyFrame &keyFrame, Slam::Result &result) const {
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
    (void)loopClosure;
    DebugPublisher &publisher = *debugPublisher;
    publisher.beginFrame();
    if (frameSet.visualization) publisher.publishFrameVisualization(*frameSet.visualization);
    publisher.publishMap(*map);
    secondNeighbors.clear();
    mapSearch->findSecondNeighborMapPoints(
        *map, keyFrame, [&](int id) { secondNeighbors.insert(id); }, false, 1);
    publisher.publishKeyFrame(DebugPublisher::kOdometryPoseKeyFrameId, keyFrame.time,
        Pose::toMatrix(keyFrame.vioPose), singleFlag(DebugPublisher::kKeyFrameOdometryPose));

    const bool committed = map->findKeyFrame(keyFrame.id) != nullptr;
    for (const KeyFrame &other : map->keyFrames()) publishDebugKeyFrame(other, KeyFrameFlags());
    if (!committed) publishDebugKeyFrame(keyFrame, singleFlag(DebugPublisher::kKeyFrameDiscarded));

    for (const MapPoint &point : map->mapPoints()) {
        int flags = 0;
        if (map->observationCount(point.id) < 2) flags |= DebugPublisher::kMapPointWeak;
        if (map->hasDescriptors(point.id)) flags |= DebugPublisher::kMapPointDescribed;
        if (map->hasObservation(keyFrame.id, point.id)) flags |= DebugPublisher::kMapPointInKeyFrame;
        if (secondNeighbors.contains(point.id)) flags |= DebugPublisher::kMapPointSecondNeighbor;
        if (keyFrameCreator->debugMapPointFlag(point.id)) flags |= DebugPublisher::kMapPointKeyFrameCreator;
        if (poseOptimizer->debugObservationFlag(keyFrame.id, point.id, 0)) {
            flags |= DebugPublisher::kMapPointPoseOptimizer;
        }
        if (poseOptimizer->isOutlier(point.id)) flags |= DebugPublisher::kMapPointOutlier;
        publisher.publishMapPoint(point.id, point.position, flags);
    }

    if (linkIcp) {
        const Pose reference = Pose::compose(keyFrame.pose, Pose::inverse(linkIcp->pose));
        publisher.publishIcpRefinement(linkIcp->success, Pose::toMatrix(Pose::compose(reference, linkIcp->initialGuess)),
            Pose::toMatrix(Pose::compose(reference, linkIcp->pose)), Pose::toMatrix(reference),
            linkIcp->referenceDebug, linkIcp->readingDebug);
    }
    for (const Landmark &landmark : map->landmarks()) publisher.publishLandmark(Pose::toMatrix(landmark.pose));
    publisher.endFrame();
}

} // namespace slam
