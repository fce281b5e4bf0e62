/*
 * Drives the stereo start of the filter frame by frame as a small state machine. Each
 * tryInitialize call either takes a reference, lifting the newest store frame's camera-0 stereo
 * points into world points with the filter pose, or matches the current features against those
 * points, finds the camera pose with util::FindPose and feeds it to the EKF. The reference is
 * dropped and retaken when matches fall to two or fewer or its frame has left the store. Member
 * vectors are reused between calls as scratch.
 */
#include "odometry/updates/ekf_init.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "estimation/absolute_pose.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/filter_pose.hpp"
#include "parameters/parameters.hpp"
#include "util/find_pose.hpp"

namespace odometry {
namespace {

// A reference is kept only when at least this many world points were lifted; otherwise
// takeReference runs again on the next frame.
constexpr std::size_t kMinReferencePoints = 20;
// At or below this many matches the reference is abandoned and the success count restarts.
constexpr std::size_t kMaxDroppingCorrespondences = 2;

class EkfInitImplementation final : public EkfInit {
public:
    explicit EkfInitImplementation(const Parameters &parameters)
        : findPose(util::FindPose::create(parameters, parameters.odometry.ekfInitMinMatches, false)),
          parameters(parameters) {}

    void connectDebugAPI(DebugAPI *debugApi) override { debug = debugApi; }

    // Integer division: camPoseCount 7 needs 3 applied poses, and a camPoseCount below 2 is done
    // at once.
    bool isDone() const override { return done || successCount >= parameters.odometry.camPoseCount / 2; }

    bool tryInitialize(EKF &filter, const TrackStore &store, const tracker::Camera &camera,
        const std::vector<tracker::Feature> &features, const std::vector<tracker::Frame *> &frames,
        const tracker::FrameSet &frameSet) override {
        if (firstCall) {
            firstCall = false;
            frameSet.getOverlappingFramePairs(frames, overlaps); // returns the list length, not the pairs
            // The overlap check runs on the first call only; an empty list ends initialisation for
            // good and reports true.
            if (overlaps.empty()) {
                done = true;
                return true;
            }
        }
        // at() throws std::out_of_range for an empty frame list.
        const Eigen::Matrix4d imuToCamera = frames.at(0)->getCameraPose();
        // The frame that becomes the reference applies no pose.
        if (!referenceSet) {
            takeReference(filter, store, features, imuToCamera, frameSet.frameNumber);
            return false;
        }
        // debugPoints still hold the previous call's matches, or nothing after takeReference
        // cleared them.
        if (debug) debug->onStereoInitPoints(debugPoints);
        collectCorrespondences(store, camera, features);
        if (correspondences.size() <= kMaxDroppingCorrespondences) {
            referenceSet = false;
            successCount = 0;
            return false;
        }
        // The pose search starts from the filter's present pose.
        const Eigen::Matrix4d initialPose = worldToCamera(filter.getPosition(), filter.getOrientation(), imuToCamera);
        // A failed search keeps the reference for the next frame.
        if (!findPose->find(correspondences, currentPoints, initialPose, estimatedPose, false)) return false;
        // Store index k maps to trail index k - 1, trail entry 0 being store frame 1; -1 means the
        // reference frame is no longer stored.
        const std::int32_t k = store.frameIndexOf(referenceFrameNumber);
        if (k == -1) {
            referenceSet = false;
            return false;
        }
        // The current camera relative to the reference camera, placed on the filter's present
        // estimate of the reference pose (which may have moved since the reference was taken).
        const Eigen::Matrix4d referenceNow =
            worldToCamera(filter.getTrailPosition(k - 1), filter.getTrailOrientation(k - 1), imuToCamera);
        const Eigen::Matrix4d W = estimatedPose.pose * referenceCameraToWorld * referenceNow;
        Eigen::Vector3d p;
        Eigen::Vector4d q;
        filterPoseOf(W, imuToCamera, p, q);
        const double variance = parameters.odometry.ekfInitPoseVariance;
        filter.updatePositionIsotropic(p, variance, -1);
        filter.updateOrientation(q, variance);
        if (debug) {
            const Eigen::Matrix4f pose = W.inverse().cast<float>();
            std::array<float, 16> values;
            // Eigen stores the matrix column-major, so the 16 values come out column by column.
            std::copy(pose.data(), pose.data() + 16, values.begin());
            debug->onStereoInitPose(values);
        }
        ++successCount;
        return true;
    }

private:
    // Lifts with the filter's present pose; referencePoints is rebuilt on every call, even when
    // too few points leave referenceSet false.
    void takeReference(const EKF &filter, const TrackStore &store, const std::vector<tracker::Feature> &features,
        const Eigen::Matrix4d &imuToCamera, std::int32_t frameNumber) {
        referenceCameraToWorld = cameraToWorld(filter.getPosition(), filter.getOrientation(), imuToCamera);
        debugPoints.clear();
        referencePoints.clear();
        for (const tracker::Feature &feature : features) {
            Eigen::Vector3d point;
            if (!newestStereoPoint(store, feature.id, point)) continue;
            referencePoints[feature.id] = (referenceCameraToWorld * point.homogeneous()).head<3>();
        }
        if (referencePoints.size() >= kMinReferencePoints) {
            referenceFrameNumber = frameNumber;
            referenceSet = true;
        }
    }

