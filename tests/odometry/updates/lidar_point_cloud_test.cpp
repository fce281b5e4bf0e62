// Lidar sweeps to point clouds: queue trimming, filters, Hesai normals and de-skewing along the
// odometry trail.

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "odometry/updates/fake_vio_adapter.hpp"
#include "odometry/updates/lidar_point_cloud.hpp"
#include "parameters/parameters.hpp"
#include "odometry/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace {

using LidarPoint = util::LidarSample::Point;
using util::LidarSample;

constexpr int kOuster = 1;
constexpr int kHesai = 2;

LidarPoint point(const Eigen::Vector3d &p, double time, float intensity = 0) {
    LidarPoint q;
    q.x = static_cast<float>(p.x());
    q.y = static_cast<float>(p.y());
    q.z = static_cast<float>(p.z());
    q.time = time;
    q.intensity = intensity;
    q.valid = true;
    return q;
}

std::shared_ptr<LidarSample> sample(int model, double time, std::vector<LidarPoint> points) {
    auto s = std::make_shared<LidarSample>();
    s->model = model;
    s->time = time;
    s->points = std::move(points);
    return s;
}

Eigen::Vector3d azimuth(double degrees, double range) {
    const double a = degrees * M_PI / 180;
    return range * Eigen::Vector3d(std::cos(a), std::sin(a), 0);
}

// A still rig: the trail covers 0 .. 1 s, identity calibration of both lidars.
class LidarCloud : public testing::Test {
protected:
    LidarCloud() {
        parameters.lidars = {{kOuster, Eigen::Matrix4d::Identity()}, {kHesai, Eigen::Matrix4d::Identity()}};
        parameters.odometry.lidarPointStride = 1;
        view.trail[0].time = 0;
        view.current.time = 1;
    }

    // The cloud of one Ouster sweep of these points (0.1 ms apart from 0.5 s on).
    std::vector<Eigen::Vector3f> run(const std::vector<Eigen::Vector3d> &positions) {
        std::vector<LidarPoint> points;
        for (const Eigen::Vector3d &p : positions) points.push_back(point(p, 0.5 + 1e-4 * static_cast<double>(points.size())));
        std::vector<std::shared_ptr<LidarSample>> queue = {sample(kOuster, 0.5, points)};
        odometry::LidarPointCloud lidar(parameters);
        EXPECT_NE(lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity()), nullptr);
        return cloud.points;
    }

    odometry::Parameters parameters;
    test_support::FakeVioAdapter view;
    util::PointCloud cloud;
};

TEST_F(LidarCloud, QueueTrimming) {
    odometry::LidarPointCloud lidar(parameters);
    const std::vector<LidarPoint> points = {point({1, 0, 0}, 0.5)};
    std::vector<std::shared_ptr<LidarSample>> queue = {
        sample(kOuster, 1, points), sample(kOuster, 2, points), sample(kOuster, 3, points)};
    auto taken = lidar.process(view, queue, cloud, 1.5, Eigen::Matrix4d::Identity());
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->time, 2);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0]->time, 3);
    EXPECT_EQ(cloud.points.size(), 1u);

    queue = {sample(kOuster, 1, points), sample(kOuster, 2, points), sample(kOuster, 3, points)};
    taken = lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity());
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->time, 3);
    EXPECT_TRUE(queue.empty());

    // A key frame newer than every sample takes the newest.
    queue = {sample(kOuster, 1, points), sample(kOuster, 2, points)};
    EXPECT_EQ(lidar.process(view, queue, cloud, 5, Eigen::Matrix4d::Identity())->time, 2);

    // Nothing to do: an empty queue, a sample without points, an empty trail. The sample stays.
    queue.clear();
    EXPECT_EQ(lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity()), nullptr);
    queue = {sample(kOuster, 1, {})};
    EXPECT_EQ(lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity()), nullptr);
    EXPECT_EQ(queue.size(), 1u);
    queue = {sample(kOuster, 1, points)};
    view.trail.clear();
    EXPECT_EQ(lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity()), nullptr);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(cloud.points.empty());
}

