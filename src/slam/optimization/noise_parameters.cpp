/*
 * Turns the odometry's noise settings into the weights that the SLAM problem's residual terms
 * read.
 */
#include "slam/optimization/noise_parameters.hpp"

#include <algorithm>

#include "parameters/parameters.hpp"

namespace slam::optimization {

float imuNoiseScale(const odometry::Parameters &parameters) {
    return static_cast<float>(double(parameters.slam.reprojectionNoiseSigma) /
        (parameters.odometry.slamImuNoiseDivisor * 0.00218353));
}

NoiseParameters computeNoiseParameters(const odometry::Parameters &parameters) {
    const auto &o = parameters.odometry;
    const double a = imuNoiseScale(parameters);
    NoiseParameters noise;
    noise.huberDelta = parameters.slam.huberDelta;
    noise.gravity = static_cast<float>(o.gravity);
    // Weights are reciprocals of scaled noise, while the bias walks stay scaled standard
    // deviations. For example, a 2, accelerometer std 0.01 and gyroscope std 0.001 give a position
    // weight of 1e4 / 0.002 = 5e6, velocity 50 and rotation 500.
    const float smallestNoise = static_cast<float>(a * std::min(o.accelerometerNoiseStd, o.gyroscopeNoiseStd));
    noise.imuPositionWeight = static_cast<float>(1e4 / smallestNoise);
    noise.imuVelocityWeight = static_cast<float>(1 / (a * o.accelerometerNoiseStd));
    noise.imuRotationWeight = static_cast<float>(1 / (a * o.gyroscopeNoiseStd));
    noise.accBiasWalk = static_cast<float>(a * o.accelerometerBiasRandomWalkStd);
    noise.gyroBiasWalk = static_cast<float>(a * o.gyroscopeBiasRandomWalkStd);
    noise.gaugeWeight = static_cast<float>(0.5 / (a * o.orientationPriorStd));
    return noise;
}

} // namespace slam::optimization
