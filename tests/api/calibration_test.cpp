/*
 * Tests the calibration JSON reader and the Calibration object built from its cameras.
 * parseCalibrationJson fills a CommandLineParameters record with per-camera intrinsics, sizes,
 * shutter data and IMU transforms, plus rig-level output, GNSS and lidar data. Any malformed or
 * out-of-range input is reported as std::invalid_argument, often with an exact message.
 * Calibration::create then takes those cameras with per-camera scale factors and a parameters
 * object it may rewrite: it scales intrinsics, can move the output frame, flip the second camera
 * and derive a time offset. A data-driven test also parses calibration files shipped with the
 * tests and builds a camera model from each.
 */
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/calibration.hpp"
#include "cameras/camera.hpp"
#include "parameters/command_line_parameters.hpp"
#include "support/sdk_fixtures.hpp"
#include "support/shared_dir.hpp"
#include "support/test_cameras.hpp"

namespace {

using test_support::kIdentityJson;

// A record built from an argv holding only a program name, used as the starting state that each
// parse fills in.
CommandLineParameters emptyRecord() {
    char program[] = "test";
    char *argv[] = {program};
    return CommandLineParameters(1, argv, false);
}

// Parses a text into a fresh record; reader exceptions propagate to the test.
CommandLineParameters parse(const std::string &text) {
    CommandLineParameters record = emptyRecord();
    std::istringstream stream(text);
    api::parseCalibrationJson(record, stream);
    return record;
}

// One camera object with an identity imuToCamera plus the given fields; empty fields give a camera
// with imuToCamera alone, which lacks a model.
std::string cameraWithFields(const std::string &fields) {
    return std::string(R"({"imuToCamera":)") + kIdentityJson + (fields.empty() ? "" : "," + fields) + "}";
}

std::string cameras(const std::string &list) { return R"({"cameras":[)" + list + "]}"; }

TEST(CalibrationJson, CameraTexts) {
    // model is the integer the reader stores; fisheye is the rig-level flag it sets.
    struct Case {
        std::string camera;
        int model;
        std::vector<double> coefficients;
        bool fisheye;
    };
    // As these cases show, pinhole maps to 0, both kannala-brandt variants to 1, brown-conrady to
    // 2 and omnidir to 4. Only kannala-brandt and omnidir set the fisheye flag, and the
    // coefficient count is kept as given: 3, 8, 4, 18 or 6.
    const std::vector<Case> cases = {
        {cameraWithFields(R"("model":"pinhole","distortionCoefficients":[0.1,0.2,0.3])"), 0, {0.1, 0.2, 0.3}, false},
        {cameraWithFields(R"("model":"brown-conrady","distortionCoefficients":[1,2,3,4,5,6,7,8])"), 2,
            {1, 2, 3, 4, 5, 6, 7, 8}, false},
        {cameraWithFields(R"("model":"kannala-brandt4","distortionCoefficients":[1,2,3,4])"), 1, {1, 2, 3, 4}, true},
        {cameraWithFields(R"("model":"kannala-brandt18","distortionCoefficients":[)"
                    "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"),
            1, std::vector<double>(18, 1), true},
        {cameraWithFields(R"("model":"omnidir","distortionCoefficients":[1,2,3,4,5,6])"), 4, {1, 2, 3, 4, 5, 6}, true},
        // Unknown names (comparison is case-sensitive) are pinhole without distortion.
        {cameraWithFields(R"("model":"Pinhole","distortionCoefficients":[1,2,3])"), 0, {}, false},
        {cameraWithFields(R"("model":"mystery","distortionCoefficient":[1])"), 0, {}, false},
        // Either spelling; the singular one wins when both are given.
        {cameraWithFields(R"("model":"pinhole","distortionCoefficient":[9])"), 0, {9}, false},
        {cameraWithFields(R"("distortionCoefficient":[5,6,7,8],"model":"kannala-brandt4","distortionCoefficients":[1,2,3,4])"),
            1, {5, 6, 7, 8}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.camera);
        const CommandLineParameters record = parse(cameras(c.camera));
        // ASSERT stops this case before cameras[0] would be read from an empty list.
        ASSERT_EQ(record.cameras.size(), 1u);
        EXPECT_EQ(record.cameras[0].parameters.model, c.model);
        EXPECT_EQ(record.cameras[0].parameters.distortionCoefficients, c.coefficients);
        EXPECT_EQ(record.parameters.odometry.fisheyeCamera, c.fisheye);
    }
}

TEST(CalibrationJson, CameraFieldsAndDefaults) {
    // Without optional fields the intrinsics and image sizes read as -1, the field of view as 180
    // and the roll time as 0.
    const CommandLineParameters bare = parse(cameras(cameraWithFields(R"("model":"pinhole")")));
    const api::CameraCalibration &d = bare.cameras.at(0);
    EXPECT_EQ(d.parameters.fx, -1);
    EXPECT_EQ(d.parameters.fy, -1);
    EXPECT_EQ(d.parameters.cx, -1);
    EXPECT_EQ(d.parameters.cy, -1);
    EXPECT_EQ(d.parameters.fieldOfView, 180);
    EXPECT_EQ(d.imageWidth, -1);
    EXPECT_EQ(d.imageHeight, -1);
    EXPECT_EQ(d.shutterRollTimeSeconds, 0);
    EXPECT_FALSE(d.rollingShutterLeftToRight);
    EXPECT_TRUE(d.parameters.distortionCoefficients.empty());
    EXPECT_EQ(d.imuToCamera, Eigen::Matrix4d::Identity());

    // The first camera sets every field, including a principal point of -1 that must be kept as
    // given; the second sets only its own roll time.
    const CommandLineParameters full = parse(cameras(
        R"({"model":"pinhole","focalLengthX":600,"focalLengthY":601.5,"principalPointX":320.25,)"
        R"("principalPointY":-1,"imageWidth":640,"imageHeight":480,"shutterRollTimeSeconds":0.02,)"
        R"("rollingShutterLeftToRight":true,"imuToCamera":[[0,-1,0,0.1],[0,0,-1,0.2],[1,0,0,0.3],[0,0,0,1]]},)" +
        cameraWithFields(R"("model":"pinhole","shutterRollTimeSeconds":0.01)")));
    ASSERT_EQ(full.cameras.size(), 2u);
    const api::CameraCalibration &c = full.cameras[0];
    EXPECT_EQ(c.parameters.fx, 600);
    EXPECT_EQ(c.parameters.fy, 601.5);
    EXPECT_EQ(c.parameters.cx, 320.25);
    EXPECT_EQ(c.parameters.cy, -1);
    EXPECT_EQ(c.imageWidth, 640);
    EXPECT_EQ(c.imageHeight, 480);
    EXPECT_EQ(c.shutterRollTimeSeconds, 0.02);
    EXPECT_TRUE(c.rollingShutterLeftToRight);
    // Rows of the file are rows of the matrix.
    EXPECT_EQ(c.imuToCamera(0, 1), -1);
    EXPECT_EQ(c.imuToCamera(2, 0), 1);
    EXPECT_EQ(c.imuToCamera(1, 3), 0.2);
    EXPECT_EQ(full.cameras[1].shutterRollTimeSeconds, 0.01);

    // Only cameras 0 and 1 make the rig a fisheye rig.
    const std::string pin = cameraWithFields(R"("model":"pinhole")");
    // A fisheye model on the third camera leaves the flag off, while one on the second camera
    // turns it on.
    EXPECT_FALSE(parse(cameras(pin + "," + pin + "," + cameraWithFields(R"("model":"kannala-brandt4")")))
                     .parameters.odometry.fisheyeCamera);
    EXPECT_TRUE(parse(cameras(pin + "," + cameraWithFields(R"("model":"omnidir")"))).parameters.odometry.fisheyeCamera);
}

TEST(CalibrationJson, RigLevelKeys) {
    const CommandLineParameters none = parse("{}");
    EXPECT_TRUE(none.cameras.empty()); // reported later by the builder, not here
    // A missing imuToOutput defaults to identity.
    EXPECT_EQ(none.parameters.imuToOutput, Eigen::Matrix4d::Identity());
    EXPECT_TRUE(none.parameters.lidars.empty());

    // Unknown keys are ignored, and the two lidar model names map to the indices 0 and 1.
    const CommandLineParameters record = parse(
        std::string(R"({"cameras":[],"imuToOutput":[[1,0,0,0.5],[0,1,0,0],[0,0,1,0],[0,0,0,1]],)") +
        R"("imuToGnss":[0.1,-0.2,1.5],"unknownKey":{"anything":1},"lidars":[)" +
        R"({"model":"Livox MID-70","imuToLidar":[[1,0,0,1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]},)" +
        R"({"model":"Ouster OS0-64","imuToLidar":)" + kIdentityJson + "}]}");
    EXPECT_EQ(record.parameters.imuToOutput(0, 3), 0.5);
    EXPECT_EQ(record.parameters.imuToGnss, Eigen::Vector3d(0.1, -0.2, 1.5));
    ASSERT_EQ(record.parameters.lidars.size(), 2u);
    EXPECT_EQ(record.parameters.lidars[0].model, 0);
    EXPECT_EQ(record.parameters.lidars[0].imuToLidar(0, 3), 1);
    EXPECT_EQ(record.parameters.lidars[1].model, 1);

    // The reader replaces lists and imuToOutput but keeps a configured imuToGnss.
    CommandLineParameters again = record;
    // A non-identity value makes it observable that the second parse resets imuToOutput rather
    // than leaving it.
    again.parameters.imuToOutput(1, 3) = 7;
    std::istringstream text(cameras(cameraWithFields(R"("model":"pinhole")")));
    api::parseCalibrationJson(again, text);
    EXPECT_EQ(again.parameters.imuToOutput, Eigen::Matrix4d::Identity());
    EXPECT_TRUE(again.parameters.lidars.empty());
    EXPECT_EQ(again.parameters.imuToGnss, Eigen::Vector3d(0.1, -0.2, 1.5));
    EXPECT_EQ(again.cameras.size(), 1u);
}

TEST(CalibrationJson, ErrorsAreInvalidArguments) {
    const std::string lidar = R"({"model":"Ouster OS0-64","imuToLidar":)" + std::string(kIdentityJson) + "}";
    struct Case {
        std::string text;
        std::string message; // exact text; empty: any message
    };
    // The first four texts fail JSON parsing itself: an unclosed object, a trailing comma, a
    // comment line and empty input all give the same message. Camera and lidar indices in messages
    // count from 0. Two lidars of one model are refused even with an empty camera list.
    const std::vector<Case> cases = {
        {"{\"cameras\":[]", "Malformed calibration.json file."},
        {R"({"cameras":[],})", "Malformed calibration.json file."},
        {"// comment\n{}", "Malformed calibration.json file."},
        {"", "Malformed calibration.json file."},
        {cameras(cameraWithFields(R"("model":"pinhole")") + R"(,{"model":"pinhole"})"),
            "calibration.json: Field `imuToCamera` is missing for camera 1."},
        {cameras(cameraWithFields("")), "calibration.json: Field `model` missing for camera 0. Expected "
                              "`pinhole`, `kannala-brandt4` or `brown-conrady`."},
        {R"({"cameras":[],"lidars":[)" + lidar + "," + lidar + "]}",
            "Multiple lidars with the same model are not supported."},
        {R"({"lidars":[{"model":"Velodyne","imuToLidar":)" + std::string(kIdentityJson) + "}]}",
            "Unknown lidar model `Velodyne`."},
        {R"({"lidars":[{"imuToLidar":)" + std::string(kIdentityJson) + "}]}",
            "calibration.json: Field `model` missing for lidar 0."},
        {R"({"lidars":[{"model":"Livox MID-70"}]})", "Json has no key: imuToLidar"},
        // Wrong shapes and types.
        {R"({"imuToOutput":[[1,0,0],[0,1,0],[0,0,1]]})", ""},
        {R"({"imuToOutput":[[1,0,0,0],[0,1,0,0],[0,0,1,0]]})", ""},
        {R"({"imuToOutput":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,"1"]]})", ""},
        {R"({"imuToGnss":[1,2]})", ""},
        {R"({"imuToGnss":[1,2,3,4]})", ""},
        {R"({"imuToGnss":"up"})", ""},
        {"[]", ""},
        {R"({"cameras":{}})", ""},
        {R"({"cameras":[1]})", ""},
        {R"({"lidars":[1]})", ""},
        {cameras(cameraWithFields(R"("model":7)")), ""},
        {cameras(cameraWithFields(R"("model":"pinhole","focalLengthX":"600")")), ""},
        {cameras(cameraWithFields(R"("model":"pinhole","focalLengthX":true)")), ""},
        {cameras(cameraWithFields(R"("model":"pinhole","rollingShutterLeftToRight":1)")), ""},
        {cameras(cameraWithFields(R"("model":"pinhole","distortionCoefficients":[1,"2"])")), ""},
        {cameras(cameraWithFields(R"("model":"pinhole","imageWidth":1e20)")), ""},
        // Whole pixel counts in int32's range only (checked before any conversion).
        {cameras(cameraWithFields(R"("model":"pinhole","imageWidth":2147483648)")),
            "calibration.json: Field `imageWidth` must be a whole number of pixels."},
        {cameras(cameraWithFields(R"("model":"pinhole","imageWidth":-2147483649)")),
            "calibration.json: Field `imageWidth` must be a whole number of pixels."},
        {cameras(cameraWithFields(R"("model":"pinhole","imageWidth":640.5)")),
            "calibration.json: Field `imageWidth` must be a whole number of pixels."},
        {cameras(cameraWithFields(R"("model":"pinhole","imageHeight":1e10)")),
            "calibration.json: Field `imageHeight` must be a whole number of pixels."},
    };
    // Only std::invalid_argument is caught, so any other exception type escapes and fails the
    // test, and a text that parses reaches ADD_FAILURE.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &e) {
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message);
            }
        }
    }
}

