#ifndef MURVEX_SLAM_OPTIMIZATION_NOISE_PARAMETERS_HPP
#define MURVEX_SLAM_OPTIMIZATION_NOISE_PARAMETERS_HPP

namespace odometry {
struct Parameters;
}

namespace slam::optimization {

// Weights that residual terms read at evaluation time. The problem adapter computes one record
// from the parameters and shares it, read-only, with every term that takes noise parameters; it
// must outlive those terms. Single precision, as the terms store all their weights.
struct NoiseParameters {
    float huberDelta = 0;
    float gravity = 0;           // m/s²; world gravity is (0, 0, -gravity)
    float imuPositionWeight = 0;
    float imuVelocityWeight = 0;
    float imuRotationWeight = 0;
    float accBiasWalk = 0;
    float gyroBiasWalk = 0;
    float gaugeWeight = 0;
};

// The IMU noise scale a = reprojectionNoiseSigma / (slamImuNoiseDivisor x 0.00218353), which
// turns the odometry's IMU noise settings into the SLAM problem's units.
float imuNoiseScale(const odometry::Parameters &parameters);

NoiseParameters computeNoiseParameters(const odometry::Parameters &parameters);

} // namespace slam::optimization

#endif
