#ifndef MURVEX_ODOMETRY_UPDATES_VISUAL_UPDATE_DEBUG_HPP
#define MURVEX_ODOMETRY_UPDATES_VISUAL_UPDATE_DEBUG_HPP

#include <array>
#include <cstdint>
#include <vector>

namespace odometry {

// Per-track record for the frame visualisation.
struct VisualUpdateTrackDebug {
    std::int32_t stackResult = 0;
    std::uint8_t outcome = 0;
    std::int32_t layout = 0;
    std::uint8_t accepted = 0;
    std::uint8_t removed = 0;
    // x, y at 2 x track-store frame index; zero where there is none.
    std::vector<double> predictedFirst, observedFirst, predictedOther, observedOther;
    std::int32_t frameIndex[2] = {-1, -1};
};

// VPS results written into the frame visualisation.
struct VpsVisualization {
    std::int32_t cameraIndex = 0;
    std::vector<std::array<float, 2>> observed;
    std::vector<std::array<float, 2>> projectedBefore;
    std::vector<std::array<float, 2>> projectedAfter;
    std::vector<std::int32_t> results; // 0 applied, 1 not stackable, 2 gated out
};

} // namespace odometry

#endif
