/*
 * Parses calibration.json into a record and builds the engine's fixed Calibration from the cameras
 * read. parseCalibrationJson parses the stream without exceptions, then readCalibration checks the
 * root and fills cameras, lidars, imuToOutput and imuToGnss. It reads each value through small
 * typed readers (number, numbers, pixelCount, readRigidTransform, readMatrix4), which throw
 * std::invalid_argument naming the field. Camera model names are looked up in a fixed table, and
 * the parameters' fisheye flag is set as a side effect while cameras are read. Calibration::create
 * later takes those cameras with per-camera scale factors, adjusts the engine's parameters and
 * stores scaled copies.
 */
#include "api/calibration.hpp"

#include <Eigen/Core>
#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameters.hpp"
#include "util/checked_index.hpp"
#include "util/lidar_model.hpp"
#include "util/logging.hpp"

namespace api {
namespace {

using nlohmann::json;

// Every validation failure goes through here, so each reader throws the same exception type.
[[noreturn]] void invalid(const std::string &message) { throw std::invalid_argument(message); }

std::string fieldText(const std::string &key) { return "calibration.json: Field `" + key + "`"; }

// object.at throws nlohmann's own out_of_range for a missing key, not std::invalid_argument.
// Callers of optional fields therefore check contains first.
double number(const json &object, const std::string &key) {
    const json &value = object.at(key);
    if (!value.is_number()) invalid(fieldText(key) + " must be a number.");
    return value.get<double>();
}

// The first non-numeric element rejects the whole array. An empty array passes and yields an empty
// vector.
std::vector<double> numbers(const json &object, const std::string &key) {
    const json &value = object.at(key);
    if (!value.is_array()) invalid(fieldText(key) + " must be an array of numbers.");
    std::vector<double> out;
    out.reserve(value.size());
    for (const json &element : value) {
        if (!element.is_number()) invalid(fieldText(key) + " must be an array of numbers.");
        out.push_back(element.get<double>());
    }
    return out;
}

// Each caller loops i below list.size(), so at(i) is in range and only the object check can fail.
const json &objectAt(const json &list, std::size_t i, const char *what) {
    const json &element = list.at(i);
    if (!element.is_object()) {
        invalid("calibration.json: " + std::string(what) + " " + std::to_string(i) +
            " must be a JSON object.");
    }
    return element;
}

// The transforms between rigidly mounted sensors: last row 0 0 0 1 and an orthonormal rotation
// block (to 1e-3) with determinant +1. Anything else would turn every output pose into garbage
// or NaN.
Eigen::Matrix4d readRigidTransform(const json &object, const std::string &key) {
    const Eigen::Matrix4d m = readMatrix4(object, key);
    const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
    // Example: a 90° turn about z has rows (0,-1,0), (1,0,0), (0,0,1); RᵀR is the identity and the
    // determinant is 1, so it passes. The mirror diag(1,1,-1) is orthonormal but has determinant
    // -1 and fails. The last row is compared exactly, so any noise there is refused.
    const bool rigid = m.row(3) == Eigen::RowVector4d(0, 0, 0, 1) &&
        (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= 1e-3 &&
        rotation.determinant() > 0;
    if (!rigid) {
        invalid(fieldText(key) + " must be a rigid transform: a rotation (orthonormal, determinant 1) "
            "with a translation, and the last row 0, 0, 0, 1.");
    }
    return m;
}

// A whole number of pixels that fits an int32; -1 (unset) passes too.
std::int32_t pixelCount(const json &object, const std::string &key) {
    // number() has already refused non-numbers, and a NaN fails both comparisons, so the negated
    // test refuses it too. Example: 640.0 passes, 640.5 fails the floor test and 3e9 fails the
    // range test.
    const double value = number(object, key);
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    // Range first: converting a double outside int32's range is undefined.
    if (!(value >= lowest && value <= highest) || value != std::floor(value)) {
        invalid(fieldText(key) + " must be a whole number of pixels.");
    }
    return static_cast<std::int32_t>(value);
}

// One row of the name table: the numeric model stored in the camera's parameters, and whether it
// sets the fisheye flag for cameras 0 and 1.
struct ModelName {
    const char *name;
    int model;
    bool fisheye;
};

// Exact, case-sensitive names; "kannala-brandt18" shares model 1 with the four-coefficient
// fisheye, the coefficient count tells the two apart when the camera is built.
constexpr ModelName kModelNames[] = {
    {"pinhole", 0, false},
    {"brown-conrady", 2, false},
    {"kannala-brandt4", 1, true},
    {"kannala-brandt18", 1, true},
    {"omnidir", 4, true},
};

// Linear search over the table; nullptr for any name not listed, which readCamera treats as
// pinhole.
const ModelName *findModel(const std::string &name) {
    for (const ModelName &m : kModelNames) {
        if (name == m.name) return &m;
    }
    return nullptr;
}

// imuToCamera and a string model are required; every other field is optional and keeps its default
// (-1 or 0) when absent. The fisheye argument is only ever set to true, never cleared.
CameraCalibration readCamera(const json &camera, std::size_t i, bool &fisheye) {
    CameraCalibration out;
    if (!camera.contains("imuToCamera")) {
        invalid("calibration.json: Field `imuToCamera` is missing for camera " +
            std::to_string(i) + ".");
    }
    out.imuToCamera = readRigidTransform(camera, "imuToCamera");
    if (!camera.contains("model")) {
        invalid("calibration.json: Field `model` missing for camera " + std::to_string(i) +
            ". Expected `pinhole`, `kannala-brandt4` or `brown-conrady`.");
    }
    if (!camera["model"].is_string()) invalid(fieldText("model") + " must be a string.");
    // An unknown name is a pinhole camera without distortion, not an error.
    const ModelName *model = findModel(camera["model"].get<std::string>());
    if (model) {
        out.parameters.model = model->model;
        if (model->fisheye && i < 2) fisheye = true;
    }
    CameraModelParameters &p = out.parameters;
    if (camera.contains("focalLengthX")) p.fx = number(camera, "focalLengthX");
    if (camera.contains("focalLengthY")) p.fy = number(camera, "focalLengthY");
    if (camera.contains("principalPointX")) p.cx = number(camera, "principalPointX");
    if (camera.contains("principalPointY")) p.cy = number(camera, "principalPointY");
    if (camera.contains("shutterRollTimeSeconds")) {
        out.shutterRollTimeSeconds = number(camera, "shutterRollTimeSeconds");
    }
    if (camera.contains("rollingShutterLeftToRight")) {
        const json &value = camera["rollingShutterLeftToRight"];
        if (!value.is_boolean()) invalid(fieldText("rollingShutterLeftToRight") + " must be a boolean.");
        out.rollingShutterLeftToRight = value.get<bool>();
    }
    // Coefficients are read only for a listed model, so an unknown name keeps an empty list to
    // match its pinhole fallback.
    if (model) {
        // Both spellings are accepted; the singular one wins when both are given.
        for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
            if (camera.contains(key)) p.distortionCoefficients = numbers(camera, key);
        }
    }
    if (camera.contains("imageWidth")) out.imageWidth = pixelCount(camera, "imageWidth");
    if (camera.contains("imageHeight")) out.imageHeight = pixelCount(camera, "imageHeight");
    return out;
}

// Both lists are cleared first, so a second parse replaces rather than appends. A throw partway
// leaves the record holding what was read up to that point. The fisheye flag is not reset, so one
// already set stays set.
void readCalibration(CommandLineParameters &record, const json &root) {
    if (!root.is_object()) invalid("calibration.json: the root must be a JSON object.");
    odometry::Parameters &parameters = record.parameters;

    record.cameras.clear();
    if (root.contains("cameras")) {
        const json &cameras = root["cameras"];
        if (!cameras.is_array()) invalid(fieldText("cameras") + " must be an array.");
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            record.cameras.push_back(
                readCamera(objectAt(cameras, i, "camera"), i, parameters.odometry.fisheyeCamera));
        }
    }

