#ifndef MURVEX_RECORDING_INPUT_FILTER_HPP
#define MURVEX_RECORDING_INPUT_FILTER_HPP

#include <memory>
#include <string>
#include <vector>

#include "recording/input_line.hpp"

struct CommandLineParameters;

namespace odometry {

// A source of line records: the data.jsonl reader, or a stage that edits what it reads.
class InputFilter {
public:
    virtual ~InputFilter() = default;
    // Fills `line` (a newly constructed record) with the next line; false at the end of input.
    virtual bool readLine(InputLine &line) = 0;
    // Starts again from the first line.
    virtual void rewind() {}
};

// The reader of a recording folder.
class InputI : public InputFilter {
public:
    // Video file or PNG frame folder of one camera (see recording::findVideoFile).
    virtual std::string findVideoFile(int cameraIndex, bool &isImageFolder) const = 0;
    // Path of data.jsonl.
    virtual std::string getPath() const = 0;
    // Cameras 0, 1, ... that have a video or frame folder, counted at construction.
    virtual int getCameraCount() const = 0;
    // Frame rate from the frame numbers and times of data.jsonl (second and last frames lines);
    // fps is -1 unless the result is true.
    virtual bool estimateFrameRate(double &fps) const = 0;
    // The cameras the first frames line of data.jsonl has pictures of: entries with a colour
    // format other than "none" that are not marked missing. Reads up to that line; empty without
    // one.
    virtual std::vector<int> camerasWithPictures() const = 0;

    // Reads `folder`/data.jsonl; throws std::runtime_error "Could not open PATH." when it cannot.
    // `lidarTimeOffset` (seconds) shifts the scans of the "RoboSense M1 XYZIRT" model.
    static std::unique_ptr<InputI> create(const std::string &folder, double lidarTimeOffset = 0.0);
    // The same with the replay's settings.
    static std::unique_ptr<InputI> create(const std::string &folder, const CommandLineParameters &parameters);
};

} // namespace odometry

#endif
