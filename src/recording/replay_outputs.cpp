/*
 * Hands engine outputs to the replay's user callbacks and builds the frame lists the extended
 * callback receives. The setters swap shared callables under callbackMutex and install one engine
 * callback once. That callback, deliverOutput, records trigger-to-output latency, marks the thread
 * as inside this replay's callback and calls the plain callback, then the extended one. For the
 * extended callback, frames are gathered by output tag: an RGB frame from a separate video, posed
 * through the auxiliary camera and optionally undistorted, and camera images from the last few
 * kept frame sets, copied into pooled bitmaps. buildAuxiliaryCamera reads that auxiliary camera
 * from the calibration JSON.
 */
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/camera_impl.hpp"
#include "api/camera_parameters.hpp"
#include "api/internal_api.hpp"
#include "cameras/camera.hpp"
#include "cameras/depth_frame.hpp"
#include "cameras/frame_set.hpp"
#include "cameras/undistorter.hpp"
#include "parameters/command_line_parameters.hpp"
#include "recording/replay_impl.hpp"
#include "recording/video_input.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/strings.hpp"
#include "util/timing_statistics.hpp"

namespace recording {
namespace {

using FrameList = std::vector<std::shared_ptr<const murvex::Frame>>;

// At most this many frame sets wait for their output; older ones are dropped.
constexpr std::size_t kKeptFrameSets = 5;
// The RGB frame's index in the extended callback's list, after camera indices 0 and 1.
constexpr int kRgbFrameIndex = 2;

// The replay whose callback the calling thread is inside, so that close() there does not wait
// for that callback.
thread_local const InternalReplayImpl *callbackReplay = nullptr;

// Plain row-by-column product a*b, summed into a zero-initialised result.
murvex::Matrix4d multiply(const murvex::Matrix4d &a, const murvex::Matrix4d &b) {
    murvex::Matrix4d out{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            for (int k = 0; k < 4; ++k) out[r][c] += a[r][k] * b[k][c];
        }
    }
    return out;
}

// An output's camera pose; outputs of fewer cameras give the output pose without a camera.
murvex::CameraPose cameraPose(const murvex::VioOutput &output, int camera) {
    // Relies on getCameraPose throwing out_of_range for a camera the output lacks. The fallback
    // carries a null camera.
    try {
        return output.getCameraPose(camera);
    } catch (const std::out_of_range &) {
        return murvex::CameraPose{output.pose, nullptr};
    }
}

void append(FrameList &frames, int index, murvex::CameraPose pose, std::shared_ptr<const murvex::Bitmap> image) {
    frames.push_back(std::make_shared<const murvex::Frame>(murvex::Frame{index, std::move(pose), std::move(image)}));
}

// A whole number of pixels from 1 to the int range, checked before it is converted.
int auxiliaryImageSize(const nlohmann::json &entry, const char *key) {
    // at() throws a JSON exception when the key is missing, and a non-number becomes 0 and fails
    // the range test. For example 640 passes, while 640.5, "640" and NaN are rejected.
    const nlohmann::json &value = entry.at(key);
    const double size = value.is_number() ? value.get<double>() : 0.0;
    if (!(size >= 1 && size <= std::numeric_limits<int>::max()) || size != std::floor(size)) {
        throw std::runtime_error(util::formatString("The calibration's auxiliary camera: \"%s\" must be a whole number "
                                                    "of pixels from 1 to %d.",
            key, std::numeric_limits<int>::max()));
    }
    return static_cast<int>(size);
}

bool readAuxiliaryCamera(const nlohmann::json &calibration, AuxiliaryCamera &out) {
    // Returns false only when the key is absent; a malformed list throws. Only the first entry of
    // the list is read.
    if (!calibration.is_object() || !calibration.contains("auxiliary")) return false;
    const nlohmann::json &list = calibration["auxiliary"];
    if (!list.is_array()) throw std::runtime_error(std::string("type must be array, but is ") + list.type_name());
    if (list.empty()) throw std::runtime_error("The calibration's \"auxiliary\" list is empty.");
    const nlohmann::json &entry = list[0];

    // Defaults to identity, so a missing rgbToPrimary makes the RGB pose equal to camera 0's.
    out.rgbToPrimary = murvex::Matrix4d{};
    for (int i = 0; i < 4; ++i) out.rgbToPrimary[i][i] = 1.0;
    if (entry.contains("rgbToPrimary")) {
        const nlohmann::json &rows = entry["rgbToPrimary"];
        const std::size_t n = rows.is_array() ? rows.size() : 0;
        // A 3x3 matrix fills only the top-left block of the identity, which leaves the translation
        // at zero and the last row at 0 0 0 1.
        bool square = n == 3 || n == 4;
        for (std::size_t r = 0; square && r < n; ++r) square = rows[r].is_array() && rows[r].size() == n;
        if (!square) throw std::runtime_error("\"rgbToPrimary\" must be 3 rows of 3 or 4 rows of 4 numbers.");
        for (std::size_t r = 0; r < n; ++r) {
            // get<double> throws a JSON type error on non-numbers, and buildAuxiliaryCamera turns
            // that into a runtime_error.
            for (std::size_t c = 0; c < n; ++c) out.rgbToPrimary[r][c] = rows[r][c].get<double>();
        }
    }

    api::CameraModelParameters intrinsics;
    const int width = auxiliaryImageSize(entry, "imageWidth");
    const int height = auxiliaryImageSize(entry, "imageHeight");
    intrinsics.fx = entry.at("focalLengthX").get<double>();
    intrinsics.fy = entry.at("focalLengthY").get<double>();
    intrinsics.cx = entry.at("principalPointX").get<double>();
    intrinsics.cy = entry.at("principalPointY").get<double>();
    // Model 0 means no distortion and 2 means distortion coefficients are present. appendRgbFrame
    // undistorts only when the model is not 0.
    intrinsics.model = 0;
    if (entry.contains("distortionCoefficients")) {
        intrinsics.model = 2;
        intrinsics.distortionCoefficients = entry["distortionCoefficients"].get<std::vector<double>>();
    }
    out.model = intrinsics.model;
    // The tracker camera is kept for undistortion, and the wrapper built from it is the camera
    // attached to RGB frames.
    out.trackerCamera = tracker::Camera::build(intrinsics, width, height);
    out.camera = std::make_shared<const api::InternalAPI::CameraImpl>(out.trackerCamera);
    return true;
}

} // namespace