TEST_F(LidarCloud, RangeSectorAndStrideFilters) {
    const std::vector<Eigen::Vector3d> range = {{0.19, 0, 0}, {0, 0.5, 0}, {0, 0, 19.5}, {20.5, 0, 0}};
    EXPECT_EQ(run(range).size(), 2u);
    EXPECT_NEAR(cloud.points[0].y(), 0.5f, 1e-6);
    EXPECT_NEAR(cloud.points[1].z(), 19.5f, 1e-5);
    EXPECT_NEAR(cloud.meanPoint.z(), 9.75f, 1e-5);
    parameters.odometry.pointCloudMinDistance = 0;
    parameters.odometry.pointCloudMaxDistance = 0;
    EXPECT_EQ(run(range).size(), 4u);

    parameters.odometry.lidarExclusionSector = {350, 10, 2};
    const std::vector<Eigen::Vector3d> sector = {
        azimuth(5, 1.5), azimuth(5, 3), azimuth(20, 1.5), azimuth(355, 1.5), azimuth(-20, 1)};
    const auto kept = run(sector);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_NEAR(kept[0].x(), azimuth(5, 3).x(), 1e-5);
    EXPECT_NEAR(kept[1].y(), azimuth(20, 1.5).y(), 1e-5);
    EXPECT_NEAR(kept[2].y(), azimuth(-20, 1).y(), 1e-5);
    parameters.odometry.lidarExclusionSector = {350, 10}; // needs three values
    EXPECT_EQ(run(sector).size(), 5u);

    parameters.odometry.lidarPointStride = 4;
    std::vector<Eigen::Vector3d> rows;
    for (int i = 0; i < 9; ++i) rows.emplace_back(1 + i, 0, 0);
    const auto strided = run(rows);
    ASSERT_EQ(strided.size(), 3u);
    EXPECT_EQ(strided[1].x(), 5.0f);
    EXPECT_EQ(strided[2].x(), 9.0f);
}

// A Hesai sweep of a wall 5 m ahead (x = 5), rows 2 cm apart in y, lasers 2 cm apart in z.
std::shared_ptr<LidarSample> hesaiWall(int rowCount) {
    std::vector<LidarPoint> points;
    for (int row = 0; row < rowCount; ++row) {
        for (int c = 0; c < 32; ++c) points.push_back(point({5, 0.02 * row - 0.4, 0.02 * c - 0.3}, 0.5 + 1e-5 * row, 300));
    }
    return sample(kHesai, 0.5, points);
}

TEST_F(LidarCloud, HesaiNormalsFaceTheSensorAndNeedFourNeighbours) {
    parameters.odometry.lidarPointStride = 4;
    parameters.slam.pointCloudNormalsEnabled = true;
    parameters.odometry.lidarIntensityColors = true;
    odometry::LidarPointCloud lidar(parameters);
    // Rows 0, 4, ..., 36 selected: the first and last of them and columns 0 and 31 lack a neighbour.
    std::vector<std::shared_ptr<LidarSample>> queue = {hesaiWall(40)};
    // Output in a frame turned 90 degrees about z: normals turn with the points.
    Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
    target.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    ASSERT_NE(lidar.process(view, queue, cloud, -1, target), nullptr);
    ASSERT_EQ(cloud.points.size(), 8u * 30u);
    ASSERT_EQ(cloud.normals.size(), cloud.points.size());
    for (const Eigen::Vector3f &n : cloud.normals) {
        EXPECT_NEAR(n.y(), -1.0f, 1e-4) << n.transpose(); // (-1, 0, 0) turned by 90 degrees
        EXPECT_NEAR(n.norm(), 1.0f, 1e-5);
    }
    EXPECT_EQ(cloud.colors.channels(), 1);
    EXPECT_EQ(cloud.colors.size(), cloud.points.size());
    std::uint8_t rgb[3];
    EXPECT_EQ(cloud.colors.getRgb(rgb, 0)[0], 300 & 0xff);

    // Neighbours farther than pointCloudNormalMaxDistance do not count.
    parameters.slam.pointCloudNormalsEnabled = true;
    parameters.odometry.pointCloudNormalMaxDistance = 0.05f;
    queue = {hesaiWall(40)};
    lidar.process(view, queue, cloud, -1, target);
    EXPECT_TRUE(cloud.points.empty());
}

