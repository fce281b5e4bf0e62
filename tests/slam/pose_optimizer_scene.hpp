#ifndef MURVEX_TESTS_SLAM_POSE_OPTIMIZER_SCENE_HPP
#define MURVEX_TESTS_SLAM_POSE_OPTIMIZER_SCENE_HPP

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"

// A seeded two-key-frame scene for the pose optimiser: key frame 1 (committed, at its true pose)
// and key frame 2 (pending or committed, starting 0.2 m and 5 degrees off its true pose), a
// stereo rig of the default normalized camera models (pixels are those of f = 400) and map
// points seen by both with pixel noise, some observations of key frame 2 moved far off as
// outliers.
namespace pose_optimizer_scene {

struct SceneOptions {
    int points = 200;
    double noise = 0.5; // pixels
    bool perturb = true;
    bool pendingKeyFrame = true;
    bool previousKeyFrame = true; // key frame 1 is key frame 2's previous one
    bool odometryLink = false;    // a true link from key frame 1 to 2
    float linkVariance = 1e-8f;   // of each position and orientation component
    bool vioPriorAtStart = false; // key frame 2's VIO prior on (its vioPose is always the start)
    bool posePriors = false;      // true-pose priors on both; key frame 1 then starts off too
    int outliers = 0;             // first map points: key frame 2's key point moved by outlierPixels (random direction)
    int secondCameraOutliers = 0; // first map points: only the second camera's key point moved
    double outlierPixels = 40;
    int pointsWithoutDescriptors = 0; // last map points
    int pointsSeenOnlyByKeyFrame = 0; // last map points: no observation by key frame 1
    bool nanMapPoint = false;         // the last map point's position is NaN
    bool nanPosePrior = false;        // key frame 2's prior position is NaN
    unsigned seed = 7;
};

constexpr double kFocalLength = 400;
constexpr double kBaseline = 0.1;

inline slam::Pose perturbed(const slam::Pose &pose, std::mt19937 &rng, double metres, double degrees) {
    std::normal_distribution<double> n(0, 1);
    const Eigen::Vector3d direction = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized();
    const Eigen::Vector3d axis = Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized();
    slam::Pose out = pose;
    out.position += metres * direction;
    out.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180, axis)) * pose.orientation;
    return out;
}

inline slam::Prior truePrior(const slam::Pose &pose) {
    slam::Prior::Payload payload;
    payload.position = pose.position;
    payload.positionCovariance = Eigen::Matrix3d::Identity() * 1e-6;
    payload.flag = true;
    payload.orientation = pose.orientation.coeffs();
    payload.orientationCovariance = Eigen::Matrix3d::Identity() * 1e-6;
    return slam::Prior(payload);
}

struct Scene {
    static constexpr int kPreviousId = 1;
    static constexpr int kKeyFrameId = 2;

