#ifndef MURVEX_TRACKER_FAST_CORNERS_HPP
#define MURVEX_TRACKER_FAST_CORNERS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/feature.hpp"

namespace tracker {

// FAST corners with non-maximum suppression, exactly those of cv::FAST(image, threshold, true,
// TYPE_9_16) and with its scores: a pixel at least 3 from every border whose circle of 16
// pixels at radius 3 has 9 contiguous ones all brighter than it by more than the threshold, or
// all darker. Its score is the largest such threshold; it is kept when its score beats all
// eight neighbours'. Scoring, suppression and ordering by score happen in one pass over the
// image, so the strongest corners come out without sorting them all. Storage is kept across
// calls (nothing is allocated once it has grown); one thread at a time.
class FastCorners {
public:
    // image: 8-bit, one channel; threshold is clamped to 0..255. mask: empty, or 8-bit with
    // image's size, where 0 drops the corners found there (after suppression, as OpenCV's
    // detector applies its mask). Throws std::invalid_argument for other types or sizes.
    void detect(const cv::Mat &image, int threshold, const cv::Mat &mask);

    // Calls visit(point, score) for the corners of the last detection, highest score first and
    // equal scores in raster order, until visit returns false.
    template <class Visit> void visitStrongestFirst(Visit &&visit) const {
        for (int score = kScores - 1; score >= 0; --score) {
            for (std::int32_t i = first[static_cast<std::size_t>(score)]; i >= 0;
                 i = next[static_cast<std::size_t>(i)]) {
                if (!visit(corners[static_cast<std::size_t>(i)], score)) return;
            }
        }
    }

    std::size_t size() const { return corners.size(); }

private:
    static constexpr int kScores = 256;

    void add(int x, int y, int score);
    void suppressRow(int y, const std::uint8_t *above, const std::uint8_t *here,
        const std::uint8_t *below, const std::uint8_t *maskRow);

    int width = 0;
    // Three rolling rows of scores (0: no corner), each padded with zeros on the right so that
    // whole vectors can be read past the last column.
    std::vector<std::uint8_t> scoreRows;
    std::size_t rowStride = 0;
    // The kept corners in raster order, linked into one list per score.
    std::vector<Feature::Point> corners;
    std::vector<std::int32_t> next;
    std::array<std::int32_t, kScores> first{}, last{};
};

} // namespace tracker

#endif
