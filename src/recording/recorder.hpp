#ifndef MURVEX_RECORDING_RECORDER_HPP
#define MURVEX_RECORDING_RECORDER_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <murvex/color_format.hpp>
#include <murvex/frame_input.hpp>
#include <murvex/types.hpp>

#include "recording/record_builder.hpp"

namespace murvex {
class VioOutput;
}
namespace odometry {
struct Parameters;
}

namespace recorder {

// Writes what enters a live engine into a recording folder: data.jsonl (one line per record,
// built and written in call order on the writer thread "RecJSONL"), the camera streams through
// a VideoRecorder, and the calibration and configuration copies.
//
// Threads: any thread may call the record operations, several at once. Frame records are
// serialised with each other: their images reach the video streams, and their lines the queue,
// in one order. Pixels and features are read only during the call. Callers never wait for JSON
// work; a frame record waits only while an encoder's one-frame pipe is full.
//
// Whatever ends a frame record (a refused image, an exception from a stream), every picture a
// stream took is claimed by exactly one line, and no line claims a picture its stream does not
// hold, so that a replay keeps every picture with its own frame. A frame whose images the video
// recorder refuses (a missing image, another size or format than its stream's first image, an
// encoder that has gone, a raw file that cannot be created or written) gets a dropped-frame line
// before its own line, and its line marks each picture that is not in its stream "missingBitmap".
// A frame record that throws has opened every stream it needs before any took an image: it leaves
// no picture and no line. It throws
// std::invalid_argument for an image format a stream cannot store ("Unsupported recorder color
// format N"), std::runtime_error when ffmpeg cannot be started and std::system_error when an
// encoder's pipe cannot be made (too many open files). A line that cannot be built on the writer
// thread (JSON text that is not JSON, a name that is not UTF-8) is skipped with a warning. A file
// of the recording that cannot be written (a full disk) is reported once with a "Murvex ERROR"
// line naming it and gets nothing more; the session goes on. Raw files, their side files and the
// copies below are no exception. A raw file that cannot be created (no descriptor left) is
// reported once and created at its stream's next image, as a pipe to an encoder is made again.
// Destruction closes the video streams (waiting, bounded, for the encoders to finish their files),
// then writes every line still queued, then returns.
class Recorder {
public:
    // Creates `folder` (and its parents) and a recorder for it, with the video settings of
    // `parameters`. A data.jsonl that cannot be created prints "Murvex ERROR: Couldn't open file
    // in <folder>"; the lines are then lost and the rest is recorded.
    static std::unique_ptr<Recorder> create(const std::string &folder, const odometry::Parameters &parameters);

    virtual ~Recorder() = default;

    virtual void recordAcc(double time, const murvex::Vector3d &acceleration) = 0;
    virtual void recordGyro(double time, const murvex::Vector3d &angularVelocity) = 0;
    virtual void recordGnss(double time, const murvex::WgsCoordinates &coordinates,
        const murvex::Matrix3d &enuPositionCovariance, double accuracy) = 0;
    virtual void recordAltitude(double time, float altitude) = 0;
    virtual void recordVps(double time, const std::vector<murvex::CameraRayTo3DMatch> &matches) = 0;

    // Null `pixels`: no image (only the frames line). Null intrinsics: none given.
    virtual void recordMonoFrame(double time, int width, int height, const std::uint8_t *pixels,
        const Intrinsics *intrinsics, murvex::ColorFormat format, double fps) = 0;
    virtual void recordMonoFeatures(
        double time, int width, int height, const murvex::MonocularFeature *features, std::size_t count) = 0;
    virtual void recordStereoFeatures(
        double time, int width, int height, const murvex::StereoFeature *features, std::size_t count) = 0;
    virtual void recordStereoFrame(double time, int width, int height, const std::uint8_t *left,
        const std::uint8_t *right, const Intrinsics *leftIntrinsics, const Intrinsics *rightIntrinsics,
        murvex::ColorFormat format, double fps) = 0;
    // Features with an aligned depth image and up to two images, all of one size. Features alone
    // (no depth, image format NONE) are recorded without a video call.
    virtual void recordMonoDepthFeatures(double time, int width, int height, const murvex::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depth, murvex::ColorFormat depthFormat, const std::uint8_t *image0,
        const std::uint8_t *image1, murvex::ColorFormat imageFormat, double depthScale, double fps) = 0;
    virtual void recordUnalignedStereoDepth(double time, int width, int height,
        const murvex::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
        const std::uint8_t *depth, murvex::ColorFormat depthFormat, double depthScale, const std::uint8_t *image,
        murvex::ColorFormat imageFormat, double fps) = 0;
    virtual void recordRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t *color, const std::uint8_t *depth, murvex::ColorFormat colorFormat,
        murvex::ColorFormat depthFormat, double depthScale, double fps, bool aligned) = 0;
    virtual void recordStereoPairDepthFeatures(double time, int width, int height,
        const murvex::MonocularFeature *featuresA, const murvex::MonocularFeature *featuresB, std::size_t countA,
        std::size_t countB, const std::uint8_t *depthA, const std::uint8_t *depthB, murvex::ColorFormat depthFormat,
        const std::uint8_t *imageA0, const std::uint8_t *imageA1, const std::uint8_t *imageB0,
        const std::uint8_t *imageB1, murvex::ColorFormat imageFormat, double depthScale, double fps) = 0;
    // Frame i with pixels goes to stream i with its own row stride and depth flag; FREAK records
    // (extraDataType 7) go to the camera's descriptor folder.
    virtual void recordFrameSet(const murvex::InputFrameSet &frameSet, double fps) = 0;

    // The output's asJson text as one line; the output is kept until that line is written.
    virtual void recordVioOutput(std::shared_ptr<const murvex::VioOutput> output) = 0;
    virtual void recordPoseWithVelocity(std::string name, murvex::Pose pose, murvex::Vector3d velocity) = 0;
    virtual void recordPose(std::string name, murvex::Pose pose) = 0;
    virtual void recordExternalPose(
        const murvex::Pose &pose, const murvex::Matrix3d &positionCovariance, double orientationVariance) = 0;
    virtual void recordJsonString(const std::string &jsonText) = 0;
    virtual void recordJson(const nlohmann::json &value) = 0;

    // Written at once, on the caller's thread: the text and a line end. A file that cannot be
    // written is reported with a "Murvex ERROR" line naming it; the session goes on.
    virtual void recordCalibration(const std::string &text) = 0;
    virtual void recordCalibrationFile(const std::string &text) = 0;
    virtual void recordConfiguration(const std::string &text) = 0;
    virtual void recordVioConfig(const std::string &text) = 0;
};

} // namespace recorder

#endif
