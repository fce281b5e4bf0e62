/*
 * Reads a depthai device's stored calibration through Python and turns it into the engine's
 * calibration.json text plus the colour camera data a session needs. buildCalibrationJson picks
 * the camera sockets and calls readDeviceCalibration. That function chains the IMU-to-left matrix
 * through left-to-right extrinsics and optional rectification rotations, fills resolutions and
 * colour intrinsics, and streams two camera entries into a shared stream. buildCalibrationJson
 * then wraps those entries, adds the colour camera as an auxiliary entry when it is not tracked,
 * and adds the optional IMU-to-GNSS offset. JsonText formats every number, so the text does not
 * follow the global locale.
 */
#include "wrappers/oak/src/device_calibration.hpp"

#include <cmath>
#include <locale>
#include <sstream>

#include "util/logging.hpp"
#include "wrappers/oak/src/depthai_access.hpp"

namespace py = pybind11;

namespace murvex {
namespace daiPlugin {
namespace {

using Matrix4d = murvex::Matrix4d;

// The device stores extrinsic translations in centimetres.
constexpr float kCentimetresToMetres = 0.01f;

// Fixed IMU-to-left-camera poses for board families. imuToCameraForBoard uses them when the
// caller's matrix is unset.
const Matrix4d kBwImuToLeft = {{{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}, {0, 0, 0, 1}}};
const Matrix4d kDmImuToLeft = {{{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}, {0, 0, 0, 1}}};
const Matrix4d kRaeImuToLeft = {{
    {-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087},
    {0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833},
    {0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886},
    {0, 0, 0, 1},
}};

Matrix4d identity() {
    Matrix4d m{};
    for (int i = 0; i < 4; ++i) m[i][i] = 1;
    return m;
}

bool startsWith(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Rigid inverse: rotation transposed, translation -R^T t.
Matrix4d rigidInverse(const Matrix4d &m) {
    // This is valid only for a rigid transform, where the transposed 3x3 block is the rotation's
    // inverse; identity() supplies the bottom row 0,0,0,1.
    Matrix4d inverse = identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) inverse[i][j] = m[j][i];
    }
    for (int i = 0; i < 3; ++i) {
        inverse[i][3] = 0;
        // Example: an identity rotation with t = (1,2,3) gives translation (-1,-2,-3).
        for (int k = 0; k < 3; ++k) inverse[i][3] -= m[k][i] * m[k][3];
    }
    return inverse;
}

// A NaN or infinity would be written as text the engine's reader refuses without saying where.
void checkFinite(const Matrix4d &m, const char *name) {
    // All 16 entries are checked, the bottom row included.
    for (const auto &row : m) {
        for (const double value : row) {
            if (!std::isfinite(value)) {
                util::raiseError("the %s has a value that is not finite: check the device calibration and "
                                 "imuToCameraLeft", name);
            }
        }
    }
}

// Numbers as a default-configured stream writes them (six significant digits).
class JsonText {
public:
    // The classic locale keeps '.' as the decimal point and no digit grouping, whatever global
    // locale the host program set.
    JsonText() { text.imbue(std::locale::classic()); }

    // Streams anything the inner stream accepts. Doubles get six significant digits: 0.013662
    // survives, but 0.026782301252137763 is written as 0.0267823.
    template <class Value> JsonText &operator<<(const Value &value) {
        text << value;
        return *this;
    }

    // Writes only the quoted name and a colon, without escaping. Callers add the commas between
    // members.
    JsonText &key(const char *name) {
        text << '"' << name << "\":";
        return *this;
    }

    // The output is row-major nested arrays, [[row0],[row1],[row2],[row3]].
    JsonText &matrix(const Matrix4d &m) {
        text << '[';
        for (int i = 0; i < 4; ++i) {
            text << (i ? ",[" : "[");
            for (int j = 0; j < 4; ++j) text << (j ? "," : "") << m[i][j];
            text << ']';
        }
        text << ']';
        return *this;
    }

