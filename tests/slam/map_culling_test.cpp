/*
 * Tests MapCulling with default parameters on maps of key frames linked in a chain.
 * cullKeyFrameMapPoints drops undescribed map points seen only by the given key frame.
 * cullAfterKeyFrame removes weak described map points of the key frame cullingLag steps back, and
 * removes the oldest key frame once maxKeyframes is exceeded, returning whether it did. CullingMap
 * builds the chain and records ids so that expectConsistent can run both
 * test_support::mapIsConsistent and MapSearch's full check after each culling.
 */
#include "slam/map_culling.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_invariants.hpp"
#include "slam/map/map_search.hpp"

namespace {

using slam::Map;
using slam::MapCulling;

// Key frames 1..n linked in order; map points are added by the tests.
struct CullingMap {
    std::unique_ptr<Map> map = Map::create();
    // Filled by the constructor and addPoint; tests that add key frames directly push those ids
    // themselves.
    test_support::MapIds ids;

    explicit CullingMap(int keyFrames) {
        for (int id = 1; id <= keyFrames; ++id) {
            map->addKeyFrame(id).pose.position = {0.1 * id, 0, 0};
            ids.keyFrames.push_back(id);
            if (id == 1) continue;
            map->setPreviousKeyFrame(id, id - 1);
            // Links carry an identity pose and default uncertainty, since culling here depends
            // only on their presence.
            map->addOdometryLink(id - 1, id) = slam::OdometryLink(slam::Pose(), slam::Uncertainty{});
        }
    }

    // Returns the id so tests can name each point by its role; described adds one 32-byte
    // descriptor.
    int addPoint(int id, const std::vector<int> &observers, bool described) {
        map->addMapPoint(id);
        for (int keyFrameId : observers) map->addObservation(keyFrameId, id).keyPoints.push_back({1, 0, 0});
        if (described) map->addDescriptor(id, slam::DescriptorObservationImpl<32>(), 32);
        ids.mapPoints.push_back(id);
        return id;
    }

