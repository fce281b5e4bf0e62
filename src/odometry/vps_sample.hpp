#ifndef MURVEX_ODOMETRY_VPS_SAMPLE_HPP
#define MURVEX_ODOMETRY_VPS_SAMPLE_HPP

#include <vector>

#include <Eigen/Core>

namespace odometry {

// Matches of an outside visual positioning system: rays of one camera image to known points.
struct VpsSample {
    struct Match {
        Eigen::Vector3d ray = Eigen::Vector3d::Zero();   // direction in the VPS camera
        Eigen::Vector3d point = Eigen::Vector3d::Zero(); // world
    };
    double time = 0; // s, on the frame clock
    std::vector<Match> matches;
};

} // namespace odometry

#endif