// The exact message expected for a non-rigid transform, naming the offending key.
std::string rigidityError(const std::string &key) {
    return "calibration.json: Field `" + key + "` must be a rigid transform: a rotation (orthonormal, "
        "determinant 1) with a translation, and the last row 0, 0, 0, 1.";
}

TEST(CalibrationJson, SensorTransformsMustBeRigid) {
    // Each matrix breaks one property: an all-zero rotation, a zero last row, projective entries,
    // a uniform scale of 2, a shear, a diagonal entry 1.002 that is 2e-3 off, and determinant -1.
    const std::vector<std::string> refused = {
        "[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,1]]",          // singular
        "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,0]]",          // singular, last row zero
        "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,2]]",          // projective scale
        "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0.5,0,0,1]]",        // projective last row
        "[[2,0,0,0],[0,2,0,0],[0,0,2,0],[0,0,0,1]]",          // scaled
        "[[1,0.1,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]",        // sheared
        "[[1,0,0,0],[0,1,0,0],[0,0,1.002,0],[0,0,0,1]]",      // off by more than 1e-3
        "[[-1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]",         // a mirror, not a rotation
    };
    const std::string lidar = R"({"lidars":[{"model":"Livox MID-70","imuToLidar":)";
    for (const std::string &matrix : refused) {
        SCOPED_TRACE(matrix);
        // The same matrix under all three keys must give the same message, so camera, output and
        // lidar transforms pass one shared check.
        const std::vector<std::pair<std::string, std::string>> texts = {
            {R"({"imuToOutput":)" + matrix + "}", "imuToOutput"},
            {cameras(R"({"model":"pinhole","imuToCamera":)" + matrix + "}"), "imuToCamera"},
            {lidar + matrix + "}]}", "imuToLidar"},
        };
        for (const auto &[text, key] : texts) {
            try {
                parse(text);
                ADD_FAILURE() << key << " accepted";
            } catch (const std::invalid_argument &e) {
                EXPECT_EQ(e.what(), rigidityError(key));
            }
        }
    }
    // Rounding in a written file stays within the tolerance: a turn about z kept to 4 digits.
    const std::string rounded = "[[0.7071,-0.7071,0,0.1],[0.7071,0.7071,0,0],[0,0,1,0],[0,0,0,1]]";
    // 0.7071² + 0.7071² = 0.99998082, so each column norm is about 2e-5 off, well inside the bound
    // that 1.002 exceeds.
    EXPECT_EQ(parse(R"({"imuToOutput":)" + rounded + "}").parameters.imuToOutput(0, 3), 0.1);
    EXPECT_EQ(parse(cameras(R"({"model":"pinhole","imuToCamera":)" + rounded + "}")).cameras.size(), 1u);
    EXPECT_EQ(parse(lidar + rounded + "}]}").parameters.lidars.size(), 1u);
}

