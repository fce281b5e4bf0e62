#include "api/frame_input_checks.hpp"

#include <stdexcept>

#include "parameters/parameters.hpp"

namespace api {

void checkFrameNumber(int frameNumber) {
    if (frameNumber < 0) throw std::invalid_argument("The frame number must not be negative.");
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
