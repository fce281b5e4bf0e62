#ifndef MURVEX_WRAPPERS_OAK_SRC_SESSION_HPP
#define MURVEX_WRAPPERS_OAK_SRC_SESSION_HPP

#include <cstdint>
#include <memory>

#include <murvex/camera.hpp>
#include <murvex/types.hpp>
#include <murvex/vio_output.hpp>

namespace murvex {
namespace daiPlugin {

// One live run of the engine on one OAK device (made by Pipeline::startSession). The caller must
// hold the interpreter lock for waitForOutput, close and the destructor; waitForOutput and close
// release it while they block.
class Session {
public:
    virtual bool hasOutput() = 0;
    // The oldest output, or an empty pointer.
    virtual std::shared_ptr<const murvex::VioOutput> getOutput() = 0;
    // Throws std::runtime_error when the session is closed or the device worker has failed.
    virtual std::shared_ptr<const murvex::VioOutput> waitForOutput() = 0;
    // Always throws.
    virtual bool work() = 0;
    // These three throw std::runtime_error once the session is closed.
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addAbsolutePose(
        const murvex::Pose &pose, const murvex::Matrix3d &positionCovariance, double orientationVariance) = 0;
    virtual void addGnss(double time, const murvex::WgsCoordinates &coordinates, const murvex::Matrix3d &covariance) = 0;
    virtual murvex::CameraPose getRgbCameraPose(const murvex::VioOutput &output) = 0;
    virtual ~Session();
    // Stops the device worker and destroys the engine; later calls do nothing.
    virtual void close() = 0;
};

// Closes every session still open; for interpreter exit (called with the interpreter lock),
// after which the device workers could no longer take the lock.
void closeOpenSessions();

// True on a session's device worker, where hooks and the auto-exposure callback run. A session
// released there must not be destroyed there: closing it joins that thread.
bool onDeviceWorker();

} // namespace daiPlugin
} // namespace murvex

#endif