TEST(CalibrationJson, FilesWrittenBySimulatorAndRealSequenceParse) {
    // The sample sequence's file plus one file per directory in CALIBRATION_SIM_DIRS, which is
    // split on '|'.
    std::vector<std::string> files = {MURVEX_SHARED_DIR "/data/euroc-v2-micro/calibration.json"};
    std::stringstream dirs(CALIBRATION_SIM_DIRS);
    for (std::string dir; std::getline(dirs, dir, '|');) files.push_back(dir + "/calibration.json");
    int fisheyeRigs = 0, rollingShutters = 0;
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        std::ifstream file(path);
        // ASSERT ends the test here if the file cannot be opened.
        ASSERT_TRUE(file.good());
        CommandLineParameters record = emptyRecord();
        api::parseCalibrationJson(record, file);
        ASSERT_FALSE(record.cameras.empty());
        std::ifstream again(path);
        // A second read with nlohmann gives the raw imageHeight, so the parsed value is compared
        // with the file itself.
        const nlohmann::json json = nlohmann::json::parse(again);
        for (std::size_t i = 0; i < record.cameras.size(); ++i) {
            const api::CameraCalibration &c = record.cameras[i];
            const int height = json["cameras"][i]["imageHeight"].get<int>();
            EXPECT_EQ(c.imageHeight, height);
            EXPECT_GT(c.parameters.fx, 0);
            EXPECT_GT(c.imageWidth, 0);
            EXPECT_TRUE(c.imuToCamera.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1)));
            // These files are held to 1e-6 orthonormality, far tighter than the 1e-3 the reader
            // allows.
            EXPECT_TRUE((c.imuToCamera.topLeftCorner<3, 3>().isUnitary(1e-6)));
            // Every calibration builds a camera that maps its principal point to the axis.
            const auto model = tracker::Camera::build(c.parameters, c.imageWidth, height);
            Eigen::Vector3d ray;
            // pixelToRay reports failure through its return value; the ray through the principal
            // point must then lie on the optical axis, z within 1e-3 of 1 after normalising.
            ASSERT_TRUE(model->pixelToRay(Eigen::Vector2d(c.parameters.cx, c.parameters.cy), ray));
            EXPECT_NEAR(ray.normalized().z(), 1, 1e-3);
            if (c.shutterRollTimeSeconds > 0) ++rollingShutters;
        }
        if (record.parameters.odometry.fisheyeCamera) ++fisheyeRigs;
    }
    // Counts over all files together: exactly one fisheye rig and two cameras with a positive roll
    // time, so adding or changing a file can change these totals.
    EXPECT_EQ(fisheyeRigs, 1);
    EXPECT_EQ(rollingShutters, 2);
}

