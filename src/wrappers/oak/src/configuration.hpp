#ifndef MURVEX_WRAPPERS_OAK_SRC_CONFIGURATION_HPP
#define MURVEX_WRAPPERS_OAK_SRC_CONFIGURATION_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <murvex/types.hpp>

namespace murvex {
namespace daiPlugin {

// Settings of the OAK device plug-in. A plain value: a pipeline keeps its own copy. The three
// deprecated members are stored and exposed only.
struct Configuration {
    bool useStereo = true;
    bool useSlam = false;
    bool useFeatureTracker = true;
    bool fastVio = false;
    bool forceRectified = false;
    bool forceUnrectified = false;
    bool useColor = false;
    bool useGrayDepth = false;
    std::string mapSavePath;
    std::string mapLoadPath;
    bool useVioAutoExposure = false;
    std::string aprilTagPath;
    bool meshRectification = false;    // deprecated
    bool depthScaleCorrection = false; // deprecated
    bool extendedDisparity = false;
    bool fastImu = false;
    bool useReaderThread = true; // deprecated
    std::uint32_t imuFrequencyHz = 0; // deprecated: a non-zero value only warns
    std::uint32_t accFrequencyHz = 500;
    std::uint32_t gyroFrequencyHz = 400;
    bool ensureSufficientUsbSpeed = true;
    bool silenceUsbWarnings = false;
    std::uint32_t monoQueueSize = 8;
    std::uint32_t depthQueueSize = 20;
    std::uint32_t imuQueueSize = 50;
    std::int32_t keyframeCandidateEveryNthFrame = 6;
    std::string inputResolution = "400p";
    std::string recordingFolder;
    bool recordingOnly = false;
    bool disableCameras = false;
    std::shared_ptr<murvex::Vector3d> imuToGnss; // shared, not deep-copied
    // Extra engine keys; "isRae" and "useRaeBackCameras" are the plug-in's own switches.
    std::map<std::string, std::string> internalParameters;
};

// True only when `key` is in internalParameters with the value "true" or "True".
bool internalFlag(const Configuration &configuration, const std::string &key);

// Throws std::invalid_argument when a key or value of internalParameters could break out of its
// line of engine configuration text: a key or value with a CR or LF, or a key with ": ". The values
// of "isRae" and "useRaeBackCameras" are not checked: their lines are never written.
void checkInternalParameter(const std::string &key, const std::string &value);

// The engine configuration text ("key: value" lines, the parameter-set line last). Throws
// std::runtime_error "Murvex <message>" after printing the error line: SLAM with a non-positive
// keyframeCandidateEveryNthFrame, or a path it writes or an internal parameter that would add lines
// of its own.
std::string buildVioConfigurationYaml(const Configuration &configuration);

} // namespace daiPlugin
} // namespace murvex

#endif