    // Keeps features that have a reference world point, are seen by camera 0 in frame 0, have a
    // pixel that maps to normalised coordinates and still have a camera-0 stereo point there.
    // correspondences and currentPoints stay parallel, one entry each per kept feature.
    void collectCorrespondences(
        const TrackStore &store, const tracker::Camera &camera, const std::vector<tracker::Feature> &features) {
        correspondences.clear();
        currentPoints.clear();
        for (const tracker::Feature &feature : features) {
            const auto reference = referencePoints.find(feature.id);
            if (reference == referencePoints.end()) continue;
            float pixel[2] = {-1, -1};
            std::size_t frameIndex = 0;
            std::int32_t cameraIndex = -1;
            // findFirstObservation can report frame 1, which is rejected here.
            if (!store.findFirstObservation(feature.id, pixel, frameIndex, cameraIndex) || frameIndex != 0 ||
                cameraIndex != 0) {
                continue;
            }
            theia::FeatureCorrespondence2D3D correspondence;
            if (!camera.pixelToNormalized(Eigen::Vector2d(pixel[0], pixel[1]), correspondence.feature)) continue;
            Eigen::Vector3d point;
            if (!newestStereoPoint(store, feature.id, point)) continue;
            correspondence.worldPoint = reference->second;
            correspondences.push_back(correspondence);
            currentPoints.push_back(point);
            if (debug) debugPoints.push_back({static_cast<float>(reference->second.x()),
                static_cast<float>(reference->second.y()), static_cast<float>(reference->second.z())});
        }
    }

    // A stereo point of the track in the newest store frame, seen by camera 0.
    static bool newestStereoPoint(const TrackStore &store, std::int32_t trackId, Eigen::Vector3d &point) {
        std::size_t frameIndex = 0;
        std::int32_t cameraIndex = -1;
        // The range [0, 1) restricts the search to frame 0.
        return store.findObservation(trackId, frameIndex, cameraIndex, point, 0, 1) && cameraIndex == 0;
    }

    std::unique_ptr<util::FindPose> findPose;
    const Parameters &parameters;
    DebugAPI *debug = nullptr;
    bool referenceSet = false;
    bool firstCall = true;
    bool done = false;
    // A frame number rather than a store index; frameIndexOf turns it into the current index on
    // each call.
    std::int32_t referenceFrameNumber = -1;
    Eigen::Matrix4d referenceCameraToWorld = Eigen::Matrix4d::Identity();
    std::int32_t successCount = 0;
    std::unordered_map<std::int32_t, Eigen::Vector3d> referencePoints;
    std::vector<std::array<float, 3>> debugPoints;
    util::FindPose::Result estimatedPose;
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> currentPoints;
    std::vector<tracker::FrameSet::OverlappingPair> overlaps;
};

} // namespace

// Null without useStereoTriangulation, which is checked first, so a missing useStereo throws only
// when triangulation is on.
std::unique_ptr<EkfInit> EkfInit::build(const Parameters &parameters) {
    if (!parameters.odometry.useStereoTriangulation) return nullptr;
    if (!parameters.tracker.useStereo) throw std::invalid_argument("EkfInit requires -useStereo.");
    return std::make_unique<EkfInitImplementation>(parameters);
}

} // namespace odometry