bool buildAuxiliaryCamera(const nlohmann::json &calibration, AuxiliaryCamera &out) {
    try {
        // Errors this code throws itself pass through unchanged; only the JSON library's
        // exceptions are rewrapped.
        return readAuxiliaryCamera(calibration, out);
    } catch (const nlohmann::json::exception &e) {
        // Missing members and wrong types: the JSON library's own texts, as the interface's error type.
        throw std::runtime_error(std::string("The calibration's auxiliary camera: ") + e.what());
    }
}

// Saves the previous marker and restores it on destruction, so nested scopes, even for other
// replays, unwind correctly.
InternalReplayImpl::CallbackScope::CallbackScope(const InternalReplayImpl *replay) : outer(callbackReplay) {
    callbackReplay = replay;
}

InternalReplayImpl::CallbackScope::~CallbackScope() { callbackReplay = outer; }

void InternalReplayImpl::setOutputCallback(OutputCallback callback) {
    const std::shared_ptr<api::InternalAPI> vio = holdEngine("setOutputCallback");
    // An empty callback is stored as null, which callOutputCallbacks skips.
    auto next = callback ? std::make_shared<const OutputCallback>(std::move(callback)) : nullptr;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        // The old callable may be running: its call holds it until it returns.
        outputCallback.swap(next);
    }
    installOutputCallback(*vio);
}

void InternalReplayImpl::setExtendedOutputCallback(ExtendedOutputCallback callback) {
    const std::shared_ptr<api::InternalAPI> vio = holdEngine("setExtendedOutputCallback");
    auto next = callback ? std::make_shared<const ExtendedOutputCallback>(std::move(callback)) : nullptr;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        // Set under the same lock as the callable. This starts or stops keepFrameSet retaining
        // frame sets, and processFrames switches to counter-based frame numbers, which are the
        // tags appendCameraFrames matches.
        keepingFrameSets = static_cast<bool>(next);
        extendedOutputCallback.swap(next);
    }
    installOutputCallback(*vio);
}

