#ifndef MURVEX_API_BUILDER_DATA_HPP
#define MURVEX_API_BUILDER_DATA_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <murvex/vio.hpp>

#include "api/camera_calibration.hpp"
#include "api/debug_parameters.hpp"

struct CommandLineParameters;

namespace api {

// What the builder's setters store; the replayer also fills the three fields no setter reaches.
class BuilderData : public murvex::Vio::Builder::Data {
public:
    std::string configurationYaml;
    std::string configurationJson;
    std::string calibrationJson;
    std::string recordingFolder;
    std::unique_ptr<murvex::Frontend> frontend;
    std::shared_ptr<CommandLineParameters> parameters; // already parsed (replayer only)
    std::int32_t scaledWidth = -1;
    std::vector<double> cameraScales;          // per camera (replayer only)
    std::vector<std::int32_t> cameraTargetWidths; // per camera (replayer only)
    bool recordingOnly = false;
    murvex::Vio::MapperCallback mapperCallback;
    murvex::Vio::AutoExposureCallback autoExposureCallback;
};

// The builder's data; std::logic_error for a builder without data (moved from), like its setters.
BuilderData &builderData(const murvex::Vio::Builder &builder);

// Everything an engine is built from.
struct EngineSetup {
    std::unique_ptr<InternalAPI::DebugParameters> parameters;
    std::unique_ptr<murvex::Frontend> frontend;
    std::vector<CameraCalibration> cameras;
};

// The builder's steps up to the engine's construction: reads the configuration and the
// calibration, works out the camera scale factors, writes the recording folder's configuration
// files and applies the mapper callback's overrides. Takes the front end out of `data`.
EngineSetup prepareEngine(BuilderData &data);

// Per camera: target width / "imageWidth" when both are known, else the caller's factor when
// not negative, else `scaledWidth` / first camera's "imageWidth", else 1.
std::vector<double> cameraScaleFactors(const std::vector<CameraCalibration> &cameras, std::int32_t scaledWidth,
    const std::vector<double> &cameraScales, const std::vector<std::int32_t> &cameraTargetWidths);

} // namespace api

#endif
