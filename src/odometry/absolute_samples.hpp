#ifndef MURVEX_ODOMETRY_ABSOLUTE_SAMPLES_HPP
#define MURVEX_ODOMETRY_ABSOLUTE_SAMPLES_HPP

// Absolute samples from outside the odometry, as the synchroniser pairs them with frames and
// the external-pose and GNSS modules take them.

#include <Eigen/Core>

namespace odometry {

// An absolute pose of the device in an outside reference frame (SampleSync::PoseSample).
struct PoseSample {
    double time = 0; // s
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // m
    // w, x, y, z; body-to-external: R(q) maps body vectors into the external frame (the filter
    // holds the opposite direction).
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0; // one value for all three axes
};

// A GNSS fix already converted to the local east-north-up frame.
struct GnssSample {
    double time = 0; // s
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // east, north, up; m
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero(); // m^2
};

// A fix as a pose sample: its position and covariance, and a zero orientation (a fix has none).
inline PoseSample poseSampleFromFix(const GnssSample &fix) {
    PoseSample sample;
    sample.time = fix.time;
    sample.position = fix.position;
    sample.orientation = Eigen::Vector4d::Zero();
    sample.positionCovariance = fix.covariance;
    sample.orientationVariance = 0;
    return sample;
}

} // namespace odometry

#endif
