#include "util/unique_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace util {
namespace {

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() override { candidates.clear(); }

    void add(const cv::DMatch &candidate) override { candidates.push_back(candidate); }

    const std::vector<cv::DMatch> &uniqueMatches() override {
        sort();
        if (candidates.empty()) return candidates;
        // Flags indexed from the smallest index of each side: member storage, so a steady
        // stream of frames does not allocate.
        int minTrain = std::numeric_limits<int>::max(), maxTrain = std::numeric_limits<int>::min();
        int minQuery = minTrain, maxQuery = maxTrain;
        for (const cv::DMatch &m : candidates) {
            minTrain = std::min(minTrain, m.trainIdx);
            maxTrain = std::max(maxTrain, m.trainIdx);
            minQuery = std::min(minQuery, m.queryIdx);
            maxQuery = std::max(maxQuery, m.queryIdx);
        }
        usedTrain.assign(static_cast<std::size_t>(static_cast<std::int64_t>(maxTrain) - minTrain + 1), 0);
        usedQuery.assign(static_cast<std::size_t>(static_cast<std::int64_t>(maxQuery) - minQuery + 1), 0);
        // Stable in-place compaction in sorted order.
        std::size_t kept = 0;
        for (const cv::DMatch &m : candidates) {
            std::uint8_t &train = usedTrain[static_cast<std::size_t>(static_cast<std::int64_t>(m.trainIdx) - minTrain)];
            std::uint8_t &query = usedQuery[static_cast<std::size_t>(static_cast<std::int64_t>(m.queryIdx) - minQuery)];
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

    std::vector<std::uint8_t> usedTrain;
    std::vector<std::uint8_t> usedQuery;
    std::vector<std::pair<float, std::size_t>> order;
    std::vector<cv::DMatch> sorted;
    std::vector<cv::DMatch> candidates;
};

} // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() { return std::make_unique<UniqueMatcherImpl>(); }

} // namespace util
