/*
 * Implements the Vio::Builder setters and the step that turns the collected settings into an
 * engine setup. Every setter reaches the shared BuilderData through builderData, so a change made
 * through one copy shows in all copies. prepareEngine takes the front end, reads the configuration
 * text (unless parameters are already stored), parses the calibration, computes per-camera scale
 * factors, writes the configuration files when a recording folder is set, and hands over the
 * callbacks.
 */
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "api/calibration.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_parser.hpp"
#include "recording/recorder.hpp"

namespace api {

// dynamic_cast of a null pointer gives null, so both a moved-from builder (no data) and a Data of
// another kind end in the logic_error.
BuilderData &builderData(const murvex::Vio::Builder &builder) {
    auto *fields = dynamic_cast<BuilderData *>(builder.getData().get());
    if (!fields) throw std::logic_error("murvex::Vio::Builder used without its data (moved from?)");
    return *fields;
}

} // namespace api

namespace murvex {

Vio::~Vio() = default;
Vio::Builder::Data::~Data() = default;

Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

Vio::Builder::Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

Vio::Builder Vio::Builder::setConfigurationYAML(const std::string &text) {
    api::builderData(*this).configurationYaml = text;
    return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string &text) {
    api::builderData(*this).configurationJson = text;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string &text) {
    api::builderData(*this).calibrationJson = text;
    return *this;
}

// Only the width is kept; cameraScaleFactors later divides it by the first camera's imageWidth to
// get the general factor.
Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string &text, int width, int /*height*/) {
    api::BuilderData &fields = api::builderData(*this);
    fields.calibrationJson = text;
    fields.scaledWidth = width;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string &folder) {
    api::builderData(*this).recordingFolder = folder;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
    api::builderData(*this).recordingOnly = recordingOnly;
    return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(MapperCallback callback) {
    api::builderData(*this).mapperCallback = std::move(callback);
    return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(AutoExposureCallback callback) {
    api::builderData(*this).autoExposureCallback = std::move(callback);
    return *this;
}

Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
    api::builderData(*this).frontend = std::move(frontend);
    return *this;
}

} // namespace murvex

