#ifndef MURVEX_API_ENGINE_IMPLEMENTATION_HPP
#define MURVEX_API_ENGINE_IMPLEMENTATION_HPP

// The engine object's declaration, shared by the sources that define its operations: sample
// inputs and output conversion (engine.cpp), camera set-up (camera_setup.cpp), frame inputs
// (frame_inputs.cpp) and the pre-tracked and depth inputs (pre_tracked_inputs.cpp). Include it
// only from those.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "api/calibration.hpp"
#include "api/camera_impl.hpp"
#include "api/debug_parameters.hpp"
#include "api/engine.hpp"
#include "api/frame_input_checks.hpp"
#include "api/internal_api.hpp"
#include "api/output.hpp"
#include "api/output_conversion.hpp"
#include "api/visualization_helper.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/frame_set_config.hpp"
#include "odometry/control.hpp"
#include "tracker/feature.hpp"
#include "tracker/image.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/rate_limit.hpp"

namespace recorder {
class Recorder;
struct Intrinsics;
} // namespace recorder
namespace tracker {
class FrameRectifier;
}
namespace util {
class AutoExposure;
class GnssConverter;
struct LidarSample;
} // namespace util

namespace api {

class OutputProcessor;

class InternalAPIImplementation : public InternalAPI {
public:
    InternalAPIImplementation(EngineSetup setup, const ControlBuilder &buildControl);
    ~InternalAPIImplementation() override;

    // Sample inputs and engine control (engine.cpp).
    void setOutputCallback(OutputCallback callback) override;
    void addAcc(double time, const murvex::Vector3d &acceleration) override;
    void addGyro(double time, const murvex::Vector3d &angularVelocity) override;
    void addAltitude(double time, float altitude) override;
    void addGnss(double time, const murvex::WgsCoordinates &coordinates, const murvex::Matrix3d &covariance) override;
    void addVps(double time, const std::vector<murvex::CameraRayTo3DMatch> &matches) override;
    void addTrigger(double time, std::int32_t tag) override;
    void addAbsolutePose(
        const murvex::Pose &pose, const murvex::Matrix3d &positionCovariance, double orientationVariance) override;
    void addLidar(const util::LidarSample &sample) override;
    void glCleanup() override;
    void connectDebugApi(odometry::DebugAPI &debugApi) override;
    void waitForOutputs() override;
    void finishOdometry() override;
    void lockBiases() override;
    void conditionOnLastPose() override;
    util::GnssConverter &getGnssConverter() override;
    api_visualization_helpers::VisualizationHelper &getVisualizationHelper() override;
    void recordJsonString(const std::string &jsonText) override;
    void recordJson(const nlohmann::json &value) override;

    // Frames for the recording only (frame_recording.cpp).
    void recordFrames(double time, double secondTime, const recorder::Intrinsics *intrinsics0,
        const recorder::Intrinsics *intrinsics1, murvex::ColorFormat colorFormat, const util::Bitmap *bitmap0,
        const util::Bitmap *bitmap1) override;
    void recordFramesWithFocalLength(double time, double secondTime, double focalLength0, double focalLength1,
        murvex::ColorFormat colorFormat, const util::Bitmap *bitmap0, const util::Bitmap *bitmap1) override;

    // Frame inputs (frame_inputs.cpp).
    void addFrameMono(double time, int width, int height, const std::uint8_t *pixels,
        murvex::ColorFormat colorFormat, int frameNumber) override;
    void addFrameMonoWithCameraParameters(double time, const CameraParameters &intrinsics, int width, int height,
        const std::uint8_t *pixels, murvex::ColorFormat colorFormat, int frameNumber) override;
    void addFrameStereo(double time, int width, int height, const std::uint8_t *leftPixels,
        const std::uint8_t *rightPixels, murvex::ColorFormat colorFormat, int frameNumber) override;
    void addFrameSet(const murvex::InputFrameSet &frameSet) override;
    void addTrackerFrameSet(const tracker::FrameSet &frameSet) override;
    void createVisualization(const std::string &type) override;

