/*
 * Feeds a localized SLAM result back into the filter in one of five modes chosen by
 * slamFeedbackMode. Map points can be copied into state slots, or used as fixed 3D points,
 * measured either by projecting them into the matched key frames or from their key-point
 * observations. Key frame poses can also be used as trail pose measurements. applySlamFeedback
 * picks the mode, and the helpers share the VisualUpdateWorkspace, whose selectedFrames, z and
 * derivative blocks are filled before stacking in the order of trailMatches. When the point modes
 * apply no constraint, the filter is instead moved onto the first matched key frame's pose.
 */
#include <array>
#include <stdexcept>

#include <Eigen/LU>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/pose_matrices.hpp"
#include "odometry/updates/track_measurement.hpp"
#include "odometry/updates/visual_update_workspace.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

// Values as read from slamFeedbackMode; any other value makes applySlamFeedback do nothing beyond
// the localized check.
enum FeedbackMode : int {
    PROJECTED_POINTS = 1,
    OBSERVED_POINTS = 2,
    STATE_POINTS = 4,
    KEYFRAME_POSES = 5,
    ICP_POSES = 6,
};

// Copies the 16 coefficients in Eigen's storage order (column-major for Matrix4d), narrowing each
// to float.
std::array<float, 16> toFloats(const Eigen::Matrix4d &m) {
    std::array<float, 16> out;
    for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(m.data()[i]);
    return out;
}

// Mode 4: each map point with a track id gets a store slot and its position written to the state.
// Points without an id are skipped, and the first failed allocation (-1) ends the loop, so later
// points get no slot.
void addMapPointsToState(EKF &filter, TrackStore &store, const SlamResult &result) {
    for (const SlamMapPoint &point : result.mapPoints) {
        if (point.trackId < 0) continue;
        const std::int32_t slot = store.allocateSlot(point.trackId);
        if (slot == -1) return;
        filter.setStatePoint(slot, point.position);
    }
}

// Mode 1: the point's projections in the key frames of the trail matches; false when a key
// frame sees it at or behind its centre (no measurement to take from there).
bool projectIntoKeyFrames(VisualUpdateWorkspace &ws, const SlamResult &result, const SlamMapPoint &point) {
    for (std::size_t j = 0; j < ws.keyFrameRecordIndices.size(); ++j) {
        const SlamKeyFrameRecord &keyFrame = result.keyFrames.at(ws.keyFrameRecordIndices[j]);
        // Homogeneous transform: dividing by w and then by depth gives normalized image
        // coordinates.
        const Eigen::Vector4d h = keyFrame.worldToCamera * Eigen::Vector4d(point.position.x(), point.position.y(), point.position.z(), 1);
        const Eigen::Vector3d c = h.head<3>() / h.w();
        if (c.z() <= 0) {
            util::warn("should not happen");
            return false;
        }
        // z was sized by applyMapPointConstraints to two rows per trail match, filled here in
        // match order.
        ws.z.segment<2>(static_cast<Eigen::Index>(2 * j)) = c.head<2>() / c.z();
    }
    return true;
}

// Mode 2: the point's key-point observations in key frames that are trail frames.
void collectObservedKeyPoints(VisualUpdateWorkspace &ws, const SlamResult &result,
    const std::vector<SlamTrailMatch> &trailMatches, const SlamMapPoint &point) {
    // Rebuilt for each point, since each point is seen in a different subset of key frames.
    ws.selectedFrames.clear();
    ws.observedNormalized.clear();
    // Observations in key frames without a trail match are dropped; the slot found in
    // keyFrameSlots gives the matched trail frame.
    for (const auto &[keyFrameIndex, keyPointIndex] : point.observations) {
        const auto slot = ws.keyFrameSlots.find(keyFrameIndex);
        if (slot == ws.keyFrameSlots.end()) continue;
        const SlamKeyPoint &keyPoint = result.keyFrames.at(keyFrameIndex).keyPoints.at(keyPointIndex);
        ws.selectedFrames.push_back({trailMatches[slot->second].frameIndex, 0});
        ws.observedNormalized.emplace_back(keyPoint.x, keyPoint.y);
    }
    // Two rows per kept observation, in the same order as selectedFrames.
    ws.z.resize(static_cast<Eigen::Index>(2 * ws.observedNormalized.size()));
    for (std::size_t k = 0; k < ws.observedNormalized.size(); ++k) {
        ws.z.segment<2>(static_cast<Eigen::Index>(2 * k)) = ws.observedNormalized[k];
    }
    // Zero derivative blocks, one per observation: the point's position is held fixed, not
    // triangulated from the frames.
    ws.trackPoint.positionBlocks.assign(ws.selectedFrames.size(), Eigen::Matrix3d::Zero());
    ws.trackPoint.orientationBlocks.assign(ws.selectedFrames.size(), Eigen::Matrix<double, 3, 4>::Zero());
}

