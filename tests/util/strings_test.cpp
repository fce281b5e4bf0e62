/*
 * Tests splitAndConvert, util::splitString and util::toUpperCase. Splitting follows std::getline:
 * an empty input gives no pieces and a trailing delimiter adds no empty piece, while leading or
 * repeated delimiters and spaces are kept.
 */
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
    // The empty middle piece reaches std::stoi, and its std::invalid_argument propagates out of
    // splitAndConvert.
    EXPECT_THROW(splitAndConvert<int>("1,,2", ',', toInt), std::invalid_argument);
}

} // namespace

namespace {

TEST(SplitString, AppendsGetlinePieces) {
    // splitString appends to what the vector already holds; an empty input adds nothing.
    std::vector<std::string> output{"kept"};
    util::splitString("", output, ',');
    EXPECT_EQ(output, (std::vector<std::string>{"kept"}));
    util::splitString("x", output, ',');
    util::splitString("a,,b,", output, ',');
    // ':' does not occur in ",c", so the whole text becomes one piece.
    util::splitString(",c", output, ':');
    EXPECT_EQ(output, (std::vector<std::string>{"kept", "x", "a", "", "b", ",c"}));
}

TEST(ToUpperCase, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(util::toUpperCase("aZ9-"), "AZ9-");
    // Bytes 0x80 and above, and '{' and '`' just outside the letter ranges, stay unchanged.
    const std::string high("\x80\xe4\xff{`", 5);
    EXPECT_EQ(util::toUpperCase(high), high);
    EXPECT_EQ(util::toUpperCase("sparkle"), "SPARKLE");
}

} // namespace