    parameters.lidars.clear();
    if (root.contains("lidars")) {
        const json &lidars = root["lidars"];
        if (!lidars.is_array()) invalid(fieldText("lidars") + " must be an array.");
        for (std::size_t i = 0; i < lidars.size(); ++i) {
            const json &lidar = objectAt(lidars, i, "lidar");
            odometry::Parameters::Lidar out;
            out.imuToLidar = readRigidTransform(lidar, "imuToLidar");
            if (!lidar.contains("model") || !lidar["model"].is_string()) {
                invalid("calibration.json: Field `model` missing for lidar " + std::to_string(i) +
                    ".");
            }
            out.model = util::parseLidarModel(lidar["model"].get<std::string>());
            // Compares against every lidar already accepted from this file, so two entries that
            // parse to one model are refused.
            for (const odometry::Parameters::Lidar &earlier : parameters.lidars) {
                if (earlier.model == out.model) {
                    invalid("Multiple lidars with the same model are not supported.");
                }
            }
            parameters.lidars.push_back(out);
        }
    }

    // An absent imuToOutput is reset to identity, while an absent imuToGnss keeps whatever value
    // the parameters already had.
    parameters.imuToOutput = root.contains("imuToOutput") ? readRigidTransform(root, "imuToOutput")
                                                          : Eigen::Matrix4d::Identity();

