#ifndef MURVEX_API_CAMERA_CALIBRATION_HPP
#define MURVEX_API_CAMERA_CALIBRATION_HPP

#include <Eigen/Core>

#include "api/camera_parameters.hpp"

namespace api {

// One camera of calibration.json, in file order.
struct CameraCalibration {
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity(); // IMU to camera coordinates
    CameraModelParameters parameters; // field of view left at its default
    int imageWidth = -1;              // pixels; -1 unset
    int imageHeight = -1;             // pixels; -1 unset
    double shutterRollTimeSeconds = 0; // time for the rolling shutter to cross the image
    bool rollingShutterLeftToRight = false;
};

} // namespace api

#endif
