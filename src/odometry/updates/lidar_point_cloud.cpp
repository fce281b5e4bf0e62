/*
 * Turns lidar samples into point clouds in a caller-given target frame. process picks one sample
 * by time and removes it from the caller's list. It then selects points: a row stride, distance
 * limits and an exclusion sector, plus a normal from grid neighbours when normals are enabled.
 * deskew maps each selected point through the odometry trail pose interpolated at its time.
 * rawCloud instead maps every finite point of a sample with one trail pose. The selected and
 * neighbours buffers are reused across calls, and each missing-calibration or unsupported-model
 * warning is printed once per instance.
 */
#include "odometry/updates/lidar_point_cloud.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "odometry/updates/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "odometry/lidar_sample.hpp"
#include "util/logging.hpp"
#include "util/point_normal.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

namespace {

// HESAI samples are read as a grid of 2000 rows by 32 columns, index row x 32 + column; other
// models as a single column of all points.
constexpr int kHesaiModel = 2;
constexpr int kHesaiRows = 2000;
constexpr int kHesaiColumns = 32;
// Pi over 180.
constexpr float kDegreesToRadians = 0.017453292f;
// Points this close in time share one interpolated pose, taken a quarter of it after the first.
constexpr double kGroupSeconds = 0.0005;
constexpr double kGroupOffsetSeconds = 0.00025;

// The horizontal sector (start and end azimuth in degrees, radius in metres) inside which points
// are dropped. Single precision, as the configuration describes it.
struct ExclusionSector {
    // The sector is kept as the unit vector of its middle azimuth and the cosine of its
    // half-width, so a test costs one dot product.
    bool active = false;
    float midCos = 0, midSin = 0, cosHalf = 0, radiusSquared = 0;

    explicit ExclusionSector(const std::vector<double> &values) {
        // Fewer than three values leave the sector inactive, so it excludes nothing.
        if (values.size() < 3) return;
        active = true;
        const float a = static_cast<float>(values[0]);
        float b = static_cast<float>(values[1]);
        const float r = static_cast<float>(values[2]);
        // A sector crossing north is unwrapped: a = 350, b = 10 gives b = 370, middle fmod(360,
        // 360) = 0 and half-width 10 degrees.
        if (a > b) b += 360.0f;
        const float mid = static_cast<float>(std::fmod(static_cast<double>(a + b) * 0.5, 360.0)) * kDegreesToRadians;
        midCos = std::cos(mid);
        midSin = std::sin(mid);
        cosHalf = std::cos((b - a) * kDegreesToRadians * 0.5f);
        radiusSquared = static_cast<float>(static_cast<double>(r) * r);
    }

    bool excludes(const Eigen::Vector3f &p, float squaredDistance) const {
        // Points beyond the radius are kept; the caller passes the full 3D squared distance, while
        // the direction test below is horizontal.
        if (!active || squaredDistance > radiusSquared) return false;
        Eigen::Vector2f direction = p.head<2>();
        const float horizontal = direction.squaredNorm();
        // A point straight above or below keeps a zero direction, giving a dot product of 0; it is
        // excluded only when the sector is wider than 180 degrees.
        if (horizontal > 0) direction /= std::sqrt(horizontal);
        // The comparison is strict, so a point exactly on a sector edge is kept.
        return direction.x() * midCos + direction.y() * midSin > cosHalf;
    }
};

// The quaternion maps world into IMU; transposing its matrix gives the IMU-to-world rotation.
Eigen::Matrix4d imuToWorld(const Eigen::Quaterniond &worldToImu, const Eigen::Vector3d &position) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = worldToImu.toRotationMatrix().transpose();
    T.block<3, 1>(0, 3) = position;
    return T;
}

Eigen::Quaterniond quaternion(const Eigen::Vector4d &wxyz) {
    return Eigen::Quaterniond(wxyz(0), wxyz(1), wxyz(2), wxyz(3));
}

