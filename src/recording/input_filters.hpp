#ifndef MURVEX_RECORDING_INPUT_FILTERS_HPP
#define MURVEX_RECORDING_INPUT_FILTERS_HPP

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recording/input_filter.hpp"
#include "recording/video_input.hpp"

// The stages a replay reads its lines through. Each reads from its upstream, edits the line in
// place and hands it on; the replayer decides which exist and in what order. Stages that change
// pixels replace the line's bitmap instead of writing into it: a preloaded video input hands
// out the same bitmap for a frame on every pass.
namespace odometry {

using InputFilterPtr = std::shared_ptr<InputFilter>;

// The replay's per-camera video inputs, indexed by camera.
struct ReplayVideoSet {
    struct Camera {
        std::unique_ptr<recording::VideoInput> input; // null for a camera without a video
        int width = 0;                                // source size
        int height = 0;
        double resizeFactor = 1.0; // scales the intrinsics of frames whose images were resized
        // The size the input delivers its frames at.
        int outputWidth() const { return static_cast<int>(std::lround(width * resizeFactor)); }
        int outputHeight() const { return static_cast<int>(std::lround(height * resizeFactor)); }
    };
    std::vector<Camera> cameras;
    int frameStep = 1;
};

// Attaches each frame line's images from the video inputs (taken over), resets the inputs when
// the frame numbers start again at 0 and settles the frame entries' sizes. `cameraList` is the
// replay's list of cameras with a video; with none, the stage fills it from the first frames
// line and delivers no images. Throws std::runtime_error when a frame entry without a video has
// no size.
InputFilterPtr createReadImagesFilter(InputFilterPtr upstream, std::shared_ptr<std::vector<int>> cameraList,
    ReplayVideoSet videos, bool readImages, bool rotateSecondCamera);
// Warns about gaps, repeats and a late first number in the frame numbering; changes nothing.
InputFilterPtr createConsecutiveCheckFilter(InputFilterPtr upstream);
// Keeps frame numbers that are multiples of `stride` (>= 1).
InputFilterPtr createFrameSubFilter(InputFilterPtr upstream, int stride);
// Keeps accelerometer and gyroscope samples 0, stride, 2 stride, ... of each stream.
InputFilterPtr createImuSubFilter(InputFilterPtr upstream, int stride);
// Drops data kinds in time spans after the first frame line, e.g. "imu,10,20:frames,5,end".
// A number that does not convert throws std::invalid_argument or std::out_of_range.
InputFilterPtr createPauseDataFilter(InputFilterPtr upstream, const std::string &text);
// Empties every line until the first frame line `seconds` after the first one.
InputFilterPtr createSkipUntilFilter(InputFilterPtr upstream, double seconds);
// Ends the input at the (maxFrames + 1)-th frame line.
InputFilterPtr createMaxFramesFilter(InputFilterPtr upstream, std::uint64_t maxFrames);
// Plays the input `passes` times (<= 0: without end), times and feature ids continuing. Ids
// start again at the recorded ones before they would leave the int range; readLine throws
// std::runtime_error when recorded ids so large leave no room for another pass.
InputFilterPtr createRepeatFilter(InputFilterPtr upstream, int passes);

enum class IntensityMatching { OVER_TIME = 0, SECOND_TO_FIRST = 1 };
// Turns every camera's 8-bit picture grey, matched over time to its own camera's previous picture
// (moved toward it by `blend`) or fully to the first camera's picture of the line. Depth pictures
// pass as they are.
InputFilterPtr createMatchIntensitiesFilter(InputFilterPtr upstream, IntensityMatching mode, double blend);

// FREAK features of the recording's freak1, freak2, ... folders (record layout from info.json).
// Throws std::runtime_error for an info.json that names an unknown layout.
InputFilterPtr createFreakParserFilter(InputFilterPtr upstream, const std::string &folder);
// FREAK detector output of the freak-bin1, freak-bin2, ... folders. A missing file throws
// std::runtime_error "Built without FREAK detector support." from readLine.
InputFilterPtr createFreakDetectorFilter(InputFilterPtr upstream, const std::string &folder);

// Made on request and toggled while the replay runs.
class InputFilterGnssPause : public InputFilter {
public:
    // Flips the pause of GNSS and external poses; returns the new state.
    virtual bool toggle() = 0;
    static std::shared_ptr<InputFilterGnssPause> create(InputFilterPtr upstream);
};

class InputFilterSimulatedOcclusion : public InputFilter {
public:
    // Flips the dimming of every image to 5 %; returns the new state.
    virtual bool toggle() = 0;
    static std::shared_ptr<InputFilterSimulatedOcclusion> create(InputFilterPtr upstream);
};

// Clears every part of the line (time 0, no frame number, no trigger).
void emptyLine(InputLine &line);

} // namespace odometry

#endif
