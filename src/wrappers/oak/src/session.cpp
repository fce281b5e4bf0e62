/*
 * Runs a session's lifecycle around the engine and the device worker thread. The constructor reads
 * calibration, opens the synchronized frame and feature queues and the IMU and control queues,
 * checks the USB link, builds the engine, starts a thread running run() and lists the session in a
 * process-wide registry that closeOpenSessions walks. Caller inputs reach the engine through
 * forward under engineMutex; engine outputs go into an OutputQueue that hasOutput, getOutput and
 * waitForOutput read. close joins the worker and destroys the engine with the interpreter lock
 * released while it blocks.
 */
#include "wrappers/oak/src/session_impl.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/logging.hpp"
#include "wrappers/oak/src/depthai_access.hpp"

namespace py = pybind11;

namespace murvex {
namespace daiPlugin {
namespace {

// Sessions still open, so that they can be closed before the interpreter exits: a device worker
// asking for the interpreter lock after that would be ended on the spot.
std::mutex openSessionsMutex;
// Pointers are not owned: a session adds itself last in its constructor and removes itself at the
// end of close.
std::vector<SessionImpl *> openSessions;

void registerOpen(SessionImpl *session) {
    std::lock_guard<std::mutex> lock(openSessionsMutex);
    openSessions.push_back(session);
}

void unregisterOpen(SessionImpl *session) {
    std::lock_guard<std::mutex> lock(openSessionsMutex);
    // Removes every copy of the pointer and does nothing when it is absent, so a second close is
    // harmless.
    openSessions.erase(std::remove(openSessions.begin(), openSessions.end(), session), openSessions.end());
}

// Runs `action` with the interpreter lock released when the calling thread holds it.
template <class Action> void withoutInterpreterLock(Action &&action) {
    // gil_scoped_release may only be used by a thread that holds the lock, hence the check;
    // otherwise the action simply runs.
    if (PyGILState_Check()) {
        py::gil_scoped_release release;
        action();
    } else {
        action();
    }
}

std::string ruleLine() { return std::string(76, '#') + "\n"; }

std::string unknownSpeedText() {
    return "UNKNOWN USB SPEED!\n\n" + ruleLine() +
           "If you are using Power over Ethernet (PoE) device, this warning is likely\n"
           "unnecessary. However, if you are seeing this while using USB cable, make\n"
           "sure it and the port is USB 3 or better to ensure sufficient bandwidth.\n"
           "Disable this warning by setting config.silenceUsbWarnings to true.\n" +
           ruleLine();
}

std::string lowSpeedText(const std::string &speedName) {
    return "LOW USB SPEED!\n\n" + ruleLine() + "Your USB connection speed '" + speedName +
           "' is lower than required.\n"
           "Please check that you have connected the device to an USB 3 port with an\n"
           "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.\n"
           "Disable this check by setting config.ensureSufficientUsbSpeed to false.\n" +
           ruleLine();
}

void writeWarning(const std::string &text) { std::fprintf(stderr, "Murvex WARN: %s\n", text.c_str()); }

// The zero-initialized product accumulates row times column; with a as the identity the result
// equals b.
murvex::Matrix4d multiplyMatrices(const murvex::Matrix4d &a, const murvex::Matrix4d &b) {
    murvex::Matrix4d product{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) product[i][j] += a[i][k] * b[k][j];
        }
    }
    return product;
}

} // namespace

Session::~Session() = default;

void closeOpenSessions() {
    std::vector<SessionImpl *> sessions;
    {
        std::lock_guard<std::mutex> lock(openSessionsMutex);
        // Copied so each close runs unlocked: close calls unregisterOpen, which takes the same
        // non-recursive mutex and erases from the list.
        sessions = openSessions;
    }
    for (SessionImpl *session : sessions) session->close();
}

void checkUsbSpeed(const py::object &device, const Configuration &configuration) {
    const py::object speed = device.attr("getUsbSpeed")();
    const py::object usbSpeed = depthaiValue("UsbSpeed");
    // An unknown speed only warns; it never throws, even with ensureSufficientUsbSpeed set.
    if (speed.is(usbSpeed.attr("UNKNOWN"))) {
        if (!configuration.silenceUsbWarnings) writeWarning(unknownSpeedText());
        return;
    }
    // Compares the enum's numeric values, treating any value below SUPER as too slow.
    if (speed.attr("value").cast<long long>() < usbSpeed.attr("SUPER").attr("value").cast<long long>()) {
        const std::string text = lowSpeedText(py::str(speed.attr("name")).cast<std::string>());
        // Fatal regardless of silenceUsbWarnings; otherwise the low-speed text is a warning that
        // can be silenced.
        if (configuration.ensureSufficientUsbSpeed) {
            std::fprintf(stderr, "Murvex ERROR: %s\n", text.c_str());
            throw std::runtime_error("Murvex " + text);
        }
        if (!configuration.silenceUsbWarnings) writeWarning(text);
    }
}

