#ifndef MURVEX_UTIL_AUTO_EXPOSURE_HPP
#define MURVEX_UTIL_AUTO_EXPOSURE_HPP

#include <cstdint>
#include <functional>
#include <memory>

#include <murvex/auto_exposure.hpp>
#include <murvex/color_format.hpp>

namespace util {

// Measures the mean brightness of camera images and, at most once per update interval,
// asks the application's callback for a brighter or darker image with a damped
// proportional-integral law. It drives no camera itself. update and hasConverged run on the
// thread that feeds frames; the callback runs inside update. No lock.
struct AutoExposure {
    // The controller's settings; the engine fills them from the auto-exposure keys.
    struct Settings {
        std::uint32_t targetBrightness = 127; // grey level 0-255 aimed at
        std::uint32_t tolerance = 10;         // grey levels; within it nothing is requested
        float integralTime = 5.0f;            // seconds; integral gain 1/T, none when T <= 0
        float updateInterval = 0.15f;         // seconds between two measured images, at least
        std::uint32_t stride = 5;             // pixel step of the sampling in both directions
        std::uint32_t border = 10;            // pixels left out at each image edge
        float dampingFactor = 1.0f;           // factor on the requested change, 0.1 to 1.0
        std::uint32_t minExposure = 1000;     // passed through to the output
        std::uint32_t maxExposure = 30000;
        std::uint32_t minGain = 100;
        std::uint32_t maxGain = 800;
    };
    using Callback = std::function<void(const murvex::AutoExposureOutput &)>;

    virtual ~AutoExposure() = default;

    // pixels: height rows of rowStride bytes (0: width * bytes per pixel), read only during
    // the call. Supported formats are GRAY, RGB, BGR, RGBA and BGRA; an image in another
    // format, or with an impossible stride, is skipped with one warning per controller.
    // The first usable call only stores its time; a frame with a non-finite time is skipped.
    virtual void update(double time, int width, int height, const std::uint8_t *pixels,
        murvex::ColorFormat format, int rowStride, int frameIndex) = 0;

    // True from the first measured image within the tolerance on.
    virtual bool hasConverged() const = 0;

    // Stored for a debug front end; not used by the controller.
    virtual void connectDebugApi(void *debugApi) = 0;

    // Copies the callback (which may be empty). Throws std::invalid_argument for a target
    // brightness above 255, a damping factor outside [0.1, 1.0] or a zero stride.
    static std::unique_ptr<AutoExposure> create(const Settings &settings, Callback callback);

    // Mean grey level of the sampled pixels (0 when none), the grey value of a colour pixel
    // being the floor of the mean of its first three bytes. Throws std::invalid_argument for
    // an image that update would skip (format, stride, missing pixels) or a zero stride.
    static float meanBrightness(const Settings &settings, int width, int height, const std::uint8_t *pixels,
        murvex::ColorFormat format, int rowStride);
};

} // namespace util

#endif
