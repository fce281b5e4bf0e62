/*
 * Checks the starting values of a default Feature and that Feature::isGood accepts only status 1
 * and 2 among 0 to 9.
 */
#include <gtest/gtest.h>

#include "tracker/feature.hpp"

namespace {

using tracker::Feature;

TEST(Feature, NewRecordIsNotYetATrack) {
    const Feature f;
    EXPECT_EQ(f.id, -1);
    EXPECT_EQ(f.frameNumber, -1);
    EXPECT_EQ(f.age, 0u);
    EXPECT_EQ(f.depth, -1.0f);
    // Both observation slots, 0 and 1, start with every index, point and status unset.
    for (int o = 0; o < 2; ++o) {
        EXPECT_EQ(f.frameIndex[o], -1);
        EXPECT_EQ(f.status[o], Feature::UNSET);
        EXPECT_EQ(f.point[o].x, -1.0f);
        EXPECT_EQ(f.point[o].y, -1.0f);
        EXPECT_EQ(f.observationIndex[o], -1);
    }
}

TEST(Feature, OnlyTrackedAndNewStereoObservationsAreGood) {
    for (int status = 0; status <= 9; ++status)
        EXPECT_EQ(Feature::isGood(status), status == 1 || status == 2) << status;
}

} // namespace
