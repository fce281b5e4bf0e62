/*
 * Turns a Configuration into the engine's configuration text and refuses any input that could add
 * lines of its own. buildVioConfigurationYaml first validates every internal parameter. It then
 * appends one "key: value" line per non-default feature, then the caller's internal parameters,
 * and last the parameterSets list, which branches may extend along the way. checkInternalParameter
 * reports with std::invalid_argument, and checkInternalParameters converts that into the plug-in's
 * util::raiseError error.
 */
#include "wrappers/oak/src/configuration.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "util/logging.hpp"

namespace murvex {
namespace daiPlugin {
namespace {

// These keys steer the plug-in itself (read through internalFlag), so they are kept out of the
// engine text.
constexpr const char *kRaeSwitches[] = {"isRae", "useRaeBackCameras"};

bool hasLineBreak(const std::string &text) { return text.find_first_of("\r\n") != std::string::npos; }

bool isPluginSwitch(const std::string &key) {
    for (const char *name : kRaeSwitches) {
        if (key == name) return true;
    }
    return false;
}

// The text is written without quoting, so a line break in a path or an internal parameter would
// let it set engine keys of its own choosing. A path is checked where its line is written: one
// the text leaves out cannot add lines.
void checkPath(const char *key, const std::string &path) {
    if (hasLineBreak(path)) util::raiseError("%s contains a line break", key);
}

// Re-raising through util::raiseError makes buildVioConfigurationYaml fail the same way for every
// invalid input.
void checkInternalParameters(const Configuration &configuration) {
    for (const auto &entry : configuration.internalParameters) {
        try {
            checkInternalParameter(entry.first, entry.second);
        } catch (const std::invalid_argument &error) {
            util::raiseError("%s", error.what());
        }
    }
}

} // namespace

// Only an exact match counts. "TRUE", "1", "yes" and a missing key all give false.
bool internalFlag(const Configuration &configuration, const std::string &key) {
    const auto entry = configuration.internalParameters.find(key);
    return entry != configuration.internalParameters.end() &&
        (entry->second == "true" || entry->second == "True");
}

void checkInternalParameter(const std::string &key, const std::string &value) {
    // A key holding ": " would end its own key early: key "a: b" with value "c" writes the line
    // "a: b: c".
    if (hasLineBreak(key) || key.find(": ") != std::string::npos) {
        throw std::invalid_argument("internalParameters key contains a line break or \": \"");
    }
    // The plug-in's own switches are never written into the text, so their values cannot break out.
    if (!isPluginSwitch(key) && hasLineBreak(value)) {
        throw std::invalid_argument("internalParameters value of `" + key + "` contains a line break");
    }
}

std::string buildVioConfigurationYaml(const Configuration &configuration) {
    checkInternalParameters(configuration);
    // The three base sets are always present. fast-vio and april-tags may be appended below, and
    // the joined list is written only after every other line.
    std::vector<std::string> parameterSets = {"wrapper-base", "oak-d", "live"};
    if (configuration.fastVio) parameterSets.push_back("fast-vio");

    std::string text;
    // Each call appends exactly one line. Key and value go in unquoted, which is why the checks
    // above and checkPath exist.
    const auto line = [&text](const std::string &key, const std::string &value) {
        text += key;
        text += ": ";
        text += value;
        text += '\n';
    };
    // Only non-default settings produce a line: useStereo true writes nothing.
    if (!configuration.useStereo) line("useStereo", "False");
    if (configuration.useFeatureTracker) line("depthErrorScale", "0.1");
    if (configuration.useSlam) {
        line("useSlam", "True");
        // The interval is checked only when SLAM is on; otherwise it is never written, so any
        // value passes.
        if (configuration.keyframeCandidateEveryNthFrame <= 0) {
            util::raiseError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
        }
        // With the feature tracker the interval is forced to "0" whatever the setting. Without it,
        // the default 6 writes "6".
        line("keyframeCandidateInterval", configuration.useFeatureTracker
                ? "0"
                : std::to_string(configuration.keyframeCandidateEveryNthFrame));
        // A map to load takes precedence: with mapLoadPath set, aprilTagPath is ignored and no
        // april-tags set is added.
        if (!configuration.mapLoadPath.empty()) {
            checkPath("mapLoadPath", configuration.mapLoadPath);
            line("mapLoadPath", configuration.mapLoadPath);
            line("fixedMap", "True");
        } else if (!configuration.aprilTagPath.empty()) {
            checkPath("aprilTagPath", configuration.aprilTagPath);
            line("aprilTagPath", configuration.aprilTagPath);
            parameterSets.push_back("april-tags");
        }
        // Saving a map also turns on the stereo point cloud with a depth cap of 3.0. The stride
        // line is added only for 800p input.
        if (!configuration.mapSavePath.empty()) {
            checkPath("mapSavePath", configuration.mapSavePath);
            line("mapSavePath", configuration.mapSavePath);
            line("computeStereoPointCloud", "True");
            line("stereoPointCloudMaxDepth", "3.0");
            if (configuration.inputResolution == "800p") line("stereoPointCloudStride", "10");
        }
    }
    if (configuration.useVioAutoExposure) line("aeEnabled", "True");
    // Internal parameters follow the plug-in's own lines, in the map's sorted key order. A key
    // already written above is written again as a later line.
    for (const auto &entry : configuration.internalParameters) {
        if (!isPluginSwitch(entry.first)) line(entry.first, entry.second);
    }
    // Names are joined with commas and no spaces; with fastVio this gives
    // [wrapper-base,oak-d,live,fast-vio].
    std::string sets;
    for (const std::string &name : parameterSets) {
        if (!sets.empty()) sets += ',';
        sets += name;
    }
    line("parameterSets", "[" + sets + "]");
    return text;
}

} // namespace daiPlugin
} // namespace murvex
