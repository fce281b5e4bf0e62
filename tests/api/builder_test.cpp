/*
 * Tests how a builder's calibration, configuration, frontend, callbacks and recording settings
 * become the setup returned by api::prepareEngine. Each test builds a murvex::Vio::Builder with
 * chained setters and reaches its data through dataOf. It then prepares an engine directly,
 * without building one, and checks the resulting parameters, cameras and frontend, or the exact
 * error text. The calibration helper writes small pinhole rigs whose image widths drive the
 * scale-factor checks. errorOf turns any thrown exception into its message, so failure cases
 * compare strings.
 */
#include "api/builder_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sdk_fixtures.hpp"

namespace {

using test_support::kIdentityJson;

// Writes one pinhole camera per entry of widths, all with the same intrinsics and an identity
// imuToCamera. imageWidth is written only for positive widths, so calibration({0}) gives a camera
// that has no width field at all.
std::string calibration(const std::vector<int> &widths) {
    std::string text = R"({"cameras":[)";
    for (size_t i = 0; i < widths.size(); ++i) {
        if (i) text += ",";
        text += R"({"model":"pinhole","focalLengthX":400,"focalLengthY":400,"principalPointX":320,)"
                R"("principalPointY":200,"imuToCamera":)" + kIdentityJson;
        if (widths[i] > 0) text += R"(,"imageWidth":)" + std::to_string(widths[i]);
        text += "}";
    }
    return text + "]}";
}

// A dynamic_cast to a reference throws std::bad_cast instead of yielding null, so a builder
// holding another data type fails the test at once.
api::BuilderData &dataOf(murvex::Vio::Builder &builder) {
    return dynamic_cast<api::BuilderData &>(*builder.getData());
}

// Frontend stub whose only effect is appending each configure text to a vector owned by the test.
// Only a reference is held, so that vector must outlive the frontend.
class RecordingFrontend : public murvex::Frontend {
public:
    explicit RecordingFrontend(std::vector<std::string> &configured) : configured(configured) {}
    void configure(const std::string &yaml) override { configured.push_back(yaml); }
    void detectFeatures(int, int, const std::uint8_t *, std::vector<Point> &) override {}
    void trackFeatures(int, int, const std::uint8_t *, const std::uint8_t *, const std::vector<Point> &,
        std::vector<Point> &, std::vector<bool> &, bool) override {}

private:
    std::vector<std::string> &configured;
};

// Returns the message of any std::exception from prepareEngine, or an empty string when
// preparation succeeds, so tests can compare error texts exactly.
std::string errorOf(murvex::Vio::Builder builder) {
    try {
        api::prepareEngine(dataOf(builder));
    } catch (const std::exception &error) {
        return error.what();
    }
    return "";
}

TEST(Builder, ConfigurationTexts) {
    const std::string cal = calibration({640});
    // Without configuration the compiled-in defaults stay.
    auto defaults = murvex::Vio::builder().setCalibrationJSON(cal);
    const auto plain = api::prepareEngine(dataOf(defaults));
    EXPECT_TRUE(plain.parameters->tracker.useStereo);
    EXPECT_EQ(plain.parameters->cameraScales, std::vector<double>{1.0});
    EXPECT_EQ(plain.cameras.size(), 1u);

    auto yaml = murvex::Vio::builder().setCalibrationJSON(cal).setConfigurationYAML("useStereo: false\n");
    EXPECT_FALSE(api::prepareEngine(dataOf(yaml)).parameters->tracker.useStereo);
    // The JSON form gives the value as the string "false", and stereo is still turned off.
    auto json = murvex::Vio::builder().setCalibrationJSON(cal).setConfigurationJSON(R"({"useStereo":"false"})");
    EXPECT_FALSE(api::prepareEngine(dataOf(json)).parameters->tracker.useStereo);

    // Both texts: the YAML is read and checked first.
    EXPECT_EQ(errorOf(murvex::Vio::builder().setCalibrationJSON(cal).setConfigurationYAML("useStereo: false\n")
                  .setConfigurationJSON(R"({"useStereo":"false"})")),
        "must have either calibration YAML or JSON");
    // The unknown key is reported instead of the both-texts error, so the YAML is parsed and
    // validated before the check that only one text is given.
    EXPECT_EQ(errorOf(murvex::Vio::builder().setCalibrationJSON(cal).setConfigurationYAML("noSuchKey: 1\n")
                  .setConfigurationJSON(R"({"useStereo":"false"})")),
        "invalid parameter(s): noSuchKey");
}

TEST(Builder, MalformedJsonConfigurationIsAnInvalidArgument) {
    // The JSON library's own exceptions never reach the caller.
    for (const std::string text : {"{", R"({"useStereo":)", "\xff", "[1,2", R"({"useStereo":"false",})"}) {
        SCOPED_TRACE(text);
        auto builder = murvex::Vio::builder().setCalibrationJSON(calibration({640})).setConfigurationJSON(text);
        EXPECT_THROW(api::prepareEngine(dataOf(builder)), std::invalid_argument);
    }
}

TEST(Builder, MovedFromBuilderThrowsLikeItsSetters) {
    auto builder = murvex::Vio::builder().setCalibrationJSON(calibration({640}));
    // After the move the source holds no data, so its setters and build throw std::logic_error
    // while the target keeps the data.
    const murvex::Vio::Builder taken = std::move(builder);
    EXPECT_THROW(builder.setConfigurationYAML(""), std::logic_error);
    EXPECT_THROW(builder.build(), std::logic_error);
    EXPECT_NE(taken.getData(), nullptr);
}

TEST(Builder, CalibrationErrors) {
    EXPECT_EQ(errorOf(murvex::Vio::builder()), "no calibration JSON data");
    EXPECT_EQ(errorOf(murvex::Vio::builder().setCalibrationJSON(R"({"cameras":[]})")),
        "No cameras defined in calibration file.");
    // A width of 0 leaves imageWidth out of the JSON, so no scale can be derived from the target
    // 640.
    EXPECT_EQ(errorOf(murvex::Vio::builder().setCalibrationJSONScaled(calibration({0}), 640, 480)),
        "setCalibrationJSONScaled() requires image dimensions to be specified in the calibration JSON.\n"
        "  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920");
}

TEST(Builder, FrontendGetsTheYamlOnceAndGoesToTheFirstEngine) {
    std::vector<std::string> configured;
    const std::string cal = calibration({640});
    // A frontend is accepted only together with YAML configuration; even an empty JSON object is
    // refused.
    EXPECT_EQ(errorOf(murvex::Vio::builder().setCalibrationJSON(cal).setConfigurationJSON("{}").setFrontend(
                  std::make_unique<RecordingFrontend>(configured))),
        "must use YAML config with frontend");

    // With no configuration text at all the frontend still reaches the engine, but configure is
    // never called.
    auto none = murvex::Vio::builder().setCalibrationJSON(cal).setFrontend(
        std::make_unique<RecordingFrontend>(configured));
    EXPECT_NE(api::prepareEngine(dataOf(none)).frontend, nullptr);
    EXPECT_TRUE(configured.empty());

    auto builder = murvex::Vio::builder().setCalibrationJSON(cal).setConfigurationYAML("useStereo: false\n")
                       .setFrontend(std::make_unique<RecordingFrontend>(configured));
    EXPECT_NE(api::prepareEngine(dataOf(builder)).frontend, nullptr);
    EXPECT_EQ(configured, std::vector<std::string>{"useStereo: false\n"});
    // The frontend moves to the first engine prepared; a second prepareEngine on the same builder
    // finds none, and configure ran just once.
    EXPECT_EQ(api::prepareEngine(dataOf(builder)).frontend, nullptr);
}

TEST(Builder, ScaleFactors) {
    // The expected {0.5, 0.5} comes from 640 / 1280 for both cameras, rather than 640 / 800 = 0.8
    // for the second, so camera 0's width sets the factor for the rig.
    auto scaled = murvex::Vio::builder().setCalibrationJSONScaled(calibration({1280, 800}), 640, 480);
    EXPECT_EQ(api::prepareEngine(dataOf(scaled)).parameters->cameraScales, (std::vector<double>{0.5, 0.5}));
    // Replacing the text keeps the stored width.
    scaled.setCalibrationJSON(calibration({320, 320}));
    // 640 / 320 = 2.0, showing that the scaled width 640 survived the new text.
    EXPECT_EQ(api::prepareEngine(dataOf(scaled)).parameters->cameraScales, (std::vector<double>{2.0, 2.0}));

    // Inputs to cameraScaleFactors; -1 marks an unknown width or an unset scaled width or scale.
    struct Case {
        std::vector<int> widths;
        int scaledWidth;
        std::vector<double> scales;
        std::vector<std::int32_t> targets;
        std::vector<double> expected;
    };
    // Row 3: camera 0's target gives 320 / 640 = 0.5, overriding its scale 0.25, while camera 1
    // has no width, so its target is ignored and its scale 0.75 is used. Row 4: camera 0's -1
    // falls back to 1280 / 640 = 2.0, while camera 1's explicit 0.3 wins over the scaled width.
    // Row 5: camera 0 is unset and camera 1 has no entry, so both stay 1.0.
    const std::vector<Case> cases = {
        {{640, 640}, -1, {}, {}, {1.0, 1.0}},
        {{640, 640}, -1, {}, {320, 640}, {0.5, 1.0}},
        {{640, -1}, -1, {0.25, 0.75}, {320, 320}, {0.5, 0.75}},
        {{640, 640}, 1280, {-1.0, 0.3}, {}, {2.0, 0.3}},
        {{640, 640}, -1, {-1.0}, {}, {1.0, 1.0}},
    };
    for (const auto &c : cases) {
        // Default calibrations with only imageWidth set, as the function reads nothing else here.
        std::vector<api::CameraCalibration> cameras(c.widths.size());
        for (size_t i = 0; i < cameras.size(); ++i) cameras[i].imageWidth = c.widths[i];
        EXPECT_EQ(api::cameraScaleFactors(cameras, c.scaledWidth, c.scales, c.targets), c.expected);
    }
}

TEST(Builder, MapperCallbackRunsSlamKeepsColourAndNeverResets) {
    auto builder = murvex::Vio::builder().setCalibrationJSON(calibration({640}))
                       .setConfigurationYAML("resetOnLostTracking: true\nuseSlam: false\n");
    auto without = api::prepareEngine(dataOf(builder));
    EXPECT_FALSE(without.parameters->slam.useSlam);
    EXPECT_TRUE(without.parameters->odometry.resetOnLostTracking);

    // Adding a mapper callback forces SLAM on, stores colour frames and turns
    // reset-on-lost-tracking off, overriding the YAML read just before.
    builder.setMapperCallback([](auto) {}).setAutoExposureCallback([](const murvex::AutoExposureOutput &) {});
    auto with = api::prepareEngine(dataOf(builder));
    EXPECT_TRUE(with.parameters->slam.useSlam);
    EXPECT_TRUE(with.parameters->odometry.storeColorFrames);
    EXPECT_FALSE(with.parameters->odometry.resetOnLostTracking);
    EXPECT_TRUE(static_cast<bool>(with.parameters->mapperCallback));
    EXPECT_TRUE(static_cast<bool>(with.parameters->autoExposureCallback));
}

// Reads a whole file into one string for exact comparison.
std::string readFile(const std::filesystem::path &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(Builder, RecordingFolderGetsTheConfigurationFiles) {
    const auto folder = std::filesystem::path(testing::TempDir()) / "builder_recording";
    // Clearing leftovers from an earlier run makes the exists check below depend on this run only.
    std::filesystem::remove_all(folder);
    const std::string cal = calibration({640});
    auto builder = murvex::Vio::builder().setCalibrationJSON(cal).setConfigurationYAML("useStereo: true\n")
                       .setRecordingFolder(folder.string()).setRecordingOnly(true);
    const auto setup = api::prepareEngine(dataOf(builder));
    EXPECT_TRUE(setup.parameters->recordingOnly);
    EXPECT_EQ(setup.parameters->recordingFolder, folder.string());
    // Each stored text gets one trailing newline, which is why the YAML ends with two.
    EXPECT_EQ(readFile(folder / "calibration.json"), cal + "\n");
    EXPECT_EQ(readFile(folder / "vio_config.yaml"), "useStereo: true\n\n");
    // Only the configuration form that was given is written, so a YAML setup leaves no JSON
    // configuration file.
    EXPECT_FALSE(std::filesystem::exists(folder / "configuration.json"));
    std::filesystem::remove_all(folder);
}

} // namespace
