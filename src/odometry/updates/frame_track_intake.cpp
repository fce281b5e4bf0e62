#include "odometry/updates/frame_track_intake.hpp"

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "api/frame_visualization.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "odometry/output.hpp"
#include "odometry/track_store.hpp"
#include "odometry/updates/two_view_triangulation.hpp"
#include "parameters/parameters.hpp"

namespace odometry {
namespace {

using Observation = TrackStore::Observation;

const tracker::Frame &frameAt(const std::vector<tracker::Frame *> &frames, std::int32_t index) {
    return *frames.at(static_cast<std::size_t>(index));
}

double readoutTime(const tracker::Frame &frame) { return frame.getCameraData().shutterRollTimeSeconds; }

// (x / z, y / z, 1 / z): a camera point to inverse depth, and inverse depth back to the point.
Eigen::Vector3d inverseDepthMap(const Eigen::Vector3d &p) {
    Eigen::Matrix3d unused;
    return inverseDepth(p, unused);
}

// Pixel, normalised coordinates and readout position of one camera slot; false when the
// camera model cannot unproject the pixel.
bool fillCameraSlot(const tracker::Frame &frame, const tracker::Feature::Point &point,
    TrackStore::CameraObservation &slot) {
    slot.pixel = Eigen::Vector2d(point.x, point.y);
    if (!frame.camera->pixelToNormalized(slot.pixel, slot.normalized)) return false;
    slot.rawNormalized = slot.normalized;
    slot.rowFraction = frame.getCameraData().rollingShutterLeftToRight
        ? slot.pixel.x() / frame.getWidth()
        : slot.pixel.y() / frame.getHeight();
    return true;
}

// Triangulates the observation's two slots; the point, covariance and derivative change only
// on success.
bool triangulate(Observation &o, const Eigen::Matrix4d &secondToFirst) {
    Eigen::Vector3d point;
    Eigen::Matrix3d covariance;
    Eigen::Matrix<double, 3, 4> derivative;
    if (!triangulateStereo(o.cameras[0].normalized, o.cameras[1].normalized, secondToFirst, point, &covariance,
            &derivative)) {
        return false;
    }
    o.stereoPoint = point;
    o.stereoPointCovariance = covariance;
    o.stereoPointDerivative = derivative;
    return true;
}

// Scales the along-ray standard deviation of the stereo point by `scale`: the covariance goes
// to Cartesian coordinates, its component along the first camera's unit ray u is rescaled,
// and the result returns to inverse depth.
void rescaleDepthError(Observation &o, const Eigen::Vector3d &u, double scale) {
    Eigen::Matrix3d J, K;
    const Eigen::Vector3d p = inverseDepth(o.stereoPoint, J);
    const Eigen::Matrix3d C = J * o.stereoPointCovariance * J.transpose();
    const double v = static_cast<float>(u.dot(C * u));
    const Eigen::Matrix3d scaled = C + (scale * scale - 1) * v * u * u.transpose();
    inverseDepth(p, K);
    o.stereoPointCovariance = K * scaled * K.transpose();
}

// Refines a stored stereo observation after the rolling-shutter correction or the images'
// offset from their pose's time moved its coordinates (or replaces its depth by the tracker's
// distance).
void refineStereo(Observation &o, const tracker::Feature &f, const std::vector<tracker::Frame *> &frames,
    const Eigen::Matrix4d &secondToFirst, bool imagesOffset, const Parameters &parameters) {
    const auto &p = parameters.odometry;
    const Eigen::Vector3d u = o.cameras[0].normalized.homogeneous().normalized();
    if (p.stereoFeatureDepthOnly) {
        o.cameraIndex[1] = -1;
        o.stereoPoint = inverseDepthMap(f.depth * u);
    } else if (p.correctRollingShutter && readoutTime(frameAt(frames, f.frameIndex[0])) > 0) {
        if (readoutTime(frameAt(frames, o.cameraIndex[1])) <= 0) {
            // A global-shutter second camera: its coordinates follow from the first camera's
            // corrected ray at the known distance.
            const Eigen::Vector3d first = f.depth * u;
            o.stereoPoint = inverseDepthMap(first);
            const Eigen::Vector3d second = (secondToFirst.inverse() * first.homogeneous()).head<3>();
            o.cameras[1].normalized = second.hnormalized();
        }
        // A failure keeps the earlier point: its outputs are not to be used.
        triangulate(o, secondToFirst);
    } else if (imagesOffset) {
        triangulate(o, secondToFirst);
    }
    if (p.depthErrorScale != 1.0f) rescaleDepthError(o, u, p.depthErrorScale);
}

} // namespace

void addFrameTracks(TrackStore &store, TrackerControl::Output &trackerOutput, Output &output,
    std::vector<std::int64_t> &candidates, const std::vector<tracker::Frame *> &frames,
    const Parameters &parameters, FrameVisualization *visualization) {
    const auto &p = parameters.odometry;
    output.focalLength = static_cast<float>(frames.at(0)->camera->getFocalLength());
    candidates.clear();
    TrackStore::ObservationMap &newest = store.firstFrame().observations;

    for (std::size_t i = 0; i < trackerOutput.tracks.size(); ++i) {
        tracker::Feature &f = trackerOutput.tracks[i];
        Observation o;
        o.cameraIndex[0] = f.frameIndex[0];
        if (tracker::Feature::isGood(f.status[1])) o.cameraIndex[1] = f.frameIndex[1];

        bool converted = true;
        for (std::size_t k = 0; k < 2 && converted; ++k) {
            if (o.cameraIndex[k] < 0) continue;
            converted = fillCameraSlot(frameAt(frames, o.cameraIndex[k]), f.point[k], o.cameras[k]);
        }
        if (!converted || (o.cameraIndex[0] < 0 && o.cameraIndex[1] < 0)) continue;

        // Maps second-camera coordinates into the first camera.
        Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Zero();
        if (o.cameraIndex[1] >= 0) {
            secondToFirst = frameAt(frames, o.cameraIndex[0]).getCameraPose() *
                frameAt(frames, o.cameraIndex[1]).getCameraPose().inverse();
        }

        if (p.useStereoTriangulation && o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0) {
            if (!triangulate(o, secondToFirst)) continue;
            if (f.depth < 0) f.depth = static_cast<float>(inverseDepthMap(o.stereoPoint).norm());
            o.stereoValid = true;
            if (p.limitStereoDepth && f.depth > p.maxStereoDepth) {
                // Too far for a useful baseline: continue as a first-camera feature.
                o.stereoValid = false;
                o.cameraIndex[1] = -1;
                f.frameIndex[1] = -1;
                f.depth = -1;
                f.status[1] = tracker::Feature::UNSET;
            }
        }

        // A track already stored in this frame keeps its observation.
        const auto stored = newest.try_emplace(f.id, o).first;
        store.updateTrackVelocity(f.id, readoutTime(frameAt(frames, o.cameraIndex[0])));
        o = stored->second;

        if (p.useStereoTriangulation && o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0) {
            refineStereo(o, f, frames, secondToFirst, store.firstFrame().imageOffset != 0, parameters);
        }
        candidates.push_back(static_cast<std::int64_t>(i));
        stored->second = o;
    }

    store.updateTrackList();
    if (visualization) store.collectTracks(visualization->trackPixels);
}

} // namespace odometry
