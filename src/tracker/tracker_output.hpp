#ifndef MURVEX_TRACKER_TRACKER_OUTPUT_HPP
#define MURVEX_TRACKER_TRACKER_OUTPUT_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "tracker/feature.hpp"

namespace tracker {

class Frame;

// What the trackers hand back to their control per frame set. The optical-flow tracker fills
// only `tracks`; the descriptor tracker fills every member.
struct TrackerOutput {
    // The five 32-bit header fields of a stored descriptor observation.
    struct KeyPoint {
        std::array<float, 5> header{};
    };
    struct DescriptorSlot {
        bool present = false;
        std::int64_t index = 0; // into keyPoints
    };
    // One per entry of `tracks`: where observation 0 and 1 have their key point.
    struct TrackDescriptors {
        std::array<DescriptorSlot, 2> slot;
    };

    std::vector<Feature> tracks;
    std::int64_t descriptorSize = 0; // bytes per descriptor, 0 when none
    std::vector<KeyPoint> keyPoints;
    std::vector<std::uint8_t> descriptors; // descriptorSize bytes per key point
    std::vector<TrackDescriptors> trackDescriptors;
};

// The control's point prediction: empties `predicted` and appends one pixel of the target
// frame per input point, in order. Each flag is 1 when that frame belongs to the previous
// frame set. Never fails; a point it cannot move keeps its input position.
using PredictPoints = std::function<void(const std::vector<Feature::Point> &points,
    const std::vector<int> &trackIds, const Frame *source, const Frame *target, int sourceIsPrevious,
    int targetIsPrevious, std::vector<Feature::Point> &predicted)>;

} // namespace tracker

#endif