    // Pre-tracked and depth inputs (pre_tracked_inputs.cpp).
    void addMonoFeatures(double time, int width, int height, const murvex::MonocularFeature *features,
        std::size_t count, int frameNumber) override;
    void addStereoFeaturesWithFrames(double time, int width, int height, const murvex::StereoFeature *features,
        std::size_t count, const std::uint8_t *leftPixels, const std::uint8_t *rightPixels,
        murvex::ColorFormat colorFormat, int frameNumber) override;
    void addStereoFeatures(double time, int width, int height, const murvex::StereoFeature *features,
        std::size_t count, int frameNumber) override;
    void addMonoFeaturesWithFrame(double time, int width, int height, const murvex::MonocularFeature *features,
        std::size_t count, const std::uint8_t *depthPixels, murvex::ColorFormat depthFormat,
        const std::uint8_t *image0Pixels, const std::uint8_t *image1Pixels, murvex::ColorFormat imageFormat,
        double depthScale, int frameNumber) override;
    void addMonoFeaturesWithUnalignedDepth(double time, int width, int height,
        const murvex::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
        const std::uint8_t *depthPixels, murvex::ColorFormat depthFormat, double depthScale,
        const std::uint8_t *imagePixels, murvex::ColorFormat imageFormat, int frameNumber) override;
    void addRgbdFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorPixels, const std::uint8_t *depthPixels, murvex::ColorFormat colorFormat,
        murvex::ColorFormat depthFormat, double depthScale, int frameNumber) override;
    void addRgbdFrameSameSize(double time, int width, int height, const std::uint8_t *colorPixels,
        const std::uint8_t *depthPixels, murvex::ColorFormat colorFormat, murvex::ColorFormat depthFormat,
        double depthScale, int frameNumber) override;
    void addRgbdFrameUnalignedDepth(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorPixels, const std::uint8_t *depthPixels, murvex::ColorFormat colorFormat,
        murvex::ColorFormat depthFormat, double depthScale, int frameNumber) override;

private:
    // Every frame input runs in this order, so that a call the engine refuses leaves no trace in a
    // recording: `prepare` makes every check of the call and the frame set the odometry will take
    // (null when none goes on: recording only, a frame to ignore, auto exposure not converged,
    // nothing to track), and only once it has returned is the call recorded (`record`, when a
    // recorder exists) and the frame set handed on. A refusal anywhere in `prepare` thus comes
    // before the record step; the recorder itself refuses nothing the checks let through.
    template <class Prepare, class Record> void acceptFrame(Prepare &&prepare, Record &&record) {
        const std::shared_ptr<tracker::FrameSet> frameSet = prepare();
        if (recorder) record();
        if (frameSet) handOver(frameSet);
    }

    // The preparing steps of the pre-tracked and depth inputs above (pre_tracked_inputs.cpp); the
    // public operations make their own checks first.
    std::shared_ptr<tracker::FrameSet> preparePreTrackedFrame(double time, int width, int height,
        const murvex::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
        const std::uint8_t *depthPixels, murvex::ColorFormat depthFormat, double depthScale,
        const std::uint8_t *image0Pixels, const std::uint8_t *image1Pixels, murvex::ColorFormat imageFormat,
        bool aligned, int frameNumber);
    // What addPreTrackedFrame would refuse of the pictures beside mono features (their format,
    // and their size where the pre-tracked factory prepares them), refused before recording.
    void checkMonoFeaturePictures(int width, int height, const std::uint8_t *depthPixels,
        const std::uint8_t *image0Pixels, const std::uint8_t *image1Pixels, murvex::ColorFormat imageFormat);
    std::shared_ptr<tracker::FrameSet> preparePreTrackedStereoFrames(double time, int width, int height,
        const murvex::StereoFeature *features, std::size_t count, const std::uint8_t *leftPixels,
        const std::uint8_t *rightPixels, murvex::ColorFormat colorFormat, int frameNumber);
    void addRgbdFrameData(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorPixels, const std::uint8_t *depthPixels, murvex::ColorFormat colorFormat,
        murvex::ColorFormat depthFormat, double depthScale, int frameNumber, bool aligned);
    std::shared_ptr<tracker::FrameSet> prepareRgbdFrame(double time, const util::Bitmap &color,
        murvex::ColorFormat colorFormat, int depthWidth, int depthHeight, const std::uint8_t *depthPixels,
        murvex::ColorFormat depthFormat, double depthScale, int frameNumber, bool aligned);

