#ifndef MURVEX_TESTS_SUPPORT_VISUAL_SCENE_HPP
#define MURVEX_TESTS_SUPPORT_VISUAL_SCENE_HPP

// A filter whose pose trail walks sideways past a field of landmarks, with a track store that
// holds each landmark's (noisy) observations in every stored frame: the data of one visual
// update, with the ground truth to judge it by. Monocular by default; the rig has two cameras
// so that multi-camera cases can use the second one.

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "odometry/track_store.hpp"
#include "parameters/parameters.hpp"
#include "support/recording_ekf.hpp"
#include "support/synthetic_tracks.hpp"
#include "tracker/feature.hpp"

namespace test_support {

struct Pose {
    Eigen::Vector3d position;
    Eigen::Vector4d orientation; // w, x, y, z, world to IMU
};

inline Eigen::Vector4d toWxyz(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

inline Eigen::Quaterniond fromWxyz(const Eigen::Vector4d &q) { return Eigen::Quaterniond(q(0), q(1), q(2), q(3)); }

// Angle (rad) between two world-to-IMU orientations.
inline double angleBetween(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return fromWxyz(a).normalized().angularDistance(fromWxyz(b).normalized());
}

struct VisualScene {
    static constexpr double kFocal = 400;
    static constexpr int kWidth = 640, kHeight = 400;

    odometry::Parameters parameters;
    std::unique_ptr<RecordingEkf> filter;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<synthetic::RigFrames> rig;
    std::vector<Pose> truth; // truth[i]: store frame i (0 the current pose, i >= 1 trail slot i - 1)
    std::vector<Eigen::Vector3d> landmarks;
    std::vector<tracker::Feature> features;
    std::vector<std::int64_t> candidates;

    // Unscaled noise, so that the gates mean what their pixel values say.
    VisualScene() {
        parameters.tracker.useStereo = false;
        parameters.odometry.noiseScale = 1;
    }

    // The IMU looks along world +z (camera = IMU, the second camera 10 cm to the right) and
    // steps 10 cm along x per frame, turning slightly.
    static Pose truePose(int storeFrame) {
        const double s = storeFrame;
        Pose pose;
        pose.position = Eigen::Vector3d(-0.1 * s, 0.02 * std::sin(s), 0.01 * s);
        pose.orientation = toWxyz(Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * s, Eigen::Vector3d(0.2, 1, 0.1).normalized())));
        return pose;
    }

    // `frameCount` stored frames (the current one included), `landmarkCount` landmarks 3 to
    // 7 m ahead, observations with Gaussian noise of `noisePixels`. Trail poses are known to
    // 1 mm / 0.06 degrees; the current pose is uncertain by 0.2 m and 3 degrees per axis.
    void build(int frameCount, int landmarkCount, double noisePixels, unsigned seed = 3) {
        rig = synthetic::makeRigFrames({Eigen::Matrix4d::Identity(), translation(-0.1)}, kWidth, kHeight, kFocal);
        filter = std::make_unique<RecordingEkf>(odometry::EKF::build(parameters));
        store = std::make_unique<odometry::TrackStore>(parameters);
        std::mt19937 engine(seed);
        std::uniform_real_distribution<double> uniform(-1, 1);
        std::normal_distribution<double> normal(0, 1);

        truth.clear();
        for (int i = 0; i < frameCount; ++i) truth.push_back(truePose(i));
        Eigen::VectorXd state = filter->getStateVector();
        const auto &layout = filter->getStateLayout();
        for (int slot = -1; slot < parameters.odometry.camPoseCount; ++slot) {
            const Pose &pose = truth[static_cast<std::size_t>(std::min(slot + 1, frameCount - 1))];
            state.segment<3>(layout.positionIndex(slot)) = pose.position;
            state.segment<4>(layout.orientationIndex(slot)) = pose.orientation;
        }
        filter->setStateVector(state);
        const double scale = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
        Eigen::VectorXd variances = Eigen::VectorXd::Constant(filter->getStateSize(), 1e-6);
        for (int slot = 0; slot < parameters.odometry.camPoseCount; ++slot) {
            variances.segment<3>(layout.positionIndex(slot)).setConstant(1e-6);
            variances.segment<4>(layout.orientationIndex(slot)).setConstant(1e-7);
        }
        variances.segment<3>(layout.positionIndex(-1)).setConstant(0.04);
        variances.segment<4>(layout.orientationIndex(-1)).setConstant(6e-4);
        filter->setCovariance(Eigen::MatrixXd(variances.asDiagonal()) * scale);

        landmarks.clear();
        features.clear();
        candidates.clear();
        for (int k = 0; k < landmarkCount; ++k) {
            landmarks.emplace_back(2 * uniform(engine), 1.2 * uniform(engine), 5 + 2 * uniform(engine));
        }
        for (int n = 0; n < frameCount; ++n) store->addFrame(n, 0.1 * n);
        const double noise = noisePixels / kFocal;
        for (int i = 0; i < frameCount; ++i) {
            for (int k = 0; k < landmarkCount; ++k) {
                const Eigen::Vector2d z = project(i, 0, landmarks[static_cast<std::size_t>(k)]) +
                    noise * Eigen::Vector2d(normal(engine), normal(engine));
                setObservation(i, k + 1, 0, z);
            }
        }
        for (int k = 0; k < landmarkCount; ++k) {
            tracker::Feature feature;
            feature.id = k + 1;
            feature.frameIndex[0] = 0;
            feature.status[0] = tracker::Feature::TRACKED;
            const Eigen::Vector2d pixel = toPixel(store->frameAt(0)->observations.at(k + 1).cameras[0].normalized);
            feature.point[0] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
            features.push_back(feature);
            candidates.push_back(k);
        }
    }

