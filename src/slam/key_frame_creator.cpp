/*
 * Turns each SLAM input into a new key frame. Its VIO pose is the inverted newest trail pose after
 * the current map correction. Its map pose comes from the previous key frame through accumulated
 * odometry, and it gets an odometry link. Cameras are registered once, from the tracked frames.
 * Optionally, odometry tracks become observations, pending map points and descriptors. A two-way
 * track/map-point association carries over between key frames and is pruned each time.
 * updateMapCorrection and the odometry accumulator change what the following createKeyFrame calls
 * produce.
 */
#include "slam/key_frame_creator.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_ids.hpp"
#include "slam/map_point_creator.hpp"
#include "slam/optimization/camera_model.hpp"
#include "util/checked_index.hpp"
#include "util/logging.hpp"
#include "util/pose_interpolation.hpp"

namespace slam {
namespace {

// Only tracked or new-stereo features count. Other statuses give no key point, position or
// descriptor.
bool usableStatus(int status) {
    return status == tracker::Feature::TRACKED || status == tracker::Feature::NEW_STEREO;
}

class KeyFrameCreatorImpl : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(int *nextMapPointId, const odometry::Parameters &parameters,
        std::unique_ptr<MapPointCreator> mapPointCreator)
        : parameters(parameters), settings(parameters.slam), nextMapPointId(nextMapPointId),
          mapPointCreator(std::move(mapPointCreator)) {}

    // Throws when the pose trail is empty. Key-frame ids come from nextKeyFrameId.
    void createKeyFrame(Map &map, const Slam::Input &input, bool lost) override {
        const Slam::Input::TrailPose &newest = util::checkedAt(input.poseTrail, 0);
        const Pose rawPose = Pose::inverse(Pose::fromMatrix(newest.pose));
        KeyFrame &keyFrame = map.beginKeyFrame(takeId(nextKeyFrameId, "key-frame"));
        keyFrame.vioPose = rawPose;
        keyFrame.frameNumber = input.frameNumber;
        keyFrame.time = newest.time;
        keyFrame.previous = nullptr;
        if (settings.keyframeInputPosePrior && input.posePrior) map.addPrior(keyFrame.id) = Prior(*input.posePrior);

        // newestVioPose keeps the uncorrected pose, because updateMapCorrection measures the
        // correction against it.
        newestVioPose = rawPose;
        keyFrame.vioPose = Pose::compose(mapCorrection, rawPose);
        // The corrected VIO pose is the map pose unless linkToPrevious derives one from the
        // previous key frame.
        Pose mapPose = keyFrame.vioPose;
        keyFrame.vioPriorEnabled = !settings.keyframeDisableVioPrior;
        Pose relativePose;
        // For the first key frame there is no link, and relativePose stays the default pose.
        if (map.keyFrameCount() > 0) linkToPrevious(map, input, lost, keyFrame, mapPose, relativePose);
        // Recorded after linking, so the next key frame can find this frame in its trail.
        previousFrameNumber = newest.frameNumber;
        keyFrame.pose = mapPose;
        // Only the map pose is flattened. The VIO pose keeps its height.
        if (settings.planarMapPose) keyFrame.pose.position.z() = 0;

        input.frameSet->getTrackedFrames(trackedFrames);
        for (std::size_t i = 0; i < trackedFrames.size(); ++i) ensureCamera(map, static_cast<int>(i));
        // With track key points off, the association maps are left as they are.
        if (!settings.keypointsFromOdometryTracks) return;

        cameraWorldPoses.clear();
        for (std::size_t i = 0; i < trackedFrames.size(); ++i) {
            // Camera poses are stored relative to camera 0 (see ensureCamera). Inverting one and
            // composing it onto the key frame gives that camera's world pose, indexed by camera
            // id.
            cameraWorldPoses.push_back(Pose::compose(keyFrame.pose, Pose::inverse(map.camera(static_cast<int>(i)).pose)));
        }
        usedMapPoints.clear();
        const tracker::TrackerOutput &output = input.trackerOutput;
        // Descriptors are used only when there is exactly one descriptor entry per track.
        const bool withDescriptors = output.trackDescriptors.size() == output.tracks.size();
        for (std::size_t t = 0; t < output.tracks.size(); ++t) {
            addTrack(map, keyFrame, output, t, withDescriptors);
        }

        if (mapPointCreator) {
            // Throws when there are no tracked frames.
            const float focalLength = static_cast<float>(trackedFrames.at(0)->camera->getFocalLength());
            mapPointCreator->createMapPoints(map, keyFrame, *input.frameSet, output.tracks, map.camera(0), focalLength,
                1, trackToMapPoint, mapPointToTrack, !lost, relativePose, false);
        }

        // Only associations seen in this key frame carry over to the next.
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            if (usedMapPoints.contains(it->second)) {
                ++it;
                continue;
            }
            mapPointToTrack.erase(it->second);
            trackToMapPoint.erase(it++);
        }
    }

