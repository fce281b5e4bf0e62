/*
 * Validates frame inputs before the engine takes them. It checks frame numbers, checks frame sizes
 * against fixed bounds and against the calibrated size, and checks that the stereo setting matches
 * the kind of input. Each check returns quietly or throws std::invalid_argument with a message
 * naming the values involved.
 */
#include "api/frame_input_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "parameters/parameters.hpp"

namespace api {
namespace {

// A side the calibration fixes: exactly when unscaled, else within a pixel of the scaled size
// (the scaled image was rounded to whole pixels).
bool matchesCalibration(int side, int calibrated, double scale) {
    // A side that calibration.json does not give (-1) passes here, and so does an input side of 0
    // or less.
    if (calibrated < 1 || side < 1) return true;
    if (scale == 1.0) return side == calibrated;
    // Example: a calibrated 1280 at scale 0.5 gives 640, so sides 639 to 641 pass and 642 fails.
    return std::abs(side - calibrated * scale) <= 1.0;
}

} // namespace

void checkFrameNumber(int frameNumber) {
    if (frameNumber < 0) throw std::invalid_argument("The frame number must not be negative.");
}

void checkFrameSize(int cameraIndex, int width, int height, const CalibratedFrameSize &calibrated) {
    // The product is taken in long long so that two sides of up to 8192 cannot overflow int.
    // Example: 8192x8192 passes the side test but exceeds the pixel total.
    const bool tooLarge = width > kMaxFrameSide || height > kMaxFrameSide ||
        static_cast<long long>(width) * height > kMaxFramePixels;
    const bool calibratedSize = matchesCalibration(width, calibrated.width, calibrated.scale) &&
        matchesCalibration(height, calibrated.height, calibrated.scale);
    if (!tooLarge && calibratedSize) return; // per frame: no text is made unless it is needed
    const std::string frame =
        "Frame of camera " + std::to_string(cameraIndex) + " is " + std::to_string(width) + "x" + std::to_string(height);
    if (tooLarge) {
        throw std::invalid_argument(frame + " pixels, larger than supported (at most " +
            std::to_string(kMaxFrameSide) + " pixels a side and " + std::to_string(kMaxFramePixels) +
            " pixels in all).");
    }
    // Expected sides are shown scaled and rounded. Example: a calibrated 1280 at scale 0.5 is
    // shown as 640.
    const auto side = [&](int value) { return std::to_string(std::lround(value * calibrated.scale)); };
    // Only the sides calibration.json gives are named: a width of -1 names the height alone, and a
    // height of -1 names the width alone.
    const std::string expected = calibrated.width < 1 ? "a height of " + side(calibrated.height)
        : calibrated.height < 1                       ? "a width of " + side(calibrated.width)
                                                      : side(calibrated.width) + "x" + side(calibrated.height);
    throw std::invalid_argument(frame + " pixels, calibration.json gives " + expected + ".");
}

void requireMonoInput(const odometry::Parameters &parameters) {
    if (parameters.tracker.useStereo) {
        throw std::invalid_argument("Must set parameter `useStereo: False` if using monocular input.");
    }
}

void requireStereoInput(const odometry::Parameters &parameters) {
    if (!parameters.tracker.useStereo) {
        throw std::invalid_argument("Must set parameter `useStereo: True` if using stereo input.");
    }
}

} // namespace api