    std::string str() const { return text.str(); }

private:
    std::ostringstream text;
};

Matrix4d extrinsics(const py::object &calibration, const py::object &source, const py::object &destination) {
    // The device gives extrinsics in centimetres, and only the translation column is scaled: 7.5
    // cm becomes 0.075.
    return readDepthaiMatrix(calibration.attr("getCameraExtrinsics")(source, destination), 4, kCentimetresToMetres);
}

Matrix4d rotation(const py::object &calibration, const char *method) {
    // The 3x3 result sits inside a 4x4 identity, so it can be multiplied with the 4x4 poses.
    return readDepthaiMatrix(calibration.attr(method)(), 3, 1.0);
}

std::vector<float> distortion(const py::object &calibration, const py::object &socket) {
    std::vector<float> values;
    // Any iterable result is accepted, and each element passes through float.
    for (const py::handle value : calibration.attr("getDistortionCoefficients")(socket)) {
        values.push_back(static_cast<float>(py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>()));
    }
    return values;
}

// Always eight: missing ones are 0; extra ones are dropped, with a warning when they matter.
void writeDistortion(JsonText &json, const std::vector<float> &values) {
    // The count is a long so it matches the %ld format.
    const long count = static_cast<long>(values.size());
    // Fewer than eight only warns here; the loop below pads with 0.
    if (count < 8) {
        util::warn("Expected 8 distortion coefficients, but got %ld. Appending 0s...", count);
    } else if (count > 8) {
        for (std::size_t i = 8; i < values.size(); ++i) {
            // Extra coefficients that are all zero are dropped silently. !(x == 0) also counts NaN
            // as non-zero, so a NaN triggers the warning.
            if (!(values[i] == 0)) {
                util::warn("Unsupported number of distortion coefficients (%ld), tracking quality is impaired!", count);
                break;
            }
        }
    }
    json.key("distortionCoefficients") << '[';
    // Example: five values give those five, then 0,0,0.
    for (std::size_t i = 0; i < 8; ++i) json << (i ? "," : "") << (i < values.size() ? values[i] : 0.0f);
    json << ']';
}

// Camera and auxiliary entries share this layout, and matrixKey names the extrinsic ("imuToCamera"
// or "rgbToPrimary"). Only the focal lengths and principal point of the intrinsics are written;
// other entries are ignored.
void writeCamera(JsonText &json, const Matrix4d &intrinsics, int width, int height, const char *matrixKey,
    const Matrix4d &matrix, const std::string &model, const std::vector<float> *coefficients) {
    json << '{';
    json.key("focalLengthX") << intrinsics[0][0] << ',';
    json.key("focalLengthY") << intrinsics[1][1] << ',';
    json.key("principalPointX") << intrinsics[0][2] << ',';
    json.key("principalPointY") << intrinsics[1][2] << ',';
    json.key("imageWidth") << width << ',';
    json.key("imageHeight") << height << ',';
    json.key(matrixKey).matrix(matrix) << ',';
    json.key("model") << '"' << model << '"';
    // A null coefficient pointer leaves out the distortion key, as for the pinhole model.
    if (coefficients) {
        json << ',';
        writeDistortion(json, *coefficients);
    }
    json << '}';
}

} // namespace

// A plain 4x4 product a*b applies b first. So multiply(leftToRight, imuToLeft) maps from the IMU
// to the left camera and then on to the right camera.
Matrix4d multiply(const Matrix4d &a, const Matrix4d &b) {
    Matrix4d product{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) product[i][j] += a[i][k] * b[k][j];
        }
    }
    return product;
}

Matrix4d imuToCameraForBoard(const std::string &boardName, const Matrix4d &imuToCameraLeft) {
    // A zero [3][3] marks the matrix as unset: an all-zero matrix falls through to the board
    // table, while a homogeneous pose has 1 there.
    if (imuToCameraLeft[3][3] != 0) return imuToCameraLeft;
    if (startsWith(boardName, "BW")) return kBwImuToLeft;
    // OAK-D-S2 boards share the DM matrix.
    if (startsWith(boardName, "DM") || startsWith(boardName, "OAK-D-S2")) return kDmImuToLeft;
    if (startsWith(boardName, "RAE")) return kRaeImuToLeft;
    util::warn("unrecoginzed OAK board name '%s'\n"
               "you may need to manually set IMU-to-camera extrinsics (configuration.imuToCameraLeft)",
        boardName.c_str());
    // Unknown names, including an empty one, fall back to the BW matrix after the warning.
    return kBwImuToLeft;
}

std::string cameraCalibrationJson(const Matrix4d &imuToCamera, const py::object &calibration,
    const py::object &socket, int width, int height, const std::string &model) {
    // Intrinsics are requested for width x height, the same image size the entry records.
    const Matrix4d intrinsics = readDepthaiMatrix(
        calibration.attr("getCameraIntrinsics")(socket, py::int_(width), py::int_(height)), 3, 1.0);
    JsonText json;
    // Only "brown-conrady" reads and writes distortion; any other model string, such as "pinhole",
    // writes none.
    if (model == "brown-conrady") {
        const std::vector<float> coefficients = distortion(calibration, socket);
        writeCamera(json, intrinsics, width, height, "imuToCamera", imuToCamera, model, &coefficients);
    } else {
        writeCamera(json, intrinsics, width, height, "imuToCamera", imuToCamera, model, nullptr);
    }
    return json.str();
}

