#include <stdexcept>

#include "api/engine_implementation.hpp"

namespace api {

void InternalAPIImplementation::addFrameMono(
    double, int, int, const std::uint8_t *, murvex::ColorFormat, int) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addFrameMonoWithCameraParameters(
    double, const CameraParameters &, int, int, const std::uint8_t *, murvex::ColorFormat, int) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addFrameStereo(
    double, int, int, const std::uint8_t *, const std::uint8_t *, murvex::ColorFormat, int) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addFrameSet(const murvex::InputFrameSet &) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addTrackerFrameSet(const tracker::FrameSet &) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::createVisualization(const std::string &) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::setExtendedOutputCallback(ExtendedOutputCallback) {
    throw std::logic_error("not built yet");
}

} // namespace api
