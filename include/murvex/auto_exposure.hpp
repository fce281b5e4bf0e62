#ifndef MURVEX_AUTO_EXPOSURE_HPP
#define MURVEX_AUTO_EXPOSURE_HPP

#include <cstdint>

namespace murvex {

// Handed to the auto-exposure callback after each measured image that is off target.
// The receiver turns the requested brightness change into exposure time and gain
// within the limits, which are the configured values passed through unchanged.
struct AutoExposureOutput {
    std::int32_t brightnessChange = 0;   // grey levels, -255 to 255; positive asks for brighter
    std::uint8_t currentBrightness = 0;  // measured mean grey level
    std::uint32_t minExposure = 0;       // exposure time limits (microseconds on the device plug-in)
    std::uint32_t maxExposure = 0;
    std::uint32_t minGain = 0;           // gain limits (ISO sensitivity on the device plug-in)
    std::uint32_t maxGain = 0;
    double time = 0.0;                   // seconds, time of the measured image
    std::int32_t frameIndex = 0;         // passed through from the frame input
};

} // namespace murvex

#endif
