#ifndef MURVEX_UTIL_UNIQUE_MATCHER_HPP
#define MURVEX_UTIL_UNIQUE_MATCHER_HPP

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

namespace util {

// Reduces scored candidate matches (lower distance is better) to a one-to-one matching by
// greedy selection: the best candidate wins, later ones that reuse a taken query or train
// index are dropped; equal distances keep the order added. Storage is kept across frames.
// No lock: one owner thread.
struct UniqueMatcher {
    virtual ~UniqueMatcher() = default;

    // Empties the candidates; capacity stays.
    virtual void clear() = 0;
    virtual void add(const cv::DMatch &candidate) = 0;
    // Sorts, selects and keeps only the selected candidates. The reference is valid until the
    // next call that changes the candidates.
    virtual const std::vector<cv::DMatch> &uniqueMatches() = 0;
    // Sorts only (stable, by distance ascending).
    virtual const std::vector<cv::DMatch> &sortedMatches() = 0;

    static std::unique_ptr<UniqueMatcher> create();
};

} // namespace util

#endif
