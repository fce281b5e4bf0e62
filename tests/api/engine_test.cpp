/*
 * Exercises the engine's API layer against a fake controller, driving it through the public
 * builder. Each test builds an engine from engineCalibration and a YAML snippet, feeds inputs, and
 * checks three things: what reached the fake controller's call log, what was written under the
 * recording folder, and what was delivered as output. coreOutput supplies minimal core outputs to
 * publish. recordedLines, recordedFrames and fileBytes read a recording back after the engine has
 * been destroyed. Several tests capture stderr to check that each warning is printed exactly once
 * and word for word.
 */
#include "api/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "api/debug_parameters.hpp"
#include "api/camera_parameters.hpp"
#include "api/engine_settings.hpp"
#include "api/output.hpp"
#include "api/visualization_helper.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/lidar_sample.hpp"
#include "odometry/output.hpp"
#include "recording/record_builder.hpp"
#include "support/sdk_fixtures.hpp"
#include "util/bitmap.hpp"
#include "util/gnss_converter.hpp"
#include "support/fake_engine.hpp"

namespace {

using namespace std::chrono_literals;

using test_support::kIdentityJson;

// The calibration has one pinhole camera with an identity imuToCamera, and only imuToOutput
// varies. It is given as 4×4 rows, so the fourth column is the translation: the 0.5 in the test
// below is a 0.5 m offset along x.
std::string engineCalibration(const std::string &imuToOutput = kIdentityJson) {
    return R"({"cameras":[{"model":"pinhole","focalLengthX":400,"focalLengthY":400,"principalPointX":320,)"
           R"("principalPointY":200,"imuToCamera":)" +
           kIdentityJson + R"(}],"imuToOutput":)" + imuToOutput + "}";
}

using Engine = test_support::FakeEngine;

// Status 2 is what the output conversion maps to TRACKING. The orientation is stored w first, so
// (1, 0, 0, 0) is the identity rotation.
odometry::Output coreOutput(double time) {
    odometry::Output core;
    core.time = time;
    core.status = 2;
    core.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    return core;
}

// If data.jsonl is missing, the stream fails at once and the result is an empty vector, so tests
// on its contents fail rather than crash.
std::vector<std::string> recordedLines(const std::filesystem::path &folder) {
    std::ifstream file(folder / "data.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// Clearing the folder first keeps files left by an earlier run out of the assertions. remove_all
// on a path that does not exist simply removes nothing.
std::filesystem::path freshFolder(const std::string &name) {
    const auto folder = std::filesystem::path(testing::TempDir()) / name;
    std::filesystem::remove_all(folder);
    return folder;
}

// A recording-only engine builds no controller. It still writes every input to the recording, and
// any call that needs odometry throws logic_error.
TEST(Engine, RecordingOnlyRecordsEverythingAndRunsNoOdometry) {
    const auto folder = freshFolder("engine_recording_only");
    {
        Engine e(murvex::Vio::builder().setCalibrationJSON(engineCalibration()).setRecordingFolder(folder.string())
                     .setRecordingOnly(true));
        EXPECT_FALSE(e.controlBuilt);
        e.engine->addAcc(1.0, {0, 0, 9.8});
        e.engine->addGyro(1.0, {0, 0, 0.1});
        e.engine->addTrigger(1.5, 7);
        e.engine->addGnss(2.0, {60.0, 24.0, 10.0}, {});
        // Pretty-printed JSON spanning several lines must be stored as one compact line with the
        // escaped newline kept, as the check for {"note":"two\nlines"} shows.
        e.engine->recordJsonString("{\n  \"note\": \"two\\nlines\"\n}");
        // Text that does not parse as JSON is refused rather than written.
        EXPECT_THROW(e.engine->recordJsonString("{not json"), std::invalid_argument);
        EXPECT_THROW(e.engine->lockBiases(), std::logic_error);
        EXPECT_THROW(e.engine->conditionOnLastPose(), std::logic_error);
        odometry::DebugAPI debug;
        // Unlike lockBiases and conditionOnLastPose, this returns quietly when there is no
        // controller.
        e.engine->connectDebugApi(debug); // nothing to connect to
    }
    const auto lines = recordedLines(folder);
    const auto contains = [&](const std::string &text) {
        for (const auto &line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(contains("\"accelerometer\""));
    EXPECT_TRUE(contains("\"gyroscope\""));
    EXPECT_TRUE(contains(R"({"time":1.5,"trigger":{"tag":7}})"));
    EXPECT_TRUE(contains(R"({"note":"two\nlines"})"));
    // The calibration is written beside data.jsonl.
    EXPECT_TRUE(std::filesystem::exists(folder / "calibration.json"));
    std::filesystem::remove_all(folder);
}

// The configuration turns GNSS fusion off and lidar input on, leaving altitude and VPS at their
// defaults (off).
TEST(Engine, SampleInputsReachTheControllerThroughTheirGates) {
    Engine e(murvex::Vio::builder().setCalibrationJSON(engineCalibration())
                 .setConfigurationYAML("gnssFusionEnabled: false\nlidarInputEnabled: true\n"));
    ASSERT_TRUE(e.controlBuilt);
    e.engine->addAcc(1.0, {0, 0, 9.8});
    e.engine->addGyro(1.0, {0, 0, 0});
    e.engine->addTrigger(1.0, 3);
    e.engine->addAltitude(1.0, 5.0f); // altitude input off by default
    e.engine->addVps(1.0, {});        // VPS input off by default
    // GNSS fusion off: not passed on, yet the first fix fixes the converter's origin.
    e.engine->addGnss(1.0, {60.0, 24.0, 10.0}, {});
    // Converting the ENU origin back to WGS gives the first fix, which proves the fix was used
    // even though it was not forwarded.
    const murvex::WgsCoordinates origin = e.engine->getGnssConverter().fromEnu(Eigen::Vector3d::Zero());
    EXPECT_DOUBLE_EQ(origin.latitude, 60.0);
    EXPECT_DOUBLE_EQ(origin.longitude, 24.0);

    // The model, time and points of a lidar sample arrive at the controller unchanged.
    util::LidarSample scan;
    scan.model = 2;
    scan.time = 4.0;
    scan.points.resize(3);
    e.engine->addLidar(scan);
    ASSERT_NE(e.control->lidar, nullptr);
    EXPECT_EQ(e.control->lidar->model, 2);
    EXPECT_EQ(e.control->lidar->points.size(), 3u);

    // The quaternion gate: length within 0.001 of 1, passed on without normalising.
    murvex::Pose pose;
    pose.time = 2.0;
    pose.position = {1, 2, 3};
    // A length of 1.0011 misses the 0.001 tolerance and 0.9995 meets it. NaN fails every
    // comparison, so only the middle pose is passed on.
    for (double length : {1.0011, 0.9995, std::nan("")}) {
        pose.orientation = {0.0, 0.0, 0.6 * length, 0.8 * length};
        e.engine->addAbsolutePose(pose, {}, 0.1);
    }
    ASSERT_EQ(e.control->poses.size(), 1u);
    // Exact equality shows the accepted quaternion was not rescaled. It also shows the reordering
    // from (x, y, z, w) input to w-first storage: (0, 0, 0.6L, 0.8L) becomes (0.8L, 0, 0, 0.6L).
    EXPECT_EQ(e.control->poses[0].orientation, Eigen::Vector4d(0.8 * 0.9995, 0, 0, 0.6 * 0.9995));
    EXPECT_EQ(e.control->poses[0].position, Eigen::Vector3d(1, 2, 3));
    // The log has an "emit" entry after each of acc, gyro and trigger, but none after lidar or
    // pose. GNSS, altitude and VPS are absent because their gates are closed.
    EXPECT_EQ(e.control->calls,
        (std::vector<std::string>{"acc", "emit", "gyro", "emit", "trigger", "emit", "lidar", "pose"}));
    e.engine->lockBiases();
    EXPECT_EQ(e.control->calls.back(), "lockBiases");
    odometry::DebugAPI debug;
    e.engine->connectDebugApi(debug);
    ASSERT_NE(e.control->debugSlot, nullptr);
    // The controller receives the address of the caller's DebugAPI object itself.
    EXPECT_EQ(*e.control->debugSlot, &debug);

    // After glCleanup, three ignored inputs produce exactly one warning line, and operations that
    // need the controller throw logic_error.
    testing::internal::CaptureStderr();
    e.engine->glCleanup();
    e.engine->addAcc(2.0, {0, 0, 9.8});
    e.engine->addGyro(2.0, {0, 0, 0});
    e.engine->addAbsolutePose(pose, {}, 0.1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Murvex WARN: input after GL cleanup is ignored\n");
    EXPECT_THROW(e.engine->lockBiases(), std::logic_error);
    EXPECT_THROW(e.engine->connectDebugApi(debug), std::logic_error);
}

// With their gates open, altitude and VPS samples reach the controller unchanged.
TEST(Engine, AltitudeAndVpsReachTheControllerWhenEnabled) {
    Engine e(murvex::Vio::builder().setCalibrationJSON(engineCalibration())
                 .setConfigurationYAML("altitudeInputEnabled: true\nvpsInputEnabled: true\n"));
    ASSERT_TRUE(e.controlBuilt);
    e.engine->addAltitude(1.5, 120.25f);
    murvex::CameraRayTo3DMatch match;
    match.ray = {1, 2, 3};
    match.point = {4, 5, 6};
    e.engine->addVps(2.5, {match});
    EXPECT_EQ(e.control->calls, (std::vector<std::string>{"altitude", "vps"}));
    ASSERT_EQ(e.control->altitudes.size(), 1u);
    // Time and altitude arrive as the same pair of values that was given.
    EXPECT_EQ(e.control->altitudes[0], std::make_pair(1.5, 120.25f));
    ASSERT_EQ(e.control->vps.size(), 1u);
    EXPECT_EQ(e.control->vps[0].first, 2.5);
    ASSERT_EQ(e.control->vps[0].second.size(), 1u);
    // The ray and the 3D point of the match survive field by field.
    EXPECT_EQ(e.control->vps[0].second[0].ray.y, 2);
    EXPECT_EQ(e.control->vps[0].second[0].point.z, 6);
}

// The 5 ms callback lets published outputs pile up in the queue. The count checked right after
// reset shows that destroying the engine delivers every queued output rather than dropping it.
TEST(Engine, ReleasingTheEngineDeliversTheOutputsStillQueued) {
    Engine e(murvex::Vio::builder().setCalibrationJSON(engineCalibration()));
    std::atomic<int> delivered{0};
    e.engine->setOutputCallback([&](auto) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++delivered;
    });
    for (int i = 0; i < 10; ++i) e.control->publish(coreOutput(1.0 + i));
    e.engine.reset();
    // All ten outputs, not only those delivered before reset began.
    EXPECT_EQ(delivered.load(), 10);
}

TEST(Engine, LowerLayerSettingsComeFromTheParametersAndAreCheckedAtBuild) {
    const odometry::Parameters defaults;
    // With default parameters, the derived settings equal a default-constructed Settings in every
    // field.
    const util::AutoExposure::Settings settings = api::autoExposureSettings(defaults);
    const util::AutoExposure::Settings expected;
    EXPECT_EQ(settings.targetBrightness, expected.targetBrightness);
    EXPECT_EQ(settings.tolerance, expected.tolerance);
    EXPECT_EQ(settings.integralTime, expected.integralTime);
    EXPECT_EQ(settings.updateInterval, expected.updateInterval);
    EXPECT_EQ(settings.stride, expected.stride);
    EXPECT_EQ(settings.border, expected.border);
    EXPECT_EQ(settings.dampingFactor, expected.dampingFactor);
    EXPECT_EQ(settings.minExposure, expected.minExposure);
    EXPECT_EQ(settings.maxExposure, expected.maxExposure);
    EXPECT_EQ(settings.minGain, expected.minGain);
    EXPECT_EQ(settings.maxGain, expected.maxGain);

    odometry::Parameters changed;
    // Changed parameters reach the derived settings as given.
    changed.odometry.aeTargetBrightness = 90;
    changed.odometry.aeMaxGain = 1600;
    EXPECT_EQ(api::autoExposureSettings(changed).targetBrightness, 90u);
    EXPECT_EQ(api::autoExposureSettings(changed).maxGain, 1600u);

    // The following builds are expected to fail when the engine is constructed: an unknown feature
    // detector, a damping factor of 2.0 with auto exposure on, a negative thread count, and stereo
    // depth or disparity with this one-camera calibration.
    auto badDetector = murvex::Vio::builder().setCalibrationJSON(engineCalibration())
                           .setConfigurationYAML("featureDetectorType: SIFT\n");
    // Brace construction makes a temporary, so only the constructor is exercised.
    EXPECT_THROW(Engine{badDetector}, std::invalid_argument);
    auto badExposure = murvex::Vio::builder().setCalibrationJSON(engineCalibration())
                           .setConfigurationYAML("aeEnabled: true\naeDampingFactor: 2.0\n");
    EXPECT_THROW(Engine{badExposure}, std::invalid_argument);
    // A negative count would lift the image library's thread cap instead of setting one.
    auto negativeThreads = murvex::Vio::builder().setCalibrationJSON(engineCalibration())
                               .setConfigurationYAML("imageLibraryThreads: -1\n");
    EXPECT_THROW(Engine{negativeThreads}, std::invalid_argument);
    for (const char *depth : {"stereoDepthEnabled: true\n", "stereoDisparityEnabled: true\n"}) {
        auto unrectified = murvex::Vio::builder().setCalibrationJSON(engineCalibration()).setConfigurationYAML(depth);
        EXPECT_THROW(Engine{unrectified}, std::invalid_argument) << depth;
    }
}

// Values without a meaning, or that the image library would stop the run on, fail the build.
TEST(Engine, SettingsWithoutMeaningAreRefusedAtBuildNamingTheKey) {
    struct Case {
        const char *yaml;
        const char *key; // null: accepted
    };
    // The boundaries, case by case: maxImuGap may be 0 but not negative; noiseScale 1e100 passes
    // but 1e200 does not; maxTracks must be at least 1; opticalFlowWindowSize runs from 3 to 8192;
    // subPixelWindowSize from 1 to 4096. Any non-negative opticalFlowMaxLevel is accepted. The
    // monoTrackFraction cases fit a product with maxTracks taken in float and kept below 2^31:
    // 1000000 × 2000 = 2e9 passes, but 1073741823 × 2 = 2147483646 rounds to 2^31 and fails.
    const Case cases[] = {
        {"maxImuGap: -1\n", "maxImuGap"},
        {"maxImuGap: 0\n", nullptr},
        {"noiseScale: 1e200\n", "noiseScale"},
        {"noiseScale: 1e100\n", nullptr},
        {"maxTracks: 0\n", "maxTracks"},
        {"maxTracks: -1\n", "maxTracks"},
        {"maxTracks: 1\n", nullptr},
        {"monoTrackFraction: -1\n", "monoTrackFraction"},
        {"monoTrackFraction: 1e30\n", "monoTrackFraction"},
        {"maxTracks: 1073741823\nmonoTrackFraction: 2\n", "monoTrackFraction"}, // 2^31 as float
        {"maxTracks: 1000000\nmonoTrackFraction: 2000\n", nullptr},
        {"monoTrackFraction: 2\n", nullptr}, // prunes no mono track
        {"monoTrackFraction: 0\n", nullptr},
        {"opticalFlowWindowSize: 2\n", "opticalFlowWindowSize"},
        {"opticalFlowWindowSize: 3\n", nullptr},
        {"opticalFlowWindowSize: 8192\n", nullptr},
        {"opticalFlowWindowSize: 8193\n", "opticalFlowWindowSize"},
        {"opticalFlowWindowSize: 2147483647\n", "opticalFlowWindowSize"},
        {"opticalFlowMaxLevel: -1\n", "opticalFlowMaxLevel"},
        {"opticalFlowMaxLevel: 0\n", nullptr},
        {"opticalFlowMaxLevel: 13\n", nullptr},
        {"opticalFlowMaxLevel: 14\n", nullptr}, // the pyramid stops at the picture's size
        {"opticalFlowMaxLevel: 40\n", nullptr},
        {"opticalFlowMaxLevel: 2147483647\n", nullptr},
        {"subPixelWindowSize: 0\n", "subPixelWindowSize"},
        {"subPixelWindowSize: 1\n", nullptr},
        {"subPixelWindowSize: 4096\n", nullptr},
        {"subPixelWindowSize: 4097\n", "subPixelWindowSize"},
        {"subPixelWindowSize: 2147483647\n", "subPixelWindowSize"},
        {"reconstructionTexturing: true\nreconstructionTextureSize: 1\n", "reconstructionTextureSize"},
        {"reconstructionTexturing: true\nreconstructionTextureSize: 2\n", nullptr},
        {"reconstructionTextureSize: 0\n", nullptr}, // not used without texturing
    };
    for (const Case &c : cases) {
        // Every failure is labelled with the YAML of its case.
        SCOPED_TRACE(c.yaml);
        auto builder = murvex::Vio::builder().setCalibrationJSON(engineCalibration()).setConfigurationYAML(c.yaml);
        if (!c.key) {
            EXPECT_NO_THROW(Engine{builder});
            continue;
        }
        try {
            Engine{builder};
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument &e) {
            // The error message must name the offending key, so a user can tell which setting was
            // refused.
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
}

// SLAM files named while SLAM is off are not used: the build warns once, naming them.
TEST(Engine, SlamFilesWithoutSlamAreNamedInOneWarningAtBuild) {
    // SLAM counts as on if useSlam is true or a mapper callback is set, and either one silences
    // the warning.
    struct Case {
        const char *yaml;
        bool mapperCallback; // turns SLAM on
        std::string warning;
    };
    // The warning lists names in a fixed order, not in YAML order: mapLoadPath was written first
    // but is named after mapSavePath. A single key reads "needs" instead of "need".
    const Case cases[] = {
        {"mapLoadPath: in.bin\naprilTagPath: tags.json\nmapSavePath: out.bin\n", false,
            "Murvex WARN: mapSavePath, mapLoadPath, aprilTagPath need SLAM, which is off: not used.\n"},
        {"trajectoryPath: t.json\n", false, "Murvex WARN: trajectoryPath needs SLAM, which is off: not used.\n"},
        {"useSlam: true\nmapSavePath: out.bin\n", false, ""},
        {"mapSavePath: out.bin\n", true, ""},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.yaml);
        auto builder = murvex::Vio::builder().setCalibrationJSON(engineCalibration()).setConfigurationYAML(c.yaml);
        if (c.mapperCallback) builder.setMapperCallback([](auto) {});
        testing::internal::CaptureStderr();
        { Engine e(builder); }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    }
}

TEST(Engine, AbsolutePoseIsMovedIntoTheImuFrame) {
    Engine e(murvex::Vio::builder().setCalibrationJSON(engineCalibration("[[1,0,0,0.5],[0,1,0,0],[0,0,1,0],[0,0,0,1]]")));
    murvex::Pose pose;
    pose.orientation = {0, 0, std::sqrt(0.5), std::sqrt(0.5)}; // 90 degrees about z
    e.engine->addAbsolutePose(pose, {}, 0.1);
    ASSERT_EQ(e.control->poses.size(), 1u);
    EXPECT_NEAR(e.control->poses[0].position.x(), 0.0, 1e-12);
    EXPECT_NEAR(e.control->poses[0].position.y(), 0.5, 1e-12);
}

TEST(Engine, OutputConversion) {
    Engine e(murvex::Vio::builder().setCalibrationJSON(engineCalibration("[[1,0,0,0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]]"))
                 .setConfigurationYAML("outputJsonExtras: true\n"));
    // Going the other way, the output position is the IMU position minus the 0.1 m x offset: (3,
    // 4, 12) becomes (2.9, 4, 12).
    odometry::Output core = coreOutput(0.3);
    core.pose.position = Eigen::Vector3d(3, 4, 12);
    core.angularVelocity = Eigen::Vector3f(0, 0, 1);
    core.stationaryImu = true;
    core.gnss = std::make_shared<odometry::EnuVioOutput>();
    core.pointFeatures = std::make_shared<std::vector<odometry::PointFeature>>(2);
    const auto &first = e.publish(core);
    // Lever arm: output origin 0.1 m behind the IMU along x, turning about z at 1 rad/s.
    EXPECT_NEAR(first.pose.position.x, 2.9, 1e-12);
    // Velocity picks up ω × r with ω = (0, 0, 1) and r = (−0.1, 0, 0), which gives (0, −0.1, 0).
    EXPECT_NEAR(first.velocity.y, -0.1, 1e-12);
    // Centripetal acceleration is ω × (ω × r) = (0, 0, 1) × (0, −0.1, 0) = (0.1, 0, 0).
    EXPECT_NEAR(first.acceleration.x, 0.1, 1e-12);
    EXPECT_EQ(first.status, murvex::TrackingStatus::TRACKING);
    EXPECT_EQ(first.points.size(), 2u);
    EXPECT_NE(first.globalPose, nullptr);
    // Extras are produced only because outputJsonExtras is on. "stationary" is true when the IMU
    // alone is stationary, and an output with no trail gives an empty poseTrail array.
    const auto extras = nlohmann::json::parse(first.extrasJson);
    EXPECT_EQ(extras["stationary"], true);
    EXPECT_EQ(extras["stationaryImu"], true);
    EXPECT_EQ(extras["stationaryVisual"], false);
    EXPECT_EQ(extras["poseTrail"], nlohmann::json::array());

    // Every 0.3 s: the distance counts at 0.6 (from the origin), then 1.2, 1.8.
    std::vector<double> totals;
    // The positions are (6, 8, 12), (9, 12, 12), … (18, 24, 12), at times 0.6, 0.9, 1.2, 1.5 and
    // 1.8 s.
    for (int i = 2; i <= 6; ++i) {
        odometry::Output next = coreOutput(0.3 * i);
        next.pose.position = Eigen::Vector3d(3.0 * i, 4.0 * i, 12);
        totals.push_back(e.publish(next).travelledDistance);
    }
    // Each output carries the totals before its own update.
    const double first3d = std::sqrt(36.0 + 64.0 + 144.0);
    // Distance is taken on the core positions. At 0.6 s, from the origin to (6, 8, 12) gives √244
    // ≈ 15.62. At 1.2 s, from (6, 8, 12) to (12, 16, 12) adds √(36 + 64) = 10.
    const std::vector<double> expected = {0.0, first3d, first3d, first3d + 10, first3d + 10};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(totals[i], expected[i], 1e-9) << i;
    // A recycled output without GNSS or points carries neither.
    const auto &plain = e.publish(coreOutput(3.0));
    EXPECT_EQ(plain.globalPose, nullptr);
    EXPECT_TRUE(plain.points.empty());
}

// There are four ways to be non-finite: the position, the orientation, a pose-trail entry and the
// GNSS position. Each of them must stop the output.
TEST(Engine, OutputsWithANonFinitePoseAreDroppedWithAWarning) {
    const double nan = std::nan("");
    odometry::Output position = coreOutput(1.0);
    position.pose.position = Eigen::Vector3d(nan, 0, 0);
    odometry::Output orientation = coreOutput(1.1);
    orientation.pose.orientation = Eigen::Vector4d(nan, 0, 0, 0);
    odometry::Output trail = coreOutput(1.2);
    trail.poseTrail = std::make_shared<odometry::Output::PoseTrail>(2);
    (*trail.poseTrail)[0].orientation = Eigen::Vector4d(1, 0, 0, 0);
    (*trail.poseTrail)[1].position = Eigen::Vector3d(0, 0, std::numeric_limits<double>::infinity());
    odometry::Output gnss = coreOutput(1.3);
    gnss.gnss = std::make_shared<odometry::EnuVioOutput>();
    gnss.gnss->position = Eigen::Vector3d(0, nan, 0);
    // The identity output frame passes the core pose on unchanged; any other one converts it.
    for (const std::string &imuToOutput : {std::string(kIdentityJson),
             std::string("[[0,1,0,0.1],[-1,0,0,0],[0,0,1,0],[0,0,0,1]]")}) {
        SCOPED_TRACE(imuToOutput);
        Engine e(murvex::Vio::builder().setCalibrationJSON(engineCalibration(imuToOutput)));
        testing::internal::CaptureStderr();
        // These are published through the controller directly, so none of them is awaited or
        // returned.
        for (const odometry::Output *bad : {&position, &orientation, &trail, &gnss}) e.control->publish(*bad);
        odometry::Output good = coreOutput(2.0);
        good.pose.position = Eigen::Vector3d(1, 2, 3);
        EXPECT_EQ(e.publish(good).pose.time, 2.0);
        // Delivery must finish before the delivered outputs are counted.
        e.engine->waitForOutputs();
        EXPECT_EQ(e.outputs.size(), 1u);
        // Four outputs are dropped, yet only one warning line is printed, reading "1 so far".
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Murvex WARN: dropped output with non-finite values (1 so far)\n");
        // Dropped outputs count no distance: the first good one measures from the origin.
        EXPECT_DOUBLE_EQ(e.publish(coreOutput(3.0)).travelledDistance, std::sqrt(14.0));
    }
}

// The helper is created on first request, and the same object is returned after that.
TEST(Engine, VisualizationHelperIsMadeOnceAndFreedByGlCleanup) {
    Engine e(murvex::Vio::builder().setCalibrationJSON(engineCalibration()).setConfigurationYAML("useStereo: false\n"));
    // Drawing an empty depth image reveals the size the helper was made for.
    const auto emptyDepthSize = [](api_visualization_helpers::VisualizationHelper &helper) {
        return helper.visualizeDepth(cv::Mat(), 1.0, true, cv::Mat(), cv::Mat())->image.size();
    };
    api_visualization_helpers::VisualizationHelper &helper = e.engine->getVisualizationHelper();
    EXPECT_EQ(&e.engine->getVisualizationHelper(), &helper);
    // With no frame seen, this calibration gives a 320 × 200 helper.
    EXPECT_EQ(emptyDepthSize(helper), cv::Size(320, 200));

    // A frame input made its own helper at its size; glCleanup frees it with the rest.
    Engine drawn(murvex::Vio::builder().setCalibrationJSON(engineCalibration()).setConfigurationYAML("useStereo: false\n"));
    // With visualization on, the first 64 × 40 frame gives the helper that frame's size.
    drawn.engine->setVisualizationEnabled(true);
    const std::vector<std::uint8_t> pixels(64 * 40, 90);
    drawn.engine->addFrameMono(1.0, 64, 40, pixels.data(), murvex::ColorFormat::GRAY, 0);
    EXPECT_EQ(emptyDepthSize(drawn.engine->getVisualizationHelper()), cv::Size(64, 40));
    drawn.engine->glCleanup();
    // After glCleanup, the next request gets a helper at the calibration's size again.
    EXPECT_EQ(emptyDepthSize(drawn.engine->getVisualizationHelper()), cv::Size(320, 200));
}

// The frames of one data.jsonl: each frames line's "frames" array.
std::vector<nlohmann::json> recordedFrames(const std::filesystem::path &folder) {
    std::vector<nlohmann::json> out;
    for (const auto &line : recordedLines(folder)) {
        // Each line is parsed on its own, and lines without "frames" (sensor samples, notes) are
        // skipped.
        const auto value = nlohmann::json::parse(line);
        if (value.contains("frames")) out.push_back(value["frames"]);
    }
    return out;
}

// A missing file gives an empty string.
std::string fileBytes(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(Engine, RecordedFramesGoToTheRecordingOnly) {
    constexpr int kW = 8, kH = 4;
    // Rows padded to 12 bytes with 0xEE: the recording must hold the 8 pixels of each row only.
    std::vector<std::uint8_t> padded(12 * kH, 0xEE);
    std::string packed;
    // Each pixel gets the value 10·y + x, distinct across the 8 × 4 picture, so any row mixed with
    // padding changes the bytes.
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            padded[12 * y + x] = static_cast<std::uint8_t>(10 * y + x);
            packed.push_back(static_cast<char>(10 * y + x));
        }
    }
    // The stride of 12 makes the left bitmap see only the first 8 bytes of each padded row.
    const auto left = util::Bitmap::createReference(kW, kH, murvex::ColorFormat::GRAY, padded.data(), 12);
    const auto right = util::Bitmap::createFilled(kW, kH, murvex::ColorFormat::GRAY);
    const auto colour = util::Bitmap::createFilled(kW, kH, murvex::ColorFormat::RGB);
    // Half width, so that a pair of bitmaps of different sizes can be refused.
    const auto small = util::Bitmap::createFilled(kW / 2, kH, murvex::ColorFormat::GRAY);
    const recorder::Intrinsics given{300, 310, 4, 2};
    // Binary video sends pixels to data.bin next to the JSON lines.
    const auto builder = [](const std::filesystem::path &folder) {
        return murvex::Vio::builder().setCalibrationJSON(engineCalibration()).setRecordingFolder(folder.string())
            .setConfigurationYAML("recordingBinaryVideo: true\n");
    };

    const auto monoFolder = freshFolder("engine_record_frames_mono");
    {
        Engine e(builder(monoFolder));
        // With only a focal length given, a mono frame records 300 for both axes and −1 for the
        // principal point.
        e.engine->recordFramesWithFocalLength(1.0, 7.0, 300.0, 400.0, murvex::ColorFormat::GRAY, left.get(), nullptr);
        // Intrinsics without a bitmap still produce a frames line, carrying the focalLengthY of
        // 310 from given.
        e.engine->recordFrames(2.0, 2.0, &given, nullptr, murvex::ColorFormat::GRAY, nullptr, nullptr);
        // Refused before anything is written.
        const std::vector<std::pair<const char *, std::function<void()>>> refused = {
            {"no intrinsics 0",
                [&] { e.engine->recordFrames(3.0, 3.0, nullptr, &given, murvex::ColorFormat::GRAY, left.get(), nullptr); }},
            {"second bitmap without intrinsics 1",
                [&] {
                    e.engine->recordFrames(3.0, 3.0, &given, nullptr, murvex::ColorFormat::GRAY, left.get(), right.get());
                }},
            {"second bitmap without the first",
                [&] { e.engine->recordFrames(3.0, 3.0, &given, &given, murvex::ColorFormat::GRAY, nullptr, right.get()); }},
            {"bitmaps of two sizes",
                [&] { e.engine->recordFrames(3.0, 3.0, &given, &given, murvex::ColorFormat::GRAY, left.get(), small.get()); }},
            {"format of other channels",
                [&] { e.engine->recordFrames(3.0, 3.0, &given, nullptr, murvex::ColorFormat::RGB, left.get(), nullptr); }},
            {"bitmap of another format",
                [&] { e.engine->recordFrames(3.0, 3.0, &given, nullptr, murvex::ColorFormat::GRAY, colour.get(), nullptr); }},
        };
        for (const auto &c : refused) EXPECT_THROW(c.second(), std::invalid_argument) << c.first;
        // Recorded frames never reach the controller for processing.
        EXPECT_TRUE(e.control->frameSets.empty());
    }
    const auto mono = recordedFrames(monoFolder);
    ASSERT_EQ(mono.size(), 2u);
    ASSERT_EQ(mono[0].size(), 1u);
    EXPECT_EQ(mono[0][0]["width"], kW);
    EXPECT_EQ(mono[0][0]["cameraParameters"]["focalLengthX"], 300.0);
    EXPECT_EQ(mono[0][0]["cameraParameters"]["focalLengthY"], 300.0);
    EXPECT_EQ(mono[0][0]["cameraParameters"]["principalPointX"], -1.0);
    EXPECT_EQ(mono[0][0]["cameraParameters"]["principalPointY"], -1.0);
    // Without a bitmap: a frames line with no picture.
    EXPECT_FALSE(mono[1][0].contains("colorFormat"));
    EXPECT_EQ(mono[1][0]["cameraParameters"]["focalLengthY"], 310.0);
    // Only the 32 packed pixels are written, and the bitmap-less call adds no bytes.
    EXPECT_EQ(fileBytes(monoFolder / "data.bin"), packed);

    const auto stereoFolder = freshFolder("engine_record_frames_stereo");
    {
        Engine e(builder(stereoFolder));
        // In stereo, the second focal length, 400, belongs to the second camera.
        e.engine->recordFramesWithFocalLength(1.0, 1.0, 300.0, 400.0, murvex::ColorFormat::GRAY, left.get(), right.get());
        EXPECT_TRUE(e.control->frameSets.empty());
    }
    const auto stereo = recordedFrames(stereoFolder);
    ASSERT_EQ(stereo.size(), 1u);
    ASSERT_EQ(stereo[0].size(), 2u);
    EXPECT_EQ(stereo[0][1]["cameraParameters"]["focalLengthX"], 400.0);
    EXPECT_EQ(fileBytes(stereoFolder / "data.bin"), packed);
    // The filled right bitmap is written as zeros into its own file.
    EXPECT_EQ(fileBytes(stereoFolder / "data2.bin"), std::string(kW * kH, '\0'));

    // Only an engine that records takes them.
    Engine plain(murvex::Vio::builder().setCalibrationJSON(engineCalibration()));
    EXPECT_THROW(plain.engine->recordFrames(1.0, 1.0, &given, nullptr, murvex::ColorFormat::GRAY, left.get(), nullptr),
        std::logic_error);
    std::filesystem::remove_all(monoFolder);
    std::filesystem::remove_all(stereoFolder);
}

TEST(Engine, FrameInputsAreRecordedEvenWhenNotProcessed) {
    const auto folder = freshFolder("engine_frame_inputs_recorded");
    const std::vector<std::uint8_t> pixels(16 * 8, 90);
    api::CameraParameters intrinsics;
    intrinsics.fx = 300;
    {
        Engine e(murvex::Vio::builder().setCalibrationJSON(engineCalibration()).setRecordingFolder(folder.string())
                     .setConfigurationYAML("recordingBinaryVideo: true\nuseStereo: false\nignoreFirstFrames: 3\n"));
        e.engine->addFrameMonoWithCameraParameters(1.0, intrinsics, 16, 8, pixels.data(), murvex::ColorFormat::GRAY, 0);
        e.engine->addFrameMono(2.0, 16, 8, pixels.data(), murvex::ColorFormat::GRAY, 1);
        EXPECT_TRUE(e.control->frameSets.empty());
    }
    const auto frames = recordedFrames(folder);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][0]["cameraParameters"]["focalLengthX"], 300.0);
    // A frame given without camera parameters records none.
    EXPECT_FALSE(frames[1][0].contains("cameraParameters"));
    // Two frames of 128 bytes each, all with the value 90.
    EXPECT_EQ(fileBytes(folder / "data.bin"), std::string(2 * pixels.size(), char(90)));
    std::filesystem::remove_all(folder);
}

} // namespace