// Once: the replay's own callables are swapped behind it, so a setter never waits for the
// engine's delivery. The flag is set before the engine can deliver, so that a setter inside a
// callback takes no lock here; deliveries hold the engine's lock, which installing takes.
void InternalReplayImpl::installOutputCallback(api::InternalAPI &vio) {
    if (outputsInstalled) return;
    std::lock_guard<std::mutex> lock(installMutex);
    // The unlocked check is the fast path; exchange under the lock makes sure only one caller
    // installs.
    if (outputsInstalled.exchange(true)) return;
    vio.setOutputCallback([this](std::shared_ptr<const murvex::VioOutput> output) { deliverOutput(output); });
}

void InternalReplayImpl::keepFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) {
    if (!keepingFrameSets) return;
    std::lock_guard<std::mutex> lock(frameSetMutex);
    while (recentFrameSets.size() >= kKeptFrameSets) recentFrameSets.pop_front();
    recentFrameSets.push_back(std::move(frameSet));
}

void InternalReplayImpl::deliverOutput(const std::shared_ptr<const murvex::VioOutput> &output) {
    if (abandoned) return;
    if (latencyStatistics) {
        const double now = wallClockSeconds();
        double latency = -1.0;
        {
            std::lock_guard<std::mutex> lock(latencyMutex);
            while (!latencyQueue.empty() && latencyQueue.front().first < output->tag) latencyQueue.pop_front();
            if (!latencyQueue.empty() && latencyQueue.front().first == output->tag) {
                latency = (now - latencyQueue.front().second) * 1000.0;
                latencyQueue.pop_front();
            }
        }
        // Only positive latencies are recorded, so an output with no matched trigger adds nothing.
        if (latency > 0) latencyStatistics->add("totalLatency", latency);
    }
    CallbackScope inside(this);
    callOutputCallbacks(output);
}

void InternalReplayImpl::deliverMapperOutput(
    const murvex::Vio::MapperCallback &callback, std::shared_ptr<const murvex::mapping::MapperOutput> output) {
    if (abandoned) return;
    CallbackScope inside(this);
    callback(std::move(output));
}

bool InternalReplayImpl::insideCallback() const { return callbackReplay == this; }

// The callables are copied under the lock and called without it, so a callback may call the
// setters without deadlocking. A replaced callable stays alive until its running call returns.
void InternalReplayImpl::callOutputCallbacks(const std::shared_ptr<const murvex::VioOutput> &output) {
    std::shared_ptr<const OutputCallback> plain;
    std::shared_ptr<const ExtendedOutputCallback> extended;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        plain = outputCallback;
        extended = extendedOutputCallback;
    }
    if (plain) (*plain)(output);
    // The plain callback may have destroyed the replay.
    if (extended && !abandoned) {
        FrameList frames;
        // The RGB frame is appended before the camera frames.
        appendRgbFrame(*output, frames);
        appendCameraFrames(*output, frames);
        (*extended)(output, frames);
    }
}

void InternalReplayImpl::appendRgbFrame(const murvex::VioOutput &output, FrameList &frames) {
    const int tag = output.tag;
    if (!rgbVideo || tag <= 0) return;
    std::shared_ptr<util::Bitmap> image;
    // Tags come from the recording: reading stops at the end of the video, whatever the tag.
    while (tag >= rgbFrameCounter && !rgbVideoEnded) {
        rgbVideo->getFrame(image);
        ++rgbFrameCounter;
        if (!image || image->isEmpty()) {
            image = nullptr;
            rgbVideoEnded = true;
        }
    }
    murvex::CameraPose pose{output.pose, nullptr};
    if (hasAuxiliaryCamera) {
        const murvex::Pose primary = cameraPose(output, 0).pose;
        // The RGB pose is camera 0's pose matrix times rgbToPrimary, at camera 0's time.
        pose.pose = murvex::Pose::fromMatrix(primary.time, multiply(primary.asMatrix(), auxiliary.rgbToPrimary));
        pose.camera = auxiliary.camera;
        if (image && auxiliary.model != 0 && parameters->parameters.tracker.replayUndistort) {
            // The undistorter is built once, from the first image's size. If building fails,
            // images pass through unchanged with the distorted camera.
            if (!rgbUndistorter) {
                rgbUndistorter = tracker::Undistorter::build(image->getWidth(), image->getHeight(),
                    static_cast<float>(auxiliary.trackerCamera->getFocalLength()), parameters->parameters);
                if (rgbUndistorter) {
                    const api::CameraModelParameters target = rgbUndistorter->getTargetCamera()->getParameters();
                    // Pinhole intrinsics of the undistorted target, attached to undistorted images
                    // in place of the auxiliary camera.
                    const murvex::Matrix3d k = {{{target.fx, 0, target.cx}, {0, target.fy, target.cy}, {0, 0, 1}}};
                    undistortedRgbCamera = murvex::Camera::buildPinhole(k, image->getWidth(), image->getHeight());
                }
            }
            if (rgbUndistorter) {
                image = rgbUndistorter->undistort(*image, auxiliary.trackerCamera).bitmap;
                pose.camera = undistortedRgbCamera;
            }
        }
    }
    append(frames, kRgbFrameIndex, pose, image);
}