// Modes 1 and 2. Returns how many points passed the gate, capped by maxSlamMapPointUpdates; 0
// triggers the re-anchor in applySlamFeedback.
int applyMapPointConstraints(VisualUpdateWorkspace &ws, EKF &filter, const std::vector<tracker::Frame *> &frames,
    const SlamResult &result, const std::vector<SlamTrailMatch> &trailMatches, int mode) {
    const auto &p = ws.parameters.slam;
    const double f = frames.at(0)->camera->getFocalLength();
    // The noise parameters are in pixels; dividing by the first camera's focal length puts them in
    // normalized coordinates, e.g. 2 px at f = 500 gives 0.004.
    const double gate = p.slamMapPointGatingNoise / f;
    const double noise = p.slamMapPointUpdateNoise / f;
    ws.observedVelocities.clear();
    // In mode 1 every point is projected into all matched key frames, so the frames, key frame
    // indices and z size are set once, before the point loop.
    if (mode == PROJECTED_POINTS) {
        ws.selectedFrames.clear();
        ws.keyFrameRecordIndices.clear();
        for (const SlamTrailMatch &match : trailMatches) {
            ws.selectedFrames.push_back({match.frameIndex, 0});
            ws.keyFrameRecordIndices.push_back(match.keyFrameIndex);
        }
        ws.z.setZero(static_cast<Eigen::Index>(2 * trailMatches.size()));
        ws.trackPoint.positionBlocks.assign(trailMatches.size(), Eigen::Matrix3d::Zero());
        ws.trackPoint.orientationBlocks.assign(trailMatches.size(), Eigen::Matrix<double, 3, 4>::Zero());
    } else {
        ws.keyFrameSlots.clear();
        // Maps key frame index to its position in trailMatches for mode 2; a repeated key frame
        // keeps its last match.
        for (std::size_t j = 0; j < trailMatches.size(); ++j) ws.keyFrameSlots[trailMatches[j].keyFrameIndex] = j;
    }
    ws.slamMapPoints = result.mapPoints;
    // The update cap keeps whichever points come first after this shuffle; using ws.twister means
    // successive calls draw differently.
    shuffleWithTwister(ws.slamMapPoints, ws.twister);

    int applied = 0;
    for (const SlamMapPoint &point : ws.slamMapPoints) {
        if (mode == OBSERVED_POINTS) {
            // Mode 2 uses only points not already tracked.
            if (point.trackId >= 0) continue;
            collectObservedKeyPoints(ws, result, trailMatches, point);
        } else if (!projectIntoKeyFrames(ws, result, point)) {
            continue;
        }
        // Camera poses come from the filter's current trail poses at the selected frames.
        computeObservationCameras(filter, frames, ws.selectedFrames, ws.framePoses);
        ws.trackPoint.point = point.position;
        if (stackKnownPoint(ws, filter) != 0) continue;
        // A nonzero result means the measurement failed the gate, so the point is skipped.
        if (filter.testMeasurement(ws.H, ws.zPredicted, ws.z, gate, -1.0) != 0) continue;
        // A point without rows in the trail passes the gate and changes nothing; it still
        // counts as applied.
        if (ws.H.rows() > 0) filter.update(ws.H, ws.zPredicted, ws.z, noise);
        // Pre-increment: a cap of 3 stops after the third applied point, and a cap of 0 or less
        // still allows one.
        if (++applied >= p.maxSlamMapPointUpdates) break;
    }
    return applied;
}