void setCentroid(util::PointCloud &cloud) {
    cloud.meanPoint.setZero();
    // An empty cloud gets a zero centroid.
    if (cloud.points.empty()) return;
    for (const Eigen::Vector3f &p : cloud.points) cloud.meanPoint += p;
    cloud.meanPoint /= static_cast<float>(cloud.points.size());
}

void addIntensity(util::PointCloud &cloud, float intensity) {
    // Converting a float outside int's range is undefined: such an intensity counts as 0.
    const bool inRange = std::abs(intensity) < 2.0e9f; // false for NaN
    // Only the low 8 bits are kept: 300 gives 44 and -1 gives 255.
    cloud.colors.addGray(static_cast<std::uint8_t>((inRange ? static_cast<int>(intensity) : 0) & 0xff));
}

// Points come straight from recording bytes: a NaN would pass every distance test (and break the
// time sort), an infinity would poison the centroid and the normals.
bool isFinitePoint(const util::LidarSample::Point &p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.time);
}

} // namespace

struct LidarPointCloud::SelectedPoint {
    Eigen::Vector3f position;
    double time;
    float intensity;
    Eigen::Vector3f normal;
};

LidarPointCloud::LidarPointCloud(const Parameters &parameters) : parameters(parameters) {
    // With lidar input off, the constructor checks nothing.
    if (!parameters.odometry.lidarInputEnabled) return;
    if (parameters.lidars.empty()) {
        throw std::invalid_argument("Missing `imuToLidar` matrix. Include it in `calibration.json`.");
    }
    if (parameters.odometry.lidarPointStride < 1) throw std::invalid_argument("lidarPointStride must be at least 1.");
    // Only when normals are enabled must every configured lidar be HESAI.
    if (!parameters.slam.pointCloudNormalsEnabled) return;
    for (const Parameters::Lidar &lidar : parameters.lidars) {
        if (lidar.model != kHesaiModel) {
            throw std::invalid_argument("Point cloud normal computation only supported for HESAI lidar.");
        }
    }
}

LidarPointCloud::~LidarPointCloud() = default;

// Returns the first configured lidar of that model, pointing into the parameters; null when none
// matches.
const Eigen::Matrix4d *LidarPointCloud::imuToLidar(int model) const {
    for (const Parameters::Lidar &lidar : parameters.lidars) {
        if (lidar.model == model) return &lidar.imuToLidar;
    }
    return nullptr;
}

std::shared_ptr<util::LidarSample> LidarPointCloud::process(const VioAdapter &odometry,
    std::vector<std::shared_ptr<util::LidarSample>> &samples, util::PointCloud &out, double time,
    const Eigen::Matrix4d &target) {
    // The output is cleared even when the call returns null.
    out.points.clear();
    out.normals.clear();
    out.colors.clear();
    // Keep the first sample at or after `time` (or the newest).
    std::size_t drop = 0;
    while (samples.size() - drop > 1 && (time < 0 || time > samples[drop]->time)) ++drop;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
    // In this case the chosen sample stays in the list.
    if (samples.empty() || samples.front()->points.empty() || odometry.getTrailSize() == 0) return nullptr;

    std::shared_ptr<util::LidarSample> sample = samples.front();
    // The sample leaves the list here and is returned even when no points come out.
    samples.erase(samples.begin());
    const Eigen::Matrix4d *calibration = imuToLidar(sample->model);
    // A missing calibration or unsupported model consumes the sample without output and warns
    // once.
    if (!calibration) {
        if (!missingCalibrationWarned) {
            util::warn("Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.", sample->model);
            missingCalibrationWarned = true;
        }
        return nullptr;
    }
    if (parameters.slam.pointCloudNormalsEnabled && sample->model != kHesaiModel) {
        if (!normalsWarned) {
            util::warn("Point cloud normal computation only supported for HESAI lidar.");
            normalsWarned = true;
        }
        return nullptr;
    }
    selectPoints(*sample);
    // lidarToImu is the inverse of the configured IMU-to-lidar matrix.
    if (!selected.empty()) deskew(odometry, calibration->inverse(), target, out);
    return sample;
}

