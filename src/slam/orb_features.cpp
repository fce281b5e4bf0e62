/*
 * Implements the per-key-point ORB steps and the descriptor distance searches. Level budgets and
 * corner spacing size detection. orbAngle gives an intensity-centroid orientation over the
 * circular patch from orbCircle, and orbDescribe turns the fixed test pattern by that angle and
 * compares pixel pairs of a blurred level. orbHamming and orbNearest count differing bits, using,
 * on x86-64 with GCC-compatible compilers, a popcnt build when the CPU has the instruction,
 * checked once per process. orbNearest skips a candidate as soon as its partial count exceeds the
 * best distance so far.
 */
#include "slam/orb_features.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "slam/orb_pattern.hpp"

namespace slam {
namespace {

// The pattern's points in float once, first and second point of test k at 2k and 2k + 1,
// laid out so that the offset loop below runs on whole vectors.
struct FloatPattern {
    // Offsets are stored as float so the rotation in orbDescribe works on them without conversion.
    std::array<float, 2 * kOrbTestCount> x, y;
};

const FloatPattern &floatPattern() {
    // Built once on first use from the integer pattern.
    static const FloatPattern pattern = [] {
        FloatPattern out{};
        for (std::size_t k = 0; k < kOrbTestCount; ++k) {
            const OrbTest &t = orbPattern()[k];
            out.x[2 * k] = static_cast<float>(t.x1);
            out.y[2 * k] = static_cast<float>(t.y1);
            out.x[2 * k + 1] = static_cast<float>(t.x2);
            out.y[2 * k + 1] = static_cast<float>(t.y2);
        }
        return out;
    }();
    return pattern;
}

// Stored descriptors depend on this exact rounding: the offset in float, the half and the cut
// in double.
int roundOffset(float v) { return static_cast<int>(static_cast<double>(v) + 0.5); }

} // namespace

std::vector<int> orbLevelBudgets(const std::vector<cv::Size> &levelSizes, unsigned budget) {
    long area = 0;
    for (const cv::Size &size : levelSizes) area += static_cast<long>(size.area());
    // For example, budget 500 over levels of 40x40 and 20x20 gives an area of 2000 and a share of
    // 0.25.
    const float share = static_cast<float>(budget) / static_cast<float>(area);
    std::vector<int> budgets(levelSizes.size(), 0);
    int others = 0;
    // Levels from the last down to 1 get their truncated share (20 * 0.25 * 20 = 100 in the
    // example), and level 0 then gets 500 - 100 = 400.
    for (std::size_t l = levelSizes.size(); l-- > 1;) {
        budgets[l] = static_cast<int>(static_cast<float>(levelSizes[l].width) * share *
                                      static_cast<float>(levelSizes[l].height));
        others += budgets[l];
    }
    if (!budgets.empty()) budgets[0] = static_cast<int>(budget) - others;
    return budgets;
}

int orbMinCornerDistance(int rows, double relative) {
    // For example, 100 rows at 0.01 give 1.5, truncated to 1, so the floor of 2 applies.
    return std::max(2, static_cast<int>(rows * relative + 0.5));
}

bool orbInsideBorder(float x, float y, int cols, int rows) {
    const int ix = static_cast<int>(x + 0.5), iy = static_cast<int>(y + 0.5);
    return ix >= kOrbBorder && ix < cols - kOrbBorder && iy >= kOrbBorder && iy < rows - kOrbBorder;
}

OrbCircle orbCircle() {
    OrbCircle umax{};
    // With a half patch of 15 both vmax and vmin are 11, so the first loop fills rows 0 to 11 from
    // the circle equation and the second fills 15 down to 11.
    const int vmax = static_cast<int>(std::floor(kOrbHalfPatch * std::sqrt(2.0) / 2 + 1));
    const int vmin = static_cast<int>(std::ceil(kOrbHalfPatch * std::sqrt(2.0) / 2));
    const double r2 = static_cast<double>(kOrbHalfPatch) * kOrbHalfPatch;
    for (int v = 0; v <= vmax; ++v) umax[static_cast<std::size_t>(v)] = cvRound(std::sqrt(r2 - v * v));
    // The upper octant mirrors the lower one, so the patch is symmetric.
    for (int v = kOrbHalfPatch, k = 0; v >= vmin; --v) {
        while (umax[static_cast<std::size_t>(k)] == umax[static_cast<std::size_t>(k + 1)]) ++k;
        umax[static_cast<std::size_t>(v)] = k;
        ++k;
    }
    return umax;
}

float orbAngle(const cv::Mat &image, int ix, int iy, const OrbCircle &circle) {
    const std::uint8_t *centre = image.ptr<std::uint8_t>(iy) + ix;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(image.step[0]);
    int m10 = 0, m01 = 0;
    // Row 0 adds only to the x moment, since its v weight is zero.
    for (int u = -kOrbHalfPatch; u <= kOrbHalfPatch; ++u) m10 += u * centre[u];
    // Each pair of rows ±v is read together: the x moment gets both pixels, and the y moment gets
    // their difference times v, with positive v meaning further down the image.
    for (int v = 1; v <= kOrbHalfPatch; ++v) {
        const int d = circle[static_cast<std::size_t>(v)];
        const std::uint8_t *below = centre + v * step, *above = centre - v * step;
        int rowSum = 0;
        for (int u = -d; u <= d; ++u) {
            const int p = below[u], q = above[u];
            m10 += u * (p + q);
            rowSum += p - q;
        }
        m01 += v * rowSum;
    }
    // fastAtan2 returns degrees, so the angle uses the image's downward y axis.
    return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

void orbDescribe(const cv::Mat &blurred, float x, float y, float angle, std::uint8_t *out) {
    // The angle is given in degrees; c and s rotate each pattern point about the key point.
    const float a = angle * 0.017453292f;
    const float c = std::cos(a), s = std::sin(a);
    const int ix = static_cast<int>(x + 0.5), iy = static_cast<int>(y + 0.5);
    const std::uint8_t *centre = blurred.ptr<std::uint8_t>(iy) + ix;
    const int step = static_cast<int>(blurred.step[0]);
    const FloatPattern &pattern = floatPattern();
    std::array<int, 2 * kOrbTestCount> offsets;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const float row = pattern.x[i] * s + pattern.y[i] * c;
        const float column = pattern.x[i] * c - pattern.y[i] * s;
        // Row and column offsets are folded into one pointer offset from the centre, using the
        // blurred image's row step.
        offsets[i] = roundOffset(row) * step + roundOffset(column);
    }
    for (std::size_t j = 0; j < kOrbTestCount / 8; ++j) {
        unsigned byte = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const std::size_t k = 2 * (8 * j + i);
            // Bit i of byte j is set when the first point of test 8j + i is darker than the
            // second.
            byte |= static_cast<unsigned>(centre[offsets[k]] < centre[offsets[k + 1]]) << i;
        }
        out[j] = static_cast<std::uint8_t>(byte);
    }
}