DeviceCalibration readDeviceCalibration(const Configuration &configuration, const Matrix4d &imuToCameraLeft,
    const py::object &device, const py::object &leftSocket, const py::object &rightSocket, bool stereo,
    const std::string &colorResolutionText, std::ostream &cameraList) {
    // On RAE boards, the colour extrinsics and intrinsics below are set to identity instead of
    // being read.
    const bool isRae = internalFlag(configuration, "isRae");
    const py::object calibration = device.attr("readCalibration")();
    // The right camera's IMU matrix is derived as leftToRight * imuToLeft, so both cameras share
    // one IMU reference.
    const Matrix4d leftToRight = extrinsics(calibration, leftSocket, rightSocket);

    const py::dict eeprom(calibration.attr("eepromToJson")());
    // A missing boardName gives "", which matches no prefix. Unless imuToCameraLeft is set, that
    // falls back to BW with a warning.
    const std::string boardName = py::str(eeprom.attr("get")("boardName", "")).cast<std::string>();
    Matrix4d imuToLeft = imuToCameraForBoard(boardName, imuToCameraLeft);
    Matrix4d imuToRight = multiply(leftToRight, imuToLeft);

    // forceUnrectified wins over both other settings. useStereo with forceUnrectified is
    // unrectified; no stereo with forceRectified is rectified.
    const bool rectified =
        (configuration.useStereo || configuration.forceRectified) && !configuration.forceUnrectified;
    Matrix4d leftRectification = identity();
    Matrix4d rightRectification = identity();
    if (rectified) {
        leftRectification = rotation(calibration, "getStereoLeftRectificationRotation");
        rightRectification = rotation(calibration, "getStereoRightRectificationRotation");
        // Rectification rotations are applied after the extrinsics, so the IMU matrices describe
        // the rectified camera frames.
        imuToLeft = multiply(leftRectification, imuToLeft);
        imuToRight = multiply(rightRectification, imuToRight);
    }

    // Mono tracking uses the right camera.
    const py::object &primarySocket = stereo ? leftSocket : rightSocket;
    // In mono mode the left camera becomes the secondary one. Its entry is still written when
    // colour is not tracked.
    const py::object &secondarySocket = stereo ? rightSocket : leftSocket;
    const Matrix4d &imuToPrimary = stereo ? imuToLeft : imuToRight;
    const Matrix4d &imuToSecondary = stereo ? imuToRight : imuToLeft;
    // The model switches to "pinhole" once rectified; pinhole entries carry no distortion
    // coefficients.
    std::string model = "brown-conrady";

    DeviceCalibration result;
    // CAM_A is taken as the colour camera on every board.
    const py::object colorSocket = depthaiValue("CameraBoardSocket.CAM_A");
    if (isRae) {
        util::warn("Setting color->primary calibration to identity matrix!");
        result.colorToPrimary = identity();
    } else {
        result.colorToPrimary = extrinsics(calibration, colorSocket, primarySocket);
    }
    if (rectified) {
        // Colour is chained with the primary camera's rectification, so colour-to-primary ends in
        // the rectified primary frame.
        result.colorToPrimary = multiply(stereo ? leftRectification : rightRectification, result.colorToPrimary);
        model = "pinhole";
    }

    const MonoResolution mono = monoResolution(configuration.inputResolution);
    result.monoWidth = mono.width;
    result.monoHeight = mono.height;
    result.monoSensorResolution = mono.sensorResolution;
    const ColorResolution color = colorResolution(mono.height, colorResolutionText);
    result.colorSensorWidth = color.sensorWidth;
    result.colorSensorHeight = color.sensorHeight;
    result.colorSensorResolution = color.sensorResolution;
    // useColor tracks colour at the reduced output size; otherwise colour stays at sensor size.
    // Example: 400p mono with 1080p colour gives 640x360 or 1920x1080.
    result.colorWidth = configuration.useColor ? color.outputWidth : color.sensorWidth;
    result.colorHeight = configuration.useColor ? color.outputHeight : color.sensorHeight;
    // Distortion is read for CAM_A even on RAE boards, where the intrinsics and extrinsics are
    // identity.
    result.colorDistortion = distortion(calibration, colorSocket);
    result.depthScale = 0.001;

    Matrix4d colorIntrinsics = identity();
    if (isRae) {
        util::warn("Setting color camera intrinsics to identity matrix!");
    } else {
        colorIntrinsics = readDepthaiMatrix(calibration.attr("getCameraIntrinsics")(colorSocket,
                                                py::int_(result.colorWidth), py::int_(result.colorHeight)),
            3, 1.0);
    }
    // Only the upper-left 3x3 block is kept.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) result.colorIntrinsics[i][j] = colorIntrinsics[i][j];
    }

    // Rectified images are described by the right camera's intrinsics.
    const py::object &primaryIntrinsics = rectified ? rightSocket : primarySocket;
    // The primary matrix is checked in both branches. The secondary and colour-to-primary matrices
    // are checked only in the branch that writes them.
    checkFinite(imuToPrimary, "IMU-to-camera matrix (imuToCamera) of the primary camera");
    if (configuration.useColor) {
        // IMU to colour goes from the IMU to the primary camera, then from the primary back to
        // colour through the inverse of colorToPrimary.
        const Matrix4d imuToColor = multiply(rigidInverse(result.colorToPrimary), imuToPrimary);
        checkFinite(imuToColor, "IMU-to-camera matrix (imuToCamera) of the colour camera");
        cameraList << cameraCalibrationJson(
                          imuToColor, calibration, colorSocket, result.colorWidth, result.colorHeight, "brown-conrady")
                   << ','
                   << cameraCalibrationJson(
                          imuToPrimary, calibration, primaryIntrinsics, mono.width, mono.height, model);
        // It is reset to identity because the colour entry now carries its own IMU matrix.
        result.colorToPrimary = identity();
    } else {
        checkFinite(imuToSecondary, "IMU-to-camera matrix (imuToCamera) of the secondary camera");
        checkFinite(result.colorToPrimary, "colour-to-primary-camera matrix (rgbToPrimary)");
        // When rectified, the secondary entry also takes the right camera's intrinsics.
        const py::object &secondaryIntrinsics = rectified ? rightSocket : secondarySocket;
        cameraList << cameraCalibrationJson(
                          imuToPrimary, calibration, primaryIntrinsics, mono.width, mono.height, model)
                   << ','
                   << cameraCalibrationJson(
                          imuToSecondary, calibration, secondaryIntrinsics, mono.width, mono.height, model);
    }
    return result;
}

