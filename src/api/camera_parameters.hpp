#ifndef MURVEX_API_CAMERA_PARAMETERS_HPP
#define MURVEX_API_CAMERA_PARAMETERS_HPP

#include <vector>

namespace api {

// One camera's model as calibration.json gives it; handed to tracker::Camera::build.
struct CameraModelParameters {
    double fx = -1; // focal length in x, pixels; -1 unset
    double fy = -1;
    double cx = -1; // principal point, pixels; -1 unset
    double cy = -1;
    // 0 pinhole, 1 Kannala-Brandt (4 or 18 coefficients), 2 Brown-Conrady, 3 cylindrical,
    // 4 omnidirectional.
    int model = 0;
    std::vector<double> distortionCoefficients; // meaning depends on the model
    float fieldOfView = 180;                    // degrees
};

// Intrinsics given with raw frame inputs; -1 means "take them from the calibration".
struct CameraParameters {
    double fx = -1;
    double fy = -1;
    double cx = -1;
    double cy = -1;
};

} // namespace api

#endif