namespace {

// Reading each word by memcpy allows descriptors at any alignment.
__attribute__((always_inline)) inline int hammingOf(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    int bits = 0;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t x, y;
        std::memcpy(&x, a + 8 * w, 8);
        std::memcpy(&y, b + 8 * w, 8);
        bits += __builtin_popcountll(x ^ y);
    }
    return bits;
}

// Half of the words usually show a candidate to be too far, without counting the rest. Inlined,
// so that each caller counts bits with its own instruction set.
template <std::size_t Words>
__attribute__((always_inline)) inline int nearestOf(const std::uint64_t *descriptor, const std::uint64_t *packed,
    std::size_t count, int limit, std::size_t &nearest) {
    int best = -1;
    int bound = limit; // the largest distance still worth knowing
    // The loop also stops after an exact match, when the bound falls to -1.
    for (std::size_t k = 0; k < count && bound >= 0; ++k, packed += Words) {
        int bits = 0;
        for (std::size_t w = 0; w < Words / 2; ++w) bits += __builtin_popcountll(descriptor[w] ^ packed[w]);
        if (bits > bound) continue;
        for (std::size_t w = Words / 2; w < Words; ++w) bits += __builtin_popcountll(descriptor[w] ^ packed[w]);
        if (bits > bound) continue;
        best = bits;
        nearest = k;
        // Lowering the bound to bits - 1 means a later candidate at the same distance never
        // replaces this one, so the first at the least distance wins.
        bound = bits - 1;
    }
    return best;
}

int nearestPortable(const std::uint64_t *descriptor, const std::uint64_t *packed, std::size_t count,
    std::size_t words, int limit, std::size_t &nearest) {
    // Any word count other than 4 is handled as 8; orbNearest has already rejected other counts.
    if (words == 4) return nearestOf<4>(descriptor, packed, count, limit, nearest);
    return nearestOf<8>(descriptor, packed, count, limit, nearest);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Descriptor searches take much of a SLAM step: builds for the baseline level would count bits
// by a library call per word.
__attribute__((target("popcnt"))) int nearestPopcnt(const std::uint64_t *descriptor, const std::uint64_t *packed,
    std::size_t count, std::size_t words, int limit, std::size_t &nearest) {
    if (words == 4) return nearestOf<4>(descriptor, packed, count, limit, nearest);
    return nearestOf<8>(descriptor, packed, count, limit, nearest);
}

__attribute__((target("popcnt"))) int hammingPopcnt(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
    return hammingOf(a, b, words);
}

bool hasPopcnt() {
    // Checked once and cached in a function-local static.
    static const bool supported = __builtin_cpu_supports("popcnt");
    return supported;
}
#endif

} // namespace

int orbHamming(const std::uint8_t *a, const std::uint8_t *b, std::size_t words) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasPopcnt()) return hammingPopcnt(a, b, words);
#endif
    return hammingOf(a, b, words);
}

int orbNearest(const std::uint64_t *descriptor, const std::uint64_t *packed, std::size_t count, std::size_t words,
    int limit, std::size_t &nearest) {
    // The check comes before any dispatch, so both the popcnt and the portable paths see only 4 or
    // 8 words.
    if (words != 4 && words != 8) throw std::invalid_argument("descriptors of 4 or 8 words only");
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasPopcnt()) return nearestPopcnt(descriptor, packed, count, words, limit, nearest);
#endif
    return nearestPortable(descriptor, packed, count, words, limit, nearest);
}

} // namespace slam
