/*
 * Fuses one VPS sample into the filter: it picks the trail pose nearest the sample time, turns
 * each match's ray into a normalized image point and stacks the match's known world point against
 * the VPS camera at that pose with stackKnownPoint, then gates and applies each match as its own
 * two-row update. Matches are fused one after another, so each gate test sees the state left by
 * the matches before it. With a visualisation record it also keeps the observed pixels and the
 * projections before and after fusion.
 */
#include <cmath>

#include "api/frame_visualization.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/track_measurement.hpp"
#include "odometry/updates/visual_update.hpp"
#include "odometry/updates/visual_update_workspace.hpp"
#include "parameters/parameters.hpp"
#include "util/logging.hpp"

namespace odometry {
namespace {

// Largest allowed gap between the sample time and the nearest trail frame; a sample at 10.00 s
// whose nearest frame is at 10.25 s (gap 0.25) is discarded as too old.
constexpr double kMaxFrameTimeDifference = 0.2; // s

// Pixel of a camera-frame ray, or (-1, -1) when rayToPixel fails, so each match still adds one
// entry to the record lists.
std::array<float, 2> projectPoint(const tracker::Camera &camera, const Eigen::Vector3d &cameraPoint) {
    Eigen::Vector2d pixel;
    if (!camera.rayToPixel(cameraPoint, pixel)) return {-1, -1};
    return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

// The matches' points as pixels of the VPS camera at its current trail pose.
void projectMatches(const EKF &filter, const std::vector<tracker::Frame *> &frames, const ObservationKey &key,
    const VpsSample &sample, std::vector<std::array<float, 2>> &out) {
    Eigen::Vector3d centre;
    Eigen::Matrix3d worldToCamera;
    observationCameraPose(filter, frames, key, centre, worldToCamera);
    const tracker::Camera &camera = *frames[static_cast<std::size_t>(key.cameraIndex)]->camera;
    for (const VpsSample::Match &match : sample.matches) {
        out.push_back(projectPoint(camera, worldToCamera * (match.point - centre)));
    }
}

} // namespace

std::int32_t fuseVpsSample(VisualUpdateWorkspace &ws, EKF &filter, TrackStore &store,
    const std::vector<tracker::Frame *> &frames, const VpsSample &sample, FrameVisualization *visualization) {
    const auto &p = ws.parameters.odometry;
    // A negative index would reach outside the frame list as surely as a too large one.
    if (p.vpsCameraIndex < 0 || static_cast<std::size_t>(p.vpsCameraIndex) >= frames.size()) {
        if (!ws.vpsCameraWarned) util::warn("-vpsCameraIndex is not valid, VPS fusion is disabled.");
        ws.vpsCameraWarned = true;
        return VisualUpdate::VPS_BAD_CAMERA;
    }
    const std::int32_t frameIndex = store.nearestFrameIndex(sample.time);
    const double diff = std::abs(sample.time - store.timeAt(frameIndex));
    // Age is counted from the time of trail frame 0 and only feeds the warning text; the discard
    // decision rests on diff alone.
    const double age = store.timeAt(0) - sample.time;
    if (sample.matches.empty()) {
        util::warn("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).", age, diff);
        return VisualUpdate::VPS_APPLIED;
    }
    if (diff > kMaxFrameTimeDifference) {
        util::warn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age, diff);
        return VisualUpdate::VPS_TOO_OLD;
    }

    const ObservationKey key{frameIndex, p.vpsCameraIndex};
    const tracker::Camera &vpsCamera = *frames[static_cast<std::size_t>(p.vpsCameraIndex)]->camera;
    VpsVisualization *record = visualization ? &visualization->vps : nullptr;
    if (record) {
        record->cameraIndex = p.vpsCameraIndex;
        record->results.clear();
        record->observed.clear();
        record->projectedBefore.clear();
        record->projectedAfter.clear();
        for (const VpsSample::Match &match : sample.matches) record->observed.push_back(projectPoint(vpsCamera, match.ray));
        projectMatches(filter, frames, key, sample, record->projectedBefore);
    }

    // Pixel noises are divided by the focal length of camera 0 to get normalized image units: a
    // gating noise of 2 px with f = 400 gives a gate of 0.005.
    const double f = frames[0]->camera->getFocalLength();
    double gate = p.vpsGatingNoise / f;
    // One zero velocity for the single observation of each match, in line with stacking without a
    // time shift.
    ws.observedVelocities.assign(1, Eigen::Vector2d::Zero());
    int accepted = 0;
    for (const VpsSample::Match &match : sample.matches) {
        ws.selectedFrames.assign(1, key);
        ws.z.setZero(2);
        // A ray with z ≤ 0 cannot be normalized, so the match is skipped with no result entry;
        // results can therefore be shorter than observed.
        if (match.ray.z() <= 0) continue;
        ws.z << match.ray.x() / match.ray.z(), match.ray.y() / match.ray.z();
        computeObservationCameras(filter, frames, ws.selectedFrames, ws.framePoses);
        ws.trackPoint.point = match.point;
        // The world point is known and is not a state point, so its position, orientation and
        // time-shift blocks are emptied before stacking.
        ws.trackPoint.positionBlocks.clear();
        ws.trackPoint.orientationBlocks.clear();
        ws.trackPoint.timeShiftColumn.setZero();

        // Codes follow VpsVisualization::results: 1 stays when stacking fails, 2 means gated out
        // and 0 means applied.
        std::int32_t result = 1;
        if (stackKnownPoint(ws, filter) == 0) {
            if (filter.testMeasurement(ws.H, ws.zPredicted, ws.z, gate, -1.0) != 0) {
                // Each rejection widens the gate for the remaining matches of this sample; the
                // next call starts again from vpsGatingNoise.
                gate *= p.vpsGateInflation;
                result = 2;
            } else {
                filter.update(ws.H, ws.zPredicted, ws.z, p.vpsUpdateNoise / f);
                ++accepted;
                result = 0;
            }
        }
        if (record) record->results.push_back(result);
    }
    // Done once after the whole run of single-match updates.
    filter.symmetrizeCovariance();
    if (record) projectMatches(filter, frames, key, sample, record->projectedAfter);
    return accepted == 0 ? VisualUpdate::VPS_NONE_APPLIED : VisualUpdate::VPS_APPLIED;
}

} // namespace odometry
