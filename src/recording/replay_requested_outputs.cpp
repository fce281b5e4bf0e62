/*
 * Checks, before a replay starts, that output paths the caller set will really be written, and
 * throws std::invalid_argument when they would not be. checkRequestedOutputs reads the merged
 * parameters. A CallerKeys, parsed from the caller's own YAML, JSON and arguments, tells it
 * whether a key came from the caller and not only from the recording's vio_config.yaml. Only keys
 * the caller named are refused; the others are at most warned about. A mapSavePath that is a
 * directory is refused whoever set it.
 */
#include "recording/replay_requested_outputs.hpp"

#include <sstream>
#include <stdexcept>
#include <string>

#include "api/engine_settings.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"
#include "util/files.hpp"
#include "util/logging.hpp"

namespace recording {
namespace {

// Whether the caller's own settings name a key. Every source was read once already, so reading
// them again here cannot fail.
class CallerKeys {
public:
    // Each source is parsed into its own parser so that names can ask each one. A set
    // parameterFile makes every key count as the caller's, because the whole file comes from the
    // caller.
    explicit CallerKeys(const CallerSettings &caller) : wholeFile(caller.parameterFile) {
        std::istringstream yaml(caller.yaml);
        fromYaml.parseYaml(yaml);
        if (!caller.json.empty()) {
            std::istringstream json(caller.json);
            fromJson.parseJson(json);
        }
        // The parser takes argc/argv. These pointers point into the strings of caller.arguments,
        // which stay alive for the whole constructor call.
        std::vector<char *> argv;
        for (const std::string &argument : caller.arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        fromArguments.parseArguments(static_cast<int>(argv.size()), argv.data());
    }

    bool names(const std::string &key) const {
        return wholeFile || fromYaml.has(key) || fromJson.has(key) || fromArguments.has(key);
    }

private:
    bool wholeFile;
    ParameterParser fromYaml;
    ParameterParser fromJson;
    ParameterParser fromArguments;
};

// Only these three keys count as outputs. Any other key that slamFilesWithoutSlam returns is an
// input and is never refused.
bool isOutput(const std::string &key) {
    return key == "mapSavePath" || key == "trajectoryPath" || key == "reconstructionMeshOutputPath";
}

} // namespace

void checkRequestedOutputs(const odometry::Parameters &parameters, bool slamForced, const CallerSettings &caller) {
    const auto &slam = parameters.slam;
    const bool slamRuns = slam.useSlam || slamForced;
    const CallerKeys callerKeys(caller);
    if (!slamRuns) {
        // Inputs only go unread; the engine build warns about them and the recording's outputs.
        std::vector<std::string> refused;
        // For example, trajectoryPath set only in vio_config.yaml passes, while the same key given
        // in the caller's arguments is refused.
        for (const std::string &key : api::slamFilesWithoutSlam(parameters)) {
            if (isOutput(key) && callerKeys.names(key)) refused.push_back(key);
        }
        if (!refused.empty()) {
            throw std::invalid_argument(api::needSlamText(refused) + ": set useSlam: true or leave " +
                                        (refused.size() > 1 ? "them" : "it") + " empty.");
        }
        return;
    }
    // A mesh path without dense reconstruction throws when the caller named it, and only warns
    // when the recording alone set it.
    if (!slam.reconstructionMeshOutputPath.empty() && !slam.reconstructionEnabled) {
        if (callerKeys.names("reconstructionMeshOutputPath")) {
            throw std::invalid_argument("reconstructionEnabled is off, so no mesh would be written to "
                                        "reconstructionMeshOutputPath " + slam.reconstructionMeshOutputPath +
                                        ": set reconstructionEnabled: true or leave it empty.");
        }
        util::warn("reconstructionEnabled is off, so no mesh is written to the recording's "
                   "reconstructionMeshOutputPath %s", slam.reconstructionMeshOutputPath.c_str());
    }
    if (!slam.mapSavePath.empty() && util::isDirectory(slam.mapSavePath)) {
        throw std::invalid_argument("mapSavePath " + slam.mapSavePath + " is a folder: the map is written to a file.");
    }
}

} // namespace recording
