#ifndef MURVEX_API_FEATURE_CONVERSION_HPP
#define MURVEX_API_FEATURE_CONVERSION_HPP

#include <cstddef>
#include <vector>

#include <murvex/frame_input.hpp>

#include "tracker/feature.hpp"

namespace api {

// Caller-tracked features as tracker records, in input order: `features` is cleared first.
// Each record has the feature's id and pixel(s); mono records get (-1, -1) as second pixel;
// frame indices, depth and the trailing fields are -1, statuses UNSET and age 0.
void monoFeaturesToTracker(const murvex::MonocularFeature *input, std::size_t count,
    std::vector<tracker::Feature> &features);
void stereoFeaturesToTracker(const murvex::StereoFeature *input, std::size_t count,
    std::vector<tracker::Feature> &features);

} // namespace api

#endif
