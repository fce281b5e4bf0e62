#ifndef MURVEX_API_FRAME_INPUT_CHECKS_HPP
#define MURVEX_API_FRAME_INPUT_CHECKS_HPP

namespace odometry {
struct Parameters;
}

namespace api {

// Recorded frames carry this rate whatever their time stamps say.
constexpr double kRecordedFramesPerSecond = 30.0;

// Checks that the frame inputs make before anything is recorded, so that a refused input leaves
// no trace; each throws std::invalid_argument.
void checkFrameNumber(int frameNumber);
// "Must set parameter `useStereo: False` if using monocular input."
void requireMonoInput(const odometry::Parameters &parameters);
// "Must set parameter `useStereo: True` if using stereo input."
void requireStereoInput(const odometry::Parameters &parameters);

} // namespace api

#endif
