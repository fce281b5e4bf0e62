#ifndef MURVEX_TESTS_SUPPORT_SYNTHETIC_TRACKS_HPP
#define MURVEX_TESTS_SUPPORT_SYNTHETIC_TRACKS_HPP

// Synthetic camera rigs and feature tracks for tracker tests and benchmarks: frame sets of
// pinhole cameras with given IMU-to-camera poses, and tracks of static scene points seen
// before and after a known rig motion, with a known set of gross outliers.

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "cameras/camera.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "support/test_cameras.hpp"
#include "tracker/feature.hpp"

namespace synthetic {

// A frame set of pinhole cameras (fx = fy = focal, principal point at the image centre).
struct RigFrames {
    std::unique_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
    tracker::FrameSet frameSet;
    std::vector<tracker::Frame *> frames;
};

inline std::shared_ptr<const tracker::Camera> pinholeCamera(int width, int height, double focal) {
    return test_support::pinholeCamera(width, height, focal, (width - 1) / 2.0, (height - 1) / 2.0);
}

inline std::unique_ptr<RigFrames> makeRigFrames(const std::vector<Eigen::Matrix4d> &imuToCamera, int width = 640,
    int height = 400, double focal = 400, std::vector<std::shared_ptr<const tracker::Camera>> cameras = {}) {
    auto rig = std::make_unique<RigFrames>();
    rig->frameSet.resize(imuToCamera.size());
    for (std::size_t i = 0; i < imuToCamera.size(); ++i) {
        tracker::Frame &frame = *rig->frameSet.frames[i];
        frame.camera = i < cameras.size() ? cameras[i] : pinholeCamera(width, height, focal);
        frame.setWidth(width);
        frame.setHeight(height);
    }
    rig->config->update(rig->frameSet, imuToCamera, {}, {});
    for (auto &frame : rig->frameSet.frames)
        rig->frames.push_back(frame.get());
    return rig;
}

inline Eigen::Matrix4d rigidTransform(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.block<3, 1>(0, 3) = t;
    return T;
}

struct TrackOptions {
    int numTracks = 100;
    double outlierRatio = 0.2;
    // The rig's IMU moves from the world origin to `translation`, rotated by `rotation`
    // (IMU-to-world of the current frame set).
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    // IMU-to-camera poses of the rig; tracks are stereo when there are two cameras.
    std::vector<Eigen::Matrix4d> imuToCamera = {Eigen::Matrix4d::Identity()};
    bool stereo = false;
    double minDepth = 2;
    double maxDepth = 10;
    // Outliers move their current observation-0 pixel by this many pixels or more.
    double minOutlierPixels = 15;
    double pixelNoise = 0;
    int width = 640;
    int height = 400;
    double focal = 400;
};

struct TrackProblem {
    std::unique_ptr<RigFrames> previousFrames;
    std::unique_ptr<RigFrames> currentFrames;
    std::vector<tracker::Feature> previous;
    std::vector<tracker::Feature> current;
    std::vector<bool> outlier;
    TrackOptions options;

    // Camera-to-world rotation of camera c before and after the motion.
    Eigen::Matrix3d previousCameraToWorld(std::size_t c) const {
        return options.imuToCamera[c].topLeftCorner<3, 3>().transpose();
    }
    Eigen::Matrix3d currentCameraToWorld(std::size_t c) const { return options.rotation * previousCameraToWorld(c); }
};

// Camera c's pixel of a world point for the IMU-to-world pose (R, t); false when it is not
// in front or not inside the image with a 5-pixel margin.
inline bool projectWorldPoint(const TrackOptions &o, std::size_t c, const Eigen::Matrix3d &R, const Eigen::Vector3d &t,
    const Eigen::Vector3d &world, tracker::Feature::Point &pixel) {
    const Eigen::Vector3d imu = R.transpose() * (world - t);
    const Eigen::Vector3d p = o.imuToCamera[c].topLeftCorner<3, 3>() * imu + o.imuToCamera[c].block<3, 1>(0, 3);
    if (p.z() < 0.1) return false;
    const double x = o.focal * p.x() / p.z() + (o.width - 1) / 2.0;
    const double y = o.focal * p.y() / p.z() + (o.height - 1) / 2.0;
    pixel = {static_cast<float>(x), static_cast<float>(y)};
    return x > 5 && y > 5 && x < o.width - 6 && y < o.height - 6;
}

inline TrackProblem makeTrackProblem(const TrackOptions &options, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> normal;
    TrackProblem problem;
    problem.options = options;
    problem.previousFrames = makeRigFrames(options.imuToCamera, options.width, options.height, options.focal);
    problem.currentFrames = makeRigFrames(options.imuToCamera, options.width, options.height, options.focal);

    const int numOutliers = static_cast<int>(options.numTracks * options.outlierRatio);
    problem.outlier.assign(static_cast<std::size_t>(options.numTracks), false);
    std::fill(problem.outlier.begin(), problem.outlier.begin() + numOutliers, true);
    std::shuffle(problem.outlier.begin(), problem.outlier.end(), engine);

    const Eigen::Matrix4d cameraToImu = options.imuToCamera[0].inverse();
    const std::size_t views = options.stereo ? 2 : 1;
    while (problem.previous.size() < static_cast<std::size_t>(options.numTracks)) {
        const Eigen::Vector3d ray((unit(engine) - 0.5) * options.width / options.focal,
            (unit(engine) - 0.5) * options.height / options.focal, 1.0);
        const double depth = options.minDepth + (options.maxDepth - options.minDepth) * unit(engine);
        const Eigen::Vector3d world = (cameraToImu * (ray * depth).homogeneous()).head<3>();
        tracker::Feature before, after;
        bool visible = true;
        for (std::size_t c = 0; c < views && visible; ++c) {
            visible = projectWorldPoint(options, c, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), world,
                          before.point[c]) &&
                      projectWorldPoint(options, c, options.rotation, options.translation, world, after.point[c]);
            before.frameIndex[c] = after.frameIndex[c] = static_cast<int>(c);
            before.status[c] = after.status[c] = tracker::Feature::TRACKED;
        }
        if (!visible) continue;
        const std::size_t index = problem.previous.size();
        before.id = after.id = static_cast<int>(index) + 1;
        if (options.pixelNoise > 0) {
            for (std::size_t c = 0; c < views; ++c) {
                after.point[c].x += static_cast<float>(options.pixelNoise * normal(engine));
                after.point[c].y += static_cast<float>(options.pixelNoise * normal(engine));
            }
        }
        if (problem.outlier[index]) {
            const double angle = 2 * M_PI * unit(engine);
            const double length = options.minOutlierPixels * (1 + unit(engine));
            after.point[0].x += static_cast<float>(length * std::cos(angle));
            after.point[0].y += static_cast<float>(length * std::sin(angle));
        }
        problem.previous.push_back(before);
        problem.current.push_back(after);
    }
    return problem;
}

} // namespace synthetic

#endif
