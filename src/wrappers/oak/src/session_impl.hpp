#ifndef MURVEX_WRAPPERS_OAK_SRC_SESSION_IMPL_HPP
#define MURVEX_WRAPPERS_OAK_SRC_SESSION_IMPL_HPP

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include <murvex/frame_input.hpp>
#include <murvex/vio.hpp>

#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/device_calibration.hpp"
#include "wrappers/oak/src/exposure_control.hpp"
#include "wrappers/oak/src/hooks.hpp"
#include "wrappers/oak/src/output_queue.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/queue_sync.hpp"
#include "wrappers/oak/src/session.hpp"

namespace murvex {
namespace daiPlugin {

struct ImageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Lifecycle and outputs in session.cpp; the device worker's polling in device_polling.cpp.
class SessionImpl : public Session {
public:
    SessionImpl(const Pipeline &pipeline, pybind11::object device);
    ~SessionImpl() override;

    bool hasOutput() override;
    std::shared_ptr<const murvex::VioOutput> getOutput() override;
    std::shared_ptr<const murvex::VioOutput> waitForOutput() override;
    bool work() override;
    void addTrigger(double time, int tag) override;
    void addAbsolutePose(
        const murvex::Pose &pose, const murvex::Matrix3d &positionCovariance, double orientationVariance) override;
    void addGnss(double time, const murvex::WgsCoordinates &coordinates, const murvex::Matrix3d &covariance) override;
    murvex::CameraPose getRgbCameraPose(const murvex::VioOutput &output) override;
    void close() override;

private:
    void run();
    // One polling cycle, interpreter lock held; true when it found something.
    bool pollCycle();
    bool pollImu();
    bool pollFrames();
    void feedFrameGroup(const internal::QueueSync::Group &group, double t);
    void onAutoExposure(const murvex::AutoExposureOutput &request);
    void sendCameraControl(std::uint32_t exposure, std::uint32_t sensitivity);
    // Calls `input` on the engine under engineMutex; throws once the session is closed.
    template <class Input> void forward(Input &&input);

    bool isRae;
    bool useRaeBackCameras;
    Hooks hooks;
    Configuration configuration;
    DeviceCalibration calibration;
    ImageSize primaryImageSize;
    ImageSize monoImageSize;
    pybind11::object cameraControl;
    pybind11::object controlQueue;
    std::unique_ptr<internal::QueueSync> queueSync;
    pybind11::object imuQueue;
    ExposureHistory exposureHistory;
    std::vector<murvex::MonocularFeature> features;
    OutputQueue outputs;
    std::shared_ptr<const murvex::Camera> colorCamera;
    murvex::Matrix4d colorToPrimary{};
    // Inputs from callers' threads against close() on another thread (the worker is joined first).
    std::mutex engineMutex;
    // After everything its callbacks reach: a construction that fails once the engine is built
    // destroys it first, while its output threads may still deliver.
    std::unique_ptr<murvex::Vio> engine;
    std::unique_ptr<std::thread> worker;
    // Closes on several threads take turns: one worker cannot be joined from two threads.
    std::mutex closeMutex;
    std::atomic<bool> stop{false};
};

// Writes the USB speed warning, or throws when the speed is too low and that is not allowed.
void checkUsbSpeed(const pybind11::object &device, const Configuration &configuration);

} // namespace daiPlugin
} // namespace murvex

#endif
