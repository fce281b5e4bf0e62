#include <stdexcept>

#include "api/engine_implementation.hpp"

namespace api {

void InternalAPIImplementation::addMonoFeatures(
    double, int, int, const murvex::MonocularFeature *, std::size_t, int) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addStereoFeaturesWithFrames(double, int, int, const murvex::StereoFeature *,
    std::size_t, const std::uint8_t *, const std::uint8_t *, murvex::ColorFormat, int) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addStereoFeatures(
    double, int, int, const murvex::StereoFeature *, std::size_t, int) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addMonoFeaturesWithFrame(double, int, int, const murvex::MonocularFeature *,
    std::size_t, const std::uint8_t *, murvex::ColorFormat, const std::uint8_t *, const std::uint8_t *,
    murvex::ColorFormat, double, int) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addMonoFeaturesWithUnalignedDepth(double, int, int,
    const murvex::MonocularFeature *, std::size_t, int, int, const std::uint8_t *, murvex::ColorFormat, double,
    const std::uint8_t *, murvex::ColorFormat, int) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addRgbdFrame(double, int, int, int, int, const std::uint8_t *,
    const std::uint8_t *, murvex::ColorFormat, murvex::ColorFormat, double, int) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addRgbdFrameSameSize(double, int, int, const std::uint8_t *, const std::uint8_t *,
    murvex::ColorFormat, murvex::ColorFormat, double, int) {
    throw std::logic_error("not built yet");
}

void InternalAPIImplementation::addRgbdFrameUnalignedDepth(double, int, int, int, int, const std::uint8_t *,
    const std::uint8_t *, murvex::ColorFormat, murvex::ColorFormat, double, int) {
    throw std::logic_error("not built yet");
}

} // namespace api
