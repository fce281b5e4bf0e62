#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"

namespace {

std::vector<int> followerIds(slam::MapSearch &search, const slam::Map &map, int id, int count) {
    std::vector<int> ids;
    for (const slam::KeyFrame *keyFrame : search.keyFramesAfter(map, id, count)) ids.push_back(keyFrame->id);
    return ids;
}

TEST(MapSearchFollowers, AscendingAndCapped) {
    auto map = slam::Map::create();
    for (int id = 1; id <= 10; ++id) map->addKeyFrame(id);
    auto search = slam::MapSearch::create();
    EXPECT_EQ(followerIds(*search, *map, 5, 3), (std::vector<int>{6, 7, 8}));
    EXPECT_EQ(followerIds(*search, *map, 8, 5), (std::vector<int>{9, 10}));
    EXPECT_TRUE(followerIds(*search, *map, 5, 0).empty());
    EXPECT_TRUE(followerIds(*search, *map, 10, 3).empty());
}

// Key frame k sits at x = k with a cloud whose reference point is its origin; key frame 20 at x = 0.
TEST(MapSearchNearest, StrictBoundTiesAndCloudlessCandidates) {
    auto map = slam::Map::create();
    auto cloud = std::make_shared<util::PointCloud>();
    for (int id : {1, 2, 3, 4, 20}) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose.position = {id == 20 ? 0.0 : (id == 4 ? 1.0 : double(id)), 0, 0};
        keyFrame.pointCloud = cloud;
    }
    map->keyFrame(3).pointCloud.reset();
    const slam::KeyFrame &current = map->keyFrame(20);
    auto search = slam::MapSearch::create();
    const auto nearest = [&](std::vector<int> candidates, float distance) {
        const slam::KeyFrame *found = search->nearestKeyFrame(*map, candidates, current, distance);
        return found ? found->id : 0;
    };
    EXPECT_EQ(nearest({2, 3, 1, 4, 20}, 5.0f), 1);   // 1 and 4 tie at 1 m: the earlier candidate wins
    EXPECT_EQ(nearest({4, 1}, 5.0f), 4);
    EXPECT_EQ(nearest({3}, 5.0f), 0);                // no cloud
    EXPECT_EQ(nearest({2}, 2.0f), 0);                // exactly at the limit
    EXPECT_EQ(nearest({2}, 2.001f), 2);
    EXPECT_EQ(nearest({1}, 0.0f), 0);
    EXPECT_EQ(nearest({1}, -1.0f), 0);
    EXPECT_EQ(nearest({}, 5.0f), 0);
    EXPECT_EQ(nearest({20}, 5.0f), 0);               // never the key frame itself
    EXPECT_THROW(nearest({99}, 5.0f), std::out_of_range);
}

} // namespace
