#ifndef MURVEX_RECORDING_LIDAR_SCAN_HPP
#define MURVEX_RECORDING_LIDAR_SCAN_HPP

#include <vector>

namespace odometry {

// One lidar scan as read from a recording, field for field the engine's lidar input record.
struct LidarScan {
    struct Point {
        float x = 0;
        float y = 0;
        float z = 0;
        double time = 0; // seconds
        float reflectivity = 0;
        float intensity = 0;
        bool valid = false;
    };

    int model = 0;      // lidar model code (util::parseLidarModel)
    double time = 0;    // scan time, seconds
    double endTime = 0; // latest point time
    std::vector<Point> points;
};

} // namespace odometry

#endif