SessionImpl::SessionImpl(const Pipeline &pipeline, py::object device)
    : isRae(internalFlag(pipeline.configuration, "isRae")),
      useRaeBackCameras(internalFlag(pipeline.configuration, "useRaeBackCameras")),
      hooks(pipeline.hooks),
      configuration(pipeline.configuration) {
    cameraControl = py::module_::import("depthai").attr("CameraControl")();
    calibration = buildCalibrationJson(configuration, pipeline.imuToCameraLeft, device);
    colorToPrimary = calibration.colorToPrimary;
    colorCamera = murvex::Camera::buildPinhole(calibration.colorIntrinsics, calibration.colorWidth,
        calibration.colorHeight);
    monoImageSize = {calibration.monoWidth, calibration.monoHeight};
    // The calibration is scaled to this size when the engine is built, so it follows the color
    // camera when useColor is set.
    primaryImageSize = configuration.useColor ? ImageSize{calibration.colorWidth, calibration.colorHeight}
                                              : monoImageSize;

    // Sessions flagged isRae group by device time within 0.01 s; the rest group by sequence number
    // through the negative tolerance.
    queueSync = internal::QueueSync::create(device, isRae ? 0.01 : -1.0);
    if (pipeline.xoutPrimary.present) queueSync->addFrameQueue("primary", configuration.monoQueueSize, false);
    if (pipeline.xoutSecondary.present) queueSync->addFrameQueue("secondary", configuration.monoQueueSize, false);
    // Optional, so a group can be taken before these script outputs arrive.
    if (pipeline.xoutPrimaryScript.present) {
        queueSync->addFrameQueue("primaryScript", configuration.monoQueueSize, true);
    }
    if (pipeline.xoutSecondaryScript.present) {
        queueSync->addFrameQueue("secondaryScript", configuration.monoQueueSize, true);
    }
    if (pipeline.xoutDepth.present) queueSync->addFrameQueue("depth", configuration.depthQueueSize, false);
    if (pipeline.xoutFeatures.present) queueSync->addFeatureQueue("trackedFeatures", configuration.depthQueueSize);

    imuQueue = device.attr("getOutputQueue")(
        streamName("imu"), py::int_(configuration.imuQueueSize), py::bool_(false));
    // Without xinControl the handle stays null, which the check below tests.
    if (pipeline.xinControl.present) controlQueue = device.attr("getInputQueue")(streamName("control"));
    // The graph has the control input with this setting unless its nodes were replaced.
    if (configuration.useVioAutoExposure && !controlQueue) {
        util::raiseError("useVioAutoExposure needs the device graph's control input (xinControl)");
    }

    // Runs before the engine is built, so a link that is too slow throws before any engine or
    // worker exists.
    checkUsbSpeed(device, configuration);

    murvex::Vio::Builder builder = murvex::Vio::builder()
        .setConfigurationYAML(pipeline.murvexConfigurationYAML)
        .setCalibrationJSONScaled(calibration.calibrationJson, primaryImageSize.width, primaryImageSize.height)
        .setRecordingFolder(configuration.recordingFolder)
        .setRecordingOnly(configuration.recordingOnly || configuration.disableCameras);
    if (pipeline.mapperCallback) builder.setMapperCallback(pipeline.mapperCallback);
    if (configuration.useVioAutoExposure) {
        // The cameras get this fixed manual exposure before the engine sends its first request.
        sendCameraControl(1000, 800);
        builder.setAutoExposureCallback([this](const murvex::AutoExposureOutput &request) {
            // The callback runs on an engine thread, so it takes the interpreter lock for the
            // Python control queue, and Python errors are kept from reaching the engine.
            py::gil_scoped_acquire lock;
            try {
                onAutoExposure(request);
            } catch (py::error_already_set &error) {
                // Raised inside the engine's frame input: reported here, the session goes on.
                error.discard_as_unraisable("murvex.depthai.Session auto exposure");
            }
        });
    }
    // Built with the lock released, so an engine thread entering the auto-exposure callback, which
    // takes the lock, cannot stall against this thread.
    withoutInterpreterLock([&] { engine = builder.build(); });
    // Outputs are pushed from engine threads straight into the OutputQueue without the interpreter
    // lock.
    engine->setOutputCallback([this](std::shared_ptr<const murvex::VioOutput> output) { outputs.push(std::move(output)); });

    checkUsbSpeed(device, configuration);

    // Registered only after the worker starts, so closeOpenSessions never sees a half-built
    // session.
    stop = false;
    worker = std::make_unique<std::thread>([this] { run(); });
    registerOpen(this);
}

