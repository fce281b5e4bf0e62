#ifndef MURVEX_API_CAMERA_CALIBRATION_HPP
#define MURVEX_API_CAMERA_CALIBRATION_HPP

#include <Eigen/Core>

#include "api/camera_parameters.hpp"

namespace api {

// One camera of calibration.json, in file order. Minimal record for now: the calibration reader
// adds the rolling-shutter values and the other fields it fills.
struct CameraCalibration {
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    CameraModelParameters model;
    int imageWidth = 0;
    int imageHeight = 0;
};

} // namespace api

#endif
