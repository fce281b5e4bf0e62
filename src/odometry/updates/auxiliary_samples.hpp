#ifndef MURVEX_ODOMETRY_UPDATES_AUXILIARY_SAMPLES_HPP
#define MURVEX_ODOMETRY_UPDATES_AUXILIARY_SAMPLES_HPP

// Absolute samples from outside the odometry as the external-pose and GNSS modules take them.

#include <deque>
#include <optional>

#include <Eigen/Core>

namespace odometry {

// An absolute pose of the device in an outside reference frame.
struct PoseSample {
    double time = 0; // s
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // w, x, y, z; body-to-external: R(q) maps body vectors into the external frame (the filter
    // holds the opposite direction).
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0; // one value for all three axes
};

// A GNSS fix already converted to the local east-north-up frame.
struct GnssSample {
    double time = 0;                                     // s
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // east, north, up; m
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero(); // m^2
};

// sqrt of the Frobenius norm of the horizontal 2x2 block of a position covariance.
double horizontalAccuracy(const Eigen::Matrix3d &covariance);

// Removes from the front of a time-ordered queue every sample not newer than t; returns the
// last one removed.
template <class Sample> std::optional<Sample> popSamplesUpTo(std::deque<Sample> &queue, double t) {
    std::optional<Sample> result;
    while (!queue.empty() && queue.front().time <= t) {
        result = queue.front();
        queue.pop_front();
    }
    return result;
}

} // namespace odometry

#endif
