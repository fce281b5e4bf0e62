#ifndef MURVEX_WRAPPERS_OAK_SRC_DEVICE_CALIBRATION_HPP
#define MURVEX_WRAPPERS_OAK_SRC_DEVICE_CALIBRATION_HPP

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include <murvex/types.hpp>

#include "wrappers/oak/src/configuration.hpp"

namespace murvex {
namespace daiPlugin {

// What a session takes from the device's stored calibration: the engine's calibration.json text
// and the colour camera's data. Matrices are row-major; translations in metres.
struct DeviceCalibration {
    std::string calibrationJson;
    murvex::Matrix4d colorToPrimary{};
    murvex::Matrix3d colorIntrinsics{};
    std::vector<float> colorDistortion;
    std::int32_t monoWidth = 0;
    std::int32_t monoHeight = 0;
    pybind11::object monoSensorResolution;
    std::int32_t colorSensorWidth = 0;
    std::int32_t colorSensorHeight = 0;
    pybind11::object colorSensorResolution;
    std::int32_t colorWidth = 0;
    std::int32_t colorHeight = 0;
    double depthScale = 0.001;
};

// Reads the device (`depthai.Device`) and writes the engine calibration text. Python exceptions of
// the device calls propagate; resolution errors throw std::runtime_error.
DeviceCalibration buildCalibrationJson(
    const Configuration &configuration, const murvex::Matrix4d &imuToCameraLeft, const pybind11::object &device);

// Fills everything but the text; writes the camera entries, separated by ",", to `cameraList`.
DeviceCalibration readDeviceCalibration(const Configuration &configuration, const murvex::Matrix4d &imuToCameraLeft,
    const pybind11::object &device, const pybind11::object &leftSocket, const pybind11::object &rightSocket,
    bool stereo, const std::string &colorResolutionText, std::ostream &cameraList);

// One camera entry: intrinsics from `calibration` for the socket at width x height, the
// IMU-to-camera matrix, the model and, for "brown-conrady", eight distortion coefficients.
std::string cameraCalibrationJson(const murvex::Matrix4d &imuToCamera, const pybind11::object &calibration,
    const pybind11::object &socket, int width, int height, const std::string &model);

// The IMU-to-left-camera matrix: `imuToCameraLeft` when its last element is not 0, else the
// matrix of the board, by the start of its name (unknown names warn and take the "BW" one).
murvex::Matrix4d imuToCameraForBoard(const std::string &boardName, const murvex::Matrix4d &imuToCameraLeft);

murvex::Matrix4d multiply(const murvex::Matrix4d &a, const murvex::Matrix4d &b);

} // namespace daiPlugin
} // namespace murvex

#endif
