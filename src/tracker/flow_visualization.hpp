#ifndef MURVEX_TRACKER_FLOW_VISUALIZATION_HPP
#define MURVEX_TRACKER_FLOW_VISUALIZATION_HPP

namespace tracker {

// Values of flowVisualization: which optical flow pass a frame's record shows.
constexpr int kNoVisualization = 0;
constexpr int kPrimaryFlowMode = 1;
constexpr int kSecondaryFlowMode = 2;

} // namespace tracker

#endif