void LidarPointCloud::selectPoints(const util::LidarSample &sample) {
    const auto &p = parameters.odometry;
    const bool hesai = sample.model == kHesaiModel;
    const int columns = hesai ? kHesaiColumns : 1;
    const std::size_t count = sample.points.size();
    // Non-HESAI row counts are capped at int's maximum.
    const int rows = hesai ? kHesaiRows : static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max()));
    const int stride = std::max(1, p.lidarPointStride); // refused at build when lidar input is on
    const bool normals = parameters.slam.pointCloudNormalsEnabled;
    const int radius = p.pointCloudNormalRadius;
    const float maxNeighbourSquared = p.pointCloudNormalMaxDistance * p.pointCloudNormalMaxDistance;
    const ExclusionSector sector(p.lidarExclusionSector);

    // Null outside the grid, past the point count, for invalid points and for non-finite ones.
    auto pointAt = [&](int row, int column) -> const util::LidarSample::Point * {
        if (row < 0 || row >= rows || column < 0 || column >= columns) return nullptr;
        const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                                  static_cast<std::size_t>(column);
        if (index >= count || !sample.points[index].valid || !isFinitePoint(sample.points[index])) return nullptr;
        return &sample.points[index];
    };

    // The point and its neighbours within the radius: at most (2R + 1)^2 cells.
    neighbours.resize(static_cast<std::size_t>((2 * radius + 1) * (2 * radius + 1)));
    selected.clear();
    for (int c = 0; c < columns; ++c) {
        // The stride skips rows within each column; every column is visited.
        for (int row = 0; row < rows; row += stride) {
            const util::LidarSample::Point *point = pointAt(row, c);
            if (!point) continue;
            const Eigen::Vector3f position(point->x, point->y, point->z);
            const float d2 = position.squaredNorm();
            // A zero or negative limit disables that test.
            if (p.pointCloudMaxDistance > 0 && d2 > p.pointCloudMaxDistance * p.pointCloudMaxDistance) continue;
            if (p.pointCloudMinDistance > 0 && d2 < p.pointCloudMinDistance * p.pointCloudMinDistance) continue;
            if (sector.excludes(position, d2)) continue;
            Eigen::Vector3f normal = Eigen::Vector3f::Zero();
            if (normals) {
                std::size_t n = 0;
                neighbours[n++] = position;
                for (int dc = -radius; dc <= radius; ++dc) {
                    for (int dr = -radius; dr <= radius; ++dr) {
                        // Keeps cells within a circle: radius 1 takes the four direct neighbours
                        // and drops diagonals, since 1 + 1 > 1.
                        if ((dr == 0 && dc == 0) || dr * dr + dc * dc > radius * radius) continue;
                        // The row step is scaled by the stride so neighbours come from the strided
                        // rows; columns step by one.
                        const util::LidarSample::Point *q = pointAt(row + dr * stride, c + dc);
                        if (!q) continue;
                        const Eigen::Vector3f other(q->x, q->y, q->z);
                        // Only neighbours strictly closer than pointCloudNormalMaxDistance join
                        // the fit.
                        if ((other - position).squaredNorm() < maxNeighbourSquared) neighbours[n++] = other;
                    }
                }
                // A point whose normal cannot be fitted is dropped.
                if (!util::fitPointNormal(position, neighbours.data(), n, normal)) continue;
            }
            selected.push_back({position, point->time, point->intensity, normal});
        }
    }
}

