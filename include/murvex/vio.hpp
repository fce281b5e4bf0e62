#ifndef MURVEX_VIO_HPP
#define MURVEX_VIO_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <murvex/auto_exposure.hpp>
#include <murvex/color_format.hpp>
#include <murvex/frame_input.hpp>
#include <murvex/frontend.hpp>
#include <murvex/mapping.hpp>
#include <murvex/types.hpp>
#include <murvex/vio_output.hpp>

namespace murvex {

// The engine. Inputs are called on the caller's thread and return once the sample was recorded
// and handed to the odometry; outputs arrive on the engine's delivery thread through the
// output callback. Errors caused by the caller's arguments throw std::invalid_argument.
class Vio {
public:
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
    using AutoExposureCallback = std::function<void(const AutoExposureOutput &)>;

    class Builder;
    static Builder builder();

    // Joins the engine's threads. Must not be called from inside an output callback.
    virtual ~Vio();

    // May be called from any thread, also from inside the callback; an empty function stops
    // delivery.
    virtual void setOutputCallback(OutputCallback callback) = 0;
    virtual void addAcc(double time, const Vector3d &acceleration) = 0;   // metres per second squared
    virtual void addGyro(double time, const Vector3d &angularVelocity) = 0; // radians per second
    virtual void addAltitude(double time, float altitude) = 0;            // metres
    // covariance: 3x3 row-major, east-north-up, square metres.
    virtual void addGnss(double time, const WgsCoordinates &coordinates, const Matrix3d &covariance) = 0;
    virtual void addVps(double time, const std::vector<CameraRayTo3DMatch> &matches) = 0;

    // Frame inputs. Images are 8 bits per channel with packed rows, in GRAY, RGB, RGBA, BGR or
    // BGRA; depth images are GRAY or GRAY16 with `depthScale` metres per stored unit. Every
    // buffer stays the caller's and is read only during the call. The frame number (not
    // negative) becomes the frame set's index. Mono inputs need `useStereo: False`, stereo
    // inputs `useStereo: True`. A camera's frames have the size its "imageWidth" and
    // "imageHeight" in calibration.json give (scaled with setCalibrationJSONScaled), where given,
    // and at most 8192 pixels a side and 4096x4096 pixels in all. Pictures the tracker takes as
    // they come (mono and stereo pictures, colour with depth, pictures beside features) keep the
    // size of the first one it took. A call that needs a camera the calibration lacks throws
    // std::out_of_range naming it. A call the engine refuses throws before anything of it is
    // recorded: every check of a call, camera set-up included, comes before its record step.
    virtual void addMonoFeatures(double time, int width, int height, const MonocularFeature *features,
        std::size_t count, int frameNumber) = 0;
    virtual void addFrameMono(double time, int width, int height, const std::uint8_t *pixels,
        ColorFormat colorFormat, int frameNumber) = 0;
    virtual void addStereoFeaturesWithFrames(double time, int width, int height, const StereoFeature *features,
        std::size_t count, const std::uint8_t *leftPixels, const std::uint8_t *rightPixels, ColorFormat colorFormat,
        int frameNumber) = 0;
    virtual void addStereoFeatures(double time, int width, int height, const StereoFeature *features,
        std::size_t count, int frameNumber) = 0;
    virtual void addFrameStereo(double time, int width, int height, const std::uint8_t *leftPixels,
        const std::uint8_t *rightPixels, ColorFormat colorFormat, int frameNumber) = 0;
    // Depth of the features' image size; image 0 and image 1 optional (null).
    virtual void addMonoFeaturesWithFrame(double time, int width, int height, const MonocularFeature *features,
        std::size_t count, const std::uint8_t *depthPixels, ColorFormat depthFormat, const std::uint8_t *image0Pixels,
        const std::uint8_t *image1Pixels, ColorFormat imageFormat, double depthScale, int frameNumber) = 0;
    virtual void addMonoFeaturesWithUnalignedDepth(double time, int width, int height,
        const MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
        const std::uint8_t *depthPixels, ColorFormat depthFormat, double depthScale, const std::uint8_t *imagePixels,
        ColorFormat imageFormat, int frameNumber) = 0;
    // Depth aligned to the colour image.
    virtual void addRgbdFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
        const std::uint8_t *colorPixels, const std::uint8_t *depthPixels, ColorFormat colorFormat,
        ColorFormat depthFormat, double depthScale, int frameNumber) = 0;
    virtual void addRgbdFrameSameSize(double time, int width, int height, const std::uint8_t *colorPixels,
        const std::uint8_t *depthPixels, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
        int frameNumber) = 0;
    // Depth seen by the second calibrated camera.
    virtual void addRgbdFrameUnalignedDepth(double time, int colorWidth, int colorHeight, int depthWidth,
        int depthHeight, const std::uint8_t *colorPixels, const std::uint8_t *depthPixels, ColorFormat colorFormat,
        ColorFormat depthFormat, double depthScale, int frameNumber) = 0;
    // At least one frame; frame i is camera i. With `useStereo: False` only the first frame is used.
    // Each frame set keeps the frames, and the pictures, that the first ones gave the tracker
    // (std::invalid_argument otherwise). A picture of another size than the first one its camera
    // tracked throws std::invalid_argument, as do, with `useStereo: True`, pictures of different
    // sizes from cameras the tracker matches against each other (overlapping cameras). Calibrated
    // sizes alone refuse no build: only the frames given decide which cameras are matched.
    virtual void addFrameSet(const InputFrameSet &frameSet) = 0;
    virtual void addTrigger(double time, std::int32_t tag) = 0;
    // Ignored unless the orientation is a unit quaternion (length within 0.001 of 1).
    virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance, double orientationVariance) = 0;
    // No visualisation type is supported: always throws std::invalid_argument.
    virtual void createVisualization(const std::string &type) = 0;
};

// Collects the configuration, the calibration and the callbacks, then builds an engine.
// Copies share one set of settings; every setter returns a copy so calls can be chained. A
// moved-from Builder throws std::logic_error from its setters and build().
class Vio::Builder {
public:
    class Data {
    public:
        virtual ~Data();
    };

    explicit Builder(std::shared_ptr<Data> data);

    Builder setConfigurationYAML(const std::string &text);
    Builder setConfigurationJSON(const std::string &text); // an object whose members are all strings
    Builder setCalibrationJSON(const std::string &text);
    // Scales every camera by width / (first camera's "imageWidth"); the height is not used.
    Builder setCalibrationJSONScaled(const std::string &text, int width, int height);
    Builder setRecordingFolder(const std::string &folder);
    Builder setRecordingOnly(bool recordingOnly);
    Builder setMapperCallback(MapperCallback callback);
    Builder setAutoExposureCallback(AutoExposureCallback callback);
    Builder setFrontend(std::unique_ptr<Frontend> frontend);

    // Throws std::invalid_argument or std::runtime_error for a bad configuration or calibration.
    // The front end goes to the first engine built; everything else may be built again.
    std::unique_ptr<Vio> build();

    const std::shared_ptr<Data> &getData() const { return data; }

private:
    std::shared_ptr<Data> data;
};

} // namespace murvex

#endif