    // Back to the identity pose and zero uncertainty.
    void resetOdometryAccumulator() override {
        accumulatedOdometry = Pose();
        uncertainty.fill(0);
    }

    // Composes on the right, while linkToPrevious composes each new relative motion on the left.
    void extendOdometryBack(const Pose &motion) override {
        accumulatedOdometry = Pose::compose(accumulatedOdometry, motion);
    }

    // Ids must be positive and may only move forward.
    void setNextKeyFrameId(int id) override {
        MURVEX_ASSERT(id > 0, "x:109");
        MURVEX_ASSERT(id >= nextKeyFrameId, "x:110");
        nextKeyFrameId = id;
    }

    // Keeps only the yaw of the implied correction. The translation is chosen so that the
    // corrected newest VIO position equals mapPose's position: yaw·p + (m − yaw·p) = m. Without a
    // jump, the current correction is moved toward this target by correctionBlendFactor. Only
    // later key frames see the new correction.
    void updateMapCorrection(const Pose &mapPose, bool jump) override {
        const Pose candidate = Pose::compose(mapPose, Pose::inverse(newestVioPose));
        const Eigen::Matrix3d yaw = util::yawRotation(Pose::rotationMatrix(candidate));
        // Rotation yaw, translation chosen so the newest VIO pose lands on mapPose's position.
        Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
        target.topLeftCorner<3, 3>() = yaw;
        target.topRightCorner<3, 1>() = mapPose.position - yaw * newestVioPose.position;
        if (!jump) {
            target = util::interpolatePose(Pose::toMatrix(mapCorrection), target,
                static_cast<double>(settings.correctionBlendFactor));
        }
        mapCorrection = Pose::fromMatrix(target);
    }

    // Forwards to the map-point creator when one exists, and always answers false.
    bool debugMapPointFlag(int mapPointId) override {
        if (mapPointCreator) mapPointCreator->debugMapPointFlag(mapPointId);
        return false;
    }

    // -1 when the map point has no associated track.
    int trackIdOfMapPoint(int mapPointId) const override {
        const auto it = mapPointToTrack.find(mapPointId);
        return it == mapPointToTrack.end() ? -1 : it->second;
    }

private:
    // When lost, there is no previous link and the map pose stays the corrected VIO pose, but the
    // motion is still added to the accumulator. If the previous key frame's frame number is not in
    // the trail, a warning is logged and nothing changes.
    void linkToPrevious(Map &map, const Slam::Input &input, bool lost, KeyFrame &keyFrame, Pose &mapPose,
        Pose &relativePose) {
        KeyFrame *previous = nullptr;
        if (!lost) {
            previous = &*map.keyFramesReversed().begin();
            keyFrame.previous = previous;
        }
        int index = -1;
        for (std::size_t i = 0; i < input.poseTrail.size(); ++i) {
            if (input.poseTrail[i].frameNumber == previousFrameNumber) {
                index = static_cast<int>(i);
                break;
            }
        }
        if (index < 0) {
            util::warn("missing key frame in pose trail, skipping VIO constraint");
            return;
        }
        // The filter's current estimate of the motion, from the trail entries as they are now.
        const Eigen::Matrix4d motion =
            input.poseTrail[0].pose * input.poseTrail[static_cast<std::size_t>(index)].pose.inverse();
        // The motion is trail[0] times the inverse of the previous key frame's entry.
        relativePose = Pose::fromMatrix(motion);
        accumulatedOdometry = Pose::compose(relativePose, accumulatedOdometry);

        // Sums in float, as the link stores them; entries 0 .. max(index, 1) - 1.
        uncertainty.fill(0);
        // Index 3 sums entries 0, 1 and 2. Index 0 still sums entry 0.
        const int count = std::max(index, 1);
        for (int i = 0; i < count; ++i) {
            const double *values = input.poseTrail[static_cast<std::size_t>(i)].uncertainty.data();
            for (std::size_t k = 0; k < uncertainty.size(); ++k) uncertainty[k] += static_cast<float>(values[k]);
        }
        if (!previous) return;
        // The map pose follows the previous key frame's map pose, stepped back by the inverse of
        // the accumulated odometry. The link stores that odometry with the summed uncertainty.
        mapPose = Pose::compose(previous->pose, Pose::inverse(accumulatedOdometry));
        map.addOdometryLink(previous->id, keyFrame.id) = OdometryLink(accumulatedOdometry, uncertainty);
    }

