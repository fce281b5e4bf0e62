#ifndef MURVEX_ODOMETRY_UPDATES_LIDAR_POINT_CLOUD_HPP
#define MURVEX_ODOMETRY_UPDATES_LIDAR_POINT_CLOUD_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

namespace util {
struct LidarSample;
struct PointCloud;
} // namespace util

namespace odometry {

struct Parameters;
struct VioAdapter;

// The lidar branch of the point-cloud handler: filters and subsamples the points of one sweep,
// optionally gives each a normal from its neighbours on the firing grid (Hesai only), removes
// the motion distortion by interpolating the odometry trail at the points' times, and
// expresses the result in a caller-given frame. Back end's thread only; reuses its buffers.
class LidarPointCloud {
public:
    // Throws std::invalid_argument when lidar input is on without any lidar calibration, with a
    // point stride below 1, or with normals and a calibrated lidar that is not a Hesai (which could never give normals).
    // Keeps a reference to `parameters`.
    explicit LidarPointCloud(const Parameters &parameters);
    ~LidarPointCloud();

    // Trims the queue (oldest first) to the sample of `time` (negative: the newest), makes `out`
    // from it in the frame `target` (a world-to-target matrix) and removes it from the queue,
    // returning it. Returns null, leaving the queue's front sample and an empty `out`, when
    // there is no sample, it has no points or the trail is empty. A sample without calibration
    // for its model, or one that asks for normals it cannot have, is dropped with a warning
    // (printed once per cause) and also gives null.
    std::shared_ptr<util::LidarSample> process(const VioAdapter &odometry,
        std::vector<std::shared_ptr<util::LidarSample>> &samples, util::PointCloud &out, double time,
        const Eigen::Matrix4d &target);

    // Every point of the sample (no filters), moved with the trail pose nearest to `time` (the
    // oldest pose when time <= 0) into `target`; `cloud` is refilled.
    void rawCloud(const VioAdapter &odometry, const util::LidarSample &sample, double time,
        const Eigen::Matrix4d &target, util::PointCloud &cloud) const;

private:
    struct SelectedPoint;
    void selectPoints(const util::LidarSample &sample);
    void deskew(const VioAdapter &odometry, const Eigen::Matrix4d &lidarToImu, const Eigen::Matrix4d &target,
        util::PointCloud &out);
    const Eigen::Matrix4d *imuToLidar(int model) const;

    const Parameters &parameters;
    std::vector<SelectedPoint> selected;
    std::vector<Eigen::Vector3f> neighbours;
    bool missingCalibrationWarned = false;
    bool normalsWarned = false;
};

} // namespace odometry

#endif
