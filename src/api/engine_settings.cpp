#include "api/engine_settings.hpp"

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
}

} // namespace api
