#include "util/unique_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace util {
namespace {

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() override { candidates.clear(); }

    void add(const cv::DMatch &candidate) override { candidates.push_back(candidate); }

    const std::vector<cv::DMatch> &uniqueMatches() override {
        sort();
        usedTrain.clear();
        usedQuery.clear();
        // Stable in-place compaction in sorted order.
        std::size_t kept = 0;
        for (const cv::DMatch &m : candidates) {
            if (usedTrain.count(m.trainIdx) || usedQuery.count(m.queryIdx)) continue;
            usedTrain.insert(m.trainIdx);
            usedQuery.insert(m.queryIdx);
            candidates[kept++] = m;
        }
        candidates.resize(kept);
        return candidates;
    }

    const std::vector<cv::DMatch> &sortedMatches() override {
        sort();
        return candidates;
    }

private:
    // By distance as cv::DMatch::operator< orders them, except that NaN sorts last: a NaN
    // compared with '<' breaks the ordering the sort relies on.
    void sort() {
        std::stable_sort(candidates.begin(), candidates.end(), [](const cv::DMatch &a, const cv::DMatch &b) {
            return sortKey(a.distance) < sortKey(b.distance);
        });
    }
    static float sortKey(float distance) {
        return std::isnan(distance) ? std::numeric_limits<float>::infinity() : distance;
    }

    std::unordered_set<int> usedTrain;
    std::unordered_set<int> usedQuery;
    std::vector<cv::DMatch> candidates;
};

} // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() { return std::make_unique<UniqueMatcherImpl>(); }

} // namespace util
