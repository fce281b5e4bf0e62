/*
 * Checks util::UniqueMatcher, which orders added candidates by ascending distance. uniqueMatches
 * then walks that order greedily, keeping each candidate whose query and train indices are both
 * still unused. Selection replaces the stored candidates and clear empties them, and the tests
 * cover ties, NaN distances and indices at the int limits.
 */
#include "util/unique_matcher.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using Matches = std::vector<cv::DMatch>;

// (query, train, distance) triples; the image index is compared too.
void expectMatches(const Matches &actual, const Matches &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].queryIdx, expected[i].queryIdx) << i;
        EXPECT_EQ(actual[i].trainIdx, expected[i].trainIdx) << i;
        EXPECT_EQ(actual[i].imgIdx, expected[i].imgIdx) << i;
        EXPECT_EQ(actual[i].distance, expected[i].distance) << i;
    }
}

std::unique_ptr<util::UniqueMatcher> matcherWith(const Matches &candidates) {
    auto matcher = util::UniqueMatcher::create();
    for (const auto &m : candidates) matcher->add(m);
    return matcher;
}

TEST(UniqueMatcher, EmptyMatcher) {
    auto matcher = util::UniqueMatcher::create();
    EXPECT_TRUE(matcher->uniqueMatches().empty());
    EXPECT_TRUE(matcher->sortedMatches().empty());
}

// In the first case, (1, 5) is taken first, (0, 6) still has both indices free, and (0, 5) is
// refused because query 0 and train 5 are used. A refused candidate marks neither of its indices,
// which is why (3, 2) survives in the third case.
TEST(UniqueMatcher, GreedySelectionInScoreOrder) {
    const struct {
        const char *name;
        Matches candidates;
        Matches sorted;
        Matches selected;
    } cases[] = {
        {"both indices taken", {{0, 5, 1.0f}, {1, 5, 0.5f}, {0, 6, 0.7f}}, {{1, 5, 0.5f}, {0, 6, 0.7f}, {0, 5, 1.0f}},
            {{1, 5, 0.5f}, {0, 6, 0.7f}}},
        {"equal distance: first added wins", {{0, 1, 0.3f}, {2, 1, 0.3f}, {0, 3, 0.3f}},
            {{0, 1, 0.3f}, {2, 1, 0.3f}, {0, 3, 0.3f}}, {{0, 1, 0.3f}}},
        {"rejected candidate blocks nothing", {{0, 1, 0.1f}, {0, 2, 0.2f}, {3, 2, 0.3f}},
            {{0, 1, 0.1f}, {0, 2, 0.2f}, {3, 2, 0.3f}}, {{0, 1, 0.1f}, {3, 2, 0.3f}}},
        {"image index carried", {cv::DMatch(4, 4, 7, 2.0f), cv::DMatch(1, 1, -1, 1.0f)},
            {cv::DMatch(1, 1, -1, 1.0f), cv::DMatch(4, 4, 7, 2.0f)},
            {cv::DMatch(1, 1, -1, 1.0f), cv::DMatch(4, 4, 7, 2.0f)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto matcher = matcherWith(c.candidates);
        // Equal distances keep insertion order, so the second case accepts (0, 1) and refuses both
        // others.
        expectMatches(matcher->sortedMatches(), c.sorted);
        expectMatches(matcher->uniqueMatches(), c.selected);
        // Selection replaced the candidates: repeated calls see only the selected ones.
        expectMatches(matcher->uniqueMatches(), c.selected);
        expectMatches(matcher->sortedMatches(), c.selected);
    }
}

TEST(UniqueMatcher, ClearStartsAFreshSelection) {
    auto matcher = matcherWith({{0, 0, 1.0f}, {1, 1, 1.0f}});
    // The returned list is ignored; the call only moves the matcher into its selected state before
    // clear.
    matcher->uniqueMatches();
    matcher->clear();
    EXPECT_TRUE(matcher->sortedMatches().empty());
    matcher->add({0, 1, 2.0f});
    expectMatches(matcher->uniqueMatches(), {{0, 1, 2.0f}});
}

TEST(UniqueMatcher, NanDistancesSortLast) {
    const float nan = std::nanf("");
    auto matcher = matcherWith({{0, 0, nan}, {1, 1, 3.0f}, {2, 2, nan}, {0, 3, 1.0f}, {2, 4, 2.0f}});
    const Matches &selected = matcher->uniqueMatches();
    ASSERT_EQ(selected.size(), 3u);
    // Finite distances 1, 2 and 3 come first; both NaN candidates follow and are refused because
    // queries 0 and 2 were already taken.
    EXPECT_EQ(selected[0].trainIdx, 3);
    EXPECT_EQ(selected[1].trainIdx, 4);
    EXPECT_EQ(selected[2].trainIdx, 1);
}

} // namespace

// Index values spread over the whole int range select as dense ones do, with memory that
// follows the number of candidates.
TEST(UniqueMatcher, WidelySpreadIndices) {
    const int max = std::numeric_limits<int>::max(), min = std::numeric_limits<int>::min();
    auto matcher = matcherWith({{0, max, 0.3f}, {max, 0, 0.1f}, {min, max, 0.2f}, {max, min, 0.4f},
        {min, 7, 0.5f}, {5, min, 0.6f}});
    // Trace: 0.1 takes (max, 0) and 0.2 takes (min, max), while 0.3 and 0.4 reuse train max and
    // query max. 0.5 reuses query min, and 0.6 takes (5, min).
    expectMatches(matcher->uniqueMatches(), {{max, 0, 0.1f}, {min, max, 0.2f}, {5, min, 0.6f}});
}
