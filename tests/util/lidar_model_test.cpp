/*
 * Checks that parseLidarModel maps five exact model names to codes 0 to 4, and that it throws
 * std::invalid_argument for any other string, quoting the name in back-ticks in the message.
 */
#include "util/lidar_model.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ParseLidarModel, KnownNamesGiveTheirCodes) {
    EXPECT_EQ(util::parseLidarModel("Livox MID-70"), 0);
    EXPECT_EQ(util::parseLidarModel("Ouster OS0-64"), 1);
    EXPECT_EQ(util::parseLidarModel("Hesai PandarXT-32"), 2);
    EXPECT_EQ(util::parseLidarModel("RoboSense M1"), 3);
    EXPECT_EQ(util::parseLidarModel("RoboSense M1 XYZIRT"), 4);
}

TEST(ParseLidarModel, UnknownNameIsAConfigurationError) {
    // Lowercase, a trailing space, a bare prefix, an empty string and a trailing NUL byte all
    // fail, so matching is exact over the whole std::string length.
    for (const std::string &name :
        std::vector<std::string>{"robosense m1", "RoboSense M1 ", "", "RoboSense", std::string("RoboSense M1\0", 13)}) {
        try {
            util::parseLidarModel(name);
            ADD_FAILURE() << "accepted `" << name << "`";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), ("Unknown lidar model `" + name + "`.").c_str());
        }
    }
}

} // namespace