SessionImpl::~SessionImpl() {
    // close moves the engine out, so a null engine means the session is already closed and nothing
    // more is done.
    if (engine) close();
}

bool SessionImpl::hasOutput() { return outputs.hasOutput(); }

std::shared_ptr<const murvex::VioOutput> SessionImpl::getOutput() { return outputs.take(); }

std::shared_ptr<const murvex::VioOutput> SessionImpl::waitForOutput() {
    OutputQueue::Waited waited;
    // The lock is released for the wait so the worker, which polls with the lock held, can keep
    // feeding the engine.
    withoutInterpreterLock([&] { waited = outputs.wait(); });
    // Checked before the failure text: a wait ended by close reports termination.
    if (stop) util::raiseError("terminated during waitForOutput (not safe)");
    if (!waited.failure.empty()) throw std::runtime_error(waited.failure);
    return waited.output;
}

bool SessionImpl::work() { util::raiseError("Session::work() is DEPRECATED"); }

template <class Input> void SessionImpl::forward(Input &&input) {
    std::lock_guard<std::mutex> lock(engineMutex);
    // Holding engineMutex keeps close from destroying the engine mid-call; after close the pointer
    // is null and this throws.
    if (!engine) throw std::runtime_error("Murvex session is closed");
    input(*engine);
}

void SessionImpl::addTrigger(double time, int tag) {
    forward([&](murvex::Vio &vio) { vio.addTrigger(time, tag); });
}

void SessionImpl::addAbsolutePose(
    const murvex::Pose &pose, const murvex::Matrix3d &positionCovariance, double orientationVariance) {
    forward([&](murvex::Vio &vio) { vio.addAbsolutePose(pose, positionCovariance, orientationVariance); });
}

void SessionImpl::addGnss(double time, const murvex::WgsCoordinates &coordinates, const murvex::Matrix3d &covariance) {
    forward([&](murvex::Vio &vio) { vio.addGnss(time, coordinates, covariance); });
}

murvex::CameraPose SessionImpl::getRgbCameraPose(const murvex::VioOutput &output) {
    const murvex::CameraPose primary = output.getCameraPose(0);
    murvex::CameraPose color;
    // Camera 0's pose matrix times colorToPrimary gives the color camera pose at the output time;
    // an identity colorToPrimary returns camera 0's pose with the color intrinsics.
    color.pose = murvex::Pose::fromMatrix(output.pose.time, multiplyMatrices(primary.pose.asMatrix(), colorToPrimary));
    color.camera = colorCamera;
    return color;
}

void SessionImpl::close() {
    // Stop is set before the output queue closes, so a waitForOutput that returns sees stop and
    // raises termination.
    stop.exchange(true);
    outputs.close();
    // Without the interpreter lock: the worker needs it to end its cycle, and a close running on
    // another thread needs it to finish before this one may go on.
    withoutInterpreterLock([&] {
        std::lock_guard<std::mutex> closing(closeMutex);
        if (worker) {
            worker->join();
            worker.reset();
        }
        // Moved out under engineMutex but destroyed after releasing it, so forward sees a null
        // engine and the engine's teardown, which may still deliver callbacks, does not hold the
        // mutex.
        std::unique_ptr<murvex::Vio> closedEngine;
        {
            std::lock_guard<std::mutex> lock(engineMutex);
            closedEngine = std::move(engine);
        }
        closedEngine.reset();
    });
    unregisterOpen(this);
}

void SessionImpl::onAutoExposure(const murvex::AutoExposureOutput &request) {
    // A request with no recorded exposure for its time is ignored.
    const std::optional<ExposureSetting> recorded = exposureHistory.take(request.time);
    if (!recorded) return;
    const ExposureSetting setting = manualExposureFor(request, *recorded);
    sendCameraControl(setting.exposureMicroseconds, setting.sensitivity);
}

void SessionImpl::sendCameraControl(std::uint32_t exposure, std::uint32_t sensitivity) {
    cameraControl.attr("setManualExposure")(py::int_(exposure), py::int_(sensitivity));
    // One CameraControl object is reused for each message; controlQueue exists here because the
    // constructor refuses useVioAutoExposure without it.
    controlQueue.attr("send")(cameraControl);
}

std::unique_ptr<Session> Pipeline::startSession(py::object device) {
    return std::make_unique<SessionImpl>(*this, std::move(device));
}

} // namespace daiPlugin
} // namespace murvex
