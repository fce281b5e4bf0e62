#ifndef MURVEX_API_INTERNAL_API_HPP
#define MURVEX_API_INTERNAL_API_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include <murvex/vio.hpp>

#include "api/camera_parameters.hpp"

namespace odometry {
class DebugAPI;
}

namespace recorder {
struct Intrinsics;
}

namespace tracker {
class FrameSet;
}

namespace api_visualization_helpers {
class VisualizationHelper;
}

namespace util {
class Bitmap;
class GnssConverter;
struct LidarSample;
} // namespace util

namespace api {

// The engine's internal interface: the public one plus what the replayer, the device plug-in and
// the Python module use. Its nested records are declared here and defined in their own headers,
// so that a user of one record does not pull in the others.
class InternalAPI : public murvex::Vio {
public:
    class CameraImpl;       // api/camera_impl.hpp
    struct Output;          // api/output.hpp
    struct DebugParameters; // api/debug_parameters.hpp

    using ExtendedOutputCallback = std::function<void(std::shared_ptr<tracker::FrameSet>)>;

    // addFrameMono with the caller's intrinsics (unset values, -1, come from the calibration);
    // camera 0 is rebuilt from them.
    virtual void addFrameMonoWithCameraParameters(double time, const CameraParameters &intrinsics, int width,
        int height, const std::uint8_t *pixels, murvex::ColorFormat colorFormat, int frameNumber) = 0;
    // A frame set built by the caller (the replayer's frame folders). Not recorded, counted or
    // measured by auto exposure; copied, so the caller may reuse it once the call returns.
    virtual void addTrackerFrameSet(const tracker::FrameSet &frameSet) = 0;
    // Called on the input thread with every frame set after camera set-up.
    virtual void setExtendedOutputCallback(ExtendedOutputCallback callback) = 0;
    // Frame inputs then draw what they take into each frame set's visualisation record.
    virtual void setVisualizationEnabled(bool enabled) = 0;
    // Not recorded; gated by lidarInputEnabled.
    virtual void addLidar(const util::LidarSample &sample) = 0;
    // Stops the odometry and frees what holds images: the output pool, the visualisation helper,
    // the colour, grey and frame copy pools and the plain image factory. The recorder and the
    // output delivery stay. Later inputs are recorded and otherwise ignored (one warning).
    virtual void glCleanup() = 0;
    // Throw std::logic_error without odometry (recording only, or after glCleanup).
    virtual void lockBiases() = 0;
    virtual void conditionOnLastPose() = 0;
    // Connects the debug hooks to the odometry, and the auto-exposure hook they provide to auto
    // exposure; `debugApi` must outlive the engine. Nothing happens in recording-only mode.
    virtual void connectDebugApi(odometry::DebugAPI &debugApi) = 0;
    virtual util::GnssConverter &getGnssConverter() = 0;
    // Made on first use for a 320x200 image (unless a frame input made it already); every call
    // returns the same helper until glCleanup frees it.
    virtual api_visualization_helpers::VisualizationHelper &getVisualizationHelper() = 0;
    // One data.jsonl line when recording. The text must parse as JSON (std::invalid_argument
    // otherwise); it is written compact, so it can never span lines.
    virtual void recordJsonString(const std::string &jsonText) = 0;
    virtual void recordJson(const nlohmann::json &value) = 0;
    // Returns once every output published so far reached the callbacks (releasing the engine
    // does this too, after the odometry stopped). Inside an output callback it returns at once.
    virtual void waitForOutputs() = 0;
    // Ends the odometry's SLAM now (its final map work: map file, trajectory) rather than when
    // the engine goes, so that a failure reaches the caller: throws what that work throws. Later
    // SLAM inputs fail. Nothing without odometry.
    virtual void finishOdometry() = 0;
    // Frames for the recording only, never for the odometry: bitmap 0 alone as a mono frame, with
    // bitmap 1 as a stereo pair of bitmap 0's size, at 30 frames per second. `colorFormat` names
    // the bitmaps' channel order and must match their channel count and element type. Throws
    // std::logic_error when the engine does not record, std::invalid_argument without intrinsics
    // 0, for bitmap 1 without bitmap 0 or intrinsics 1, or for bitmaps the format does not fit.
    // `secondTime` is not used.
    virtual void recordFrames(double time, double secondTime, const recorder::Intrinsics *intrinsics0,
        const recorder::Intrinsics *intrinsics1, murvex::ColorFormat colorFormat, const util::Bitmap *bitmap0,
        const util::Bitmap *bitmap1) = 0;
    // recordFrames with each camera's focal length in both directions and no principal point.
    virtual void recordFramesWithFocalLength(double time, double secondTime, double focalLength0,
        double focalLength1, murvex::ColorFormat colorFormat, const util::Bitmap *bitmap0,
        const util::Bitmap *bitmap1) = 0;
};

} // namespace api

#endif