    // Five landmarks over a full trail, tracked in the newest 10, 12, 15, 18 and 20 frames;
    // every frame of a track is used in every call, so each call does the same work.
    void buildFiveTracks() {
        parameters.odometry.trackFrameSelectionMode = 1;
        const int frameCount = parameters.odometry.camPoseCount + 1;
        build(frameCount, 5, 0.5);
        const int lengths[] = {10, 12, 15, 18, 20};
        for (int k = 0; k < 5; ++k) {
            for (int i = lengths[k]; i < frameCount; ++i) store->frameAt(i)->observations.erase(k + 1);
        }
    }

    // Normalised coordinates of a world point in camera `camera` at the true pose of `frame`.
    Eigen::Vector2d project(int frame, int camera, const Eigen::Vector3d &point) const {
        const Pose &pose = truth[static_cast<std::size_t>(frame)];
        Eigen::Vector3d p = fromWxyz(pose.orientation).toRotationMatrix() * (point - pose.position);
        p.x() += camera == 1 ? -0.1 : 0.0;
        return p.head<2>() / p.z();
    }

    static Eigen::Vector2d toPixel(const Eigen::Vector2d &normalized) {
        return kFocal * normalized + Eigen::Vector2d((kWidth - 1) / 2.0, (kHeight - 1) / 2.0);
    }

    void setObservation(int frame, std::int32_t trackId, int camera, const Eigen::Vector2d &normalized) {
        auto &o = store->frameAt(frame)->observations[trackId];
        o.cameraIndex = {camera, -1};
        o.cameras[0].normalized = normalized;
        o.cameras[0].rawNormalized = normalized;
        o.cameras[0].pixel = toPixel(normalized);
    }

    // Moves the filter's current pose off the truth.
    void perturbCurrentPose(const Eigen::Vector3d &offset, double angle, const Eigen::Vector3d &axis) {
        Eigen::VectorXd state = filter->getStateVector();
        const auto &layout = filter->getStateLayout();
        state.segment<3>(layout.positionIndex(-1)) += offset;
        const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())) *
            fromWxyz(state.segment<4>(layout.orientationIndex(-1)));
        state.segment<4>(layout.orientationIndex(-1)) = toWxyz(q);
        filter->setStateVector(state);
    }

    double positionError() const { return (filter->getPosition() - truth[0].position).norm(); }
    double orientationError() const { return angleBetween(filter->getOrientation(), truth[0].orientation); }
};

} // namespace test_support

#endif
