// The device worker: IMU messages and synchronised frame groups from the device queues into the
// engine, one of each at most per cycle.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <pybind11/numpy.h>

#include "util/logging.hpp"
#include "wrappers/oak/src/session_impl.hpp"

namespace py = pybind11;

namespace murvex {
namespace daiPlugin {
namespace {

// Set only by run, on the worker thread; thread_local leaves every other thread reading false
// through onDeviceWorker.
thread_local bool deviceWorkerThread = false;

using Group = internal::QueueSync::Group;
using Bytes = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// The pointer refers into the group's map, so it is valid only while the group lives; pollFrames
// keeps its group alive through feedFrameGroup.
const py::object *frameOf(const Group &group, const char *name) {
    const auto found = group.frames.find(name);
    return found == group.frames.end() ? nullptr : &found->second.message;
}

// Turns a Python duration into seconds through its total_seconds method.
double seconds(const py::object &duration) { return duration.attr("total_seconds")().cast<double>(); }

// Device time of the middle of the exposure.
double exposureMiddle(const py::object &message) {
    // Example: a device timestamp of 2.000 s with a 10 ms exposure gives 2.000 - 0.010 / 2 = 1.995
    // s.
    const double exposure = seconds(message.attr("getExposureTime")());
    return seconds(message.attr("getTimestampDevice")()) - exposure / 2;
}

void callHook(const py::object &hook, const py::object &message) {
    // An empty hook is falsy and skipped; an exception raised by a hook propagates out of the
    // cycle and stops the worker.
    if (hook) hook(message);
}

void checkSize(const py::object &message, ImageSize expected, const char *name) {
    const std::int32_t width = message.attr("getWidth")().cast<std::int32_t>();
    const std::int32_t height = message.attr("getHeight")().cast<std::int32_t>();
    // Runs before imageBytes, so a size mismatch is reported as wrong dimensions rather than as a
    // buffer length error.
    if (width != expected.width || height != expected.height) {
        util::raiseError("unexpected dimensions in %s image", name);
    }
}

// The message's pixels, checked against its size: the engine reads width x height pixels from
// the pointer, so a short buffer must never reach it. The device sends bytes; an array of another
// element type would be converted value by value (1000 becoming 232), so it is refused. The array
// stays referenced by the caller until the engine call has returned.
Bytes imageBytes(const py::object &message, ImageSize size, int bytesPerPixel, const char *name) {
    const py::object data = message.attr("getData")();
    // array_t's isinstance also compares the dtype, so non-arrays and arrays of any other element
    // type are refused here, before forcecast could convert them.
    if (!py::isinstance<py::array_t<std::uint8_t>>(data)) {
        util::raiseError("unexpected element type in %s image (8-bit unsigned expected)", name);
    }
    Bytes bytes(data);
    // Computed in ssize_t so large sizes do not overflow int; 640 x 400 at 2 bytes per pixel
    // expects 512000 elements.
    const py::ssize_t expected = py::ssize_t(size.width) * size.height * bytesPerPixel;
    if (bytes.size() != expected) util::raiseError("unexpected dimensions in %s image", name);
    return bytes;
}

// A key-frame image forwarded by the Script node (empty frames have width 0), or none.
bool hasKeyFrameImage(const py::object *message) {
    // A null pointer, meaning the stream is absent from the group, also counts as no image.
    return message && message->attr("getWidth")().cast<std::int32_t>() > 0;
}

} // namespace

bool onDeviceWorker() { return deviceWorkerThread; }

void SessionImpl::run() {
    deviceWorkerThread = true;
    std::string failure;
    // Loops until stop is set or a cycle has failed; a failure ends the loop after that cycle.
    while (!stop && failure.empty()) {
        bool found = false;
        {
            // The interpreter lock is held for one cycle only and released at the end of the
            // block, so Python threads and the sleep run without it.
            py::gil_scoped_acquire lock;
            try {
                found = pollCycle();
            } catch (py::error_already_set &error) {
                // Python errors are printed with the prefix and then marked with "Murvex ", so
                // outputs.fail receives text shaped like errors from util::raiseError.
                failure = std::string("device worker stopped: ") + error.what();
                std::fprintf(stderr, "Murvex ERROR: %s\n", failure.c_str());
                failure = "Murvex " + failure;
            } catch (const std::exception &error) {
                // Errors raised through util::raiseError are already written and carry the prefix.
                failure = error.what();
                // rfind at position 0 only tests for the prefix; prefixed messages pass unchanged,
                // others are prefixed and printed the same way.
                if (failure.rfind("Murvex ", 0) != 0) {
                    failure = "device worker stopped: " + failure;
                    std::fprintf(stderr, "Murvex ERROR: %s\n", failure.c_str());
                    failure = "Murvex " + failure;
                }
            }
        }
        // Sleeps only when neither the IMU nor the frames produced anything, so a busy device is
        // polled back to back while an idle one does not spin.
        if (!found && failure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An uncaught error here would end the whole process; the caller learns of it instead.
    if (!failure.empty()) outputs.fail(failure);
}

bool SessionImpl::pollCycle() {
    bool found = pollImu();
    // Frames are polled even after IMU data was found, so each cycle handles at most one IMU
    // message and one frame group.
    if (!configuration.disableCameras && pollFrames()) found = true;
    return found;
}

bool SessionImpl::pollImu() {
    // has() does not block; without a waiting message the cycle moves on.
    if (!imuQueue.attr("has")().cast<bool>()) return false;
    const py::object message = imuQueue.attr("get")();
    const py::object packets = message.attr("packets");
    // The hook receives the whole message before its packets reach the engine.
    callHook(hooks.imu, message);
    // Each report keeps its own device time, so the accelerometer and gyroscope samples of one
    // packet can carry different timestamps.
    const auto read = [](const py::object &report, murvex::Vector3d &value) {
        value.x = report.attr("x").cast<float>();
        value.y = report.attr("y").cast<float>();
        value.z = report.attr("z").cast<float>();
        return seconds(report.attr("getTimestampDevice")());
    };
    for (const py::handle packet : packets) {
        murvex::Vector3d acceleration;
        murvex::Vector3d angularVelocity;
        const double accelerometerTime = read(packet.attr("acceleroMeter"), acceleration);
        const double gyroscopeTime = read(packet.attr("gyroscope"), angularVelocity);
        engine->addAcc(accelerometerTime, acceleration);
        engine->addGyro(gyroscopeTime, angularVelocity);
    }
    return true;
}

bool SessionImpl::pollFrames() {
    // A group is taken only when both poll and isReady return true; otherwise the cycle reports no
    // frame data.
    if (!queueSync->poll() || !queueSync->isReady()) return false;
    const Group group = queueSync->takeGroup();
    const py::object *primary = frameOf(group, "primary");
    const py::object *depth = frameOf(group, "depth");
    const py::object *primaryScript = frameOf(group, "primaryScript");
    const py::object *secondaryScript = frameOf(group, "secondaryScript");

    // Frame time t is the primary exposure middle, or -1 without a primary. A depth frame
    // overrides it: primary 1.995 and depth 1.996 give t = 1.996.
    double primaryTime = primary ? exposureMiddle(*primary) : -1;
    double t = primaryTime;
    if (depth) {
        const double depthTime = exposureMiddle(*depth);
        if (primaryTime < 0) primaryTime = depthTime;
        t = depthTime;
    }

    // Depth and script hooks fire here; the primary and secondary hooks fire in feedFrameGroup,
    // and only on the paths that use those images.
    if (depth) callHook(hooks.depth, *depth);
    if (primaryScript) callHook(configuration.useColor ? hooks.color : hooks.monoPrimary, *primaryScript);
    if (secondaryScript) callHook(hooks.monoSecondary, *secondaryScript);

    // The setting is stored under t, the time the engine receives, so ExposureHistory::take can
    // match a later request by frame time. The primary script frame is used when there is no
    // primary frame.
    if (configuration.useVioAutoExposure) {
        const py::object *measured = primary ? primary : primaryScript;
        if (measured) {
            ExposureSetting setting;
            setting.sensitivity = measured->attr("getSensitivity")().cast<std::uint32_t>();
            setting.exposureMicroseconds = measured->attr("getExposureTime")().attr("microseconds").cast<std::uint32_t>();
            exposureHistory.push(setting, t);
        }
    }
    feedFrameGroup(group, t);
    // Returns true even when feedFrameGroup skips the group, because a group was consumed either
    // way.
    return true;
}

// Chooses a single engine input from the configuration. The first path is stereo without a
// tracker, as RGBD from grey depth or as a stereo pair. The second uses tracked features, with
// colour and depth, grey depth, or mono alone. Otherwise one mono or colour frame is fed. Each
// path makes at most one engine call.
void SessionImpl::feedFrameGroup(const Group &group, double t) {
    const py::object *primary = frameOf(group, "primary");
    const py::object *secondary = frameOf(group, "secondary");
    const py::object *depth = frameOf(group, "depth");
    const py::object *primaryScript = frameOf(group, "primaryScript");
    const py::object *secondaryScript = frameOf(group, "secondaryScript");
    // Tracked features are held in the group's separate features map, keyed by stream name.
    const auto trackedFeatures = group.features.find("trackedFeatures");
    const Configuration &c = configuration;
    const double depthScale = calibration.depthScale;

    // Only a device graph changed from Python can leave a needed stream out.
    const auto lacks = [](const py::object *message, const char *name) {
        // A missing stream warns and makes the caller return, so a group is dropped rather than
        // fed in part.
        if (message) return false;
        util::warn("frame group without a %s message skipped", name);
        return true;
    };
    // Inputs take a while: Python threads run meanwhile.
    const auto feed = [](auto &&call) {
        // The lock is released only around the engine call. The Bytes arrays outlive feed and are
        // destroyed after it returns, when the lock is held again.
        py::gil_scoped_release release;
        call();
    };

    if (c.useStereo && !c.useFeatureTracker) {
        if (c.useGrayDepth) {
            // Depth is read at 2 bytes per pixel in the mono size and primary at 1 byte in the
            // primary size; the engine call is given only the primary size.
            if (lacks(depth, "depth") || lacks(primary, "primary")) return;
            checkSize(*depth, monoImageSize, "depth");
            checkSize(*primary, primaryImageSize, "primary stereo");
            const Bytes depthBytes = imageBytes(*depth, monoImageSize, 2, "depth");
            const Bytes primaryBytes = imageBytes(*primary, primaryImageSize, 1, "primary stereo");
            // The hook fires after the size checks, so only images that passed them reach it.
            callHook(hooks.monoPrimary, *primary);
            feed([&] {
                engine->addRgbdFrameSameSize(t, primaryImageSize.width, primaryImageSize.height, primaryBytes.data(),
                    depthBytes.data(), murvex::ColorFormat::GRAY, murvex::ColorFormat::GRAY16, depthScale, 0);
            });
        } else {
            if (lacks(primary, "primary") || lacks(secondary, "secondary")) return;
            checkSize(*primary, primaryImageSize, "primary stereo");
            checkSize(*secondary, primaryImageSize, "secondary stereo");
            const Bytes primaryBytes = imageBytes(*primary, primaryImageSize, 1, "primary stereo");
            const Bytes secondaryBytes = imageBytes(*secondary, primaryImageSize, 1, "secondary stereo");
            callHook(hooks.monoPrimary, *primary);
            callHook(hooks.monoSecondary, *secondary);
            feed([&] {
                engine->addFrameStereo(t, primaryImageSize.width, primaryImageSize.height, primaryBytes.data(),
                    secondaryBytes.data(), murvex::ColorFormat::GRAY, 0);
            });
        }
        return;
    }

    if (trackedFeatures != group.features.end()) {
        callHook(hooks.trackedFeatures, trackedFeatures->second.message);
        // features is a member buffer reused across groups; clearing it first keeps the previous
        // group's features out.
        features.clear();
        for (const py::handle feature : trackedFeatures->second.trackedFeatures) {
            const py::object position = feature.attr("position");
            features.push_back({feature.attr("id").cast<std::int32_t>(), position.attr("x").cast<float>(),
                position.attr("y").cast<float>()});
        }
        // The script sends placeholder frames of width 0 between key frames, so only a forwarded
        // frame counts as a key frame.
        const bool keyFrame = hasKeyFrameImage(primaryScript);
        if (c.useColor && c.useStereo) {
            if (lacks(depth, "depth")) return;
            checkSize(*depth, monoImageSize, "depth");
            const Bytes depthBytes = imageBytes(*depth, monoImageSize, 2, "depth");
            Bytes image;
            // Without a key frame, image stays empty and the engine gets a null pointer and
            // ColorFormat::NONE.
            if (keyFrame) image = imageBytes(*primaryScript, primaryImageSize, 3, "primaryScript");
            feed([&] {
                engine->addMonoFeaturesWithUnalignedDepth(t, primaryImageSize.width, primaryImageSize.height,
                    features.data(), features.size(), monoImageSize.width, monoImageSize.height, depthBytes.data(),
                    murvex::ColorFormat::GRAY16, depthScale, keyFrame ? image.data() : nullptr,
                    keyFrame ? murvex::ColorFormat::RGB : murvex::ColorFormat::NONE, 0);
            });
        } else if (c.useStereo) {
            if (lacks(depth, "depth")) return;
            checkSize(*depth, monoImageSize, "depth");
            const Bytes depthBytes = imageBytes(*depth, monoImageSize, 2, "depth");
            // Both script frames are needed; if only one is a key frame, neither image is passed.
            const bool bothImages = keyFrame && hasKeyFrameImage(secondaryScript);
            Bytes first;
            Bytes second;
            if (bothImages) {
                first = imageBytes(*primaryScript, monoImageSize, 1, "primaryScript");
                second = imageBytes(*secondaryScript, monoImageSize, 1, "secondaryScript");
            }
            feed([&] {
                engine->addMonoFeaturesWithFrame(t, monoImageSize.width, monoImageSize.height, features.data(),
                    features.size(), depthBytes.data(), murvex::ColorFormat::GRAY16,
                    bothImages ? first.data() : nullptr, bothImages ? second.data() : nullptr,
                    bothImages ? murvex::ColorFormat::GRAY : murvex::ColorFormat::NONE, depthScale, 0);
            });
        } else {
            if (lacks(primary, "primary")) return;
            checkSize(*primary, primaryImageSize, "primary mono (meta)");
            // A key-frame image on the mono tracking path raises, which stops the worker.
            if (keyFrame) util::raiseError("Mono SLAM not supported here");
            feed([&] {
                engine->addMonoFeatures(t, primaryImageSize.width, primaryImageSize.height, features.data(),
                    features.size(), 0);
            });
        }
        return;
    }

    // Fallback path: one primary image, RGB at 3 bytes per pixel with colour, otherwise GRAY at 1
    // byte.
    if (lacks(primary, "primary")) return;
    checkSize(*primary, primaryImageSize, "primary mono");
    const Bytes primaryBytes = imageBytes(*primary, primaryImageSize, c.useColor ? 3 : 1, "primary mono");
    callHook(c.useColor ? hooks.color : hooks.monoPrimary, *primary);
    feed([&] {
        engine->addFrameMono(t, primaryImageSize.width, primaryImageSize.height, primaryBytes.data(),
            c.useColor ? murvex::ColorFormat::RGB : murvex::ColorFormat::GRAY, 0);
    });
}

} // namespace daiPlugin
} // namespace murvex