void LidarPointCloud::deskew(const VioAdapter &odometry, const Eigen::Matrix4d &lidarToImu,
    const Eigen::Matrix4d &target, util::PointCloud &out) {
    // Not stable: points of equal time may come out in any order.
    std::sort(selected.begin(), selected.end(),
        [](const SelectedPoint &a, const SelectedPoint &b) { return a.time < b.time; });
    const bool normals = parameters.slam.pointCloudNormalsEnabled;
    const bool colors = parameters.odometry.lidarIntensityColors;

    // The trail pair (u, u - 1) walks from the oldest pose toward the current one (index -1).
    std::int32_t u = odometry.getTrailSize() - 1;
    double t0 = 0, t1 = 0;
    Eigen::Vector3d p0, p1;
    Eigen::Quaterniond q0, q1;
    auto loadPair = [&]() {
        t0 = odometry.getTrailTime(u);
        p0 = odometry.getTrailPosition(u);
        q0 = quaternion(odometry.getTrailOrientation(u));
        t1 = odometry.getTrailTime(u - 1);
        p1 = odometry.getTrailPosition(u - 1);
        q1 = quaternion(odometry.getTrailOrientation(u - 1));
    };
    loadPair();

    // Negative infinity makes the first point always open a group.
    double groupStart = -std::numeric_limits<double>::infinity();
    double w = 0;
    Eigen::Matrix4f M = Eigen::Matrix4f::Identity();
    for (const SelectedPoint &point : selected) {
        // A new group starts at the first point more than 0.5 ms after the current group's start,
        // and all its points share one pose.
        if (point.time > groupStart + kGroupSeconds) {
            groupStart = point.time;
            w = point.time + kGroupOffsetSeconds;
            // A group older than the oldest trail pose gets no pose; its points are skipped at the
            // second test below.
            if (t0 > w) continue;
            // Steps toward newer poses until w falls before t1; running past the current pose
            // warns and returns without setting the centroid.
            while (w > t1) {
                if (u == 0) {
                    util::warn("Lidar times past current pose time");
                    return;
                }
                --u;
                loadPair();
            }
            // Two trail poses of the same time leave the factor open: take the newer pose.
            const double f = t1 > t0 ? (w - t0) / (t1 - t0) : 1.0;
            // Orientation is slerped and position interpolated linearly with the same factor.
            const Eigen::Quaterniond q = q0.slerp(f, q1);
            const Eigen::Vector3d position = p0 + f * (p1 - p0);
            // Lidar to IMU, then the interpolated pose to world, then target, cast once per group
            // to single precision.
            M = (target * imuToWorld(q, position) * lidarToImu).cast<float>();
        }
        if (t0 > w) continue;
        out.points.push_back((M * point.position.homogeneous()).head<3>());
        // Normals take only the rotation part.
        if (normals) out.normals.push_back(M.topLeftCorner<3, 3>() * point.normal);
        if (colors) addIntensity(out, point.intensity);
    }
    // The centroid is taken over the output points only.
    setCentroid(out);
}

void LidarPointCloud::rawCloud(const VioAdapter &odometry, const util::LidarSample &sample, double time,
    const Eigen::Matrix4d &target, util::PointCloud &cloud) const {
    // A time of 0 or less uses trail index 0 without a search.
    const std::int32_t i = time > 0 ? odometry.findTrailIndex(time) : 0;
    const Eigen::Matrix4d *calibration = imuToLidar(sample.model);
    // Unlike process, a missing calibration falls back to the identity matrix.
    const Eigen::Matrix4d lidarToImu = calibration ? Eigen::Matrix4d(calibration->inverse()) : Eigen::Matrix4d::Identity();
    const Eigen::Matrix4f M =
        (target * imuToWorld(quaternion(odometry.getTrailOrientation(i)), odometry.getTrailPosition(i)) * lidarToImu)
            .cast<float>();
    cloud.points.clear();
    cloud.normals.clear();
    cloud.colors.clear();
    // Only finiteness is checked: no stride, valid flag, distance, sector or normal filtering is
    // applied.
    for (const util::LidarSample::Point &p : sample.points) {
        if (!isFinitePoint(p)) continue;
        cloud.points.push_back((M * Eigen::Vector4f(p.x, p.y, p.z, 1)).head<3>());
        if (parameters.odometry.lidarIntensityColors) addIntensity(cloud, p.intensity);
    }
}

} // namespace odometry
