#ifndef MURVEX_ODOMETRY_VPS_SAMPLE_HPP
#define MURVEX_ODOMETRY_VPS_SAMPLE_HPP

#include <vector>

#include <Eigen/Core>

namespace odometry {

// One match of an outside visual positioning system: a ray of the VPS camera and the known
// world point it sees (the public match record's two vectors, in its order).
struct VpsMatch {
    Eigen::Vector3d cameraRay = Eigen::Vector3d::Zero();
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
};

struct VpsSample {
    double time = 0.0; // s, on the frame clock
    std::vector<VpsMatch> matches;
};

} // namespace odometry

#endif