TEST_F(LidarCloud, NormalsForAnotherLidarAndMissingCalibration) {
    parameters.slam.pointCloudNormalsEnabled = true;
    parameters.odometry.lidarInputEnabled = true;
    try {
        odometry::LidarPointCloud refused(parameters);
        FAIL() << "an Ouster with normals was accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Point cloud normal computation only supported for HESAI lidar.");
    }
    parameters.lidars = {{kHesai, Eigen::Matrix4d::Identity()}};
    EXPECT_NO_THROW(odometry::LidarPointCloud accepted(parameters));
    parameters.lidars.clear();
    try {
        odometry::LidarPointCloud refused(parameters);
        FAIL() << "lidar input without calibration was accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Missing `imuToLidar` matrix. Include it in `calibration.json`.");
    }
    parameters.lidars = {{kHesai, Eigen::Matrix4d::Identity()}};
    parameters.odometry.lidarPointStride = 0;
    EXPECT_THROW(odometry::LidarPointCloud refused(parameters), std::invalid_argument);
    parameters.odometry.lidarPointStride = 1;

    // Only the data shows it: one warning per cause, the samples are dropped.
    parameters.lidars = {{kOuster, Eigen::Matrix4d::Identity()}};
    parameters.odometry.lidarInputEnabled = false;
    odometry::LidarPointCloud lidar(parameters);
    const std::vector<LidarPoint> points = {point({1, 0, 0}, 0.5)};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        std::vector<std::shared_ptr<LidarSample>> queue = {sample(kOuster, 1, points)};
        EXPECT_EQ(lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity()), nullptr);
        EXPECT_TRUE(queue.empty());
        queue = {sample(kHesai, 1, points)};
        EXPECT_EQ(lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity()), nullptr);
        EXPECT_TRUE(queue.empty());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Murvex WARN: Point cloud normal computation only supported for HESAI lidar.\n"
        "Murvex WARN: Missing `imuToLidar` matrix (kind 2). Include it in `calibration.json`.\n");
}

// The rig moves at constant velocity along a curve: 1 m/s forward, turning 0.2 rad/s about z.
test_support::TrailPose trueImuPose(double t) {
    test_support::TrailPose p;
    p.time = t;
    p.imuToWorld = Eigen::AngleAxisd(0.2 * t, Eigen::Vector3d::UnitZ());
    p.position = Eigen::Vector3d(1.0 * t, 0.3 * t, 0.1);
    return p;
}

TEST_F(LidarCloud, DeskewingAlongAConstantVelocityTrail) {
    parameters.odometry.pointCloudMaxDistance = 50;
    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
    imuToLidar.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    imuToLidar.block<3, 1>(0, 3) = Eigen::Vector3d(0.1, -0.05, 0.2);
    parameters.lidars = {{kOuster, imuToLidar}};
    // Trail poses at 0 and 0.05 s, current pose at 0.1 s. Poses interpolate exactly on this
    // motion (straight line, one rotation axis), so errors come only from the shared pose of
    // each 0.5 ms group.
    view.trail = {trueImuPose(0.05), trueImuPose(0)};
    view.current = trueImuPose(0.1);
    Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
    target.block<3, 1>(0, 3) = Eigen::Vector3d(-1, 2, 0.5);

    std::vector<LidarPoint> points;
    std::vector<Eigen::Vector3d> expected;
    for (int i = 0; i < 1000; ++i) {
        // The first 100 lie before the trail and are dropped.
        const double t = i < 100 ? -0.01 + 0.00009 * i : 0.0002 + 0.0000995 * (i - 100);
        const Eigen::Vector3d world(8 * std::cos(0.01 * i), 8 * std::sin(0.01 * i), 0.5 + 0.001 * i);
        const Eigen::Matrix4d lidarToWorld = trueImuPose(t).matrix() * imuToLidar.inverse();
        points.push_back(point((lidarToWorld.inverse() * world.homogeneous()).head<3>(), t));
        if (t >= 0) expected.push_back((target * world.homogeneous()).head<3>());
    }
    // Shuffled in time: the cloud comes out in time order.
    std::swap(points[500], points[900]);
    std::vector<std::shared_ptr<LidarSample>> queue = {sample(kOuster, 0.1, points)};
    odometry::LidarPointCloud lidar(parameters);
    testing::internal::CaptureStderr();
    ASSERT_NE(lidar.process(view, queue, cloud, -1, target), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(cloud.points.size(), expected.size());
    double worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, (cloud.points[i].cast<double>() - expected[i]).norm());
    }
    EXPECT_LT(worst, 1e-3);
    EXPECT_GT(worst, 1e-5) << "points of one group share a pose";
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto &p : expected) mean += p;
    mean /= static_cast<double>(expected.size());
    EXPECT_LT((cloud.meanPoint.cast<double>() - mean).norm(), 1e-3);

    // Without de-skewing (the pose at the end of the sweep for every point) the error would be
    // centimetres.
    const Eigen::Vector3f centroidBefore = cloud.meanPoint;
    for (test_support::TrailPose *p : {&view.trail[0], &view.trail[1]}) {
        const double t = p->time;
        *p = view.current;
        p->time = t;
    }
    queue = {sample(kOuster, 0.1, points)};
    lidar.process(view, queue, cloud, -1, target);
    ASSERT_EQ(cloud.points.size(), expected.size());
    EXPECT_GT((cloud.points.front().cast<double>() - expected.front()).norm(), 0.05);

    // Points newer than the current pose: the earlier ones stay, one warning, centroid unchanged.
    view.trail = {trueImuPose(0.05), trueImuPose(0)};
    view.current = trueImuPose(0.06);
    queue = {sample(kOuster, 0.1, points)};
    cloud.meanPoint = centroidBefore;
    testing::internal::CaptureStderr();
    lidar.process(view, queue, cloud, -1, target);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex WARN: Lidar times past current pose time\n");
    EXPECT_GT(cloud.points.size(), 500u);
    EXPECT_LT(cloud.points.size(), 700u);
    EXPECT_EQ(cloud.meanPoint, centroidBefore);
}

