/*
 * Derives the state-vector layout from the odometry parameters. The constructor fixes each block's
 * start index, and index() and size() read those starts back.
 */
#include "odometry/filter/ekf_state_layout.hpp"

#include <cstdio>

#include "parameters/parameters.hpp"

namespace odometry {

EkfStateLayout::EkfStateLayout(const Parameters &parameters) {
    const auto &p = parameters.odometry;
    // A NaN prior counts as "not greater than 0": no scale block.
    const bool hasScale = p.accelerometerScalePriorStd > 0.0;
    const int base = hasScale ? 19 : 16;
    // With a scale block and a time shift, SFT is 19 and CAM is 20. With neither, SFT is -1 and
    // CAM is 16.
    start = {0, 3, 6, 10, 13, hasScale ? 16 : -1, p.estimateTimeShift ? base : -1,
        p.estimateTimeShift ? base + 1 : base};
    camPoseCount = p.camPoseCount;
    pointCount = p.statePointCount;
}

int EkfStateLayout::index(EkfVariable v) const {
    const int i = static_cast<int>(v);
    if (i < 0 || i > 7) {
        std::fprintf(stderr, "Murvex ERROR: Invalid EkfVariable for index()\n");
        return -1;
    }
    return start[i];
}

std::int64_t EkfStateLayout::size() const {
    return start[7] + 7 * camPoseCount + 3 * pointCount;
}

} // namespace odometry