    void expectConsistent() const {
        EXPECT_TRUE(test_support::mapIsConsistent(*map, ids));
        slam::MapSearch::create()->fullConsistencyCheck(*map);
    }
};

// The first rule: undescribed map points that only this key frame sees.
TEST(SlamMapCullingPoints, KeyFramePointsWithoutDescriptors) {
    const odometry::Parameters parameters;
    auto culling = MapCulling::create(parameters.slam);
    CullingMap m(3);
    const int lone = m.addPoint(1, {3}, false);
    const int loneDescribed = m.addPoint(2, {3}, true);
    const int shared = m.addPoint(3, {2, 3}, false);
    const int otherKeyFrame = m.addPoint(4, {2}, false);

    // Only lone goes: loneDescribed has a descriptor, shared is seen by key frame 2 too, and
    // otherKeyFrame belongs to key frame 2.
    culling->cullKeyFrameMapPoints(*m.map, 3);
    EXPECT_FALSE(m.map->hasMapPoint(lone));
    EXPECT_TRUE(m.map->hasMapPoint(loneDescribed));
    EXPECT_TRUE(m.map->hasMapPoint(shared));
    EXPECT_TRUE(m.map->hasMapPoint(otherKeyFrame));
    m.expectConsistent();
}

// The second rule waits for `cullingLag` newer key frames, then removes the weak described map
// points of that key frame.
TEST(SlamMapCullingPoints, DescribedPointsAfterLag) {
    const odometry::Parameters parameters;
    // With a lag of 3, four key frames make key frame 1 the target; three give none, so nothing is
    // removed.
    ASSERT_EQ(parameters.slam.cullingLag, 3);
    auto culling = MapCulling::create(parameters.slam);

    CullingMap three(3);
    const int early = three.addPoint(1, {1}, true);
    EXPECT_FALSE(culling->cullAfterKeyFrame(*three.map));
    EXPECT_TRUE(three.map->hasMapPoint(early));
    EXPECT_EQ(three.map->keyFrameCount(), 3u);

    CullingMap four(4);
    const int weakDescribed = four.addPoint(1, {1}, true);
    const int weakUndescribed = four.addPoint(2, {1}, false);
    const int sharedDescribed = four.addPoint(3, {1, 4}, true);
    const int newerDescribed = four.addPoint(4, {2}, true);
    // No key frame is removed, so the result is false; only the described point seen by key frame
    // 1 alone goes.
    EXPECT_FALSE(culling->cullAfterKeyFrame(*four.map));
    EXPECT_FALSE(four.map->hasMapPoint(weakDescribed));
    EXPECT_TRUE(four.map->hasMapPoint(weakUndescribed));
    EXPECT_TRUE(four.map->hasMapPoint(sharedDescribed));
    EXPECT_TRUE(four.map->hasMapPoint(newerDescribed));
    four.expectConsistent();
}

// The oldest key frame goes once the map holds more than maxKeyframes; 0 means no limit.
TEST(SlamMapCullingKeyFrames, KeyFrameLimit) {
    struct Case {
        const char *name;
        unsigned limit;
        int keyFrames;
        bool removed;
    };
    const Case cases[] = {
        {"201 over 200", 200, 201, true},
        {"200 at 200", 200, 200, false},
        {"no limit", 0, 201, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.slam.maxKeyframes = c.limit;
        auto culling = MapCulling::create(parameters.slam);
        CullingMap m(c.keyFrames);
        // Point 1 is also seen by key frame 2, so it outlives the oldest key frame with one
        // observation left.
        m.addPoint(1, {1, 2}, true);
        const int onlyOldest = m.addPoint(2, {1}, false);

        // The result is true exactly when the oldest key frame was removed.
        EXPECT_EQ(culling->cullAfterKeyFrame(*m.map), c.removed);
        EXPECT_EQ(m.map->keyFrameCount(), std::size_t(c.keyFrames - (c.removed ? 1 : 0)));
        EXPECT_EQ(m.map->findKeyFrame(1) == nullptr, c.removed);
        if (c.removed) {
            EXPECT_EQ(m.map->keyFrames().begin()->id, 2);
            // The new oldest key frame loses its previous and its link to the removed one.
            EXPECT_EQ(m.map->keyFrame(2).previous, nullptr);
            EXPECT_FALSE(m.map->hasOdometryLink(1, 2));
            EXPECT_FALSE(m.map->hasMapPoint(onlyOldest));
            EXPECT_EQ(m.map->observationCount(1), 1u);
        }
        m.expectConsistent();
    }
}

// A run of steps as the driver makes them: every step leaves a consistent map under the limit.
TEST(SlamMapCullingKeyFrames, StepsKeepMapConsistent) {
    odometry::Parameters parameters;
    parameters.slam.maxKeyframes = 5;
    auto culling = MapCulling::create(parameters.slam);
    CullingMap m(1);
    int nextPoint = 1;
    for (int id = 2; id <= 12; ++id) {
        m.map->addKeyFrame(id).pose.position = {0.1 * id, 0, 0};
        m.map->setPreviousKeyFrame(id, id - 1);
        m.map->addOdometryLink(id - 1, id) = slam::OdometryLink(slam::Pose(), slam::Uncertainty{});
        m.ids.keyFrames.push_back(id);
        // Each step adds an undescribed lone point, a described lone point and a described point
        // shared with the previous key frame.
        m.addPoint(nextPoint++, {id}, false);
        m.addPoint(nextPoint++, {id}, true);
        m.addPoint(nextPoint++, {id - 1, id}, true);
        // Culls the previous key frame's points once the new key frame exists.
        culling->cullKeyFrameMapPoints(*m.map, id - 1);
        culling->cullAfterKeyFrame(*m.map);
        EXPECT_LE(m.map->keyFrameCount(), 5u);
        m.expectConsistent();
    }
    // Twelve key frames with a limit of 5 leave 8 to 12, so 8 is the oldest.
    EXPECT_EQ(m.map->keyFrames().begin()->id, 8);
}

} // namespace
