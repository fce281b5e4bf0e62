#ifndef MURVEX_API_CALIBRATION_HPP
#define MURVEX_API_CALIBRATION_HPP

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "api/camera_calibration.hpp"

struct CommandLineParameters;

namespace odometry {
struct Parameters;
}

namespace api {

// Reads calibration.json into `record`: its camera list (replaced), and in its parameters the
// lidar list (replaced), imuToOutput (identity when absent), imuToGnss (kept when absent) and the
// fisheye flag (set when camera 0 or 1 is a fisheye or omnidirectional model). Every error in the
// text throws std::invalid_argument: malformed JSON ("Malformed calibration.json file."), a
// missing required field, a value of the wrong type or shape, an imuToCamera, imuToLidar or
// imuToOutput that is not a rigid transform, an unknown or repeated lidar model.
void parseCalibrationJson(CommandLineParameters &record, std::istream &calibration);

// The 4x4 matrix stored under `key` as four rows of four numbers. Throws std::invalid_argument
// ("Json has no key: KEY") when the key is missing and for any other shape.
Eigen::Matrix4d readMatrix4(const nlohmann::json &object, const std::string &key);

// The engine's calibrated cameras, built once from the reader's camera list; never changes.
class Calibration {
public:
    struct RollingShutter {
        double shutterRollTimeSeconds = 0;
        bool rollingShutterLeftToRight = false;
    };

    virtual ~Calibration();
    // Throw std::out_of_range ("invalid vector subscript") for an unknown camera.
    virtual const Eigen::Matrix4d &getImuToCamera(int cameraIndex) const = 0;
    virtual const std::vector<Eigen::Matrix4d> &getImuToCameraMatrices() const = 0;
    virtual const std::vector<RollingShutter> &getRollingShutterParameters() const = 0;
    virtual CameraCalibration getCameraCalibration(int cameraIndex) const = 0;

    // Adjusts `parameters`, the engine's own copy, first: a second-camera time shift makes the
    // first camera's the mean of the two (warning when only the second was given); with
    // outputInCameraCoordinates imuToOutput becomes camera 0's imuToCamera. Then per camera:
    // camera 1 turned half about its optical axis when mounted upside down, and fx, fy, cx, cy
    // that are set (> 0) multiplied by the camera's scale factor. Throws std::out_of_range when
    // `scales` has fewer entries than there are cameras.
    static std::unique_ptr<Calibration> create(const std::vector<CameraCalibration> &cameras,
        const std::vector<double> &scales, odometry::Parameters &parameters);
};

} // namespace api

#endif