namespace api {
namespace {

// With neither text the record keeps default parameters. YAML and JSON use the same
// parse-then-check path, but the JSON library's exceptions are rethrown as std::invalid_argument.
std::shared_ptr<CommandLineParameters> readConfiguration(const std::string &yaml, const std::string &json) {
    auto record = std::make_shared<CommandLineParameters>(0, nullptr, false);
    if (!yaml.empty()) {
        ParameterParser parser;
        std::istringstream text(yaml);
        parser.parseYaml(text);
        record->parameters.parse(parser);
        parser.checkUnusedParameters();
        // JSON beside YAML is refused only after the YAML was parsed and checked, so an error in
        // the YAML is reported first.
        if (!json.empty()) throw std::invalid_argument("must have either calibration YAML or JSON");
    } else if (!json.empty()) {
        ParameterParser parser;
        std::istringstream text(json);
        try {
            parser.parseJson(text);
        } catch (const nlohmann::json::exception &error) {
            // The JSON library's own errors are not part of the builder's promise.
            throw std::invalid_argument(std::string("configuration JSON: ") + error.what());
        }
        record->parameters.parse(parser);
        parser.checkUnusedParameters();
    }
    return record;
}

// The YAML and JSON files are written only for non-empty texts; the calibration is always written.
void writeConfigurationFiles(const BuilderData &data, const std::string &yaml, const std::string &json,
    const odometry::Parameters &parameters) {
    // Only the three files: the engine's own recorder starts data.jsonl afresh.
    auto recorder = recorder::Recorder::create(data.recordingFolder, parameters);
    recorder->recordCalibration(data.calibrationJson);
    if (!yaml.empty()) recorder->recordVioConfig(yaml);
    if (!json.empty()) recorder->recordConfiguration(json);
}

} // namespace

// Per camera, the first rule that applies wins: a positive target width (with a known positive
// width), then a non-negative explicit scale, then the general factor, else 1. Example:
// scaledWidth 960 with a first camera 1920 wide gives 0.5; a camera 640 wide with target 320 gets
// 0.5; a target equal to its width leaves 1.0.
std::vector<double> cameraScaleFactors(const std::vector<CameraCalibration> &cameras, std::int32_t scaledWidth,
    const std::vector<double> &cameraScales, const std::vector<std::int32_t> &cameraTargetWidths) {
    bool hasGeneralFactor = false;
    double generalFactor = 1.0;
    // A scaledWidth below 1 means no scaled calibration, so the calibration needs no image size.
    if (scaledWidth >= 1) {
        if (cameras.empty() || cameras[0].imageWidth < 1) {
            throw std::invalid_argument(
                "setCalibrationJSONScaled() requires image dimensions to be specified in the calibration JSON.\n"
                "  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920");
        }
        hasGeneralFactor = true;
        generalFactor = static_cast<double>(scaledWidth) / static_cast<double>(cameras[0].imageWidth);
    }
    std::vector<double> factors(cameras.size(), 1.0);
    for (size_t i = 0; i < cameras.size(); ++i) {
        const int width = cameras[i].imageWidth;
        const int target = i < cameraTargetWidths.size() ? cameraTargetWidths[i] : -1;
        if (width > 0 && target > 0) {
            if (target != width) factors[i] = static_cast<double>(target) / static_cast<double>(width);
        } else if (i < cameraScales.size() && cameraScales[i] >= 0) {
            factors[i] = cameraScales[i];
        } else if (hasGeneralFactor) {
            factors[i] = generalFactor;
        }
    }
    return factors;
}

EngineSetup prepareEngine(BuilderData &data) {
    EngineSetup setup;
    // The front end is moved out before any check, so a second build has none, and a build that
    // throws afterwards also leaves the data without it.
    setup.frontend = std::move(data.frontend);
    const std::string yaml = data.configurationYaml;
    const std::string json = data.configurationJson;

    // Stored parameters replace parsing of the texts; the texts still reach the front end and the
    // recording files.
    std::shared_ptr<CommandLineParameters> record = data.parameters;
    if (!record) record = readConfiguration(yaml, json);

    // A front end receives the YAML text; a JSON-only configuration with a front end is refused,
    // and with no configuration configure is never called.
    if (setup.frontend) {
        if (!yaml.empty()) {
            setup.frontend->configure(yaml);
        } else if (!json.empty()) {
            throw std::invalid_argument("must use YAML config with frontend");
        }
    }

    if (data.calibrationJson.empty()) throw std::invalid_argument("no calibration JSON data");
    std::istringstream calibration(data.calibrationJson);
    parseCalibrationJson(*record, calibration);

    setup.parameters = std::make_unique<InternalAPI::DebugParameters>();
    // Assigns only the odometry::Parameters part; the remaining DebugParameters fields are filled
    // below.
    static_cast<odometry::Parameters &>(*setup.parameters) = record->parameters;
    if (record->cameras.empty()) throw std::invalid_argument("No cameras defined in calibration file.");
    setup.parameters->cameraScales =
        cameraScaleFactors(record->cameras, data.scaledWidth, data.cameraScales, data.cameraTargetWidths);
    setup.parameters->recordingOnly = data.recordingOnly;
    setup.parameters->recordingFolder = data.recordingFolder;
    // Written after the scale factors and recording fields are set, so the recorder receives the
    // final parameters.
    if (!data.recordingFolder.empty()) writeConfigurationFiles(data, yaml, json, *setup.parameters);

    setup.parameters->mapperCallback = data.mapperCallback;
    // A mapper callback forces SLAM on, colour frames stored and no reset on lost tracking,
    // whatever the configuration said.
    if (setup.parameters->mapperCallback) {
        setup.parameters->slam.useSlam = true;
        setup.parameters->odometry.storeColorFrames = true;
        setup.parameters->odometry.resetOnLostTracking = false;
    }
    setup.parameters->autoExposureCallback = data.autoExposureCallback;
    setup.cameras = record->cameras;
    return setup;
}

} // namespace api
