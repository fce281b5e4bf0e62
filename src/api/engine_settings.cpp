#include "api/engine_settings.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/frame_input_checks.hpp"
#include "parameters/parameters.hpp"
#include "tracker/feature_detector.hpp"
#include "util/logging.hpp"

namespace api {

util::AutoExposure::Settings autoExposureSettings(const odometry::Parameters &parameters) {
    const auto &p = parameters.odometry;
    util::AutoExposure::Settings settings;
    settings.targetBrightness = p.aeTargetBrightness;
    settings.tolerance = p.aeTolerance;
    settings.integralTime = p.aeIntegralTime;
    settings.updateInterval = p.aeUpdateInterval;
    settings.stride = p.aeStride;
    settings.border = p.aeBorder;
    settings.dampingFactor = p.aeDampingFactor;
    settings.minExposure = p.aeMinExposure;
    settings.maxExposure = p.aeMaxExposure;
    settings.minGain = p.aeMinGain;
    settings.maxGain = p.aeMaxGain;
    return settings;
}

namespace {

template <class T> void refuseBelow(const char *key, T value, T minimum, const char *why) {
    if (value >= minimum) return;
    std::ostringstream message;
    message << key << " must be at least " << minimum << " (" << why << "), got " << value << ".";
    throw std::invalid_argument(message.str());
}

template <class T> void refuseOutside(const char *key, T value, T minimum, T maximum, const char *why) {
    if (value >= minimum && value <= maximum) return;
    std::ostringstream message;
    message << key << " must be from " << minimum << " to " << maximum << " (" << why << "), got " << value << ".";
    throw std::invalid_argument(message.str());
}

// Values that have no meaning, or that the image library would stop the run on mid-way.
void checkRanges(const odometry::Parameters &parameters) {
    const auto &o = parameters.odometry;
    const auto &t = parameters.tracker;
    const auto &s = parameters.slam;
    refuseBelow("maxImuGap", o.maxImuGap, 0.0, "seconds; 0: no limit");
    // Every variance is multiplied by the square.
    if (!std::isfinite(o.noiseScale * o.noiseScale)) {
        throw std::invalid_argument("noiseScale is too large: its square, which scales every variance, is not finite.");
    }
    refuseBelow("maxTracks", t.maxTracks, 1, "a track budget");
    // The mono-track limit is this share of maxTracks, taken as an int; above 1 it limits nothing.
    if (!(t.monoTrackFraction >= 0.0f) ||
        !(static_cast<float>(t.maxTracks) * t.monoTrackFraction < 2147483648.0f)) {
        std::ostringstream message;
        message << "monoTrackFraction must be at least 0 and, times maxTracks (" << t.maxTracks
                << "), below 2147483648 (a share of the track budget), got " << t.monoTrackFraction << ".";
        throw std::invalid_argument(message.str());
    }
    // Windows wider than the largest picture are meaningless, and the pyramid sizes (picture plus
    // a window on every side) must stay within an int. Levels are the highest asked for: the
    // pyramid stops at the picture's size whatever the setting.
    refuseOutside("opticalFlowWindowSize", t.opticalFlowWindowSize, 3, kMaxFrameSide,
        "pixels: the smallest optical-flow window to the widest picture");
    refuseBelow("opticalFlowMaxLevel", t.opticalFlowMaxLevel, 0, "0: the picture itself");
    // The refinement works on 2 * size + 5 pixels, which must fit the widest picture.
    refuseOutside("subPixelWindowSize", t.subPixelWindowSize, 1, kMaxFrameSide / 2,
        "half side of the refinement window, up to half the widest picture");
    // The atlas must hold one 2 x 2 vertex-colour cell.
    if (s.reconstructionTexturing) refuseBelow("reconstructionTextureSize", s.reconstructionTextureSize, 2, "pixels");
}

} // namespace

void checkLowerLayerSettings(const odometry::Parameters &parameters) {
    tracker::FeatureDetector::checkParameters(parameters.tracker);
    checkRanges(parameters);
    // A negative count would ask the image library for its default, every core, not a cap.
    if (parameters.odometry.imageLibraryThreads < 0) {
        throw std::invalid_argument("imageLibraryThreads must not be negative, got " +
            std::to_string(parameters.odometry.imageLibraryThreads) + ".");
    }
    // Stereo depth matches along image rows, which only rectified pictures line up.
    const auto &o = parameters.odometry;
    const auto &t = parameters.tracker;
    if ((o.stereoDepthEnabled || o.stereoDisparityEnabled) && !(t.useRectification || t.inputRectified)) {
        throw std::invalid_argument("stereoDepthEnabled and stereoDisparityEnabled need rectified pictures: set "
                                    "useRectification or inputRectified.");
    }
}

std::vector<std::string> slamFilesWithoutSlam(const odometry::Parameters &parameters) {
    const auto &s = parameters.slam;
    std::vector<std::string> keys;
    if (s.useSlam) return keys;
    const std::pair<const char *, const std::string *> files[] = {
        {"mapSavePath", &s.mapSavePath},
        {"trajectoryPath", &s.trajectoryPath},
        {"reconstructionMeshOutputPath", &s.reconstructionMeshOutputPath},
        {"mapLoadPath", &s.mapLoadPath},
        {"aprilTagPath", &s.aprilTagPath},
    };
    for (const auto &file : files) {
        if (!file.second->empty()) keys.emplace_back(file.first);
    }
    return keys;
}

std::string needSlamText(const std::vector<std::string> &keys) {
    std::string text;
    for (const std::string &key : keys) text += (text.empty() ? "" : ", ") + key;
    return text + (keys.size() > 1 ? " need" : " needs") + " SLAM, which is off";
}

void warnSlamFilesWithoutSlam(const odometry::Parameters &parameters) {
    const std::vector<std::string> keys = slamFilesWithoutSlam(parameters);
    if (!keys.empty()) util::warn("%s: not used.", needSlamText(keys).c_str());
}

} // namespace api
