#include "tracker/fast_corners.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <opencv2/core/hal/intrin.hpp>

namespace tracker {
namespace {

// The circle loops unrolled, so that the vectors stay in registers.
#define MURVEX_UNROLL _Pragma("GCC unroll 16")

constexpr int kRadius = 3;
constexpr int kCircle = 16;
constexpr int kArc = 9;

// The circle of radius 3 in order around the centre, as (dx, dy).
constexpr int kCircleOffsets[kCircle][2] = {{0, 3}, {1, 3}, {2, 2}, {3, 1}, {3, 0}, {3, -1},
    {2, -2}, {1, -3}, {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

// One pixel at a time, for images too narrow for a vector.
struct ScalarLanes {
    using Lanes = std::uint8_t;
    static Lanes load(const std::uint8_t *p) { return *p; }
    static void store(std::uint8_t *p, Lanes v) { *p = v; }
    static Lanes all(int v) { return static_cast<Lanes>(v); }
    static Lanes subtractSaturated(Lanes a, Lanes b) { return static_cast<Lanes>(a > b ? a - b : 0); }
    static Lanes min(Lanes a, Lanes b) { return std::min(a, b); }
    static Lanes max(Lanes a, Lanes b) { return std::max(a, b); }
    static bool anyAbove(Lanes v, Lanes threshold) { return v > threshold; }
    static Lanes scoreIfAbove(Lanes best, Lanes threshold) {
        return static_cast<Lanes>(best > threshold ? best - 1 : 0);
    }
};

struct VectorLanes {
    using Lanes = cv::v_uint8x16;
    static constexpr int kWidth = Lanes::nlanes;
    static Lanes load(const std::uint8_t *p) { return cv::v_load(p); }
    static void store(std::uint8_t *p, const Lanes &v) { cv::v_store(p, v); }
    static Lanes all(int v) { return cv::v_setall_u8(static_cast<std::uint8_t>(v)); }
    // For 8-bit lanes OpenCV's minus saturates.
    static Lanes subtractSaturated(const Lanes &a, const Lanes &b) { return a - b; }
    static Lanes min(const Lanes &a, const Lanes &b) { return cv::v_min(a, b); }
    static Lanes max(const Lanes &a, const Lanes &b) { return cv::v_max(a, b); }
    static bool anyAbove(const Lanes &v, const Lanes &threshold) { return cv::v_check_any(v > threshold); }
    static Lanes scoreIfAbove(const Lanes &best, const Lanes &threshold) {
        return (best - all(1)) & (best > threshold);
    }
};

// The largest over the 16 arcs of 9 contiguous circle differences of the arc's smallest
// difference. The arcs from 2j and 2j + 1 share d[2j + 1 .. 2j + 8] (min over 2, 4, then 8)
// and add d[2j] or d[2j + 9]: the better of the two is min(shared, max(d[2j], d[2j + 9])).
template <class L> typename L::Lanes bestArc(const typename L::Lanes (&d)[kCircle]) {
    using Lanes = typename L::Lanes;
    constexpr int kPairs = kCircle / 2;
    Lanes two[kPairs], four[kPairs];
    MURVEX_UNROLL
    for (int j = 0; j < kPairs; ++j) two[j] = L::min(d[2 * j + 1], d[(2 * j + 2) % kCircle]);
    MURVEX_UNROLL
    for (int j = 0; j < kPairs; ++j) four[j] = L::min(two[j], two[(j + 1) % kPairs]);
    Lanes best = L::all(0);
    MURVEX_UNROLL
    for (int j = 0; j < kPairs; ++j) {
        const Lanes shared = L::min(four[j], four[(j + 2) % kPairs]);
        best = L::max(best, L::min(shared, L::max(d[2 * j], d[(2 * j + kArc) % kCircle])));
    }
    return best;
}

// Scores of as many pixels from p as L has lanes: with differences saturated at 0, an arc's
// smallest brighter (or darker) difference exceeds the threshold exactly when the arc makes a
// corner, and the best arc less one is the corner score (0 for no corner, as OpenCV stores it).
template <class L>
void scorePixels(const std::uint8_t *p, const int (&offsets)[kCircle],
    const typename L::Lanes &threshold, std::uint8_t *out) {
    using Lanes = typename L::Lanes;
    const Lanes centre = L::load(p);
    Lanes brighter[kCircle], darker[kCircle];
    const auto differences = [&](int k) {
        const Lanes q = L::load(p + offsets[k]);
        brighter[k] = L::subtractSaturated(q, centre);
        darker[k] = L::subtractSaturated(centre, q);
    };
    MURVEX_UNROLL
    for (int k = 0; k < kCircle; k += 4) differences(k);
    // Every arc of 9 holds two neighbouring ones of the four pixels 0, 4, 8 and 12: where no
    // such pair is all brighter (or darker) beyond the threshold there is no such corner.
    Lanes brightPairs = L::all(0), darkPairs = L::all(0);
    MURVEX_UNROLL
    for (int k = 0; k < kCircle; k += 4) {
        brightPairs = L::max(brightPairs, L::min(brighter[k], brighter[(k + 4) % kCircle]));
        darkPairs = L::max(darkPairs, L::min(darker[k], darker[(k + 4) % kCircle]));
    }
    const bool bright = L::anyAbove(brightPairs, threshold);
    const bool dark = L::anyAbove(darkPairs, threshold);
    if (!bright && !dark) {
        L::store(out, L::all(0));
        return;
    }
    MURVEX_UNROLL
    for (int k = 0; k < kCircle; ++k) {
        if (k % 4 != 0) differences(k);
    }
    Lanes best = bright ? bestArc<L>(brighter) : L::all(0);
    if (dark) best = L::max(best, bestArc<L>(darker));
    L::store(out, L::scoreIfAbove(best, threshold));
}

// Scores columns 3 .. cols - 4 of one image row into `out`; the last vector overlaps the one
// before it rather than reading past the border.
void scoreRow(const std::uint8_t *row, int cols, const int (&offsets)[kCircle], int threshold,
    std::uint8_t *out) {
    const int end = cols - kRadius;
    if (end - VectorLanes::kWidth < kRadius) {
        const ScalarLanes::Lanes t = ScalarLanes::all(threshold);
        for (int x = kRadius; x < end; ++x) scorePixels<ScalarLanes>(row + x, offsets, t, out + x);
        return;
    }
    const VectorLanes::Lanes t = VectorLanes::all(threshold);
    for (int x0 = kRadius; x0 < end; x0 += VectorLanes::kWidth) {
        const int x = std::min(x0, end - VectorLanes::kWidth);
        scorePixels<VectorLanes>(row + x, offsets, t, out + x);
    }
}

} // namespace

void FastCorners::detect(const cv::Mat &image, int threshold, const cv::Mat &mask) {
    if (image.type() != CV_8UC1) throw std::invalid_argument("FAST corners need an 8-bit grey image");
    if (!mask.empty() && (mask.type() != CV_8UC1 || mask.size() != image.size())) {
        throw std::invalid_argument("FAST corners: the mask must be 8-bit and of the image's size");
    }
    corners.clear();
    next.clear();
    first.fill(-1);
    last.fill(-1);
    const int rows = image.rows;
    width = image.cols;
    if (rows < 2 * kRadius + 1 || width < 2 * kRadius + 1) return;

    // Suppression reads one column either side of a whole vector from column 3.
    rowStride = static_cast<std::size_t>(width + VectorLanes::kWidth);
    scoreRows.assign(3 * rowStride, 0);
    const auto slot = [&](int y) { return scoreRows.data() + static_cast<std::size_t>(y % 3) * rowStride; };
    int offsets[kCircle];
    const int step = static_cast<int>(image.step[0]);
    for (int k = 0; k < kCircle; ++k) offsets[k] = kCircleOffsets[k][0] + kCircleOffsets[k][1] * step;
    threshold = std::clamp(threshold, 0, 255);

    // Row y is scored, then row y - 1 suppressed between its neighbours; rows 2 and rows - 3
    // hold no corners (zeros).
    for (int y = kRadius; y <= rows - kRadius; ++y) {
        std::uint8_t *here = slot(y);
        if (y < rows - kRadius) {
            scoreRow(image.ptr<std::uint8_t>(y), width, offsets, threshold, here);
        } else {
            std::memset(here, 0, rowStride);
        }
        if (y > kRadius) {
            suppressRow(y - 1, slot(y - 2), slot(y - 1), here,
                mask.empty() ? nullptr : mask.ptr<std::uint8_t>(y - 1));
        }
    }
}

void FastCorners::suppressRow(int y, const std::uint8_t *above, const std::uint8_t *here,
    const std::uint8_t *below, const std::uint8_t *maskRow) {
    using L = VectorLanes;
    // Lanes past column cols - 4 read the zero padding and so are never kept.
    for (int x0 = kRadius; x0 < width - kRadius; x0 += L::kWidth) {
        const L::Lanes score = L::load(here + x0);
        if (!L::anyAbove(score, L::all(0))) continue;
        L::Lanes around = L::max(L::load(here + x0 - 1), L::load(here + x0 + 1));
        for (const std::uint8_t *row : {above, below}) {
            around = L::max(around, L::max(L::load(row + x0 - 1), L::load(row + x0)));
            around = L::max(around, L::load(row + x0 + 1));
        }
        for (unsigned bits = static_cast<unsigned>(cv::v_signmask(score > around)); bits != 0;
             bits &= bits - 1) {
            const int x = x0 + __builtin_ctz(bits);
            if (!maskRow || maskRow[x] != 0) add(x, y, here[x]);
        }
    }
}

void FastCorners::add(int x, int y, int score) {
    const auto index = static_cast<std::int32_t>(corners.size());
    corners.push_back({static_cast<float>(x), static_cast<float>(y)});
    next.push_back(-1);
    const auto s = static_cast<std::size_t>(score);
    if (last[s] < 0) {
        first[s] = index;
    } else {
        next[static_cast<std::size_t>(last[s])] = index;
    }
    last[s] = index;
}

} // namespace tracker
