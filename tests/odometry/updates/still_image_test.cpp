// The still-image test on bearing maps: match counts, angle limit and the bearing map itself.

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/updates/still_image.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::BearingMap;

Eigen::Vector3f bearing(int id) { return Eigen::Vector3f(0.01f * static_cast<float>(id % 40) - 0.2f, 0.1f, 1).normalized(); }

Eigen::Vector3f turned(const Eigen::Vector3f &b, double degrees) {
    return Eigen::AngleAxisf(static_cast<float>(degrees * M_PI / 180), Eigen::Vector3f::UnitY()) * b;
}

// `matched` ids in both maps (spread over two cameras), of which `moved` turned by `degrees`;
// plus ids that only one side has.
struct Case {
    int matched;
    int moved;
    double degrees;
    bool still;
};

TEST(StillImage, NeedsEnoughMatchesAndEnoughStillFeatures) {
    const odometry::Parameters parameters;
    const Case cases[] = {
        {30, 0, 0, false}, // 200 * 0.15f is slightly above 30
        {31, 0, 0, true},
        {31, 3, 0.3, true}, // 28 of 31 still
        {31, 4, 0.3, false}, // 27 of 31
        {31, 3, 0.1, true}, {31, 31, 0.1, true}, // within 0.2 degrees
        {200, 20, 5, true}, {200, 21, 5, false},
        {0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.matched << " matched, " << c.moved << " turned by " << c.degrees);
        std::vector<BearingMap> reference(2), current(2);
        for (int id = 0; id < c.matched; ++id) {
            const size_t camera = static_cast<size_t>(id % 2);
            reference[camera].add(id, bearing(id));
            current[camera].add(id, id < c.moved ? turned(bearing(id), c.degrees) : bearing(id));
        }
        // Unmatched: only in the reference, only now, or in the other camera.
        reference[0].add(1000, bearing(1));
        current[1].add(1001, bearing(2));
        if (c.matched > 0) current[1].add(0, turned(bearing(0), 10));
        for (BearingMap &m : reference) m.finish();
        for (BearingMap &m : current) m.finish();
        EXPECT_EQ(odometry::isImageStill(reference, current, parameters), c.still);
    }
}

TEST(StillImage, NoReferenceIsNotStill) {
    const odometry::Parameters parameters;
    std::vector<BearingMap> current(1);
    for (int id = 0; id < 50; ++id) current[0].add(id, bearing(id));
    current[0].finish();
    EXPECT_FALSE(odometry::isImageStill({}, current, parameters));
    EXPECT_TRUE(odometry::isImageStill(current, current, parameters));
}

TEST(StillImage, BearingMapKeepsTheLastEntryPerId) {
    BearingMap map;
    map.add(5, Eigen::Vector3f::UnitX());
    map.add(2, Eigen::Vector3f::UnitY());
    map.add(5, Eigen::Vector3f::UnitZ());
    map.finish();
    EXPECT_EQ(map.size(), 2u);
    ASSERT_NE(map.find(5), nullptr);
    EXPECT_EQ(*map.find(5), Eigen::Vector3f::UnitZ());
    EXPECT_EQ(*map.find(2), Eigen::Vector3f::UnitY());
    EXPECT_EQ(map.find(3), nullptr);
    map.clear();
    map.finish();
    EXPECT_EQ(map.find(5), nullptr);
}

} // namespace