    // Adds a camera only once per index. Its pose is the frame's camera pose relative to frame 0,
    // so camera 0 gets the identity.
    void ensureCamera(Map &map, int index) {
        if (map.hasCamera(index)) return;
        Camera &camera = map.addCamera(index);
        const tracker::Frame &frame = *trackedFrames[static_cast<std::size_t>(index)];
        camera.model = Camera::Model::wrap(parameters, frame.camera);
        camera.pose = Pose::fromMatrix(frame.getCameraPose() * trackedFrames[0]->getCameraPose().inverse());
    }

    void addTrack(Map &map, KeyFrame &keyFrame, const tracker::TrackerOutput &output, std::size_t t,
        bool withDescriptors) {
        const tracker::Feature &track = output.tracks[t];
        // A track whose first slot is unusable adds nothing.
        if (!usableStatus(track.status[0])) return;
        const bool secondSlot = settings.secondCameraObservations;
        // Reused, so only the map's copy allocates.
        KeyPointObservation &observation = scratchObservation;
        observation.keyPoints.clear();
        observation.stereo = false;
        observation.depth = track.distance;
        bool hasPosition = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // One slot, or two with secondCameraObservations on. Slots that are unusable or fail to
        // project are skipped.
        for (int slot = 0; slot < (secondSlot ? 2 : 1); ++slot) {
            if (!usableStatus(track.status[slot])) continue;
            const int cameraId = track.frameIndex[slot];
            const Eigen::Vector2f pixel(track.point[slot].x, track.point[slot].y);
            Eigen::Vector2f normalized;
            if (!map.camera(cameraId).model->pixelToNormalized(pixel, normalized)) continue;
            observation.keyPoints.push_back({cameraId, normalized.x(), normalized.y()});
            // A position comes only from slot 0 with a positive distance. A NaN distance fails the
            // test too.
            if (slot != 0 || !(track.distance > 0)) continue;
            Eigen::Vector3d ray;
            const tracker::Camera &camera = *util::checkedAt(trackedFrames, static_cast<std::size_t>(cameraId))->camera;
            if (camera.pixelToRay(pixel.cast<double>(), ray)) {
                position = cameraWorldPoses[static_cast<std::size_t>(cameraId)].transformPoint(ray * track.distance);
                hasPosition = true;
            }
        }
        // Marked stereo only when both slots are usable, the depth is positive and second-camera
        // observations are off.
        if (usableStatus(track.status[0]) && usableStatus(track.status[1]) && observation.depth > 0) {
            observation.stereo = !secondSlot;
        }

        int mapPointId = -1;
        // A stale association, whose map point is gone, drops its reverse entry. The track then
        // gets a fresh id from the shared counter.
        if (const auto it = trackToMapPoint.find(track.id); it != trackToMapPoint.end()) {
            if (map.hasMapPoint(it->second)) {
                mapPointId = it->second;
            } else {
                mapPointToTrack.erase(it->second);
            }
        }
        if (mapPointId < 0) mapPointId = takeId(*nextMapPointId, "map-point");
        // One observation per map point and key frame: the first track wins.
        if (!usedMapPoints.insert(mapPointId).second) return;
        observation.mapPointId = mapPointId;
        // A new map point needs a position, or the track is skipped. Only new points record the
        // association, because existing ones already have it.
        if (!map.hasMapPoint(mapPointId)) {
            if (!hasPosition) return;
            map.addPendingMapPoint(mapPointId).position = position;
            trackToMapPoint[track.id] = mapPointId;
            mapPointToTrack[mapPointId] = track.id;
        }
        map.addObservation(keyFrame.id, mapPointId) = observation;
        if (withDescriptors) addDescriptors(map, output, t, mapPointId);
    }

