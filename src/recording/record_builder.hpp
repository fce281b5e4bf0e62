#ifndef MURVEX_RECORDING_RECORD_BUILDER_HPP
#define MURVEX_RECORDING_RECORD_BUILDER_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <murvex/color_format.hpp>
#include <murvex/frame_input.hpp>

#include "recording/record_types.hpp"

namespace recorder {

// Intrinsics given with a frame: focal lengths and principal point in pixels.
struct Intrinsics {
    double focalLengthX = 0;
    double focalLengthY = 0;
    double principalPointX = 0;
    double principalPointY = 0;
};

using StereoFeature = murvex::StereoFeature;

// FREAK descriptor as stored in the descriptor files of a recording ("64BfffBB").
using PackedFreakRecord = std::array<std::uint8_t, 78>;
PackedFreakRecord packFreakRecord(const murvex::FreakDescriptorRecord &record);

// One frame of a frame-set line.
struct FrameSetEntry {
    int width = 0;
    int height = 0;
    murvex::ColorFormat colorFormat = murvex::ColorFormat::NONE;
    bool inStream = false; // its picture went to its stream
    bool depth = false;
    float depthScale = 1.0f;
    std::vector<murvex::MonocularFeature> features; // depth frames only
    std::vector<PackedFreakRecord> freakRecords;     // written to the camera's descriptor folder
};

// One depth image with pre-tracked features and up to two companion images, all of one size.
struct DepthFeaturesFrame {
    int width = 0;
    int height = 0;
    std::vector<murvex::MonocularFeature> features;
    bool hasDepth = false; // depth pixels were given
    murvex::ColorFormat depthFormat = murvex::ColorFormat::NONE;
    murvex::ColorFormat imageFormat = murvex::ColorFormat::NONE;
    double depthScale = 0;
    // Which pictures went to their streams: the depth image, then the images.
    bool inStream[3] = {false, false, false};
};

// Colour format name as data.jsonl stores it. A format the recording cannot name throws
// std::invalid_argument "Unsupported recorder color format N".
const char *colorFormatName(murvex::ColorFormat format);

// Builds the lines of data.jsonl (without their line break): compact JSON with the keys of every
// object in ascending order. Each record starts from a fresh copy of its kind's template, so no
// member of an earlier record shows up in a later one. Frames lines are numbered by the builder's
// own counter; the builder is used by one thread at a time.
//
// A replay takes the next picture of stream c for each entry with camera index c. An entry whose
// picture is not in its stream (none was given, or the video recorder refused it) therefore says
// "missingBitmap":true and names no colour format of its own ("none" where the kind always names
// one).
class RecordBuilder {
public:
    // `folder` receives the FREAK descriptor files of frame sets; unused by the other kinds.
    explicit RecordBuilder(std::string folder = "");
    ~RecordBuilder();
    RecordBuilder(const RecordBuilder &) = delete;
    RecordBuilder &operator=(const RecordBuilder &) = delete;

    static std::string versionLine();

    std::string gyroscope(double time, const recording::Vector3 &angularVelocity) const;
    std::string accelerometer(double time, const recording::Vector3 &acceleration) const;
    std::string altitude(double time, float altitude) const;
    std::string gnss(double time, const recording::WgsCoordinates &coordinates,
        const recording::Matrix3 &enuPositionCovariance, double accuracy) const;
    std::string vps(double time, const std::vector<recording::VpsMatch> &matches) const;
    std::string externalPose(const recording::Pose &pose, const recording::Matrix3 &positionCovariance,
        double orientationVariance) const;
    std::string namedPose(const std::string &name, const recording::Pose &pose) const;
    std::string namedPoseWithVelocity(
        const std::string &name, const recording::Pose &pose, const recording::Vector3 &velocity) const;
    std::string droppedFrame(double time) const;
    std::string trigger(double time, int tag) const;
    std::string lidar(double time, const std::string &model, const std::string &dataFile) const;

    // A caller's JSON text as it goes into data.jsonl, line break included: unchanged when it is
    // one line, else re-serialised compactly. Text that is not JSON throws std::invalid_argument.
    static std::string freeJsonText(const std::string &text);

    // Frames lines. `...InStream`: whether the picture went to its stream (only its format and
    // size are recorded). Null intrinsics: none given.
    std::string monoFrame(double time, int width, int height, bool inStream, const Intrinsics *intrinsics,
        murvex::ColorFormat format);
    std::string monoFeatures(
        double time, int width, int height, const std::vector<murvex::MonocularFeature> &features);
    std::string stereoFeatures(double time, int width, int height, const std::vector<StereoFeature> &features);
    std::string stereoFrame(double time, int width, int height, bool leftInStream, bool rightInStream,
        const Intrinsics *left, const Intrinsics *right, murvex::ColorFormat format);
    std::string rgbdFrame(double time, int width, int height, int depthWidth, int depthHeight, bool colorInStream,
        bool depthInStream, murvex::ColorFormat colorFormat, murvex::ColorFormat depthFormat, double depthScale,
        bool aligned);
    // Depth entry on stream `firstStream`, images on the two streams after it.
    std::string depthWithFeatures(double time, const DepthFeaturesFrame &frame, int firstStream);
    std::string unalignedDepth(double time, const DepthFeaturesFrame &frame, int depthWidth, int depthHeight);
    std::string frameSet(double time, const std::vector<FrameSetEntry> &frames);

    std::uint64_t frameCounter() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace recorder

#endif
