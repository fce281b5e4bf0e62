/*
 * Manages the engine's per-camera models and frame-set layouts as frame sets arrive.
 * prepareFrameSet makes colour pictures gray, checks sizes and gets each frame's tracker camera
 * through cameraFor and getOrBuildCamera. It then rectifies when configured and calls
 * setUpCameras, which moves to a new layout version if needed and records rectified cameras.
 * cameras, rectifiedCameras and cameraToOutput are indexed by camera index and grown together, and
 * publishCameras copies them under outputMutex into outputCameras. The check methods throw
 * std::invalid_argument for sizes or missing pictures the working layout cannot track.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "api/conversions.hpp"
#include "api/engine_implementation.hpp"
#include "cameras/camera.hpp"
#include "cameras/frame_rectifier.hpp"

namespace api {
namespace {

// C · [Rᵀ 0; 0 1]: the output pose of a rectified camera, R being its rectifying rotation.
murvex::Matrix4d rectifiedCameraToOutput(const murvex::Matrix4d &cameraToOutput, const tracker::Camera &camera) {
    // The transpose serves as the inverse of the rectifying rotation; right-multiplying undoes it
    // so the rectified camera's axes map to output.
    Eigen::Matrix4d unrotate = Eigen::Matrix4d::Identity();
    unrotate.topLeftCorner<3, 3>() = camera.getRotation().transpose();
    return toArray4x4(fromArray4x4(cameraToOutput) * unrotate);
}

} // namespace

// Example: width 640, height 480 gives "640x480".
std::string InternalAPIImplementation::FrameSize::text() const {
    return std::to_string(width) + "x" + std::to_string(height);
}

// An index without a camera yet returns without checking, since there is nothing to compare
// against.
void InternalAPIImplementation::checkCameraFrameSize(int cameraIndex, int width, int height) const {
    const size_t j = static_cast<size_t>(cameraIndex);
    if (cameraIndex < 0 || j >= cameras.size() || !cameras[j]) return;
    int cameraWidth = 0, cameraHeight = 0;
    cameras[j]->getTrackerCamera()->getImageSize(cameraWidth, cameraHeight);
    // The tracker compares each picture with the last one of its camera.
    if (width != cameraWidth || height != cameraHeight) {
        throw std::invalid_argument("Input image size differs from the first image's.");
    }
}

void InternalAPIImplementation::checkFlowedFrameSizes(const murvex::InputFrameSet &input) const {
    // Only the first frame is tracked without stereo.
    if (!parameters->tracker.useStereo) return;
    // Pictures of one size need no layout worked out (and nothing allocated).
    const murvex::InputFrame *first = nullptr;
    bool mixed = false;
    // Frames without a picture are skipped both as the reference and in the comparison. Example:
    // 640x480, none, 640x480 is not mixed; 640x480 then 320x240 is.
    for (std::size_t i = 0; i < input.frameCount; ++i) {
        const murvex::InputFrame &frame = input.frames[i];
        if (!frame.data) continue;
        if (!first) first = &frame;
        mixed = mixed || frame.width != first->width || frame.height != first->height;
    }
    if (!mixed) return;
    // Frames without a picture keep the default FrameSize; framesFlowedAtOtherSizes counts only
    // positive width and height as tracked.
    std::vector<FrameSize> sizes(input.frameCount);
    for (std::size_t i = 0; i < input.frameCount; ++i) {
        if (input.frames[i].data) sizes[i] = {input.frames[i].width, input.frames[i].height};
    }
    const std::pair<int, int> pair = framesFlowedAtOtherSizes(sizes);
    if (pair.first < 0) return;
    // The pair comes back as (lower, higher index); the message names the higher index first.
    throw std::invalid_argument("Frame of camera " + std::to_string(pair.second) + " is " +
        sizes[pair.second].text() + " pixels, camera " + std::to_string(pair.first) + "'s is " +
        sizes[pair.first].text() + ": cameras tracked against each other need pictures of one size.");
}

void InternalAPIImplementation::checkFrameSetLayout(const murvex::InputFrameSet &input) const {
    // The working layout, made from the first frame sets handed on, refuses a frame set with fewer
    // frames, or without a picture in a frame it tracks (or whose rectified copy it tracks).
    const tracker::FrameSetConfig &layout = *frameSetConfigs.back();
    const std::size_t taken = parameters->tracker.useStereo ? input.frameCount : 1;
    std::size_t inputFrames = 0;
    // Counts layout entries with no source frame, i.e. frames taken straight from input rather
    // than derived copies. Example: two input frames plus two rectified copies (sources 0 and 1)
    // need 2 input frames.
    for (std::size_t i = 0; i < layout.layoutCount(); ++i) inputFrames += layout.layout(i).sourceFrame < 0;
    if (taken < inputFrames) {
        throw std::invalid_argument("frame set has " + std::to_string(taken) + " frames, fewer than the " +
            std::to_string(inputFrames) + " of its layout");
    }
    const auto requirePictures = [&](const std::vector<std::size_t> &frames, const char *role) {
        for (const std::size_t i : frames) {
            // A derived frame is checked through its source picture; an index past the layout is
            // checked as itself.
            const int source = i < layout.layoutCount() ? layout.layout(i).sourceFrame : -1;
            const std::size_t j = source >= 0 ? static_cast<std::size_t>(source) : i;
            // Indices at or beyond `taken` are not checked, since those frames are not handed on.
            if (j < taken && !input.frames[j].data) {
                throw std::invalid_argument("frame " + std::to_string(j) + " of the " + role + " frames has no image");
            }
        }
    };
    const tracker::FrameSetConfig::Roles &roles = layout.roles();
    requirePictures(roles.multiCameraFrames, "multi-camera");
    requirePictures(roles.rectifiedFrames, "rectified");
    requirePictures(roles.unrectifiedFrames, "unrectified");
}

std::pair<int, int> InternalAPIImplementation::framesFlowedAtOtherSizes(const std::vector<FrameSize> &sizes) const {
    const std::pair<int, int> none(-1, -1);
    // Without stereo only the first frame is tracked; with rectification, rectified copies are.
    if (!parameters->tracker.useStereo || parameters->tracker.useRectification) return none;
    const auto tracked = [&](std::size_t i) { return sizes[i].width > 0 && sizes[i].height > 0; };
    try {
        // The layout this frame set would give, worked out on copies: its overlapping frames
        // are the ones whose pyramids the tracker flows against each other.
        tracker::FrameSet probe;
        // Cameras built here live only in probe, so the engine's cameras and recorded rebuild stay
        // untouched.
        probe.resize(sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            tracker::Frame &frame = *probe.frames[i];
            // A frame without a picture is not tracked: any size keeps the layout whole.
            frame.width = tracked(i) ? sizes[i].width : 1;
            frame.height = tracked(i) ? sizes[i].height : 1;
            if (!tracked(i)) continue;
            const int index = static_cast<int>(i);
            CameraModelParameters model = getCameraParameters(CameraParameters(), frame.width, frame.height, index);
            model.fieldOfView = parameters->odometry.cameraFieldOfView;
            frame.camera = tracker::Camera::build(model, frame.width, frame.height);
        }
        // Cloning leaves the working layout, which handed-on frame sets may still read, unchanged.
        const std::unique_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::clone(*frameSetConfigs.back());
        layout->update(probe, calibration->getImuToCameraMatrices(), rollingShutter, layoutOptions);
        // Descriptor tracking matches descriptors and flows no pyramids.
        if (layout->roles().frameDescriptorKind != 0) return none;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (!tracked(i)) continue;
            for (const tracker::OverlapRect &overlap : layout->layout(i).overlaps) {
                const std::size_t j = overlap.otherFrame;
                if (j >= sizes.size() || !tracked(j)) continue;
                if (sizes[i].width != sizes[j].width || sizes[i].height != sizes[j].height) {
                    // The first mismatched overlapping pair is returned ordered. Example: frame 2
                    // overlapping frame 0 at another size gives (0, 2).
                    return {static_cast<int>(std::min(i, j)), static_cast<int>(std::max(i, j))};
                }
            }
        }
    } catch (const std::exception &) {
        // A camera or layout the engine refuses anyway, where it always has.
    }
    return none;
}

void InternalAPIImplementation::setExtendedOutputCallback(ExtendedOutputCallback callback) {
    extendedOutputCallback = std::move(callback);
}

// Each intrinsic comes from input when ≥ 0, else from the calibration. Example: input and
// calibrated cx both -1 at width 640 gives cx 320. Focal lengths have no fallback: an unset or NaN
// fx or fy throws. An unknown index throws std::out_of_range from the calibration.
CameraModelParameters InternalAPIImplementation::getCameraParameters(
    const CameraParameters &input, int width, int height, int cameraIndex) const {
    const CameraCalibration calibrated = calibration->getCameraCalibration(cameraIndex);
    CameraModelParameters out;
    out.fx = input.fx >= 0 ? input.fx : calibrated.parameters.fx;
    out.fy = input.fy >= 0 ? input.fy : calibrated.parameters.fy;
    out.cx = input.cx >= 0 ? input.cx : calibrated.parameters.cx;
    out.cy = input.cy >= 0 ? input.cy : calibrated.parameters.cy;
    if (out.cx < 0) out.cx = width / 2.0;
    if (out.cy < 0) out.cy = height / 2.0;
    if (!(out.fx > 0) || !(out.fy > 0)) {
        throw std::invalid_argument("No focal lengths found. Please provide values in calibration.json.");
    }
    if (cameraIndex == 1 && parameters->odometry.secondCameraUpsideDown) {
        // Mirrors the principal point for the flipped camera: cx 300 at width 640 becomes 340.
        out.cx = width - out.cx;
        out.cy = height - out.cy;
    }
    out.distortionCoefficients = calibrated.parameters.distortionCoefficients;
    // fisheyeCamera forces model 1 on every camera, overriding the calibrated model.
    out.model = parameters->odometry.fisheyeCamera ? 1 : calibrated.parameters.model;
    return out;
}

// Without rebuild, an existing camera is returned as is. With rebuild, only the single last
// rebuild is remembered, so alternating between two cameras or sizes builds a camera on each call.
std::shared_ptr<const tracker::Camera> InternalAPIImplementation::cameraFor(
    int cameraIndex, const CameraParameters &input, int width, int height, bool rebuild) {
    const size_t j = static_cast<size_t>(cameraIndex);
    const bool exists = cameraIndex >= 0 && j < cameras.size() && cameras[j];
    if (exists && !rebuild) return cameras[j]->getTrackerCamera();
    // The calibration and configuration do not change, so the same input would build the same
    // camera again: keeping it lets steady mono input allocate nothing.
    const CameraRebuild &last = lastCameraRebuild;
    // Exact comparisons; unset -1 inputs compare equal, so repeated default inputs reuse the
    // camera.
    if (exists && last.cameraIndex == cameraIndex && last.width == width && last.height == height &&
        last.input.fx == input.fx && last.input.fy == input.fy && last.input.cx == input.cx &&
        last.input.cy == input.cy) {
        return cameras[j]->getTrackerCamera();
    }
    std::shared_ptr<const tracker::Camera> camera =
        getOrBuildCamera(cameraIndex, getCameraParameters(input, width, height, cameraIndex), width, height, rebuild);
    // Only rebuild requests are recorded, since a non-rebuild call never builds over an existing
    // camera.
    if (rebuild) lastCameraRebuild = {cameraIndex, input, width, height};
    return camera;
}

std::shared_ptr<const tracker::Camera> InternalAPIImplementation::getOrBuildCamera(
    int cameraIndex, const CameraModelParameters &intrinsics, int width, int height, bool rebuild) {
    const size_t j = static_cast<size_t>(cameraIndex);
    // With rebuild, an existing camera is replaced; a new index always builds.
    if (!rebuild && cameraIndex >= 0 && j < cameras.size() && cameras[j]) return cameras[j]->getTrackerCamera();
    // Only the calibration says which camera indices exist (std::out_of_range otherwise).
    const CameraCalibration calibrated = calibration->getCameraCalibration(cameraIndex);

    CameraModelParameters model = intrinsics;
    model.fieldOfView = parameters->odometry.cameraFieldOfView;
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::build(model, width, height);
    // The per-camera vectors grow together to the highest index seen; slots of cameras not yet
    // built hold null pointers and a default-valued transform.
    if (j >= cameras.size()) {
        cameras.resize(j + 1);
        cameraToOutput.resize(j + 1, murvex::Matrix4d{});
        // rectifiedCameras grows only with rectification; setRectified relies on that and throws
        // logic_error for an index it never reached.
        if (parameters->tracker.useRectification) rectifiedCameras.resize(j + 1);
    }
    cameras[j] = std::make_shared<const CameraImpl>(camera);
    // imuToOutput · imuToCamera⁻¹ is the camera-to-output pose, taken from the calibration and
    // independent of intrinsics or size.
    cameraToOutput[j] = toArray4x4(parameters->imuToOutput * calibrated.imuToCamera.inverse());
    // Published after each build, so output readers see the new camera at once.
    publishCameras();
    return camera;
}

void InternalAPIImplementation::setUpCameras(tracker::FrameSet &set) {
    // A first image marks the older picture-based input: one frame, or two when a second image
    // exists, each taking its camera and size from its image.
    const bool legacy = static_cast<bool>(set.images[0]);
    if (legacy) {
        const size_t count = set.images[1] ? 2 : 1;
        set.resize(count);
        for (size_t i = 0; i < count; ++i) {
            tracker::Frame &frame = *set.frames[i];
            frame.camera = set.images[i]->getCamera();
            frame.setWidth(set.images[i]->getWidth());
            frame.setHeight(set.images[i]->getHeight());
        }
    }

    // A layout that frame sets already handed on may still be read: a change goes into a new
    // version, which becomes the working one.
    const std::shared_ptr<tracker::FrameSetConfig> updated = tracker::FrameSetConfig::updateShared(
        frameSetConfigs.back(), set, calibration->getImuToCameraMatrices(), rollingShutter, layoutOptions);
    // A different pointer is a new layout version; the same pointer means no change and nothing is
    // appended.
    if (updated != frameSetConfigs.back()) frameSetConfigs.push_back(updated);

    if (parameters->tracker.useRectification) {
        bool changed = false;
        auto setRectified = [&](size_t index, const std::shared_ptr<const tracker::Camera> &camera) {
            if (index >= rectifiedCameras.size()) {
                throw std::logic_error("rectified frame of camera " + std::to_string(index) + " before its camera");
            }
            // Each rectified camera is set once, from its first rectified frame; cameraToOutput is
            // rotated only then, since a second rotation would compound.
            if (rectifiedCameras[index] || !camera) return;
            rectifiedCameras[index] = std::make_shared<const CameraImpl>(camera);
            cameraToOutput[index] = rectifiedCameraToOutput(cameraToOutput[index], *camera);
            changed = true;
        };
        if (legacy) {
            for (size_t i = 0; i < cameras.size() && i < set.images.size(); ++i) {
                if (set.images[i]) setRectified(i, set.images[i]->getCamera());
            }
        } else {
            for (const auto &frame : set.frames) {
                const int source = frame->getSourceFrame();
                // Frames with a source are rectified copies; their camera goes to the source
                // camera's index.
                if (source >= 0) setRectified(static_cast<size_t>(source), frame->camera);
            }
        }
        if (changed) publishCameras();
    }
}

// Copies shared pointers under the lock; with rectification, the rectified list is published
// instead and its entries stay null until a rectified frame arrives.
void InternalAPIImplementation::publishCameras() {
    std::lock_guard<std::mutex> lock(outputMutex);
    const auto &source = parameters->tracker.useRectification ? rectifiedCameras : cameras;
    outputCameras.cameras.assign(source.begin(), source.end());
    outputCameras.cameraToOutput = cameraToOutput;
}

// The order matters: frames get their cameras before rectification, and setUpCameras runs after it
// so the layout sees rectified frames. A nullptr return means the set has nothing to track.
std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::prepareFrameSet(
    std::shared_ptr<tracker::FrameSet> frameSet) {
    tracker::FrameSet &set = *frameSet;
    for (auto &frame : set.frames) {
        if (frame->bitmap && frame->bitmap->getChannelCount() > 1) {
            frame->bitmap = copyAsGrayFrame(*frame->bitmap, frame->bitmap->getColorFormat());
        }
    }
    const bool inputRectified = parameters->tracker.inputRectified;
    for (size_t j = 0; j < set.frames.size(); ++j) {
        tracker::Frame &frame = *set.frames[j];
        if (inputRectified) frame.setRectified(true);
        // The layout is not updated yet: the frame's own size, else its picture's.
        const int width = frame.width > 0 || !frame.bitmap ? frame.width : frame.bitmap->getWidth();
        const int height = frame.height > 0 || !frame.bitmap ? frame.height : frame.bitmap->getHeight();
        checkCalibratedFrameSize(static_cast<int>(j), width, height);
        frame.camera = cameraFor(static_cast<int>(j), CameraParameters(), width, height, false);
    }
    if (parameters->tracker.useRectification || inputRectified) {
        if (!frameRectifier) {
            // The rectifier is built once, from the first set that needs it, and reused for every
            // later set.
            frameRectifier = tracker::FrameRectifier::build(set, calibration->getImuToCameraMatrices(), *parameters);
        }
        frameRectifier->rectify(set, calibration->getImuToCameraMatrices());
    }
    setUpCameras(set);
    set.visualization = visualizationEnabled ? visualizationHelperFor(0, 0).visualizeFrameSet(set) : nullptr;
    // A FREAK frame set without any descriptor has nothing to track.
    if (set.getFrameDescriptorKind() == 2) {
        bool anyDescriptor = false;
        for (const auto &frame : set.frames) anyDescriptor = anyDescriptor || !frame->descriptorFeatures.empty();
        if (!anyDescriptor) return nullptr;
    }
    return frameSet;
}

} // namespace api