// Two cameras differing in translation. Camera 0 alone has fx, fy, cx and a roll time, and camera
// 1 alone rolls left to right; cy and camera 1's intrinsics stay unset. parameters is passed to
// create by reference and may be rewritten.
struct CalibrationObject : ::testing::Test {
    odometry::Parameters parameters;
    std::vector<api::CameraCalibration> cameras;

    CalibrationObject() {
        cameras.resize(2);
        cameras[0].imuToCamera = test_support::translation(0.1, 0.2, 0.3);
        cameras[0].parameters.fx = 600;
        cameras[0].parameters.fy = 610;
        cameras[0].parameters.cx = 320;
        cameras[0].shutterRollTimeSeconds = 0.02;
        cameras[1].imuToCamera = test_support::translation(-0.1, 0, 0);
        cameras[1].rollingShutterLeftToRight = true;
    }
};

TEST_F(CalibrationObject, ListsInCameraOrderAndScaling) {
    // Scale factors are given per camera in camera order.
    const auto calibration = api::Calibration::create(cameras, {0.5, 2.0}, parameters);
    ASSERT_EQ(calibration->getImuToCameraMatrices().size(), 2u);
    EXPECT_EQ(calibration->getImuToCamera(1), cameras[1].imuToCamera);
    const api::CameraCalibration c0 = calibration->getCameraCalibration(0);
    // Worked numbers: 600 × 0.5 = 300, 610 × 0.5 = 305 and 320 × 0.5 = 160.
    EXPECT_EQ(c0.parameters.fx, 300);
    EXPECT_EQ(c0.parameters.fy, 305);
    EXPECT_EQ(c0.parameters.cx, 160);
    EXPECT_EQ(c0.parameters.cy, -1); // unset values stay unset
    // An unset -1 is not doubled to -2 by camera 1's factor 2.0.
    EXPECT_EQ(calibration->getCameraCalibration(1).parameters.fx, -1);
    const auto &shutters = calibration->getRollingShutterParameters();
    EXPECT_EQ(shutters[0].shutterRollTimeSeconds, 0.02);
    EXPECT_TRUE(shutters[1].rollingShutterLeftToRight);
    // With outputInCameraCoordinates off, create leaves imuToOutput as it was.
    EXPECT_EQ(parameters.imuToOutput, Eigen::Matrix4d::Identity());
    for (int index : {-1, 2}) {
        EXPECT_THROW(calibration->getImuToCamera(index), std::out_of_range);
        EXPECT_THROW(calibration->getCameraCalibration(index), std::out_of_range);
    }
    // One scale for two cameras throws std::out_of_range at creation.
    EXPECT_THROW(api::Calibration::create(cameras, {1.0}, parameters), std::out_of_range);
}

