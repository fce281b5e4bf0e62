#ifndef MURVEX_SLAM_SYNC_SLAM_HPP
#define MURVEX_SLAM_SYNC_SLAM_HPP

#include <functional>
#include <memory>

#include "slam/slam.hpp"

namespace slam {

// The synchronous SLAM driver: one SLAM step per key-frame input, on one thread at a time.
// Destroying it does the final map work (map file, final mapping output, trajectory file, mesh);
// a final optimisation or an output that fails costs none of the other outputs: they are still
// written and handed on, and then the work fails with one error naming every failure.
class SyncSlam {
public:
    // Makes the driver from the first input (its frame set fixes the cameras). The output
    // processor and the debug publisher may be null.
    using Factory = std::function<std::unique_ptr<SyncSlam>(const odometry::Parameters &parameters,
        const Slam::Input &firstInput, api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher)>;

    virtual ~SyncSlam();
    // Fills `result` (handed over empty) for the input. May throw; the worker hands the
    // exception to the input's future.
    virtual void process(const Slam::Input &input, Slam::Result &result) = 0;
    // The final map work now rather than at destruction, so that its failure (the map file
    // cannot be written, say) reaches the caller. Runs once; a driver destroyed without it does
    // the work then and only reports a failure.
    virtual void finish() {}

    // The driver of this build; throws what checkSettings throws, and std::runtime_error when
    // the map at mapLoadPath cannot be read or is inconsistent.
    static std::unique_ptr<SyncSlam> create(const odometry::Parameters &parameters, const Slam::Input &firstInput,
        api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher);

    // Refuses settings the driver cannot run with (std::invalid_argument), so that an engine
    // build fails rather than the first SLAM step.
    static void checkSettings(const odometry::Parameters &parameters);
    // Checks the files the settings name, so that a bad one stops the engine build with one error
    // naming it: the map at mapLoadPath loads (std::runtime_error), the AprilTag definitions are
    // usable (as AprilTag::create), and the folder of mapSavePath exists (std::runtime_error).
    static void checkFiles(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
