#ifndef MURVEX_RECORDING_VIDEO_INPUT_HPP
#define MURVEX_RECORDING_VIDEO_INPUT_HPP

#include <memory>
#include <string>
#include <vector>

#include <murvex/color_format.hpp>

namespace cv {
class Mat;
}

namespace util {
class Bitmap;
}

namespace recording {

struct VideoInputOptions {
    std::string path;           // video file, or PNG folder when isImageFolder is set
    bool convertToGray = false; // deliver one-channel images (16-bit ones stay as they are)
    bool decodeAhead = true;    // decode up to 4 frames ahead on a "videoInput" thread
    bool allowFfmpeg = true;    // false leaves only PNG folders and raw frame files
    std::string videoFilter;    // ffmpeg video filter, one argument; empty for none
    bool isImageFolder = false;
    bool preload = false;       // decode everything at once, kept grey, then hand frames out in order
    int frameLimit = -1;        // preloading: frames past frameLimit are decoded when asked for; <= 0 loads all
};

// Decodes the frames of one file or folder, forward only.
class Reader {
public:
    virtual ~Reader() = default;
    // The next frame; false at the end or when the frame cannot be read.
    virtual bool read(cv::Mat &out) = 0;
    virtual bool isOpen() const = 0;
    virtual void getResolution(int &width, int &height) = 0;
    virtual bool getFps(double &fps) = 0;
    virtual bool getColorFormat(murvex::ColorFormat &format) const = 0;
};

// One camera's frames for a replay.
class VideoInput {
public:
    virtual ~VideoInput() = default;
    // Size of the source frames (before any output size).
    virtual void getResolution(int &width, int &height) = 0;
    virtual bool getFps(double &fps) = 0;
    virtual bool getColorFormat(murvex::ColorFormat &format) = 0;
    // The next frame; a 0 x 0 bitmap after the end.
    virtual void getFrame(std::shared_ptr<util::Bitmap> &out) = 0;
    virtual void setOutputSize(int width, int height) = 0;
    virtual void preload() = 0;
    // Starts again at the first frame.
    virtual void reset() = 0;
};

// A PNG folder reader, a raw frame file reader (a path ending in ".bin"), or an ffmpeg reader when
// allowed. Throws std::runtime_error when the input cannot be opened ("Could not open video: PATH",
// "Could not open video: PATH is a FIFO, not a regular file." for a video or a folder's first
// picture that is no regular file, for a raw file "Could not open video: PATH: REASON." when its side file gives no usable layout or
// the file holds no whole picture, "The video filter needs an encoded video; ...", "Only ImageReader
// is supported in this build.", "This video input requires `ffmpeg` to be installed.", "`ffmpeg`
// must be installed.", "No such file PATH").
std::unique_ptr<Reader> createReader(const VideoInputOptions &options);

// A preloaded input when options.preload is set, else a queued one. Throws as createReader.
std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options);

// The whole standard output of ffprobe run with `arguments` after the program name and the
// video path last. Throws std::runtime_error "`ffmpeg` must be installed." when ffprobe cannot run.
std::string runProbe(const std::vector<std::string> &arguments, const std::string &path);
double probeFps(const std::string &path);
bool probePixelFormat(const std::string &path, std::string &name);
bool probeResolution(const std::string &path, int &width, int &height);

} // namespace recording

#endif
