/*
 * Takes camera frames from the public API and turns them into tracker frame sets for the odometry,
 * or into recordings. Each add entry point runs every check first, wraps the caller's pixels
 * without copying, and hands a preparation step and a recording step to acceptFrame. Preparation
 * feeds auto exposure and counts the frame. It then either copies the pictures into a frame set
 * converted by prepareTrackerFrameSet, or, with direct image input, builds tracker images through
 * the image factory or the front end. Copy pools, input wrappers, the first factory sizes and the
 * frame counter persist across calls, so the first picture a factory takes fixes the size later
 * ones must match.
 */
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "api/engine_implementation.hpp"
#include "api/frame_input_checks.hpp"
#include "recording/recorder.hpp"
#include "util/auto_exposure.hpp"
#include "util/checked_index.hpp"

namespace api {
namespace {

using murvex::ColorFormat;

// The 8-bit formats the frame inputs take; auto exposure measures exactly these.
int channelCount(ColorFormat format) {
    // 0 marks a format the inputs refuse: checkImage throws for it, and feedAutoExposure does not
    // wait on such a picture.
    switch (format) {
    case ColorFormat::GRAY: return 1;
    case ColorFormat::RGB:
    case ColorFormat::BGR: return 3;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA: return 4;
    default: return 0;
    }
}

// Only these two formats are swapped to red-first for copies, or turned grey before the tracker
// sees them.
bool blueFirst(ColorFormat format) { return format == ColorFormat::BGR || format == ColorFormat::BGRA; }

void checkImage(int width, int height, const std::uint8_t *pixels, ColorFormat format) {
    // Runs before any wrapping, so no matrix header is ever made over a null pointer or a
    // non-positive size.
    if (!pixels) throw std::invalid_argument("Frame input without pixels.");
    if (width < 1 || height < 1) {
        throw std::invalid_argument(
            "Frame input of invalid size " + std::to_string(width) + "x" + std::to_string(height) + ".");
    }
    if (channelCount(format) == 0) {
        throw std::invalid_argument(
            "Frame input in unsupported color format " + std::to_string(static_cast<int>(format)) + ".");
    }
}

// A bitmap from the copy pool, which is made on first use with 8-bit bitmaps of the first
// picture's size. OpenCV sizes a copy's destination itself, so a later picture of another size
// or format never overflows a pooled bitmap.
std::shared_ptr<util::Bitmap> pooledCopy(std::unique_ptr<util::Allocator<util::Bitmap>> &pool, const char *name,
    const util::Bitmap &first, int channels) {
    // The pool is built once per pool pointer, so its bitmap size and channel count come from
    // whichever picture is copied first.
    if (!pool) {
        const int width = first.getWidth(), height = first.getHeight();
        pool = std::make_unique<util::Allocator<util::Bitmap>>(
            [=] { return util::Bitmap::create(width, height, channels, util::Bitmap::DataType::UINT8); }, name, 0);
    }
    return pool->allocate();
}

[[noreturn]] void unsupportedChannels(int channels) {
    throw std::invalid_argument("unsuppored number of channels " + std::to_string(channels));
}

// Copies the picture in red-first channel order, so that later grey conversions weigh it right.
void copyRedFirst(const util::Bitmap &source, ColorFormat format, util::Bitmap &copy) {
    // Example: BGRA becomes RGBA with alpha kept, and BGR becomes RGB. All other formats are
    // copied unchanged.
    if (blueFirst(format)) {
        cv::cvtColor(source.getMat(), copy.getMat(), format == ColorFormat::BGR ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGBA);
    } else {
        source.getMat().copyTo(copy.getMat());
    }
}

// Only fx, fy, cx and cy reach the recorder.
recorder::Intrinsics recorderIntrinsics(const CameraParameters &p) { return {p.fx, p.fy, p.cx, p.cy}; }

} // namespace

// Each slot keeps one wrapper bitmap across calls. The returned reference therefore holds this
// picture only until the same slot is wrapped again, and its pixels are valid only while the
// caller's buffer lives. at() checks the slot index.
util::Bitmap &InternalAPIImplementation::wrapInput(
    std::size_t slot, int width, int height, const std::uint8_t *pixels, ColorFormat format) {
    checkImage(width, height, pixels, format);
    std::unique_ptr<util::Bitmap> &wrapper = inputWrappers.at(slot);
    if (!wrapper) wrapper = util::Bitmap::createEmpty();
    // A header over the caller's pixels: nothing is allocated or copied.
    wrapper->getMat() = cv::Mat(height, width, CV_8UC(channelCount(format)), const_cast<std::uint8_t *>(pixels));
    return *wrapper;
}

void InternalAPIImplementation::checkTrackerPictureSize(const FrameSize &first, int width, int height) const {
    // Without odometry no picture reaches a factory.
    if (!control) return;
    // A stored width of 0 means no picture has reached that factory yet, so any size passes. After
    // that both sides must match exactly: a first picture of 640x480 followed by one of 640x400
    // throws.
    if (first.width > 0 && (width != first.width || height != first.height)) {
        throw std::invalid_argument("Input image size differs from the first image's.");
    }
}

void InternalAPIImplementation::checkDirectPicture(int width, int height, ColorFormat format) const {
    // Pictures copied first go into frame sets, not to a factory.
    if (!parameters->odometry.directImageInput) return;
    // The front end counts as in use while it is set, or once runFrontend has moved it into its
    // factory. Either pointer therefore selects the front end's first size.
    const bool ownFrontend = frontend || frontendFactory;
    checkTrackerPictureSize(ownFrontend ? frontendFactorySize : imageFactorySize, width, height);
    // The front end takes grey pictures; blue-first ones are converted for it (trackerInput).
    if (ownFrontend && control && channelCount(format) != 1 && !blueFirst(format)) {
        throw std::invalid_argument("Frontend tracker requires single-channel images");
    }
}

// Predicts, before countFrame increments, whether the frame would pass the ignore-first-frames
// test. Example: with ignoreFirstFrames 3, a frameCounter of 1 gives 2 (still ignored), and a
// frameCounter of 2 gives 3, which passes.
bool InternalAPIImplementation::handedOnWhenCounted() const {
    return control && frameCounter + 1 >= parameters->odometry.ignoreFirstFrames;
}

void InternalAPIImplementation::requireCalibratedCamera(int cameraIndex) const {
    // Camera set-up refuses a camera beyond the calibration with this std::out_of_range.
    if (handedOnWhenCounted()) util::checkedCameraIndex(cameraIndex, calibratedFrameSizes.size());
}

void InternalAPIImplementation::checkCalibratedFrameSize(int cameraIndex, int width, int height) const {
    const std::size_t i = static_cast<std::size_t>(cameraIndex);
    // A camera beyond calibratedFrameSizes gets the default -1 by -1 at scale 1, so only the fixed
    // bounds apply to it.
    checkFrameSize(cameraIndex, width, height, i < calibratedFrameSizes.size() ? calibratedFrameSizes[i]
                                                                              : CalibratedFrameSize());
}

// Every picture is passed to update whatever the result. The return value is false only to hold a
// frame back while auto exposure has not converged, and true when there is no auto exposure.
bool InternalAPIImplementation::feedAutoExposure(double time, int width, int height, const std::uint8_t *pixels,
    ColorFormat format, int rowStride, int frameNumber, bool waitForConvergence) {
    if (!autoExposure) return true;
    autoExposure->update(time, width, height, pixels, format, rowStride, frameNumber);
    // A picture auto exposure cannot measure would never let it converge: do not wait for it.
    const bool measurable = pixels && channelCount(format) > 0;
    return !(waitForConvergence && measurable && parameters->odometry.waitForAutoExposure &&
        !autoExposure->hasConverged());
}

bool InternalAPIImplementation::countFrame() {
    // Every frame is counted, recording-only and ignored ones included, so ignoreFirstFrames
    // counts from the very first frame given.
    ++frameCounter;
    if (parameters->recordingOnly) return false;
    if (frameCounter < parameters->odometry.ignoreFirstFrames) return false;
    return odometryRuns();
}

std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::takeFrameSet(double time, int frameNumber) {
    // The pooled set is reset to the newest config, the back of frameSetConfigs, which must not be
    // empty.
    std::shared_ptr<tracker::FrameSet> frameSet = frameSets.allocate();
    frameSet->reset(time, frameNumber, frameSetConfigs.back());
    // A pooled frame set may still hold the drawing of an earlier frame.
    frameSet->visualization.reset();
    return frameSet;
}

void InternalAPIImplementation::handOver(const std::shared_ptr<tracker::FrameSet> &frameSet) {
    // The extended output callback sees the frame set before the tracker control takes it.
    // Front-end outputs are emitted after it is added. `control` must be set.
    if (extendedOutputCallback) extendedOutputCallback(frameSet);
    control->addFrameSet(frameSet);
    control->emitFrontEndOutputs();
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyAsColorFrame(
    const util::Bitmap &bitmap, ColorFormat format) {
    // Grey is spread into three equal channels, and blue-first pictures are swapped to RGB with
    // alpha dropped. Other pictures are copied with their channels as they are. The 3- or
    // 4-channel case is taken from the matrix, the channel order from `format`.
    std::shared_ptr<util::Bitmap> copy = pooledCopy(colorCopyPool, "API copy as color frame", bitmap, 3);
    const cv::Mat &source = bitmap.getMat();
    switch (bitmap.getChannelCount()) {
    case 1: cv::cvtColor(source, copy->getMat(), cv::COLOR_GRAY2RGB); break;
    case 3:
    case 4:
        if (blueFirst(format)) {
            cv::cvtColor(source, copy->getMat(), source.channels() == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGB);
        } else {
            source.copyTo(copy->getMat());
        }
        break;
    default: unsupportedChannels(bitmap.getChannelCount());
    }
    return copy;
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyAsGrayFrame(
    const util::Bitmap &bitmap, ColorFormat format) {
    // Produces one channel. Grey is copied, and colour is weighed by the format's channel order: a
    // BGR picture uses the blue-first weights, so red and blue are not swapped in the brightness.
    std::shared_ptr<util::Bitmap> copy = pooledCopy(grayCopyPool, "API copy as gray frame", bitmap, 1);
    const cv::Mat &source = bitmap.getMat();
    const bool bgr = blueFirst(format);
    switch (bitmap.getChannelCount()) {
    case 1: source.copyTo(copy->getMat()); break;
    case 3: cv::cvtColor(source, copy->getMat(), bgr ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY); break;
    case 4: cv::cvtColor(source, copy->getMat(), bgr ? cv::COLOR_BGRA2GRAY : cv::COLOR_RGBA2GRAY); break;
    default: unsupportedChannels(bitmap.getChannelCount());
    }
    return copy;
}

std::shared_ptr<tracker::Image> InternalAPIImplementation::makeImage(
    const util::Bitmap &bitmap, std::shared_ptr<const tracker::Camera> camera, int cameraIndex) {
    std::shared_ptr<tracker::Image> image =
        imageFactory->createPooledMono(bitmap, std::move(camera), cameraIndex, calibration->getImuToCameraMatrices());
    // The first picture this factory takes fixes imageFactorySize, which checkDirectPicture
    // compares every later picture against.
    if (imageFactorySize.width == 0) imageFactorySize = {bitmap.getWidth(), bitmap.getHeight()};
    return image;
}

std::unique_ptr<tracker::Image> InternalAPIImplementation::runFrontend(
    const util::Bitmap &bitmap, std::shared_ptr<const tracker::Camera> camera, int cameraIndex) {
    // Blue-first pictures arrive here already grey through trackerInput, so RGB and RGBA pictures
    // are the ones refused.
    if (bitmap.getChannelCount() != 1) {
        throw std::invalid_argument("Frontend tracker requires single-channel images");
    }
    // On the first call the front end is moved into a newly built factory. `frontend` is empty
    // afterwards, and the factory serves every later picture.
    if (!frontendFactory) frontendFactory = tracker::Image::FrontendFactory::build(std::move(frontend), *parameters);
    std::unique_ptr<tracker::Image> image =
        frontendFactory->create(&bitmap, std::move(camera), cameraIndex, calibration->getImuToCameraMatrices());
    if (frontendFactorySize.width == 0) frontendFactorySize = {bitmap.getWidth(), bitmap.getHeight()};
    return image;
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::colorCopyFromChosenSource(
    const util::Bitmap &input, ColorFormat format, tracker::Image &image) {
    // With colorFramesFromTracker set, and a bitmap held by the tracker image, that bitmap is
    // copied with its own format. Otherwise the caller's input is copied with the given format.
    const util::Bitmap *own = parameters->odometry.colorFramesFromTracker ? image.getBitmap() : nullptr;
    return own ? copyAsColorFrame(*own, own->getColorFormat()) : copyAsColorFrame(input, format);
}

const util::Bitmap &InternalAPIImplementation::trackerInput(
    const util::Bitmap &bitmap, ColorFormat format, std::shared_ptr<util::Bitmap> &greyCopy) {
    // Blue-first pictures are replaced by a grey copy owned through `greyCopy`. The caller must
    // keep `greyCopy` while it uses the returned reference. All other pictures are passed as
    // given.
    if (!blueFirst(format)) return bitmap;
    greyCopy = copyAsGrayFrame(bitmap, format);
    return *greyCopy;
}

void InternalAPIImplementation::addFrameMono(
    double time, int width, int height, const std::uint8_t *pixels, ColorFormat colorFormat, int frameNumber) {
    // Uses a default CameraParameters and asks cameraFor to rebuild, as the intrinsics variant
    // does.
    addFrameMonoWithCameraParameters(time, CameraParameters(), width, height, pixels, colorFormat, frameNumber);
}

void InternalAPIImplementation::addFrameMonoWithCameraParameters(double time, const CameraParameters &intrinsics,
    int width, int height, const std::uint8_t *pixels, ColorFormat colorFormat, int frameNumber) {
    // Every check that can throw runs before auto exposure or the frame counter is touched.
    requireMonoInput(*parameters);
    checkFrameNumber(frameNumber);
    checkCalibratedFrameSize(0, width, height);
    checkDirectPicture(width, height, colorFormat);
    const util::Bitmap &bitmap = wrapInput(0, width, height, pixels, colorFormat);
    addFrame(time, bitmap, colorFormat, intrinsics, frameNumber, true);
}

void InternalAPIImplementation::addFrame(double time, const util::Bitmap &bitmap, ColorFormat format,
    const CameraParameters &intrinsics, int frameNumber, bool rebuild) {
    // acceptFrame gets both steps: preparing the tracker frame set, and recording camera 0 with
    // the given intrinsics. Both lambdas capture by reference, so they are only valid during this
    // call.
    acceptFrame([&] { return prepareFrame(time, bitmap, format, intrinsics, frameNumber, rebuild); },
        [&] {
            const recorder::Intrinsics given = recorderIntrinsics(intrinsics);
            recordFrameImages(time, &given, nullptr, format, &bitmap, nullptr);
        });
}

std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::prepareFrame(double time, const util::Bitmap &bitmap,
    ColorFormat format, const CameraParameters &intrinsics, int frameNumber, bool rebuild) {
    const int width = bitmap.getWidth(), height = bitmap.getHeight();
    const std::uint8_t *pixels = bitmap.getConstData();
    // Returns null, leaving the tracker untouched, when auto exposure holds the frame back or
    // countFrame declines it. Auto exposure is fed first, so a frame held back is never counted.
    if (!feedAutoExposure(time, width, height, pixels, format, 0, frameNumber, true)) return nullptr;
    if (!countFrame()) return nullptr;

    // Without direct image input the picture is copied red-first into the reused inputFrameSet. It
    // then goes through prepareTrackerFrameSet like a caller-built frame set.
    if (!parameters->odometry.directImageInput) {
        inputFrameSet.resize(1);
        inputFrameSet.reset(time, frameNumber, nullptr);
        inputFrameSet.frames[0]->bitmap =
            pooledCopy(frameCopyPool, "API copy addFrame()", bitmap, bitmap.getChannelCount());
        copyRedFirst(bitmap, format, *inputFrameSet.frames[0]->bitmap);
        return prepareTrackerFrameSet(inputFrameSet);
    }

    std::shared_ptr<const tracker::Camera> camera = cameraFor(0, intrinsics, width, height, rebuild);
    std::shared_ptr<tracker::FrameSet> frameSet = takeFrameSet(time, frameNumber);
    std::shared_ptr<util::Bitmap> greyCopy;
    const util::Bitmap &input = trackerInput(bitmap, format, greyCopy);
    // The front end is used while either its object or its factory exists; otherwise the pooled
    // image factory builds the image.
    std::shared_ptr<tracker::Image> image = frontend || frontendFactory ? runFrontend(input, camera, 0)
                                                                        : makeImage(input, camera, 0);
    if (keepColorFrames) image->setColorBitmap(colorCopyFromChosenSource(bitmap, format, *image));
    // Keeping colour frames and visualising share one copy: with both on, the visualisation reuses
    // the kept colour bitmap instead of copying again.
    if (visualizationEnabled) {
        std::shared_ptr<util::Bitmap> shown =
            keepColorFrames ? image->getColorBitmap() : colorCopyFromChosenSource(bitmap, format, *image);
        // The helper is created on first use with this frame's size.
        frameSet->visualization = visualizationHelperFor(width, height).visualizeBitmap(std::move(shown));
    }
    frameSet->images[0] = std::move(image);
    setUpCameras(*frameSet);
    return frameSet;
}

void InternalAPIImplementation::addFrameStereo(double time, int width, int height, const std::uint8_t *leftPixels,
    const std::uint8_t *rightPixels, ColorFormat colorFormat, int frameNumber) {
    requireStereoInput(*parameters);
    checkFrameNumber(frameNumber);
    // One width and height serve both pictures, so both cameras are checked against the
    // calibration with the same size. Camera 1 must also be calibrated when the frame would reach
    // odometry.
    checkCalibratedFrameSize(0, width, height);
    checkCalibratedFrameSize(1, width, height);
    requireCalibratedCamera(1);
    checkDirectPicture(width, height, colorFormat);
    const util::Bitmap &left = wrapInput(0, width, height, leftPixels, colorFormat);
    const util::Bitmap &right = wrapInput(1, width, height, rightPixels, colorFormat);
    addStereoFrames(time, left, right, colorFormat, frameNumber);
}

void InternalAPIImplementation::addStereoFrames(
    double time, const util::Bitmap &left, const util::Bitmap &right, ColorFormat format, int frameNumber) {
    acceptFrame([&] { return prepareStereoFrames(time, left, right, format, frameNumber); },
        [&] {
            const recorder::Intrinsics unset = recorderIntrinsics(CameraParameters());
            recordFrameImages(time, &unset, &unset, format, &left, &right);
        });
}

std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::prepareStereoFrames(
    double time, const util::Bitmap &left, const util::Bitmap &right, ColorFormat format, int frameNumber) {
    const int width = left.getWidth(), height = left.getHeight();
    // Auto exposure measures only the left picture.
    if (!feedAutoExposure(time, width, height, left.getConstData(), format, 0, frameNumber, true)) return nullptr;
    if (!countFrame()) return nullptr;

    const CameraParameters unset;
    // Both cameras are set up before the branch, so the copying path also builds them, from
    // default parameters and without a rebuild.
    std::shared_ptr<const tracker::Camera> camera0 = cameraFor(0, unset, width, height, false);
    std::shared_ptr<const tracker::Camera> camera1 = cameraFor(1, unset, right.getWidth(), right.getHeight(), false);

    if (!parameters->odometry.directImageInput) {
        inputFrameSet.resize(2);
        inputFrameSet.reset(time, frameNumber, nullptr);
        const util::Bitmap *inputs[2] = {&left, &right};
        // Both copies are drawn from the one pool, whose bitmaps, when first made, follow the left
        // picture.
        for (int i = 0; i < 2; ++i) {
            inputFrameSet.frames[i]->bitmap =
                pooledCopy(frameCopyPool, "API copy addStereoFrames()", left, left.getChannelCount());
            copyRedFirst(*inputs[i], format, *inputFrameSet.frames[i]->bitmap);
        }
        return prepareTrackerFrameSet(inputFrameSet);
    }

    std::shared_ptr<tracker::FrameSet> frameSet = takeFrameSet(time, frameNumber);
    std::shared_ptr<util::Bitmap> leftGrey, rightGrey;
    const util::Bitmap &leftInput = trackerInput(left, format, leftGrey);
    const util::Bitmap &rightInput = trackerInput(right, format, rightGrey);
    tracker::Image::SharedImagePair images;
    // With the front end, each picture gets its own image with camera index 0 or 1. Otherwise the
    // factory builds the pair together, and the left picture's size becomes imageFactorySize.
    if (frontend || frontendFactory) {
        images.first = runFrontend(leftInput, camera0, 0);
        images.second = runFrontend(rightInput, camera1, 1);
    } else {
        images = imageFactory->createPooledStereo(leftInput, rightInput, camera0, camera1, calibration->getImuToCameraMatrices());
        if (imageFactorySize.width == 0) imageFactorySize = {width, height};
    }
    // Colour copies are made once and shared between the side-by-side visualisation and the kept
    // colour bitmaps. The visualisation takes them first, before they are moved into the images.
    if (keepColorFrames || visualizationEnabled) {
        std::shared_ptr<util::Bitmap> leftColor = colorCopyFromChosenSource(left, format, *images.first);
        std::shared_ptr<util::Bitmap> rightColor = colorCopyFromChosenSource(right, format, *images.second);
        if (visualizationEnabled) {
            frameSet->visualization = visualizationHelperFor(width, height).composeBitmaps(leftColor, rightColor);
        }
        if (keepColorFrames) {
            images.first->setColorBitmap(std::move(leftColor));
            images.second->setColorBitmap(std::move(rightColor));
        }
    }
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    setUpCameras(*frameSet);
    return frameSet;
}

void InternalAPIImplementation::addFrameSet(const murvex::InputFrameSet &input) {
    // Frames without data skip the size checks. The stereo camera check, the depth check and the
    // layout checks run only for a frame set that would be handed on. Sets still inside
    // ignoreFirstFrames, or arriving with no tracker control, are not refused for these reasons.
    if (!input.frames || input.frameCount == 0) {
        throw std::invalid_argument("addFrameSet() needs at least one frame.");
    }
    checkFrameNumber(input.frameNumber);
    for (std::size_t i = 0; i < input.frameCount; ++i) {
        const murvex::InputFrame &frame = input.frames[i];
        if (!frame.data) continue;
        checkCalibratedFrameSize(static_cast<int>(i), frame.width, frame.height);
        checkCameraFrameSize(static_cast<int>(i), frame.width, frame.height);
    }
    // Only frames handed on are refused these.
    if (handedOnWhenCounted()) {
        // With stereo every frame gets its calibrated camera: camera set-up refuses one beyond the
        // calibration with this std::out_of_range.
        if (parameters->tracker.useStereo) util::checkedCameraIndex(input.frameCount - 1, calibratedFrameSizes.size());
        for (std::size_t i = 0; i < input.frameCount; ++i) {
            if (input.frames[i].depth) {
                throw std::invalid_argument("Depth inputs to VIO are currently not supported with `addFrameSet()`. "
                                            "To record, use `Vio::Builder::setRecordingOnly()`.");
            }
        }
        checkFlowedFrameSizes(input);
        checkFrameSetLayout(input);
    }
    acceptFrame([&] { return prepareInputFrameSet(input); },
        [&] { recorder->recordFrameSet(input, kRecordedFramesPerSecond); });
}

std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::prepareInputFrameSet(const murvex::InputFrameSet &input) {
    // Auto exposure sees only the first frame that has data and no depth. It never holds the set
    // back, because waitForConvergence is false here.
    for (std::size_t i = 0; i < input.frameCount; ++i) {
        const murvex::InputFrame &frame = input.frames[i];
        if (frame.depth || !frame.data) continue;
        feedAutoExposure(input.time, frame.width, frame.height, frame.data, frame.colorFormat, frame.strideBytes,
            input.frameNumber, false);
        break;
    }
    if (!countFrame()) return nullptr;
    std::shared_ptr<tracker::FrameSet> frameSet = frameSets.allocate();
    frameSet->setInputFrames(input, frameSetConfigs.back(), parameters->tracker.useStereo ? -1 : 1);
    // The bitmaps refer to the caller's pixels: grey copies now, weighed by each frame's format.
    for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
        std::shared_ptr<util::Bitmap> &bitmap = frameSet->frames[i]->bitmap;
        // Frames without a bitmap stay empty. The colour format is taken per input frame, so the
        // frames of one set may differ in format.
        if (bitmap) bitmap = copyAsGrayFrame(*bitmap, input.frames[i].colorFormat);
    }
    return prepareFrameSet(frameSet);
}

// Bypasses auto exposure and the frame counter, so ignoreFirstFrames does not apply. handOver runs
// only when a frame set was prepared.
void InternalAPIImplementation::addTrackerFrameSet(const tracker::FrameSet &given) {
    // Nothing of it is recorded.
    if (const std::shared_ptr<tracker::FrameSet> frameSet = prepareTrackerFrameSet(given)) handOver(frameSet);
}

std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::prepareTrackerFrameSet(const tracker::FrameSet &given) {
    // Returns null when odometry does not run. Otherwise it fills a pooled frame set from `given`
    // under the newest config and finishes it through prepareFrameSet.
    if (!odometryRuns()) return nullptr;
    std::shared_ptr<tracker::FrameSet> frameSet = frameSets.allocate();
    frameSet->copyFrom(given, frameSetConfigs.back(), parameters->tracker.useStereo ? -1 : 1);
    return prepareFrameSet(frameSet);
}

void InternalAPIImplementation::createVisualization(const std::string &type) {
    // Throws for any type name given, the empty name included.
    throw std::invalid_argument("Unsupported visualization type: " + type + ".");
}

} // namespace api
