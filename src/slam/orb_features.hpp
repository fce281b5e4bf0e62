#ifndef MURVEX_SLAM_ORB_FEATURES_HPP
#define MURVEX_SLAM_ORB_FEATURES_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace slam {

// The ORB steps of one key point, apart from detection. Images are 8-bit one-channel; the
// caller keeps (ix, iy) at least 19 pixels inside every border (patch radius 15 for the
// orientation, rotated pattern offsets up to 18).

constexpr int kOrbHalfPatch = 15;
constexpr int kOrbBorder = 19;

// Corner budgets of the pyramid levels: each level's share of `budget` in proportion to its
// area, truncated, and level 0 the remainder, so they sum to `budget`.
std::vector<int> orbLevelBudgets(const std::vector<cv::Size> &levelSizes, unsigned budget);

// Least distance between the corners of a level of `rows` rows: rows * relative rounded, at
// least 2 pixels.
int orbMinCornerDistance(int rows, double relative);

// True when the corner (x, y), rounded half up, lies at least kOrbBorder pixels inside a level
// of cols x rows.
bool orbInsideBorder(float x, float y, int cols, int rows);

// Half-width of the circular orientation patch at each row offset 0..15 (entry 16 unused).
using OrbCircle = std::array<int, 17>;
OrbCircle orbCircle();

// Intensity-centroid orientation at (ix, iy), degrees in [0, 360).
float orbAngle(const cv::Mat &image, int ix, int iy, const OrbCircle &circle);

// 32 descriptor bytes of the key point (x, y) of `blurred` with its pattern turned by `angle`
// degrees; sample offsets are rounded half up (truncating v + 0.5, so -2.3 gives -1).
void orbDescribe(const cv::Mat &blurred, float x, float y, float angle, std::uint8_t *out);

// Number of differing bits of two descriptors of `words` 64-bit words (any alignment).
int orbHamming(const std::uint8_t *a, const std::uint8_t *b, std::size_t words);

// The least distance, at most `limit`, from `descriptor` to `count` descriptors packed one after
// the other in `packed`, each of `words` 64-bit words (4 or 8, else std::invalid_argument);
// `nearest` gets the index of the first at that distance. -1 (and `nearest` untouched) when none
// lies within `limit`.
int orbNearest(const std::uint64_t *descriptor, const std::uint64_t *packed, std::size_t count, std::size_t words,
    int limit, std::size_t &nearest);

} // namespace slam

#endif
