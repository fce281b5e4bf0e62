#ifndef MURVEX_ODOMETRY_BACK_END_CONTEXT_HPP
#define MURVEX_ODOMETRY_BACK_END_CONTEXT_HPP

#include <vector>

#include "odometry/back_end.hpp"
#include "odometry/output.hpp"
#include "odometry/slam_handler.hpp"
#include "slam/sync_slam.hpp"
#include "util/allocator.hpp"

namespace odometry {

// What a filter back end hands on to its replacement at a reset: the pools of outputs that
// callers may still hold, the output processor and the debug connection.
struct BackEndContext {
    explicit BackEndContext(const Parameters &parameters);

    const Parameters *parameters;
    api::OutputProcessor *outputProcessor = nullptr;
    DebugApiSlot debugApi = nullptr; // null until connected; the slot itself may hold null
    util::Allocator<std::vector<PointFeature>> pointFeaturePool;
    util::Allocator<slam::Slam::Input> slamInputPool;
    // Makes the SLAM driver for `useSlam`; empty in a build without one.
    slam::SyncSlam::Factory makeSlamDriver;

    // The connected interface, or null.
    DebugAPI *debug() const { return debugApi ? *debugApi : nullptr; }
};

} // namespace odometry

#endif