void InternalReplayImpl::appendCameraFrames(const murvex::VioOutput &output, FrameList &frames) {
    const int tag = output.tag;
    if (tag < 1) return;
    std::lock_guard<std::mutex> lock(frameSetMutex);
    while (!recentFrameSets.empty() && recentFrameSets.front()->index < tag) recentFrameSets.pop_front();
    if (recentFrameSets.empty() || recentFrameSets.front()->index != tag) return;
    const std::shared_ptr<tracker::FrameSet> frameSet = std::move(recentFrameSets.front());
    recentFrameSets.pop_front();

    const std::shared_ptr<tracker::Image> &image0 = frameSet->images[0];
    if (image0) {
        // A depth frame on image 0 yields the colour image as index 0, unless depth input was fed,
        // and the depth bitmap as index 1. The depth bitmap takes camera 0's pose when depth was
        // aligned and camera 1's otherwise.
        if (const std::shared_ptr<tracker::DepthFrame> depth = image0->getDepthFrame()) {
            if (!depthFrameInput) {
                if (auto bitmap = image0->getSharedBitmap()) append(frames, 0, cameraPose(output, 0), copyBitmap(*bitmap));
            }
            if (auto bitmap = depth->getSharedDepthBitmap()) {
                append(frames, 1, cameraPose(output, alignedDepthInput ? 0 : 1), copyBitmap(*bitmap));
            }
            return;
        }
        // Without depth, the images of cameras 0 and 1 are returned, each with its own camera
        // pose.
        for (int i = 0; i < 2; ++i) {
            const std::shared_ptr<tracker::Image> &image = frameSet->images[i];
            if (!image) continue;
            if (auto bitmap = image->getSharedBitmap()) append(frames, i, cameraPose(output, i), copyBitmap(*bitmap));
        }
        return;
    }
    // Without a tracker image 0, a multi-camera set returns each frame's bitmap, indexed by its
    // position in the list.
    if (frameSet->isMultiCamera()) {
        frameSet->getMultiCameraFrames(multiCameraFrames);
        for (std::size_t i = 0; i < multiCameraFrames.size(); ++i) {
            const tracker::Frame *frame = multiCameraFrames[i];
            if (frame->bitmap) {
                append(frames, static_cast<int>(i), cameraPose(output, static_cast<int>(i)), copyBitmap(*frame->bitmap));
            }
        }
    }
}

std::shared_ptr<util::Bitmap> InternalReplayImpl::copyBitmap(const util::Bitmap &image) {
    // One pool per colour format. Its bitmaps are made at the size of the first image of that
    // format it sees, and each returned image is a copy drawn from that pool.
    const int key = static_cast<int>(image.getColorFormat());
    std::unique_ptr<BitmapPool> &pool = bitmapPools[key];
    if (!pool) {
        const int width = image.getWidth();
        const int height = image.getHeight();
        const murvex::ColorFormat format = image.getColorFormat();
        pool = std::make_unique<BitmapPool>(
            [width, height, format] { return util::Bitmap::createFilled(width, height, format); },
            "Replay API copyBitmap()", 0);
    }
    std::shared_ptr<util::Bitmap> copy = pool->allocate();
    image.getMat().copyTo(copy->getMat());
    return copy;
}

} // namespace recording
