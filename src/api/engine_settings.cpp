#include "api/engine_settings.hpp"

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

void checkLowerLayerSettings(const odometry::Parameters &parameters) {
    tracker::FeatureDetector::checkParameters(parameters.tracker);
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
