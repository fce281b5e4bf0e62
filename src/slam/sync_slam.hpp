#ifndef MURVEX_SLAM_SYNC_SLAM_HPP
#define MURVEX_SLAM_SYNC_SLAM_HPP

#include <functional>
#include <memory>

#include "slam/slam.hpp"

namespace slam {

// The synchronous SLAM driver: one SLAM step per key-frame input, on one thread at a time.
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
};

} // namespace slam

#endif