    // Reads both descriptor slots whatever the second-camera setting.
    void addDescriptors(Map &map, const tracker::TrackerOutput &output, std::size_t t, int mapPointId) {
        const tracker::Feature &track = output.tracks[t];
        const auto &slots = output.trackDescriptors[t].slot;
        for (int s = 0; s < 2; ++s) {
            const tracker::TrackerOutput::DescriptorSlot &slot = slots[static_cast<std::size_t>(s)];
            if (!usableStatus(track.status[s]) || !slot.present) continue;
            const std::size_t index = util::checkedIndex(slot.index, output.keyPoints.size());
            const std::array<float, 5> &header = output.keyPoints[index].header;
            const std::size_t length = static_cast<std::size_t>(output.descriptorSize);
            // Checks the row's last byte, then steps back to its start. For example, length 32 and
            // index 2 checks element 95 and starts at 64.
            const std::uint8_t *bytes = &util::checkedAt(output.descriptors, (index + 1) * length - 1) + 1 - length;
            const int cameraId = track.frameIndex[s];
            const Eigen::Vector3f d = (map.mapPoint(mapPointId, true).position -
                cameraWorldPoses.at(static_cast<std::size_t>(cameraId)).position).cast<float>();
            const float focal = static_cast<float>(
                util::checkedAt(trackedFrames, static_cast<std::size_t>(cameraId))->camera->getFocalLength());
            const float r = d.norm();
            // A zero offset keeps a zero direction instead of dividing by zero.
            const Eigen::Vector3f direction = d.squaredNorm() > 0 ? Eigen::Vector3f(d / r) : d;
            const float logScale = std::log(r / (focal * header[3]));
            // 64-byte descriptors use the 64 form. Any other length uses the 32 form with the
            // given length.
            if (length == 64) {
                map.addDescriptor(mapPointId, makeObservation<64>(direction, header[3], logScale, bytes), 64);
            } else {
                map.addDescriptor(mapPointId, makeObservation<32>(direction, header[3], logScale, bytes),
                    static_cast<int>(length));
            }
        }
    }

    // The map keeps a copy of the header and the bytes.
    template <std::size_t N>
    static DescriptorObservationImpl<N> makeObservation(const Eigen::Vector3f &direction, float fourth,
        float logScale, const std::uint8_t *bytes) {
        DescriptorObservationImpl<N> out;
        out.viewDirection = {direction.x(), direction.y(), direction.z()};
        out.zero = fourth;
        out.logScaledDistance = logScale;
        std::copy(bytes, bytes + N, out.descriptor.begin());
        return out;
    }

    const odometry::Parameters &parameters;
    const odometry::Parameters::SlamGroup &settings;
    // Shared map-point id counter. It is not owned and must outlive the creator.
    int *nextMapPointId;
    // Key-frame ids start at 1.
    int nextKeyFrameId = 1;
    std::unique_ptr<MapPointCreator> mapPointCreator;
    // -1 until the first key frame.
    int previousFrameNumber = -1;
    Pose accumulatedOdometry;
    Uncertainty uncertainty{};
    Pose mapCorrection;
    Pose newestVioPose;
    // Two-way track/map-point association. Entries whose map point was not seen in the latest key
    // frame are pruned.
    absl::flat_hash_map<int, int> trackToMapPoint;
    absl::flat_hash_map<int, int> mapPointToTrack;
    // Map points already observed in the current key frame.
    absl::flat_hash_set<int> usedMapPoints;
    // Refilled by each createKeyFrame, and indexed by camera id.
    std::vector<tracker::Frame *> trackedFrames;
    std::vector<Pose> cameraWorldPoses;
    KeyPointObservation scratchObservation;
};

} // namespace

// The parameters and the id counter must outlive the creator. A null map-point creator skips the
// creation step.
std::unique_ptr<KeyFrameCreator> KeyFrameCreator::create(int *nextMapPointId, const odometry::Parameters &parameters,
    std::unique_ptr<MapPointCreator> mapPointCreator) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, parameters, std::move(mapPointCreator));
}

} // namespace slam