    explicit Scene(const SceneOptions &options) : map(slam::Map::create()) {
        std::mt19937 rng(options.seed);
        std::normal_distribution<double> pixelNoise(0, 1);
        std::uniform_real_distribution<double> uniform(0, 1);
        for (int id : {1, 2}) {
            slam::Camera &camera = map->addCamera(id);
            camera.model = slam::Camera::Model::create(0, nullptr, 0);
            if (id == 2) camera.pose.position = {-kBaseline, 0, 0};
        }
        previousTruth.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()));
        truth.position = {0.3, 0.05, 0.1};
        truth.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(-0.05, Eigen::Vector3d::UnitY())) *
                            Eigen::Quaterniond(Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX()));
        start = options.perturb ? perturbed(truth, rng, 0.2, 5) : truth;

        slam::KeyFrame &previous = map->addKeyFrame(kPreviousId);
        previous.pose = options.posePriors ? perturbed(previousTruth, rng, 0.1, 2) : previousTruth;
        previous.vioPose = previous.pose;
        slam::KeyFrame &keyFrame =
            options.pendingKeyFrame ? map->beginKeyFrame(kKeyFrameId) : map->addKeyFrame(kKeyFrameId);
        keyFrame.pose = start;
        keyFrame.vioPose = start;
        keyFrame.vioPriorEnabled = options.vioPriorAtStart;
        if (options.previousKeyFrame) map->setPreviousKeyFrame(kKeyFrameId, kPreviousId);
        if (options.odometryLink) {
            slam::Uncertainty u{};
            for (int i : {0, 4, 8}) {
                u[i] = options.linkVariance;
                u[9 + i] = options.linkVariance;
            }
            map->addOdometryLink(kPreviousId, kKeyFrameId) =
                slam::OdometryLink(slam::Pose::compose(slam::Pose::inverse(truth), previousTruth), u);
        }
        if (options.posePriors) {
            map->addPrior(kPreviousId) = truePrior(previousTruth);
            slam::Prior prior = truePrior(truth);
            if (options.nanPosePrior) prior.payload().position.x() = std::numeric_limits<double>::quiet_NaN();
            map->addPrior(kKeyFrameId) = prior;
        }

        const bool twoCameras = options.secondCameraOutliers > 0;
        for (int j = 0; j < options.points; ++j) {
            const int id = j + 1;
            Eigen::Vector3d point;
            do {
                point = {-2 + 4.3 * uniform(rng), -1.5 + 3 * uniform(rng), 3 + 4 * uniform(rng)};
            } while (!visibleIn(previousTruth, point) || !visibleIn(truth, point));
            map->addMapPoint(id).position =
                options.nanMapPoint && j + 1 == options.points ? Eigen::Vector3d::Constant(NAN) : point;
            if (j < options.points - options.pointsWithoutDescriptors) {
                slam::DescriptorObservationImpl<32> descriptor;
                descriptor.descriptor[0] = static_cast<std::uint8_t>(id);
                map->addDescriptor(id, descriptor, 32);
            }
            if (j < options.points - options.pointsSeenOnlyByKeyFrame) {
                observe(kPreviousId, previousTruth, id, point, false, 0, 0, options.noise, pixelNoise, rng);
            }
            const double shift = j < options.outliers ? options.outlierPixels : 0;
            const double secondShift = j < options.secondCameraOutliers ? options.outlierPixels : 0;
            observe(kKeyFrameId, truth, id, point, twoCameras, shift, secondShift, options.noise, pixelNoise, rng);
            if (shift > 0 || secondShift > 0) outlierIds.push_back(id);
        }
    }

    slam::KeyFrame &keyFrame() { return map->keyFrame(kKeyFrameId, true); }

    std::unique_ptr<slam::Map> map;
    slam::Pose truth;         // key frame 2
    slam::Pose previousTruth; // key frame 1
    slam::Pose start;         // key frame 2's starting pose
    std::vector<int> outlierIds;

private:
    Eigen::Vector3d inCamera(const slam::Pose &keyFrame, int cameraId, const Eigen::Vector3d &point) const {
        const slam::Camera &camera = map->camera(cameraId);
        return camera.pose.orientation * (keyFrame.orientation.inverse() * (point - keyFrame.position)) +
               camera.pose.position;
    }

    bool visibleIn(const slam::Pose &keyFrame, const Eigen::Vector3d &point) const {
        for (int cameraId : {1, 2}) {
            const Eigen::Vector3d c = inCamera(keyFrame, cameraId, point);
            if (c.z() < 1 || std::abs(c.x() / c.z()) > 0.7 || std::abs(c.y() / c.z()) > 0.55) return false;
        }
        return true;
    }

    void observe(int keyFrameId, const slam::Pose &pose, int mapPointId, const Eigen::Vector3d &point,
        bool twoCameras, double shift, double secondShift, double noise, std::normal_distribution<double> &unit,
        std::mt19937 &rng) {
        slam::KeyPointObservation &observation = map->addObservation(keyFrameId, mapPointId);
        const double direction = std::uniform_real_distribution<double>(0, 2 * M_PI)(rng);
        for (int cameraId = 1; cameraId <= (twoCameras ? 2 : 1); ++cameraId) {
            const Eigen::Vector3d c = inCamera(pose, cameraId, point);
            const double offset = cameraId == 1 ? shift : secondShift;
            const double x = c.x() / c.z() + (noise * unit(rng) + offset * std::cos(direction)) / kFocalLength;
            const double y = c.y() / c.z() + (noise * unit(rng) + offset * std::sin(direction)) / kFocalLength;
            observation.keyPoints.push_back({cameraId, static_cast<float>(x), static_cast<float>(y)});
        }
    }
};

} // namespace pose_optimizer_scene

#endif
