#ifndef MURVEX_UTIL_LIDAR_SAMPLE_HPP
#define MURVEX_UTIL_LIDAR_SAMPLE_HPP

#include <cstdint>
#include <vector>

namespace util {

// One point of a lidar sweep, in the lidar's frame.
struct LidarPoint {
    float x = 0;
    float y = 0;
    float z = 0;
    double time = 0; // seconds on the filter's clock
    float auxiliary = 0; // model-specific value; the odometry does not read it
    float intensity = 0;
    bool valid = false;
};

// One sweep of a lidar as the input path hands it to the odometry. For the Hesai model the
// points form a grid of 2000 firings (rows) of 32 lasers (columns), row-major.
struct LidarSample {
    std::int32_t model = 0; // code of util::parseLidarModel
    double deviceTime = 0; // as the device gave it; the odometry does not read it
    double time = 0;
    std::vector<LidarPoint> points;
};

} // namespace util

#endif
