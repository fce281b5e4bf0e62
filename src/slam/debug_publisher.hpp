#ifndef MURVEX_SLAM_DEBUG_PUBLISHER_HPP
#define MURVEX_SLAM_DEBUG_PUBLISHER_HPP

#include "odometry/debug_api.hpp"

namespace slam {

// The SLAM side's visualisation interface: what a host's debug interface hands out as its
// publisher of kind 1. The SLAM driver receives it when it is made; this library only calls it.
class DebugPublisher : public odometry::DebugPublisher {};

} // namespace slam

#endif
