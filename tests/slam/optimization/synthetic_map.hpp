#ifndef MURVEX_TESTS_SLAM_OPTIMIZATION_SYNTHETIC_MAP_HPP
#define MURVEX_TESTS_SLAM_OPTIMIZATION_SYNTHETIC_MAP_HPP

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"

// A seeded stereo rig moving sideways past a cloud of points, with noisy observations and
// perturbed starting values, for the optimiser's tests and benchmark.
namespace synthetic_map {

struct Options {
    int keyFrames = 10;
    int points = 200;
    double observationNoise = 0.5 / 400; // normalized units (half a pixel at f = 400)
    double positionNoise = 0.05;         // metres, starting key-frame positions
    double rotationNoise = 0.02;         // radians, starting key-frame orientations
    double pointNoise = 0.1;             // metres, starting map points
    double keyFrameSpacing = 0.2;        // metres
    int exactKeyFrames = 1;              // leading key frames left at their true pose
    bool odometryLinks = true;
    bool stereoDepth = false; // observations carry the true distance and the stereo flag
    bool pinhole = false;     // pinhole models (f 400, centre (320, 240)): key points in pixels
    double focalLengthError = 0; // relative error of camera 1's starting focal lengths
    unsigned seed = 1;
};

struct Truth {
    std::vector<slam::Pose> keyFramePoses; // index = id - 1
    std::vector<Eigen::Vector3d> points;   // index = id - 1
};

constexpr double kBaseline = 0.1;
constexpr double kFocalLength = 400;
constexpr float kLinkPositionVariance = 1e-4f;
constexpr float kLinkOrientationVariance = 1e-6f;

inline slam::Uncertainty linkUncertainty(float orientationVariance, float positionVariance) {
    slam::Uncertainty u{};
    for (int i : {0, 4, 8}) {
        u[i] = orientationVariance;
        u[9 + i] = positionVariance;
    }
    return u;
}

inline Eigen::Quaterniond smallRotation(std::mt19937 &rng, double sigma) {
    std::normal_distribution<double> n(0, sigma);
    const Eigen::Vector3d v(n(rng), n(rng), n(rng));
    return v.norm() > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(v.norm(), v.normalized())) : Eigen::Quaterniond::Identity();
}

// The point in the camera's frame.
inline Eigen::Vector3d inCamera(const slam::Pose &keyFrame, const slam::Camera &camera, const Eigen::Vector3d &point) {
    const Eigen::Vector3d local = keyFrame.orientation.inverse() * (point - keyFrame.position);
    return camera.pose.orientation * local + camera.pose.position;
}

inline bool visible(const Eigen::Vector3d &c) {
    return c.z() > 0.5 && std::abs(c.x() / c.z()) < 0.8 && std::abs(c.y() / c.z()) < 0.6;
}