    // The mono or stereo frame record behind recordFrames and the raw frame inputs; checks as
    // recordFrames says.
    void recordFrameImages(double time, const recorder::Intrinsics *intrinsics0,
        const recorder::Intrinsics *intrinsics1, murvex::ColorFormat format, const util::Bitmap *bitmap0,
        const util::Bitmap *bitmap1);

    // Visualisation (engine_visualization.cpp): the helper, made at the first drawn input's
    // size unless one exists; each drawing replaces the frame set's visualisation record.
    api_visualization_helpers::VisualizationHelper &visualizationHelperFor(int width, int height);
    void createVisualizationHelper(int width, int height);

public:
    // Camera set-up (camera_setup.cpp), also used by the pre-tracked and depth inputs.
    void setExtendedOutputCallback(ExtendedOutputCallback callback) override;
    void setVisualizationEnabled(bool enabled) override;

private:
    // Steps that every frame input shares (frame_inputs.cpp), in the order the inputs call them.
    // Feeds auto exposure (when the engine has it) with the input's first image. False when
    // `waitForConvergence` holds, auto exposure has not converged yet and it could measure this
    // image: the frame is then dropped uncounted.
    bool feedAutoExposure(double time, int width, int height, const std::uint8_t *pixels,
        murvex::ColorFormat format, int rowStride, int frameNumber, bool waitForConvergence);
    // checkFrameSize against the calibration of that camera; cameras the calibration does not
    // have are left to camera set-up, which refuses them.
    void checkCalibratedFrameSize(int cameraIndex, int width, int height) const;
    // Whether the next frame, once counted, is handed on (odometry runs and it is not one of the
    // first frames to ignore): only such frames reach camera set-up.
    bool handedOnWhenCounted() const;
    // Camera set-up's refusal of a camera beyond the calibration (std::out_of_range), for a frame
    // that will be handed on, before anything is recorded.
    void requireCalibratedCamera(int cameraIndex) const;
    // A picture whose size differs from the one camera `cameraIndex` was set up with (its first
    // tracked picture's) throws std::invalid_argument; a camera not set up yet takes any size.
    void checkCameraFrameSize(int cameraIndex, int width, int height) const;
    // Sides of a picture; -1 (in a frame set: no picture to track) or 0 (a factory: none yet).
    struct FrameSize {
        int width = -1;
        int height = -1;
        std::string text() const; // "WxH"
    };
    // Every refusal of the engine happens at the call, before anything is recorded: these throw
    // std::invalid_argument for what the tracker would refuse later. A picture of another size
    // than `first`, the first one that image factory took.
    void checkTrackerPictureSize(const FrameSize &first, int width, int height) const;
    // A mono or stereo picture the image or front-end factory takes (directImageInput): its size,
    // and with a front end its format.
    void checkDirectPicture(int width, int height, murvex::ColorFormat format) const;
    // A frame set whose frames the tracker flows against each other (the overlapping frames of
    // the layout, with useStereo) in pictures of different sizes.
    void checkFlowedFrameSizes(const murvex::InputFrameSet &input) const;
    // A frame set that lacks frames, or pictures, the working layout tracks (camera_setup.cpp).
    void checkFrameSetLayout(const murvex::InputFrameSet &input) const;
    // The first two frames the tracker would flow against each other at different sizes, lower
    // index first; {-1, -1} when there are none (or the layout is one the engine refuses anyway).
    std::pair<int, int> framesFlowedAtOtherSizes(const std::vector<FrameSize> &sizes) const;
    // Counts the frame. False when it goes no further: recording only, one of the initial frames
    // to ignore, or no odometry after glCleanup.
    bool countFrame();
    // A pooled frame set re-armed with the working layout.
    std::shared_ptr<tracker::FrameSet> takeFrameSet(double time, int frameNumber);
    // The extended output hook sees the frame set, then the controller takes it.
    void handOver(const std::shared_ptr<tracker::FrameSet> &frameSet);
    // Pooled copies; the pools fix their size at the first copy and make a fresh bitmap for a
    // picture of another size.
    std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap &bitmap, murvex::ColorFormat format);
    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &bitmap, murvex::ColorFormat format);
    // A colour copy of the input picture or, with colorFramesFromTracker, of the tracker image's
    // own picture.
    std::shared_ptr<util::Bitmap> colorCopyFromChosenSource(
        const util::Bitmap &input, murvex::ColorFormat format, tracker::Image &image);
    // A pooled tracker image.
    std::shared_ptr<tracker::Image> makeImage(
        const util::Bitmap &bitmap, std::shared_ptr<const tracker::Camera> camera, int cameraIndex);
    // The user front end's image (one-channel bitmaps only, std::invalid_argument otherwise).
    std::unique_ptr<tracker::Image> runFrontend(
        const util::Bitmap &bitmap, std::shared_ptr<const tracker::Camera> camera, int cameraIndex);
    void addFrame(double time, const util::Bitmap &bitmap, murvex::ColorFormat format,
        const CameraParameters &intrinsics, int frameNumber, bool rebuild);
    std::shared_ptr<tracker::FrameSet> prepareFrame(double time, const util::Bitmap &bitmap,
        murvex::ColorFormat format, const CameraParameters &intrinsics, int frameNumber, bool rebuild);
    void addStereoFrames(double time, const util::Bitmap &left, const util::Bitmap &right,
        murvex::ColorFormat format, int frameNumber);
    std::shared_ptr<tracker::FrameSet> prepareStereoFrames(double time, const util::Bitmap &left,
        const util::Bitmap &right, murvex::ColorFormat format, int frameNumber);
    std::shared_ptr<tracker::FrameSet> prepareInputFrameSet(const murvex::InputFrameSet &input);
    // A frame set given already made (addTrackerFrameSet and the copying paths), prepared.
    std::shared_ptr<tracker::FrameSet> prepareTrackerFrameSet(const tracker::FrameSet &given);
    // The input picture as the tracker should see it: BGR and BGRA pictures as a grey copy
    // (the tracker's factories take three- and four-channel pictures as red-first).
    const util::Bitmap &trackerInput(const util::Bitmap &bitmap, murvex::ColorFormat format,
        std::shared_ptr<util::Bitmap> &greyCopy);
    // Without copying: slot 0 or 1 of the input wrappers, pointed at the caller's pixels.
    // std::invalid_argument for a null buffer, a size below 1 or a format other than GRAY, RGB,
    // RGBA, BGR and BGRA.
    util::Bitmap &wrapInput(
        std::size_t slot, int width, int height, const std::uint8_t *pixels, murvex::ColorFormat format);

    // Camera set-up (camera_setup.cpp).
    // Unset intrinsics from the calibration; std::invalid_argument "No focal lengths found.
    // Please provide values in calibration.json." when neither gives a focal length.
    CameraModelParameters getCameraParameters(
        const CameraParameters &input, int width, int height, int cameraIndex) const;
    std::shared_ptr<const tracker::Camera> getOrBuildCamera(
        int cameraIndex, const CameraModelParameters &intrinsics, int width, int height, bool rebuild);
    // The camera of that index: the kept one unless `rebuild`, else built from resolved intrinsics
    // (kept too when the last rebuild of that index had the same input and size).
    std::shared_ptr<const tracker::Camera> cameraFor(
        int cameraIndex, const CameraParameters &input, int width, int height, bool rebuild);
    // The working layout updated for the frame set (a new version where it changes), whose checks
    // refuse frame sets that do not fit it, and rectified cameras published.
    void setUpCameras(tracker::FrameSet &set);
    // Grey pictures, cameras, rectification and layout for a frame set made of frames; null when it
    // has nothing to track.
    std::shared_ptr<tracker::FrameSet> prepareFrameSet(std::shared_ptr<tracker::FrameSet> frameSet);
    // Copies the camera lists that outputs use into `outputCameras`.
    void publishCameras();

    // False in recording-only mode and, with one warning, after glCleanup.
    bool odometryRuns();
    odometry::Control &requireControl(const char *operation);
    void handleOutput(const odometry::Output &core);
    void fillExtras(const odometry::Output &core, Output &output);

    nlohmann::json outputExtras; // under outputMutex
    std::unique_ptr<DebugParameters> parameters;
    std::unique_ptr<Calibration> calibration;
    std::unique_ptr<murvex::Frontend> frontend;
    std::unique_ptr<util::GnssConverter> gnssConverter;
    std::unique_ptr<util::AutoExposure> autoExposure; // frame inputs feed it
    std::mutex outputMutex;
    util::Allocator<util::LidarSample> lidarSamples;
    std::unique_ptr<util::Allocator<Output>> outputStore; // under outputMutex; null after glCleanup
    TravelState travelState;             // under outputMutex
    OutputCameras outputCameras; // under outputMutex
    std::unique_ptr<OutputProcessor> outputProcessor;
    odometry::DebugAPI *debugApi = nullptr; // the controller keeps a reference to this slot
    std::unique_ptr<odometry::Control> control;
    std::unique_ptr<recorder::Recorder> recorder; // under outputMutex on the odometry side
    bool warnedAfterCleanup = false;
    util::NonFiniteInputLog nonFiniteOutputs; // odometry thread

    // Frame-input state, used on the input thread only.
    std::vector<CalibratedFrameSize> calibratedFrameSizes; // per calibrated camera
    std::uint64_t frameCounter = 0;
    bool keepColorFrames = false;
    std::vector<tracker::Feature> trackerFeatures; // latest pre-tracked input, converted
    std::unique_ptr<tracker::Image::Factory> imageFactory;
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedFactory;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory;
    std::unique_ptr<tracker::Image::FrontendFactory> frontendFactory;
    // The first picture size each factory took (0: none yet); they refuse others, so the inputs
    // refuse them first, before recording. The pictures each one takes:
    //   image factory        mono and stereo pictures (directImageInput), colour with depth without stereo
    //   front-end factory    mono and stereo pictures (directImageInput) with a front end
    //   RGB-D factory        colour with depth, with stereo
    //   pre-tracked factory  stereo features' pictures; mono features' pictures with depth, stereo and SLAM
    FrameSize imageFactorySize{0, 0};
    FrameSize frontendFactorySize{0, 0};
    FrameSize rgbdFactorySize{0, 0};
    FrameSize preTrackedFactorySize{0, 0};
    std::unique_ptr<util::Allocator<util::Bitmap>> colorCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> frameCopyPool;
    util::Allocator<tracker::FrameSet> frameSets;
    tracker::FrameSet inputFrameSet; // filled by the indirect mono and stereo paths, then copied
    std::array<std::unique_ptr<util::Bitmap>, 2> inputWrappers; // over the caller's pixels during a call

    // Camera set-up state (input thread). What outputs read of it is published to
    // `outputCameras` under outputMutex.
    std::vector<std::shared_ptr<const CameraImpl>> cameras;
    std::vector<std::shared_ptr<const CameraImpl>> rectifiedCameras; // with useRectification
    std::vector<murvex::Matrix4d> cameraToOutput;
    struct CameraRebuild {
        int cameraIndex = -1;
        CameraParameters input;
        int width = 0;
        int height = 0;
    } lastCameraRebuild; // what the last rebuilt camera was made from
    std::vector<std::shared_ptr<tracker::FrameSetConfig>> frameSetConfigs; // last: the working layout
    std::vector<tracker::RollingShutter> rollingShutter;                   // per calibrated camera
    tracker::FrameSetConfig::Options layoutOptions;
    std::unique_ptr<tracker::FrameRectifier> frameRectifier;
    ExtendedOutputCallback extendedOutputCallback;

    // Visualisation state (input thread).
    bool visualizationEnabled = false;
    std::unique_ptr<api_visualization_helpers::VisualizationHelper> visualizationHelper;
};

} // namespace api

#endif
