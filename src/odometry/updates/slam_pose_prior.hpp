#ifndef MURVEX_ODOMETRY_UPDATES_SLAM_POSE_PRIOR_HPP
#define MURVEX_ODOMETRY_UPDATES_SLAM_POSE_PRIOR_HPP

// The absolute pose prior of a SLAM key frame, made from an external pose or a GNSS fix and
// moved from the sample's time to a trail pose's time along the odometry's own motion.

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/updates/auxiliary_samples.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

struct Parameters;
struct VioAdapter;

struct SlamPosePrior {
    bool hasValue = false;
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity(); // stored x, y, z, w
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix4f transform = Eigen::Matrix4f::Identity(); // carried unchanged by SLAM
};

struct SlamPosePriorRequest {
    // A GNSS fix comes copied into a pose sample: zero orientation, orientation variance 0.
    const PoseSample *sample = nullptr;
    const VioAdapter *adapter = nullptr;
    // The prior belongs to the trail pose after the sample (else to the current pose, seen by the
    // first tracked frame's camera).
    bool followTrail = false;
    bool isGnss = false;
    // Tracked frames of the frame set; the first is read when followTrail is clear.
    const std::vector<tracker::Frame *> *frames = nullptr;
    const Parameters *parameters = nullptr;
};

// Empty (hasValue false) when the trail does not bracket the sample time. Without orientation
// (GNSS, or slamPosePriorUseOrientation off) the position is the sample's and the orientation
// the identity with infinite variance. Throws std::out_of_range when followTrail is clear and
// there is no tracked frame.
SlamPosePrior makeSlamPosePrior(const SlamPosePriorRequest &request);

} // namespace odometry

#endif
