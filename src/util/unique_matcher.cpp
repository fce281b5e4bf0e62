#include "util/unique_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace util {
namespace {

// One flag per index value of one side of the candidates. Dense indices are flagged by their
// offset from the smallest; when the values spread far wider than their count, by their rank
// among the distinct values, so memory follows the candidates and not the values. Member
// storage: a steady stream of frames does not allocate.
class IndexFlags {
public:
    void reset(const std::vector<cv::DMatch> &candidates, int cv::DMatch::*field) {
        int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
        for (const cv::DMatch &m : candidates) {
            lo = std::min(lo, m.*field);
            hi = std::max(hi, m.*field);
        }
        const std::int64_t span = static_cast<std::int64_t>(hi) - lo + 1;
        smallest = lo;
        dense = span <= 4 * static_cast<std::int64_t>(candidates.size()) + 64;
        if (dense) {
            flags.assign(static_cast<std::size_t>(span), 0);
            return;
        }
        distinct.clear();
        for (const cv::DMatch &m : candidates) distinct.push_back(m.*field);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        flags.assign(distinct.size(), 0);
    }

    std::uint8_t &flag(int index) {
        if (dense) return flags[static_cast<std::size_t>(static_cast<std::int64_t>(index) - smallest)];
        const auto it = std::lower_bound(distinct.begin(), distinct.end(), index);
        return flags[static_cast<std::size_t>(it - distinct.begin())];
    }

private:
    bool dense = true;
    int smallest = 0;
    std::vector<int> distinct;
    std::vector<std::uint8_t> flags;
};

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() override { candidates.clear(); }

    void add(const cv::DMatch &candidate) override { candidates.push_back(candidate); }

    const std::vector<cv::DMatch> &uniqueMatches() override {
        sort();
        if (candidates.empty()) return candidates;
        usedTrain.reset(candidates, &cv::DMatch::trainIdx);
        usedQuery.reset(candidates, &cv::DMatch::queryIdx);
        // Stable in-place compaction in sorted order.
        std::size_t kept = 0;
        for (const cv::DMatch &m : candidates) {
            std::uint8_t &train = usedTrain.flag(m.trainIdx);
            std::uint8_t &query = usedQuery.flag(m.queryIdx);
            if (train || query) continue;
            train = query = 1;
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
    // compared with '<' breaks the ordering the sort relies on. Equal distances keep the order
    // added: the position breaks ties, which makes the sort stable without the scratch buffer
    // std::stable_sort allocates.
    void sort() {
        order.clear();
        for (std::size_t i = 0; i < candidates.size(); ++i) order.push_back({sortKey(candidates[i].distance), i});
        std::sort(order.begin(), order.end());
        sorted.clear();
        for (const auto &entry : order) sorted.push_back(candidates[entry.second]);
        candidates.swap(sorted);
    }
    static float sortKey(float distance) {
        return std::isnan(distance) ? std::numeric_limits<float>::infinity() : distance;
    }

    IndexFlags usedTrain;
    IndexFlags usedQuery;
    std::vector<std::pair<float, std::size_t>> order;
    std::vector<cv::DMatch> sorted;
    std::vector<cv::DMatch> candidates;
};

} // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() { return std::make_unique<UniqueMatcherImpl>(); }

} // namespace util
