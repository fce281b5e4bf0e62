#ifndef MURVEX_ODOMETRY_LIDAR_SAMPLE_HPP
#define MURVEX_ODOMETRY_LIDAR_SAMPLE_HPP

#include <cstdint>
#include <vector>

namespace util {

// The engine's lidar input record (pooled by the engine, queued by the synchroniser, read by the
// point-cloud modules). The synchroniser releases a sample by `time`.
struct LidarSample {
    struct Point {
        float x = 0, y = 0, z = 0; // lidar frame, m
        double time = 0.0;         // s
        float reflectivity = 0;
        float intensity = 0;
        bool valid = false;
    };

    std::int32_t model = 0; // util::parseLidarModel code
    double startTime = 0.0; // s
    double time = 0.0;      // s, the sample time
    std::vector<Point> points;
};

} // namespace util

#endif
