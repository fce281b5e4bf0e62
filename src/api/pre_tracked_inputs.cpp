/*
 * Entry points for frames that arrive already tracked, as mono or stereo feature lists with
 * optional depth and pictures, and for colour-plus-depth frames. Each add method runs all of its
 * checks first, so bad input is refused before acceptFrame is reached. It then gives acceptFrame
 * two callbacks: one builds a tracker::FrameSet and one records the input. The prepare methods
 * feed auto exposure, count the frame, build or reuse cameras and the lazily built factories, wrap
 * the caller's pixels, and choose a factory path from useStereo, useSlam and which pixels are
 * present. Each factory's picture size is remembered on first use, and later input is checked
 * against it.
 */
#include <memory>
#include <stdexcept>
#include <utility>

#include "api/engine_implementation.hpp"
#include "api/feature_conversion.hpp"
#include "api/frame_input_checks.hpp"
#include "recording/recorder.hpp"
#include "util/strings.hpp"

namespace api {
namespace {

void checkFeatures(const void *features, std::size_t count) {
    // A null array is accepted only with a zero count: 0 with nullptr passes, while 3 with nullptr
    // throws.
    if (count > 0 && !features) throw std::invalid_argument("A feature count above zero needs a feature array.");
}

// A depth image, when given, in a depth format and at least one pixel large.
void checkDepth(const std::uint8_t *depthPixels, murvex::ColorFormat format, int width, int height) {
    // A missing depth image is not an error here, so the format and size are only checked when
    // pixels are given.
    if (!depthPixels) return;
    if (format != murvex::ColorFormat::GRAY && format != murvex::ColorFormat::GRAY16) {
        throw std::invalid_argument(util::formatString("Unsupported depth format %d", static_cast<int>(format)));
    }
    if (width < 1 || height < 1) {
        throw std::invalid_argument(util::formatString("Depth image of invalid size %dx%d.", width, height));
    }
}

// The depth image for the duration of the call (format already checked).
std::unique_ptr<util::Bitmap> wrapDepth(int width, int height, const std::uint8_t *pixels, murvex::ColorFormat format) {
    // The bitmap refers to the caller's pixels and so must not outlive the call. const is cast
    // away only to fit createReference's parameter.
    return util::Bitmap::createReference(width, height, format, const_cast<std::uint8_t *>(pixels), 0);
}

// The first image goes to camera slot 0 and the second to slot 1. The second may be null, which is
// why callers test pair.second before using it.
void setImages(tracker::FrameSet &frameSet, tracker::Image::ImagePair pair) {
    frameSet.images[0] = std::move(pair.first);
    frameSet.images[1] = std::move(pair.second);
}

} // namespace

// Features only, with no depth or pictures; the recorder gets null pixels and a depth scale of
// 1.0. Both lambdas capture the arguments by reference, so they are only valid while this call
// runs.
void InternalAPIImplementation::addMonoFeatures(double time, int width, int height,
    const murvex::MonocularFeature *features, std::size_t count, int frameNumber) {
    checkFeatures(features, count);
    checkFrameNumber(frameNumber);
    requireMonoInput(*parameters);
    checkCalibratedFrameSize(0, width, height);
    acceptFrame(
        [&] {
            // With no depth, the depth size repeats the feature frame size and aligned is true, so
            // only camera 0 is built.
            return preparePreTrackedFrame(time, width, height, features, count, width, height, nullptr,
                murvex::ColorFormat::NONE, 1.0, nullptr, nullptr, murvex::ColorFormat::NONE, true, frameNumber);
        },
        [&] {
            recorder->recordMonoDepthFeatures(time, width, height, features, count, nullptr,
                murvex::ColorFormat::NONE, nullptr, nullptr, murvex::ColorFormat::NONE, 1.0, kRecordedFramesPerSecond);
        });
}

// Any depth here has the feature frame's size and is aligned to camera 0. Up to two pictures are
// allowed, in slots 0 and 1.
void InternalAPIImplementation::addMonoFeaturesWithFrame(double time, int width, int height,
    const murvex::MonocularFeature *features, std::size_t count, const std::uint8_t *depthPixels,
    murvex::ColorFormat depthFormat, const std::uint8_t *image0Pixels, const std::uint8_t *image1Pixels,
    murvex::ColorFormat imageFormat, double depthScale, int frameNumber) {
    checkFeatures(features, count);
    checkFrameNumber(frameNumber);
    // Depth is checked against the feature frame size, because aligned depth shares camera 0's
    // pixel grid.
    checkDepth(depthPixels, depthFormat, width, height);
    checkCalibratedFrameSize(0, width, height);
    checkMonoFeaturePictures(width, height, depthPixels, image0Pixels, image1Pixels, imageFormat);
    acceptFrame(
        [&] {
            return preparePreTrackedFrame(time, width, height, features, count, width, height, depthPixels,
                depthFormat, depthScale, image0Pixels, image1Pixels, imageFormat, true, frameNumber);
        },
        [&] {
            recorder->recordMonoDepthFeatures(time, width, height, features, count, depthPixels, depthFormat,
                image0Pixels, image1Pixels, imageFormat, depthScale, kRecordedFramesPerSecond);
        });
}

// The depth image has its own size and belongs to camera 1, so aligned is false. Camera 1 must be
// calibrated even when no depth is given.
void InternalAPIImplementation::addMonoFeaturesWithUnalignedDepth(double time, int width, int height,
    const murvex::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
    const std::uint8_t *depthPixels, murvex::ColorFormat depthFormat, double depthScale,
    const std::uint8_t *imagePixels, murvex::ColorFormat imageFormat, int frameNumber) {
    checkFeatures(features, count);
    checkFrameNumber(frameNumber);
    checkDepth(depthPixels, depthFormat, depthWidth, depthHeight);
    checkCalibratedFrameSize(0, width, height);
    // The size check against camera 1's calibration runs only when depth pixels are given.
    if (depthPixels) checkCalibratedFrameSize(1, depthWidth, depthHeight);
    requireCalibratedCamera(1);
    // Only one picture is accepted, in slot 0; slot 1 is passed as null.
    checkMonoFeaturePictures(width, height, depthPixels, imagePixels, nullptr, imageFormat);
    acceptFrame(
        [&] {
            return preparePreTrackedFrame(time, width, height, features, count, depthWidth, depthHeight, depthPixels,
                depthFormat, depthScale, imagePixels, nullptr, imageFormat, false, frameNumber);
        },
        [&] {
            recorder->recordUnalignedStereoDepth(time, width, height, features, count, depthWidth, depthHeight,
                depthPixels, depthFormat, depthScale, imagePixels, imageFormat, kRecordedFramesPerSecond);
        });
}

// The same as the picture variant, with both pictures absent and ColorFormat::NONE.
void InternalAPIImplementation::addStereoFeatures(double time, int width, int height,
    const murvex::StereoFeature *features, std::size_t count, int frameNumber) {
    addStereoFeaturesWithFrames(
        time, width, height, features, count, nullptr, nullptr, murvex::ColorFormat::NONE, frameNumber);
}

void InternalAPIImplementation::addStereoFeaturesWithFrames(double time, int width, int height,
    const murvex::StereoFeature *features, std::size_t count, const std::uint8_t *leftPixels,
    const std::uint8_t *rightPixels, murvex::ColorFormat colorFormat, int frameNumber) {
    checkFeatures(features, count);
    checkFrameNumber(frameNumber);
    requireStereoInput(*parameters);
    // Both cameras must be calibrated for the same frame size, because the left and right pictures
    // share width and height.
    checkCalibratedFrameSize(0, width, height);
    checkCalibratedFrameSize(1, width, height);
    requireCalibratedCamera(1);
    // Pictures the engine would refuse are refused before the features are recorded.
    if (leftPixels) wrapInput(0, width, height, leftPixels, colorFormat);
    if (rightPixels) wrapInput(1, width, height, rightPixels, colorFormat);
    // The picture size is checked once either picture is present, against the size the factory
    // first saw.
    if (leftPixels || rightPixels) checkTrackerPictureSize(preTrackedFactorySize, width, height);
    acceptFrame(
        [&] {
            return preparePreTrackedStereoFrames(
                time, width, height, features, count, leftPixels, rightPixels, colorFormat, frameNumber);
        },
        // The recording format keeps the features only.
        [&] { recorder->recordStereoFeatures(time, width, height, features, count); });
}

void InternalAPIImplementation::addRgbdFrame(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, const std::uint8_t *colorPixels, const std::uint8_t *depthPixels, murvex::ColorFormat colorFormat,
    murvex::ColorFormat depthFormat, double depthScale, int frameNumber) {
    // Aligned: the depth belongs to the colour camera.
    addRgbdFrameData(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels, colorFormat,
        depthFormat, depthScale, frameNumber, true);
}

void InternalAPIImplementation::addRgbdFrameSameSize(double time, int width, int height,
    const std::uint8_t *colorPixels, const std::uint8_t *depthPixels, murvex::ColorFormat colorFormat,
    murvex::ColorFormat depthFormat, double depthScale, int frameNumber) {
    // Shorthand for aligned depth of the same size as the colour picture.
    addRgbdFrameData(time, width, height, width, height, colorPixels, depthPixels, colorFormat, depthFormat,
        depthScale, frameNumber, true);
}

void InternalAPIImplementation::addRgbdFrameUnalignedDepth(double time, int colorWidth, int colorHeight,
    int depthWidth, int depthHeight, const std::uint8_t *colorPixels, const std::uint8_t *depthPixels,
    murvex::ColorFormat colorFormat, murvex::ColorFormat depthFormat, double depthScale, int frameNumber) {
    // Unaligned: the depth belongs to camera 1, with its own calibration.
    addRgbdFrameData(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels, depthPixels, colorFormat,
        depthFormat, depthScale, frameNumber, false);
}

// Mirrors the choices of preparePreTrackedFrame, so any picture it would wrap or size-check is
// refused before the features are recorded.
void InternalAPIImplementation::checkMonoFeaturePictures(int width, int height, const std::uint8_t *depthPixels,
    const std::uint8_t *image0Pixels, const std::uint8_t *image1Pixels, murvex::ColorFormat imageFormat) {
    // Without odometry no picture is wrapped or prepared.
    if (!control) return;
    if (image0Pixels) wrapInput(0, width, height, image0Pixels, imageFormat);
    if (image1Pixels) wrapInput(1, width, height, image1Pixels, imageFormat);
    // The path of addPreTrackedFrame that prepares the pictures.
    if (image0Pixels && depthPixels && parameters->tracker.useStereo && parameters->slam.useSlam) {
        checkTrackerPictureSize(preTrackedFactorySize, width, height);
    }
}

// Returns nullptr when auto exposure holds the frame back or countFrame refuses it; otherwise it
// returns a frame set with images and cameras set up.
std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::preparePreTrackedFrame(double time, int width, int height,
    const murvex::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
    const std::uint8_t *depthPixels, murvex::ColorFormat depthFormat, double depthScale,
    const std::uint8_t *image0Pixels, const std::uint8_t *image1Pixels, murvex::ColorFormat imageFormat, bool aligned,
    int frameNumber) {
    const bool slam = parameters->slam.useSlam;
    // Auto exposure runs only with SLAM and a first picture, and before countFrame, so a frame
    // held back here never reaches countFrame.
    if (slam && image0Pixels &&
        !feedAutoExposure(time, width, height, image0Pixels, imageFormat, 0, frameNumber,
            parameters->odometry.waitForAutoExposure)) {
        return nullptr;
    }
    if (!countFrame()) return nullptr;
    // Features are converted into the trackerFeatures member, a buffer reused on every call.
    monoFeaturesToTracker(features, count, trackerFeatures);

    const CameraParameters unset;
    const auto camera0 = getOrBuildCamera(0, getCameraParameters(unset, width, height, 0), width, height, false);
    // Aligned depth lies in camera 0's grid, so the same camera serves both; unaligned depth
    // builds camera 1 at the depth size.
    const auto camera1 = aligned ? camera0
                                 : getOrBuildCamera(1, getCameraParameters(unset, depthWidth, depthHeight, 1),
                                       depthWidth, depthHeight, false);
    const std::shared_ptr<tracker::FrameSet> frameSet = takeFrameSet(time, frameNumber);
    const std::unique_ptr<util::Bitmap> depth =
        depthPixels ? wrapDepth(depthWidth, depthHeight, depthPixels, depthFormat) : nullptr;
    // The factory is built on the first frame from the parameters at that time and reused
    // afterwards.
    if (!preTrackedFactory) preTrackedFactory = tracker::Image::PreTrackedFactory::build(*parameters);
    const util::Bitmap *image0 = image0Pixels ? &wrapInput(0, width, height, image0Pixels, imageFormat) : nullptr;
    const util::Bitmap *image1 = image1Pixels ? &wrapInput(1, width, height, image1Pixels, imageFormat) : nullptr;

    const auto &poses = calibration->getImuToCameraMatrices();
    // Three paths. Without depth or stereo, a mono image is built from features and any depth is
    // ignored. With depth and stereo but no SLAM or no first picture, features and depth are used.
    // Otherwise the pictures are added too. For example, useStereo on and useSlam off with depth
    // and a picture takes the second path, and the picture only reaches visualization.
    if (!depth || !parameters->tracker.useStereo) {
        frameSet->images[0] = preTrackedFactory->createMono(width, height, trackerFeatures, camera0, poses);
    } else if (!slam || !image0) {
        setImages(*frameSet, preTrackedFactory->createWithDepth(width, height, trackerFeatures, camera0, camera1,
                                 depth.get(), depthScale, aligned, poses));
    } else {
        std::shared_ptr<util::Bitmap> grey0, grey1;
        // grey0 and grey1 are declared in this branch and passed to trackerInput, so they live
        // until the factory call has run.
        const util::Bitmap &tracked0 = trackerInput(*image0, imageFormat, grey0);
        const util::Bitmap *tracked1 = image1 ? &trackerInput(*image1, imageFormat, grey1) : nullptr;
        tracker::Image::ImagePair pair = preTrackedFactory->createWithDepthAndImages(width, height, trackerFeatures,
            camera0, camera1, depth.get(), &tracked0, tracked1, depthScale, aligned, poses);
        // The first size used with pictures is stored, and checkTrackerPictureSize compares later
        // frames against it.
        if (preTrackedFactorySize.width == 0) preTrackedFactorySize = {width, height};
        if (keepColorFrames) {
            pair.first->setColorBitmap(copyAsColorFrame(*image0, imageFormat));
            // The second colour copy is made only when both a second picture and a second image
            // exist.
            if (image1 && pair.second) pair.second->setColorBitmap(copyAsColorFrame(*image1, imageFormat));
        }
        setImages(*frameSet, std::move(pair));
    }
    if (visualizationEnabled) {
        // Missing depth or pictures reach the visualizer as empty matrices.
        frameSet->visualization = visualizationHelperFor(width, height).visualizeDepth(depth ? depth->getMat() : cv::Mat(),
            depthScale, aligned, image0 ? image0->getMat() : cv::Mat(), image1 ? image1->getMat() : cv::Mat());
    }
    // The cameras are set up after both image slots are filled.
    setUpCameras(*frameSet);
    return frameSet;
}

// Stereo counterpart: returns nullptr when auto exposure or countFrame stops the frame.
std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::preparePreTrackedStereoFrames(double time, int width,
    int height, const murvex::StereoFeature *features, std::size_t count, const std::uint8_t *leftPixels,
    const std::uint8_t *rightPixels, murvex::ColorFormat colorFormat, int frameNumber) {
    const util::Bitmap *left = leftPixels ? &wrapInput(0, width, height, leftPixels, colorFormat) : nullptr;
    const util::Bitmap *right = rightPixels ? &wrapInput(1, width, height, rightPixels, colorFormat) : nullptr;
    // Auto exposure is fed from the left picture alone, and it runs whether or not SLAM is on,
    // unlike the mono path.
    if (left && !feedAutoExposure(time, width, height, leftPixels, colorFormat, 0, frameNumber,
                    parameters->odometry.waitForAutoExposure)) {
        return nullptr;
    }
    if (!countFrame()) return nullptr;
    stereoFeaturesToTracker(features, count, trackerFeatures);

    if (!preTrackedFactory) preTrackedFactory = tracker::Image::PreTrackedFactory::build(*parameters);
    const std::shared_ptr<tracker::FrameSet> frameSet = takeFrameSet(time, frameNumber);
    const CameraParameters unset;
    const auto camera0 = getOrBuildCamera(0, getCameraParameters(unset, width, height, 0), width, height, false);
    // Both cameras are built at the same size, matching the calibration checks in
    // addStereoFeaturesWithFrames.
    const auto camera1 = getOrBuildCamera(1, getCameraParameters(unset, width, height, 1), width, height, false);
    std::shared_ptr<util::Bitmap> leftGrey, rightGrey;
    const util::Bitmap *trackedLeft = left ? &trackerInput(*left, colorFormat, leftGrey) : nullptr;
    const util::Bitmap *trackedRight = right ? &trackerInput(*right, colorFormat, rightGrey) : nullptr;
    tracker::Image::ImagePair pair = preTrackedFactory->createStereo(width, height, trackerFeatures, camera0, camera1,
        trackedLeft, trackedRight, calibration->getImuToCameraMatrices());
    // The factory size is stored once either picture has been seen.
    if ((left || right) && preTrackedFactorySize.width == 0) preTrackedFactorySize = {width, height};
    // Colour copies and the side-by-side view need both pictures; with only one picture neither is
    // made.
    if (left && right && (keepColorFrames || visualizationEnabled)) {
        std::shared_ptr<util::Bitmap> leftColor = copyAsColorFrame(*left, colorFormat);
        std::shared_ptr<util::Bitmap> rightColor = copyAsColorFrame(*right, colorFormat);
        if (visualizationEnabled) {
            frameSet->visualization = visualizationHelperFor(width, height).composeBitmaps(leftColor, rightColor);
        }
        if (keepColorFrames) {
            pair.first->setColorBitmap(std::move(leftColor));
            pair.second->setColorBitmap(std::move(rightColor));
        }
    }
    setImages(*frameSet, std::move(pair));
    setUpCameras(*frameSet);
    return frameSet;
}

// Shared body of the three RGB-D entry points. It validates, wraps the colour picture once, and
// passes the wrapped bitmap to prepareRgbdFrame.
void InternalAPIImplementation::addRgbdFrameData(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, const std::uint8_t *colorPixels, const std::uint8_t *depthPixels, murvex::ColorFormat colorFormat,
    murvex::ColorFormat depthFormat, double depthScale, int frameNumber, bool aligned) {
    checkFrameNumber(frameNumber);
    // Depth is mandatory here, unlike the feature paths, so prepareRgbdFrame can rely on it.
    if (!depthPixels) throw std::invalid_argument("A colour frame with depth needs the depth pixels.");
    checkDepth(depthPixels, depthFormat, depthWidth, depthHeight);
    checkCalibratedFrameSize(0, colorWidth, colorHeight);
    // Aligned depth belongs to the colour camera: only bounded, its size may differ.
    if (aligned) {
        // A default CalibratedFrameSize is passed instead of a calibration entry for the depth
        // size.
        checkFrameSize(0, depthWidth, depthHeight, CalibratedFrameSize());
    } else {
        checkCalibratedFrameSize(1, depthWidth, depthHeight);
        // The depth camera is set up with stereo only.
        if (parameters->tracker.useStereo) requireCalibratedCamera(1);
    }
    // With stereo the colour picture goes to the RGB-D factory, without to the image factory as a
    // mono picture.
    checkTrackerPictureSize(
        parameters->tracker.useStereo ? rgbdFactorySize : imageFactorySize, colorWidth, colorHeight);
    // The wrap happens before acceptFrame so that a picture wrapInput refuses is refused before
    // anything is recorded.
    const util::Bitmap &color = wrapInput(0, colorWidth, colorHeight, colorPixels, colorFormat);
    acceptFrame(
        [&] {
            return prepareRgbdFrame(time, color, colorFormat, depthWidth, depthHeight, depthPixels, depthFormat,
                depthScale, frameNumber, aligned);
        },
        [&] {
            recorder->recordRGBDFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorPixels,
                depthPixels, colorFormat, depthFormat, depthScale, kRecordedFramesPerSecond, aligned);
        });
}