// Fills an empty map: cameras 1 and 2 (normalized models, camera 2 at kBaseline to the right),
// key frames 1..n (vioPose = true pose, pose perturbed after the exact ones, linked in order), map points 1..m
// (perturbed) with one observation per key frame seeing the point in camera 1.
inline Truth build(slam::Map &map, const Options &options) {
    std::mt19937 rng(options.seed);
    std::normal_distribution<double> unit(0, 1);
    std::uniform_real_distribution<double> uniform(0, 1);
    Truth truth;

    for (int id : {1, 2}) {
        slam::Camera &camera = map.addCamera(id);
        if (options.pinhole) {
            const double f = id == 1 ? kFocalLength * (1 + options.focalLengthError) : kFocalLength;
            const double intrinsics[4] = {f, f, 320, 240};
            camera.model = slam::Camera::Model::create(1, intrinsics, 4);
        } else {
            camera.model = slam::Camera::Model::create(0, nullptr, 0);
        }
        if (id == 2) camera.pose.position = {-kBaseline, 0, 0};
    }
    for (int i = 0; i < options.keyFrames; ++i) {
        slam::Pose pose;
        pose.position = {options.keyFrameSpacing * i, 0.05 * std::sin(i), 0.02 * i};
        pose.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.03 * std::cos(i), Eigen::Vector3d::UnitY()));
        truth.keyFramePoses.push_back(pose);
    }
    const double span = options.keyFrameSpacing * (options.keyFrames - 1);
    for (int j = 0; j < options.points; ++j) {
        truth.points.emplace_back(-1.5 + (span + 3) * uniform(rng), -1.5 + 3 * uniform(rng), 3 + 4 * uniform(rng));
    }

    for (int i = 0; i < options.keyFrames; ++i) {
        const int id = i + 1;
        slam::KeyFrame &kf = map.addKeyFrame(id);
        kf.vioPose = truth.keyFramePoses[i];
        kf.pose = truth.keyFramePoses[i];
        if (i >= options.exactKeyFrames) {
            kf.pose.position += options.positionNoise * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
            kf.pose.orientation = smallRotation(rng, options.rotationNoise) * kf.pose.orientation;
        }
        if (i > 0 && options.odometryLinks) {
            map.setPreviousKeyFrame(id, id - 1);
            const slam::Pose relative = slam::Pose::compose(
                slam::Pose::inverse(truth.keyFramePoses[i]), truth.keyFramePoses[i - 1]);
            map.addOdometryLink(id - 1, id) = slam::OdometryLink(
                relative, linkUncertainty(kLinkOrientationVariance, kLinkPositionVariance));
        }
    }
    for (int j = 0; j < options.points; ++j) {
        const int id = j + 1;
        map.addMapPoint(id).position =
            truth.points[j] + options.pointNoise * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
    }
    for (int i = 0; i < options.keyFrames; ++i) {
        for (int j = 0; j < options.points; ++j) {
            const Eigen::Vector3d c1 = inCamera(truth.keyFramePoses[i], map.camera(1), truth.points[j]);
            if (!visible(c1)) continue;
            slam::KeyPointObservation &observation = map.addObservation(i + 1, j + 1);
            if (options.stereoDepth) {
                observation.stereo = true;
                observation.depth = static_cast<float>(c1.norm());
            }
            const double scale = options.pinhole ? kFocalLength : 1;
            const double centre[2] = {options.pinhole ? 320.0 : 0.0, options.pinhole ? 240.0 : 0.0};
            for (int cameraId : {1, 2}) {
                const Eigen::Vector3d c = inCamera(truth.keyFramePoses[i], map.camera(cameraId), truth.points[j]);
                const double noise = options.observationNoise;
                observation.keyPoints.push_back({cameraId,
                    static_cast<float>(scale * (c.x() / c.z() + noise * unit(rng)) + centre[0]),
                    static_cast<float>(scale * (c.y() / c.z() + noise * unit(rng)) + centre[1])});
            }
        }
    }
    return truth;
}

// RMS over every key-point coordinate of (projected - observed), normalized units (key points
// unprojected with the cameras' current intrinsics).
inline double reprojectionRms(const slam::Map &map) {
    double sum = 0;
    int count = 0;
    for (const slam::KeyFrame &kf : map.keyFrames()) {
        for (const slam::KeyPointObservation &observation : map.keyFrameObservations(kf.id)) {
            const Eigen::Vector3d point = map.mapPoint(observation.mapPointId).position;
            for (const slam::KeyPoint &k : observation.keyPoints) {
                const slam::Camera &camera = map.camera(k.cameraId);
                const Eigen::Vector3d c = inCamera(kf.pose, camera, point);
                Eigen::Vector2d observed;
                camera.model->unproject({k.x, k.y}, observed);
                sum += (Eigen::Vector2d(c.x() / c.z(), c.y() / c.z()) - observed).squaredNorm();
                count += 2;
            }
        }
    }
    return count ? std::sqrt(sum / count) : 0;
}

inline double largestPositionError(const slam::Map &map, const Truth &truth) {
    double largest = 0;
    for (const slam::KeyFrame &kf : map.keyFrames()) {
        largest = std::max(largest, (kf.pose.position - truth.keyFramePoses[kf.id - 1].position).norm());
    }
    return largest;
}

inline double largestRotationError(const slam::Map &map, const Truth &truth) {
    double largest = 0;
    for (const slam::KeyFrame &kf : map.keyFrames()) {
        largest = std::max(largest, kf.pose.orientation.angularDistance(truth.keyFramePoses[kf.id - 1].orientation));
    }
    return largest;
}

} // namespace synthetic_map

#endif