void applyKeyFramePoses(VisualUpdateWorkspace &ws, EKF &filter, const std::vector<tracker::Frame *> &frames,
    const SlamResult &result, const std::vector<SlamTrailMatch> &trailMatches, int mode) {
    const auto &p = ws.parameters.slam;
    // Mode 6 needs ICP to be enabled and to have refined this result.
    if (mode == ICP_POSES && !(p.icpEnabled && result.icpRefined)) return;
    ws.keyFramePoseRecords.clear();
    ws.selectedFrames.clear();
    for (std::size_t i = 0; i < trailMatches.size(); ++i) {
        // Mode 6 uses only the first two matches, and only when their key frame indices are 0 and
        // 1 in that order; otherwise it returns without an update.
        if (mode == ICP_POSES && trailMatches[i].keyFrameIndex != i) return;
        ws.keyFramePoseRecords.push_back(&result.keyFrames.at(trailMatches[i].keyFrameIndex));
        ws.selectedFrames.push_back({trailMatches[i].frameIndex - 1, 0});
        if (mode == ICP_POSES && ws.keyFramePoseRecords.size() == 2) break;
    }
    // Fewer than two key frame poses give no update.
    if (ws.keyFramePoseRecords.size() < 2) return;

    const Eigen::Matrix4d C = frames.at(0)->getCameraPose();
    ws.trailPoseMeasurements.clear();
    if (ws.debugApi) ws.debugApi->beginSlamKeyFramePoses();
    const std::size_t n = ws.keyFramePoseRecords.size();
    Eigen::Matrix4d referenceInverse, anchor;
    // Runs from the last match down, so the last pose's inverse and the anchor exist before the
    // earlier poses are expressed relative to them.
    for (std::size_t k = n; k-- > 0;) {
        const int slot = ws.selectedFrames[k].frameIndex;
        const Eigen::Matrix4d &T = ws.keyFramePoseRecords[k]->worldToCamera;
        Eigen::Matrix4d M;
        if (k == n - 1) {
            referenceInverse = T.inverse();
            // With anchoring, the last frame keeps the filter's own camera pose and the others
            // follow the SLAM motion from it; without anchoring, each key frame pose is used as
            // is.
            anchor = p.slamKeyFramePoseAnchor
                ? worldToCameraMatrix(filter.getTrailPosition(slot), filter.getTrailOrientation(slot), C)
                : T;
            M = anchor;
        } else {
            // T times the inverse of the last key frame pose is the SLAM motion between the two
            // frames, applied to the anchor.
            M = p.slamKeyFramePoseAnchor ? Eigen::Matrix4d(T * referenceInverse * anchor) : T;
        }
        if (ws.debugApi) ws.debugApi->addSlamKeyFramePose(toFloats(M.inverse()));
        TrailPoseMeasurement measurement;
        measurement.trailIndex = slot;
        imuPoseOfWorldToCamera(M, C, measurement.position, measurement.orientation);
        // Inserting at the front puts the measurements back in match order after the backward
        // loop.
        ws.trailPoseMeasurements.insert(ws.trailPoseMeasurements.begin(), measurement);
    }
    const double variance = static_cast<double>(p.slamKeyFramePoseVariance);
    // Either an absolute update of each trail pose or an update of the poses relative to each
    // other, with the same variance and orientation flag.
    if (p.slamKeyFramePoseAbsolute) {
        filter.updateTrailPoses(ws.trailPoseMeasurements, variance, p.slamKeyFramePoseOrientation);
    } else {
        filter.updateRelativeTrailPoses(ws.trailPoseMeasurements, variance, p.slamKeyFramePoseOrientation);
    }
}

// Moves the filter onto the first matched key frame's position and heading.
void reanchorOnSlam(EKF &filter, const std::vector<tracker::Frame *> &frames, const SlamResult &result,
    const std::vector<SlamTrailMatch> &trailMatches) {
    // Throws std::out_of_range when there is no match.
    const SlamTrailMatch &match = trailMatches.at(0);
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    imuPoseOfWorldToCamera(result.keyFrames.at(match.keyFrameIndex).worldToCamera, frames.at(0)->getCameraPose(),
        position, orientation);
    const int slot = match.frameIndex - 1;
    // The position comes from SLAM; the orientation keeps the filter's tilt at that trail slot and
    // takes its heading from the key frame.
    filter.transformToPose(position, alignYaw(orientation, filter.getTrailOrientation(slot)), slot);
}

} // namespace

void applySlamFeedback(VisualUpdateWorkspace &ws, EKF &filter, TrackStore &store,
    const std::vector<tracker::Frame *> &frames, const SlamResult &result,
    const std::vector<SlamTrailMatch> &trailMatches) {
    if (!result.localized) return;
    const int mode = ws.parameters.slam.slamFeedbackMode;
    // -1 marks the modes that apply no point constraints, so only modes 1 and 2 can reach the
    // re-anchor below.
    int applied = -1;
    if (mode == STATE_POINTS) {
        addMapPointsToState(filter, store, result);
    } else if (mode == PROJECTED_POINTS || mode == OBSERVED_POINTS) {
        applied = applyMapPointConstraints(ws, filter, frames, result, trailMatches, mode);
    } else if (mode == KEYFRAME_POSES || mode == ICP_POSES) {
        applyKeyFramePoses(ws, filter, frames, result, trailMatches, mode);
    }
    // When no point was applied, including an empty map, the filter is re-anchored on the first
    // match instead.
    if (applied == 0) reanchorOnSlam(filter, frames, result, trailMatches);
}

} // namespace odometry