TEST_F(LidarCloud, EqualTrailTimesTakeTheNewerPose) {
    const double s = 0.3;
    const double w = s + 0.00025; // the group's pose time, exactly
    view.trail = {trueImuPose(0)};
    view.trail[0].time = w;
    view.current = trueImuPose(1);
    view.current.time = w;
    std::vector<std::shared_ptr<LidarSample>> queue = {sample(kOuster, 1, {point({2, 0, 0}, s)})};
    odometry::LidarPointCloud lidar(parameters);
    ASSERT_NE(lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity()), nullptr);
    ASSERT_EQ(cloud.points.size(), 1u);
    const Eigen::Vector3d expected = (view.current.matrix() * Eigen::Vector4d(2, 0, 0, 1)).head<3>();
    EXPECT_TRUE(cloud.points[0].allFinite());
    EXPECT_LT((cloud.points[0].cast<double>() - expected).norm(), 1e-5);
}

// Recording bytes can hold any float: non-finite coordinates or times are skipped (they would pass
// the distance tests and reach the time sort), out-of-range intensities give grey 0.
TEST_F(LidarCloud, NonFinitePointsAreSkipped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    parameters.odometry.lidarIntensityColors = true;
    std::vector<LidarPoint> points;
    for (int i = 0; i < 200; ++i) {
        LidarPoint p = point({2 + 0.01 * i, 1, 0}, 0.5 + 1e-4 * i, 7);
        switch (i % 5) {
        case 1: p.x = nan; break;
        case 2: p.z = inf; break;
        case 3: p.time = std::numeric_limits<double>::quiet_NaN(); break;
        case 4: p.intensity = i % 2 ? nan : 1e30f; break;
        default: break;
        }
        points.push_back(p);
    }
    parameters.odometry.pointCloudMinDistance = 0; // disabled limits must not let them through either
    parameters.odometry.pointCloudMaxDistance = 0;
    odometry::LidarPointCloud lidar(parameters);
    std::vector<std::shared_ptr<LidarSample>> queue = {sample(kOuster, 0.5, points)};
    ASSERT_NE(lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity()), nullptr);
    ASSERT_EQ(cloud.points.size(), 80u);
    for (const Eigen::Vector3f &p : cloud.points) EXPECT_TRUE(p.allFinite()) << p.transpose();
    EXPECT_TRUE(cloud.meanPoint.allFinite());
    std::uint8_t rgb[3];
    EXPECT_EQ(cloud.colors.getRgb(rgb, 0)[0], 7);
    EXPECT_EQ(cloud.colors.getRgb(rgb, 1)[0], 0); // the point with an intensity out of range

    // The raw debug cloud skips them as well.
    util::PointCloud raw;
    lidar.rawCloud(view, *sample(kOuster, 0.5, points), -1, Eigen::Matrix4d::Identity(), raw);
    EXPECT_EQ(raw.points.size(), 80u);
    for (const Eigen::Vector3f &p : raw.points) EXPECT_TRUE(p.allFinite());
}

} // namespace