// Returns nullptr when auto exposure or countFrame stops the frame. Depth is always present,
// because addRgbdFrameData requires it.
std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::prepareRgbdFrame(double time, const util::Bitmap &color,
    murvex::ColorFormat colorFormat, int depthWidth, int depthHeight, const std::uint8_t *depthPixels,
    murvex::ColorFormat depthFormat, double depthScale, int frameNumber, bool aligned) {
    const int colorWidth = color.getWidth(), colorHeight = color.getHeight();
    // Auto exposure is always fed from the colour picture here, without the SLAM condition of the
    // feature path.
    if (!feedAutoExposure(time, colorWidth, colorHeight, color.getConstData(), colorFormat, 0, frameNumber,
            parameters->odometry.waitForAutoExposure)) {
        return nullptr;
    }
    if (!countFrame()) return nullptr;

    const CameraParameters unset;
    const auto camera0 =
        getOrBuildCamera(0, getCameraParameters(unset, colorWidth, colorHeight, 0), colorWidth, colorHeight, false);
    const std::unique_ptr<util::Bitmap> depth = wrapDepth(depthWidth, depthHeight, depthPixels, depthFormat);
    const std::shared_ptr<tracker::FrameSet> frameSet = takeFrameSet(time, frameNumber);
    const auto &poses = calibration->getImuToCameraMatrices();
    std::shared_ptr<util::Bitmap> grey;
    const util::Bitmap &tracked = trackerInput(color, colorFormat, grey);
    if (parameters->tracker.useStereo) {
        // The RGB-D factory is built on first use with the IMU-to-camera poses of that time.
        if (!rgbdFactory) rgbdFactory = tracker::Image::RGBDFactory::build(*parameters, poses);
        // Aligned depth passes no depth camera; unaligned depth builds camera 1 at the depth size.
        const std::shared_ptr<const tracker::Camera> depthCamera =
            aligned ? nullptr
                    : getOrBuildCamera(1, getCameraParameters(unset, depthWidth, depthHeight, 1), depthWidth,
                          depthHeight, false);
        tracker::Image::ImagePair pair =
            rgbdFactory->create(camera0, &tracked, depthCamera, depth.get(), depthScale, poses);
        // The first colour size is stored for the stereo branch of checkTrackerPictureSize in
        // addRgbdFrameData.
        if (rgbdFactorySize.width == 0) rgbdFactorySize = {colorWidth, colorHeight};
        if (keepColorFrames) pair.first->setColorBitmap(colorCopyFromChosenSource(color, colorFormat, *pair.first));
        if (visualizationEnabled) {
            // Shows the kept colour copy when there is one, otherwise the input picture.
            const cv::Mat &shown = keepColorFrames ? pair.first->getColorBitmap()->getMat() : color.getMat();
            frameSet->visualization = visualizationHelperFor(colorWidth, colorHeight)
                                          .visualizeRgbd(shown, depth->getMat(), depthScale, aligned);
        }
        setImages(*frameSet, std::move(pair));
    } else {
        // Without stereo the colour picture alone is a mono frame.
        frameSet->images[0] = makeImage(tracked, camera0, 0);
    }
    // Runs on both branches once the image slots are filled.
    setUpCameras(*frameSet);
    return frameSet;
}

} // namespace api
