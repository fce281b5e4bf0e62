#ifndef MURVEX_TRACKER_RANSAC_RESULT_HPP
#define MURVEX_TRACKER_RANSAC_RESULT_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/feature.hpp"

namespace tracker {

// The outcome of one outlier test.
struct RansacResult {
    enum Kind : std::uint8_t {
        NONE = 0,
        ROTATION = 1,
        STEREO = 2, // absolute pose on stereo-triangulated points
        RELATIVE_POSE = 3,
        STEREO_UPRIGHT = 4,
    };
    std::uint8_t kind = NONE;
    std::size_t inlierCount = 0;
    // Per candidate: Feature::TRACKED (inlier) or Feature::RANSAC_OUTLIER. Filled by the
    // two-view tests only.
    std::vector<int> statuses;
};

// Pixel positions of a candidate set in one camera slot, before and after the motion step,
// in candidate order.
struct CandidatePoints {
    std::vector<Feature::Point> previous;
    std::vector<Feature::Point> current;
};

} // namespace tracker

#endif
