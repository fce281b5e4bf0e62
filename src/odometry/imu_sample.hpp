#ifndef MURVEX_ODOMETRY_IMU_SAMPLE_HPP
#define MURVEX_ODOMETRY_IMU_SAMPLE_HPP

#include <cmath>

#include <Eigen/Core>

namespace odometry {

// One gyroscope sample with the accelerometer sample nearest to it in time (never
// interpolated). Times in seconds.
struct ImuSample {
    double time = 0.0;              // of the gyroscope sample
    double accelerometerTime = 0.0; // of the accelerometer sample chosen for it
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();     // rad/s
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero(); // m/s²
};

// One sample of a single IMU stream.
struct TimedVector {
    double time = 0.0;
    Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

struct TimeOfSample {
    template <class Sample> double operator()(const Sample &s) const { return s.time; }
};

// True when the time and all three values are finite numbers.
inline bool isFiniteSample(double time, const Eigen::Vector3d &value) {
    return std::isfinite(time) && value.allFinite();
}

} // namespace odometry

#endif
