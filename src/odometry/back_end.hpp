#ifndef MURVEX_ODOMETRY_BACK_END_HPP
#define MURVEX_ODOMETRY_BACK_END_HPP

#include <memory>
#include <string>

#include <Eigen/Core>

#include "odometry/sample_sync.hpp"
#include "slam/sync_slam.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

struct Parameters;
struct Output;
class DebugAPI;

// The controller's debug-interface slot: a location that holds the connected interface or null.
// It belongs to the controller and must outlive every back end built for it.
using DebugApiSlot = DebugAPI *const *;

// The operations a back end offers besides its step. All of them run on the controller's
// processing thread; no back end is safe for concurrent use.
struct BackEndBase {
    virtual ~BackEndBase() = default;
    virtual void lockBiases() = 0;
    // Conditions the filter on its last pose now. Ignored before the first IMU sample.
    virtual void conditionOnLastPose() = 0;
    // Stores the slot; when it holds an interface, every module is connected to it.
    virtual void connectDebugAPI(DebugApiSlot slot) = 0;
    virtual std::string getStatusString() const = 0;
};

// The estimator behind the controller, fed one synchronised step at a time.
struct BackEnd : BackEndBase {
    // Returns 0 when the step produced no frame output, 1 when it processed a frame, 2 when the
    // SLAM hand-over also applied a SLAM result during that frame. `output` is the step's fresh
    // record; it is filled only when the result is not 0.
    virtual int process(SyncedSample &sample, Output &output) = 0;
    virtual void addPoseSample(const SampleSync::PoseSample &sample) = 0;
    // Fills `output` for time t from the current filter; with `interpolate`, a time inside the
    // pose trail is interpolated between the two trail poses around it.
    virtual void outputAt(double t, Output &output, bool interpolate) = 0;
    // Hands over a pose kept across a reset; the next steps align the filter onto it.
    virtual void restorePose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) = 0;
    // Writes the filter time; false before the first IMU sample.
    virtual bool getTime(double &t) const = 0;
    // Estimated camera-IMU time shift (s), 0 when it is not estimated.
    virtual double getTimeShift() const = 0;
    virtual Eigen::Vector3d getLastGoodPosition() const = 0;
    // Current filter orientation, w x y z, world-to-IMU.
    virtual Eigen::Vector4d getOrientation() const = 0;
    // Ends the session's SLAM (its final map work); throws what that work throws.
    virtual void finish() {}

    // A filter back end, or the map-based one when `nextGenBackEnd` is set (which this build,
    // having no component for it, refuses with std::invalid_argument "Not built with support").
    // `parameters` and `outputProcessor` must outlive the back end and every rebuild of it.
    static std::unique_ptr<BackEnd> build(const Parameters &parameters, api::OutputProcessor *outputProcessor);
    // The same with the SLAM driver that `useSlam` runs (kept across rebuilds).
    static std::unique_ptr<BackEnd> buildWithSlamDriver(const Parameters &parameters,
        api::OutputProcessor *outputProcessor, slam::SyncSlam::Factory makeSlamDriver);
    // A new back end of the same kind around the context (pools, output processor, debug slot)
    // of `previous`, which is destroyed only after the new one is built.
    static std::unique_ptr<BackEnd> rebuild(const Parameters &parameters, std::unique_ptr<BackEnd> previous);
};

} // namespace odometry

#endif
