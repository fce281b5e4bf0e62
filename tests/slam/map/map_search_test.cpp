/*
 * Tests MapSearch queries on small hand-built maps. It covers the key frames that follow an id,
 * the nearest key frame within a distance, and covisible key frames and second-neighbour map
 * points by shared-observation count, along with the full consistency check. Helpers turn pointer
 * and callback results into id vectors so expectations compare as plain vectors. covisibilityMap
 * builds one fixture with a pending key frame that several tests reuse. The death cases each break
 * one relation and expect the check to abort, printing a code.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"

namespace {

// The expectations require ascending ids after id, at most count of them, with id itself excluded.
std::vector<int> followerIds(slam::MapSearch &search, const slam::Map &map, int id, int count) {
    std::vector<int> ids;
    for (const slam::KeyFrame *keyFrame : search.keyFramesAfter(map, id, count)) ids.push_back(keyFrame->id);
    return ids;
}

TEST(MapSearchFollowers, AscendingAndCapped) {
    auto map = slam::Map::create();
    // Ids run 1..10, so from 5 with count 3 the result is 6, 7, 8, and from 8 only 9 and 10 are
    // left.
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
        // Key frame 4 sits at x = 1 to tie with 1. The query frame 20 is at the origin, so key
        // frames 1, 2 and 3 lie 1, 2 and 3 m away.
        keyFrame.pose.position = {id == 20 ? 0.0 : (id == 4 ? 1.0 : double(id)), 0, 0};
        keyFrame.pointCloud = cloud;
    }
    // Key frame 3 loses its cloud, so it is rejected even though it is in range.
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
    // The limit is strict: 2 m fails and 2.001 m passes.
    EXPECT_EQ(nearest({2}, 2.001f), 2);
    // Zero and negative limits reject even a candidate 1 m away.
    EXPECT_EQ(nearest({1}, 0.0f), 0);
    EXPECT_EQ(nearest({1}, -1.0f), 0);
    EXPECT_EQ(nearest({}, 5.0f), 0);
    EXPECT_EQ(nearest({20}, 5.0f), 0);               // never the key frame itself
    // An unknown candidate id throws rather than being skipped.
    EXPECT_THROW(nearest({99}, 5.0f), std::out_of_range);
}

// Key frames 1..4 chained, observing map points:
//   1: 10 11 12     2: 10 11 13     3: 12 14     4: 14 15 16     pending 5: 10 17
// So 1 shares two points with 2, one with 3 and with the pending 5, none with 4.
std::unique_ptr<slam::Map> covisibilityMap() {
    // A map point is created when it is first seen, so shared points exist once. Pending frame 5
    // sees pending point 17 and committed point 10.
    auto map = slam::Map::create();
    const std::vector<std::vector<int>> points = {{10, 11, 12}, {10, 11, 13}, {12, 14}, {14, 15, 16}};
    for (int id = 1; id <= 4; ++id) {
        map->addKeyFrame(id).time = id;
        if (id > 1) map->setPreviousKeyFrame(id, id - 1);
        for (int mapPointId : points[id - 1]) {
            if (!map->hasMapPoint(mapPointId)) map->addMapPoint(mapPointId);
            map->addObservation(id, mapPointId);
        }
    }
    map->beginKeyFrame(5).time = 5;
    map->setPreviousKeyFrame(5, 4);
    map->addPendingMapPoint(17);
    map->addObservation(5, 10);
    map->addObservation(5, 17);
    return map;
}

// Ids keep the order the callback reports them, and the expectations require ascending order.
std::vector<int> covisibleIds(slam::MapSearch &search, const slam::Map &map, int id, int minShared) {
    std::vector<int> ids;
    search.forEachCovisibleKeyFrame(map, id, [&](int other) { ids.push_back(other); }, minShared);
    return ids;
}

std::vector<int> secondNeighbors(slam::MapSearch &search, const slam::Map &map, int id, bool includeOwn, int minShared) {
    std::vector<int> ids;
    search.findSecondNeighborMapPoints(map, map.keyFrame(id, true), [&](int m) { ids.push_back(m); }, includeOwn,
        minShared);
    return ids;
}

TEST(MapSearchCovisibility, SharedCountThresholdAndPendingKeyFrame) {
    auto map = covisibilityMap();
    auto search = slam::MapSearch::create();
    // Key frame 1 shares 10 and 11 with 2, 12 with 3, and 10 with 5. So a threshold of 1 gives
    // three frames and a threshold of 2 leaves only 2.
    EXPECT_EQ(covisibleIds(*search, *map, 1, 1), (std::vector<int>{2, 3, 5}));
    EXPECT_EQ(covisibleIds(*search, *map, 1, 2), (std::vector<int>{2}));
    EXPECT_EQ(covisibleIds(*search, *map, 1, 3), (std::vector<int>{}));
    // The pending frame finds 1 and 2 through point 10, while 17 has no other observer.
    EXPECT_EQ(covisibleIds(*search, *map, 5, 1), (std::vector<int>{1, 2}));
    // The counts of one call must not leak into the next.
    EXPECT_EQ(covisibleIds(*search, *map, 4, 1), (std::vector<int>{3}));
}

TEST(MapSearchCovisibility, SecondNeighborsOnceEachAndOwnPointsOnRequest) {
    auto map = covisibilityMap();
    auto search = slam::MapSearch::create();
    // 10 is seen by 1, 2 and 5: reported once, during 1. The pending 5 is no committed key frame.
    // 13 is seen by 2 alone: reported only as an own point, last.
    EXPECT_EQ(secondNeighbors(*search, *map, 2, true, 1), (std::vector<int>{10, 11, 12, 13}));
    // Key frame 1 is the only committed neighbour of 2, and 10 and 11 are 2's own points, so
    // without own points only 12 remains.
    EXPECT_EQ(secondNeighbors(*search, *map, 2, false, 1), (std::vector<int>{12}));
    // Key frame 3 reaches 1 through 12 and 4 through 14, giving 10 and 11 from 1 and 15 and 16
    // from 4.
    EXPECT_EQ(secondNeighbors(*search, *map, 3, false, 1), (std::vector<int>{10, 11, 15, 16}));
    EXPECT_EQ(secondNeighbors(*search, *map, 3, false, 2), (std::vector<int>{}));
    // Pending 5 reaches 1 and 2 through 10, and their other points are 11, 12 and 13.
    EXPECT_EQ(secondNeighbors(*search, *map, 5, false, 1), (std::vector<int>{11, 12, 13}));
}

TEST(MapSearchCovisibility, OwnPointsOfAKeyFrameWithoutNeighbors) {
    // The second key frame of a session searches around the first, which nothing else sees yet.
    auto map = slam::Map::create();
    map->addKeyFrame(1).time = 1;
    for (int mapPointId : {20, 21, 22}) {
        map->addMapPoint(mapPointId);
        map->addObservation(1, mapPointId);
    }
    auto search = slam::MapSearch::create();
    // With no neighbours, own points are still reported on request.
    EXPECT_EQ(secondNeighbors(*search, *map, 1, true, 1), (std::vector<int>{20, 21, 22}));
    EXPECT_EQ(secondNeighbors(*search, *map, 1, false, 1), (std::vector<int>{}));
}

TEST(MapSearchConsistency, SoundMapPasses) {
    auto map = covisibilityMap();
    // The check must not abort, both with the pending frame present and after it is committed.
    slam::MapSearch::create()->fullConsistencyCheck(*map);
    map->commitPendingKeyFrame();
    slam::MapSearch::create()->fullConsistencyCheck(*map);
}

TEST(MapSearchConsistencyDeathTest, BrokenLinksAbortWithTheirNumber) {
    struct Case {
        const char *code;
        std::function<void(slam::Map &)> breakMap;
    };
    const std::vector<Case> cases = {
        {"x:97", [](slam::Map &map) { map.addKeyFrame(6); }},
        {"x:88", [](slam::Map &map) { map.keyFrame(3).time = 1.5; }},
        {"x:109", [](slam::Map &map) { map.setPreviousKeyFrame(5, 3); }},
        {"x:125", [](slam::Map &map) { map.addObservation(3, 12); }},
    };
    // Each case breaks the fixture inside a death-test child, and stderr must contain the error
    // line with that case's code.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_DEATH(
            {
                auto map = covisibilityMap();
                c.breakMap(*map);
                slam::MapSearch::create()->fullConsistencyCheck(*map);
            },
            std::string("Murvex ERROR: ") + c.code + "\n");
    }
}

} // namespace
