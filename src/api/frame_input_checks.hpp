#ifndef MURVEX_API_FRAME_INPUT_CHECKS_HPP
#define MURVEX_API_FRAME_INPUT_CHECKS_HPP

namespace odometry {
struct Parameters;
}

namespace api {

// Recorded frames carry this rate whatever their time stamps say.
constexpr double kRecordedFramesPerSecond = 30.0;

// Frame sizes the engine takes: a side of at most 8192 pixels and at most 4096x4096 pixels in
// all, so that one odd frame cannot make the tracker's buffers take gigabytes.
constexpr int kMaxFrameSide = 8192;
constexpr long long kMaxFramePixels = 4096LL * 4096;

// A camera's frame size as calibration.json gives it (-1: not given), and the factor the engine
// scales that camera's calibration by.
struct CalibratedFrameSize {
    int width = -1;
    int height = -1;
    double scale = 1.0;
};

// Checks that the frame inputs make before anything is recorded, so that a refused input leaves
// no trace; each throws std::invalid_argument.
void checkFrameNumber(int frameNumber);
// A frame of camera `cameraIndex` above the bounds, or whose side differs from the calibrated
// one (times the scale factor, to the pixel when scaled) where calibration.json gives it. Sides
// of 0 or less are left to the inputs' own checks.
void checkFrameSize(int cameraIndex, int width, int height, const CalibratedFrameSize &calibrated);
// "Must set parameter `useStereo: False` if using monocular input."
void requireMonoInput(const odometry::Parameters &parameters);
// "Must set parameter `useStereo: True` if using stereo input."
void requireStereoInput(const odometry::Parameters &parameters);

} // namespace api

#endif
