#include "util/strings.hpp"

#include <gtest/gtest.h>

namespace {

int toInt(const std::string &text) { return std::stoi(text); }
std::string keep(const std::string &text) { return text; }

TEST(SplitAndConvert, PiecesFollowGetlineRules) {
    EXPECT_EQ(splitAndConvert<int>("1,2,3", ',', toInt), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(splitAndConvert<int>("", ',', toInt).empty());
    EXPECT_EQ(splitAndConvert<int>("1,2,", ',', toInt), (std::vector<int>{1, 2}));
    EXPECT_EQ(splitAndConvert<std::string>(",a,, b", ',', keep), (std::vector<std::string>{"", "a", "", " b"}));
    EXPECT_THROW(splitAndConvert<int>("1,,2", ',', toInt), std::invalid_argument);
}

} // namespace