DeviceCalibration buildCalibrationJson(
    const Configuration &configuration, const Matrix4d &imuToCameraLeft, const py::object &device) {
    std::ostringstream cameras;
    DeviceCalibration result;
    // RAE boards always run stereo with 720p colour. Their back cameras use CAM_D/CAM_E in place
    // of CAM_B/CAM_C.
    if (internalFlag(configuration, "isRae")) {
        const bool back = internalFlag(configuration, "useRaeBackCameras");
        result = readDeviceCalibration(configuration, imuToCameraLeft, device,
            depthaiValue(back ? "CameraBoardSocket.CAM_D" : "CameraBoardSocket.CAM_B"),
            depthaiValue(back ? "CameraBoardSocket.CAM_E" : "CameraBoardSocket.CAM_C"), true, "720p", cameras);
    } else {
        // Other boards use 1080p colour and follow useStereo.
        result = readDeviceCalibration(configuration, imuToCameraLeft, device,
            depthaiValue("CameraBoardSocket.CAM_B"), depthaiValue("CameraBoardSocket.CAM_C"), configuration.useStereo,
            "1080p", cameras);
    }
    JsonText json;
    json << '{';
    // cameras already holds two comma-separated entries, so only the brackets are added around
    // them.
    json.key("cameras") << '[' << cameras.str();
    // With useColor the colour camera is one of the tracked cameras, so no auxiliary entry is
    // written.
    if (configuration.useColor) {
        json << ']';
    } else {
        json << "],";
        json.key("auxiliary") << '[';
        // The colour intrinsics go back into a 4x4 for writeCamera, which reads only the first two
        // rows.
        Matrix4d intrinsics = identity();
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) intrinsics[i][j] = result.colorIntrinsics[i][j];
        }
        writeCamera(json, intrinsics, result.colorWidth, result.colorHeight, "rgbToPrimary", result.colorToPrimary,
            "brown-conrady", &result.colorDistortion);
        json << ']';
    }
    // A null pointer leaves out the key. The offset is written with six significant digits like
    // every other number.
    if (configuration.imuToGnss) {
        const murvex::Vector3d &gnss = *configuration.imuToGnss;
        json << ',';
        json.key("imuToGnss") << '[' << gnss.x << ',' << gnss.y << ',' << gnss.z << ']';
    }
    json << '}';
    // Only here does the text join the result; readDeviceCalibration leaves it empty.
    result.calibrationJson = json.str();
    return result;
}

} // namespace daiPlugin
} // namespace murvex