TEST_F(CalibrationObject, OutputFrameAndUpsideDownCamera) {
    parameters.odometry.outputInCameraCoordinates = true;
    parameters.odometry.secondCameraUpsideDown = true;
    parameters.imuToOutput = test_support::translation(5, 5, 5); // what the file said
    const auto calibration = api::Calibration::create(cameras, {1.0, 1.0}, parameters);
    // create overwrote the file's imuToOutput with camera 0's imuToCamera.
    EXPECT_EQ(parameters.imuToOutput, cameras[0].imuToCamera);
    Eigen::Matrix4d turned = cameras[1].imuToCamera;
    // Negating the top two rows is a half turn about the camera's z axis applied after
    // imuToCamera, so the x translation -0.1 becomes 0.1 while z is kept.
    turned.topRows<2>() *= -1;
    EXPECT_EQ(calibration->getImuToCamera(1), turned);
    EXPECT_EQ(calibration->getImuToCamera(1)(0, 3), 0.1);
    EXPECT_EQ(calibration->getImuToCamera(0), cameras[0].imuToCamera);
}

TEST_F(CalibrationObject, SecondCameraTimeShift) {
    parameters.odometry.secondCameraTimeShift = 0.01;
    ::testing::internal::CaptureStderr();
    // With only the second camera shifted by 0.01 and no offset, create warns and sets the offset
    // to (0 + 0.01) / 2 = 0.005.
    api::Calibration::create(cameras, {1.0, 1.0}, parameters);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Murvex WARN: Time shift provided only for second camera.\n");
    EXPECT_DOUBLE_EQ(parameters.odometry.timeShiftOffset, 0.005);

    odometry::Parameters both;
    both.odometry.timeShiftOffset = 0.03;
    both.odometry.secondCameraTimeShift = 0.01;
    ::testing::internal::CaptureStderr();
    api::Calibration::create(cameras, {1.0, 1.0}, both);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // No warning once an offset exists; (0.03 + 0.01) / 2 = 0.02, the mean of the two cameras'
    // shifts.
    EXPECT_DOUBLE_EQ(both.odometry.timeShiftOffset, 0.02);
}

} // namespace