    if (root.contains("imuToGnss")) {
        const std::vector<double> offset = numbers(root, "imuToGnss");
        if (offset.size() != 3) invalid(fieldText("imuToGnss") + " must hold three numbers.");
        parameters.imuToGnss = Eigen::Vector3d(offset[0], offset[1], offset[2]);
    }
}

class CalibrationImpl : public Calibration {
public:
    // The time shift is settled before any camera is processed. Example: timeShiftOffset 0.01 and
    // secondCameraTimeShift 0.03 give (0.01 + 0.03) / 2 = 0.02; with timeShiftOffset 0, a warning
    // is logged and the offset becomes 0.015.
    CalibrationImpl(const std::vector<CameraCalibration> &cameras,
        const std::vector<double> &scales, odometry::Parameters &parameters) {
        auto &odometry = parameters.odometry;
        if (odometry.secondCameraTimeShift != 0) {
            if (odometry.timeShiftOffset == 0) {
                util::warn("%s", "Time shift provided only for second camera.");
            }
            odometry.timeShiftOffset = (odometry.timeShiftOffset + odometry.secondCameraTimeShift) / 2;
        }
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            // Works on a copy, so the caller's camera list is left as read.
            CameraCalibration camera = cameras[i];
            if (odometry.outputInCameraCoordinates && i == 0) {
                // Camera 0 is never flipped, so imuToOutput gets its unmodified transform.
                parameters.imuToOutput = camera.imuToCamera;
            }
            if (odometry.secondCameraUpsideDown && i == 1) {
                // Left-multiplying negates the first two rows, i.e. the camera-frame x and y of
                // every mapped point, translation included.
                camera.imuToCamera = Eigen::Vector4d(-1, -1, 1, 1).asDiagonal() * camera.imuToCamera;
            }
            // Example: fx 500 with scale 0.5 becomes 250, while an unset -1 stays -1, so
            // getCameraParameters can still tell it is missing.
            const double scale = scales[util::checkedIndex(static_cast<long long>(i), scales.size())];
            for (double *value : {&camera.parameters.fx, &camera.parameters.fy,
                     &camera.parameters.cx, &camera.parameters.cy}) {
                if (*value > 0) *value *= scale;
            }
            // The three vectors grow in step, so one index names the same camera in each.
            imuToCamera.push_back(camera.imuToCamera);
            rollingShutter.push_back({camera.shutterRollTimeSeconds, camera.rollingShutterLeftToRight});
            calibrations.push_back(std::move(camera));
        }
    }

    const Eigen::Matrix4d &getImuToCamera(int cameraIndex) const override {
        return imuToCamera[util::checkedCameraIndex(cameraIndex, imuToCamera.size())];
    }
    const std::vector<Eigen::Matrix4d> &getImuToCameraMatrices() const override {
        return imuToCamera;
    }
    const std::vector<RollingShutter> &getRollingShutterParameters() const override {
        return rollingShutter;
    }
    CameraCalibration getCameraCalibration(int cameraIndex) const override {
        return calibrations[util::checkedCameraIndex(cameraIndex, calibrations.size())];
    }

private:
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<RollingShutter> rollingShutter;
    std::vector<CameraCalibration> calibrations;
};

} // namespace

// Any row of the wrong length or any non-number cell refuses the whole matrix with the same shape
// message.
Eigen::Matrix4d readMatrix4(const json &object, const std::string &key) {
    if (!object.is_object() || !object.contains(key)) invalid("Json has no key: " + key);
    const json &rows = object[key];
    const std::string shapeError = fieldText(key) + " must be 4 rows of 4 numbers.";
    if (!rows.is_array() || rows.size() != 4) invalid(shapeError);
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        const json &row = rows[r];
        if (!row.is_array() || row.size() != 4) invalid(shapeError);
        for (int c = 0; c < 4; ++c) {
            if (!row[c].is_number()) invalid(shapeError);
            m(r, c) = row[c].get<double>();
        }
    }
    return m;
}

// Parsing without exceptions turns malformed text into std::invalid_argument like every other
// error; JSON comments count as malformed.
void parseCalibrationJson(CommandLineParameters &record, std::istream &calibration) {
    const json root = json::parse(calibration, nullptr, /*allow_exceptions=*/false,
        /*ignore_comments=*/false);
    if (root.is_discarded()) invalid("Malformed calibration.json file.");
    readCalibration(record, root);
}

Calibration::~Calibration() = default;

// The parameters are modified in place by the constructor, so the caller's object must outlive
// this call only.
std::unique_ptr<Calibration> Calibration::create(const std::vector<CameraCalibration> &cameras,
    const std::vector<double> &scales, odometry::Parameters &parameters) {
    return std::make_unique<CalibrationImpl>(cameras, scales, parameters);
}

} // namespace api
