#include "odometry/duplicate_frame_check.hpp"

#include <gtest/gtest.h>

#include "odometry/textured_rig.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::DuplicateFrameCheck;
using test_support::TexturedRig;

struct DuplicateFrameCheckTest : testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<DuplicateFrameCheck> check = DuplicateFrameCheck::build(parameters);
    TexturedRig rig{2};

    bool isNew(double t, std::vector<int> seeds) { return check->isNew(rig.frameSet(t, 0, seeds)); }
};

TEST_F(DuplicateFrameCheckTest, RepeatedPicturesAreDuplicatesUntilTheEscapeTime) {
    EXPECT_TRUE(isNew(0.00, {1, 2}));  // the first frame set is always new
    EXPECT_FALSE(isNew(0.05, {1, 2}));
    EXPECT_FALSE(isNew(0.10, {1, 2})); // exactly 0.1 s is not more than 0.1 s
    EXPECT_TRUE(isNew(0.15, {1, 2}));  // accepted; the run continues from here
    EXPECT_FALSE(isNew(0.20, {1, 2}));
    EXPECT_TRUE(isNew(0.22, {3, 4}));  // new pictures
    EXPECT_FALSE(isNew(0.24, {3, 4}));
}

TEST_F(DuplicateFrameCheckTest, OneUnchangedCameraMakesADuplicate) {
    EXPECT_TRUE(isNew(0.00, {1, 2}));
    EXPECT_FALSE(isNew(0.03, {5, 2}));
    EXPECT_FALSE(isNew(0.06, {5, 6})); // compared with its direct predecessor {5, 2}
    EXPECT_TRUE(isNew(0.09, {7, 8}));
}

TEST_F(DuplicateFrameCheckTest, AChangedCameraLayoutIsNew) {
    EXPECT_TRUE(isNew(0.00, {1, 2}));
    EXPECT_TRUE(isNew(0.03, {1, 2, 3}));
    EXPECT_TRUE(isNew(0.06, {1}));
    EXPECT_FALSE(isNew(0.09, {1}));
}

} // namespace
