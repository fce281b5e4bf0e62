#ifndef MURVEX_TESTS_SLAM_REGISTRATION_MAP_FIXTURES_HPP
#define MURVEX_TESTS_SLAM_REGISTRATION_MAP_FIXTURES_HPP

#include <memory>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/registration/registration_fixtures.hpp"
#include "util/point_cloud.hpp"

namespace registration_fixtures {

inline slam::Pose toPose(const Eigen::Isometry3d &pose) {
    return slam::Pose(pose.translation(), Eigen::Quaterniond(pose.linear()));
}

inline Eigen::Isometry3d toIsometry(const slam::Pose &pose) {
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    out.linear() = slam::Pose::rotationMatrix(pose);
    out.translation() = pose.position;
    return out;
}

// The world cloud seen from a key frame at `pose` (key-frame coordinates), with its mean.
inline std::shared_ptr<util::PointCloud> keyFrameCloud(const Cloud &world, const Eigen::Isometry3d &pose,
    bool withNormals = true) {
    auto cloud = std::make_shared<util::PointCloud>();
    const Cloud local = transformed(world, pose.inverse().cast<float>());
    cloud->points = local.points;
    if (withNormals) cloud->normals = local.normals;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const auto &p : cloud->points) sum += p.cast<double>();
    if (!cloud->points.empty()) cloud->meanPoint = (sum / static_cast<double>(cloud->points.size())).cast<float>();
    return cloud;
}

// The odometry link (earlier, later) from the two key frames' map poses.
inline void linkKeyFrames(slam::Map &map, int earlier, int later, const slam::Uncertainty &uncertainty = {}) {
    const slam::Pose &a = map.keyFrame(earlier).pose;
    const slam::Pose &b = map.keyFrame(later).pose;
    map.addOdometryLink(earlier, later) = slam::OdometryLink(slam::Pose::compose(slam::Pose::inverse(b), a), uncertainty);
}

// Key frames 1..n at the given map poses, each holding `world` as seen from its true pose, joined
// by previous pointers and odometry links from the map poses; times 10 s apart.
inline void addTrail(slam::Map &map, const std::vector<Eigen::Isometry3d> &truePoses,
    const std::vector<Eigen::Isometry3d> &mapPoses, const Cloud &world, bool withNormals = true) {
    for (std::size_t i = 0; i < truePoses.size(); ++i) {
        const int id = static_cast<int>(i) + 1;
        slam::KeyFrame &keyFrame = map.addKeyFrame(id);
        keyFrame.time = 10.0 * id;
        keyFrame.pose = toPose(mapPoses[i]);
        keyFrame.vioPose = keyFrame.pose;
        keyFrame.pointCloud = keyFrameCloud(world, truePoses[i], withNormals);
        if (id > 1) {
            map.setPreviousKeyFrame(id, id - 1);
            // Orientation then position covariance, each v I.
            slam::Uncertainty uncertainty{};
            for (int i : {0, 4, 8, 9, 13, 17}) uncertainty[static_cast<std::size_t>(i)] = 0.01f * static_cast<float>(id);
            linkKeyFrames(map, id - 1, id, uncertainty);
        }
    }
}

inline Eigen::Isometry3d isometry(double yaw, const Eigen::Vector3d &translation, double roll = 0) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
                        .toRotationMatrix();
    pose.translation() = translation;
    return pose;
}

} // namespace registration_fixtures

#endif
