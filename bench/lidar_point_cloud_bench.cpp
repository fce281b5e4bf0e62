// Key-frame lidar processing: a full 64,000-point Hesai sweep of a room, filtered, with normals,
// de-skewed along a moving trail.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include "odometry/updates/fake_vio_adapter.hpp"
#include "odometry/updates/lidar_point_cloud.hpp"
#include "parameters/parameters.hpp"
#include "support/malloc_counter.hpp"
#include "odometry/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace {

// Distance along the unit direction d to the walls of a 6 m x 6 m room, floor 1.5 m below,
// ceiling 2 m above.
double roomRange(const Eigen::Vector3d &d) {
    // Starts far away and shrinks to the nearest plane. For d = (1, 0, 0) this gives 3; at 45°
    // azimuth it gives 3 / 0.707 ≈ 4.24.
    double range = 1e9;
    for (int axis = 0; axis < 2; ++axis) {
        if (std::abs(d(axis)) > 1e-9) range = std::min(range, 3.0 / std::abs(d(axis)));
    }
    // Floor and ceiling are tested only when d has a vertical component, which avoids division by
    // near-zero.
    if (d.z() < -1e-9) range = std::min(range, 1.5 / -d.z());
    if (d.z() > 1e-9) range = std::min(range, 2.0 / d.z());
    return range;
}

// 2000 azimuth steps times 32 lasers gives 64,000 points per sweep.
std::shared_ptr<util::LidarSample> hesaiSweep() {
    auto sample = std::make_shared<util::LidarSample>();
    // The model value is the same 2 as the lidar entry set up in the benchmark.
    sample->model = 2;
    sample->time = 0.1;
    for (int row = 0; row < 2000; ++row) {
        const double azimuth = 2 * M_PI * row / 2000.0;
        for (int laser = 0; laser < 32; ++laser) {
            // Lasers span -16° to +15° in 1° steps.
            const double elevation = (-16.0 + laser) * M_PI / 180;
            const Eigen::Vector3d d(
                std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
            const Eigen::Vector3d p = roomRange(d) * d;
            util::LidarSample::Point point;
            point.x = static_cast<float>(p.x());
            point.y = static_cast<float>(p.y());
            point.z = static_cast<float>(p.z());
            // Point times rise with azimuth, from 0.0005 s up to just under 0.0995 s, which
            // spreads the sweep across the motion used for de-skewing.
            point.time = 0.0005 + 0.099 * row / 2000.0;
            point.intensity = 100;
            point.valid = true;
            sample->points.push_back(point);
        }
    }
    return sample;
}

void BM_LidarKeyFrameCloud(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.lidars = {{2, Eigen::Matrix4d::Identity()}};
    parameters.slam.pointCloudNormalsEnabled = true;
    parameters.odometry.lidarIntensityColors = true;
    test_support::FakeVioAdapter view;
    // Three earlier poses at times 0.05, 0 and -0.05 s with x positions 0.05, 0 and -0.05 m.
    // Together with the current pose at x = 0.1 m this is steady motion of 1 m/s along x, and the
    // current pose is also yawed 0.02 rad.
    view.trail.resize(3);
    for (int i = 0; i < 3; ++i) {
        view.trail[static_cast<size_t>(i)].time = 0.1 - 0.05 * (i + 1);
        view.trail[static_cast<size_t>(i)].position = Eigen::Vector3d(0.1 - 0.05 * (i + 1), 0, 0);
    }
    view.current.time = 0.1;
    view.current.position = Eigen::Vector3d(0.1, 0, 0);
    view.current.imuToWorld = Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitZ());
    const std::shared_ptr<util::LidarSample> sample = hesaiSweep();
    odometry::LidarPointCloud lidar(parameters);
    util::PointCloud cloud;
    std::vector<std::shared_ptr<util::LidarSample>> queue;
    queue.reserve(1);
    // Warm-up: buffers reach their size.
    queue.push_back(sample);
    // This untimed first call lets the buffers grow. The allocation count is read only after it.
    lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity());
    const long before = test_support::mallocCount();
    for (auto _ : state) {
        // One push per call, as in the warm-up.
        queue.push_back(sample);
        lidar.process(view, queue, cloud, -1, Eigen::Matrix4d::Identity());
        benchmark::DoNotOptimize(cloud.points.data());
    }
    state.counters["allocations"] =
        benchmark::Counter(double(test_support::mallocCount() - before) / double(state.iterations()));
    // The point and normal counts come from the last iteration's cloud.
    state.counters["points"] = static_cast<double>(cloud.points.size());
    state.counters["normals"] = static_cast<double>(cloud.normals.size());
}
BENCHMARK(BM_LidarKeyFrameCloud)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
