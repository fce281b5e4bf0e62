#ifndef MURVEX_TRACKER_TRACK_RULES_HPP
#define MURVEX_TRACKER_TRACK_RULES_HPP

// The rules of one optical-flow tracker step that decide which tracks live on: feature spacing,
// usable area, masks, crowding, the mono-track budget and the fill of new tracks. Free functions
// over track lists; the step owns the work lists they reuse.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/feature.hpp"

namespace tracker {

class Frame;
class TrackStatistics;

// The spacing exponent after a step that ended with `tracks` tracks: -1 below the budget,
// +0.5 otherwise, kept within [-5, 5].
double nextSpacingExponent(double exponent, size_t tracks, int maxTracks);

// max(2, round(1.3^exponent * min(width, height) * fraction)), halves away from zero.
int minFeatureDistance(double exponent, int width, int height, double fraction);

// Both statuses become INVALID_AREA for good observations whose pixel the camera cannot
// unproject (validateTrackPixels) or that lie outside the centred usableImageFraction of their
// frame. A frame index outside `frames` throws std::out_of_range.
void rejectOutsideImage(const std::vector<Frame *> &frames, std::vector<Feature> &records,
    const odometry::Parameters::TrackerGroup &settings);

using MaskRectangle = std::array<int, 4>; // x0, y0, x1, y1 in pixels, inclusive

// Each complete group of four fractions (left, top, right, bottom) of `values` scaled to the
// image and truncated; fewer than four values give no rectangle.
std::vector<MaskRectangle> maskRectanglesInPixels(const std::vector<double> &values, int width, int height);

// Both statuses become MASKED for observations in tracked frame 0 whose truncated pixel lies
// in a rectangle (edges included).
void rejectMasked(const std::vector<MaskRectangle> &rectangles, std::vector<Feature> &records);

// Reused lists of pruneTracks.
struct PruneWork {
    struct ClosePair {
        double squaredDistance;
        std::size_t i, j;
    };
    std::vector<ClosePair> pairs;
    std::vector<std::pair<std::uint64_t, std::size_t>> monoTracks; // age, index
};

// Crowding (skipped for pre-tracked input): of two good observation-0 points in the same frame
// closer than max(2, d^2 / 16) squared pixels, the one with fewer good observations, then the
// younger, then the later one gets PRUNED. Mono-track budget (allowMonoTracks with at least two
// tracked frames): the youngest mono tracks beyond maxTracks * monoTrackFraction get PRUNED.
// Then every record whose observation 0 is not good is removed, keeping the order; those not
// pruned are reported to `statistics` (when given) as ended.
void pruneTracks(std::vector<Feature> &records, double time, bool preTracked, int minDistance,
    TrackStatistics *statistics, std::size_t trackedFrames, const odometry::Parameters::TrackerGroup &settings,
    PruneWork &work);

// Turns up to `budget` detections into tracks appended to `tracks`, in list order: with
// twoPasses the stereo candidates (both observations good) first, then the mono ones; else
// every candidate with a good observation 0. Each gets nextId (then incremented) and the frame
// number, and is reported to `statistics` when given. Returns the number added.
int addNewTracks(const std::vector<Feature> &detections, int budget, bool twoPasses, std::int32_t frameNumber,
    double time, TrackStatistics *statistics, std::int32_t &nextId, std::vector<Feature> &tracks);

} // namespace tracker

#endif
