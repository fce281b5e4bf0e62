#ifndef MURVEX_RECORDING_INPUT_LINE_HPP
#define MURVEX_RECORDING_INPUT_LINE_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <murvex/color_format.hpp>
#include <murvex/frame_input.hpp>

#include "api/camera_parameters.hpp"
#include "cameras/descriptor_features.hpp"
#include "recording/lidar_scan.hpp"
#include "recording/record_types.hpp"

namespace util {
class Bitmap;
}

namespace odometry {

// One camera's entry of a frames line; the initial values are those of a camera the line does
// not name.
struct InputLineFrame {
    api::CameraParameters cameraParameters; // -1 each: not given
    double time = 0;
    bool hasDepthScale = false;
    bool imageFlag = false; // set by the image-reading stage
    bool unaligned = false;
    std::vector<murvex::MonocularFeature> features;
    double depthScale = -1.0;
    murvex::ColorFormat colorFormat = murvex::ColorFormat::BGR;
    bool missingBitmap = false;
    int width = -1;
    int height = -1;
    int depthWidth = -1;
    int depthHeight = -1;
    std::vector<FreakDescriptorFeature> freakFeatures; // attached by the descriptor stages
    std::string descriptorPath;
};

struct InputGnss {
    recording::WgsCoordinates coordinates;
    double time = 0;
    recording::Matrix3 positionCovariance{};
};

struct InputExternalPose {
    recording::Pose pose;
    recording::Matrix3 positionCovariance{};
    double orientationVariance = 0;
};

// One parsed data.jsonl line. A line fills at most one part besides `time`.
struct InputLine {
    double time = 0;
    int frameNumber = -1; // -1: not a frames line

    bool hasAccelerometer = false;
    recording::Vector3 accelerometer;
    bool hasGyroscope = false;
    recording::Vector3 gyroscope;
    bool hasAltitude = false;
    float altitude = 0;
    bool hasVps = false;
    std::vector<recording::VpsMatch> vps;
    bool hasFrames = false;
    std::vector<InputLineFrame> frames; // element i: camera index i
    bool hasGnss = false;
    InputGnss gnss;
    bool hasLidar = false;
    LidarScan lidar;
    bool hasExternalPose = false;
    InputExternalPose externalPose;
    bool hasJsonLine = false;
    std::string jsonLine; // named-pose lines, kept as text
    int triggerTag = -1;  // -1: none
    bool hasImages = false;
    std::map<int, std::shared_ptr<util::Bitmap>> images; // by camera index; filled by the image-reading stage
    bool hasFeatures = false; // line-level features: no source fills them, stages only drop them
};

} // namespace odometry

#endif
