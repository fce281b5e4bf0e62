#include "api/engine_settings.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "parameters/parameters.hpp"
#include "tracker/feature_detector.hpp"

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
    refuseBelow("opticalFlowWindowSize", t.opticalFlowWindowSize, 3, "the smallest optical-flow window");
    refuseBelow("opticalFlowMaxLevel", t.opticalFlowMaxLevel, 0, "0: the picture itself");
    refuseBelow("subPixelWindowSize", t.subPixelWindowSize, 1, "half side of the refinement window");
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

} // namespace api
