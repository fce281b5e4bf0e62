/*
 * Tests MapSlice: the Builder that assembles a slice's item list and fixed set, and wholeMap. Also
 * tested are extract, which copies a slice's items and their connections into a separate map, and
 * writeBack, which copies results back and moves map points outside the slice along with their key
 * frames. The flow, seen in the last test, is extract into a scratch map, change or optimize it
 * there, then writeBack with a WriteBackState naming source and target. That state also carries
 * thresholds and counters, and its touched-point set grows across calls so that a touched point is
 * not moved again. KeyPoint::worldPosition, which turns an observation and its depth into a world
 * point, is checked as well.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/optimization/map_slice.hpp"

namespace {

using slam::Map;
using slam::MapSlice;
using Item = MapSlice::Item;

Item mapPointItem(int id) { return {MapSlice::kMapPoint, id}; }
Item keyFrameItem(int id) { return {MapSlice::kKeyFrame, id}; }
Item cameraItem(int id) { return {MapSlice::kCamera, id}; }

// build writes into a fresh slice; only its item list is returned.
std::vector<Item> itemsOf(MapSlice::Builder &builder) {
    MapSlice slice;
    builder.build(slice);
    return slice.items;
}

slam::Pose translated(double x, double y = 0, double z = 0) {
    slam::Pose pose;
    pose.position = {x, y, z};
    return pose;
}

slam::Pose rotatedAboutZ(double degrees) {
    slam::Pose pose;
    pose.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(degrees / 180 * M_PI, Eigen::Vector3d::UnitZ()));
    return pose;
}

// Depth -1 is the default and means unknown depth to writeBack; the key point is on camera 1 at
// (0, 0).
void observe(Map &map, int keyFrameId, int mapPointId, float depth = -1) {
    slam::KeyPointObservation &observation = map.addObservation(keyFrameId, mapPointId);
    observation.depth = depth;
    observation.keyPoints.push_back({1, 0, 0});
}

// Map points 1..4 seen by key frames 1 and 2 (map point 4 by key frame 1 only).
class SlamSliceBuilder : public ::testing::Test {
protected:
    void SetUp() override {
        for (int id : {1, 2}) map->addKeyFrame(id);
        for (int id : {1, 2, 3, 4}) map->addMapPoint(id);
        for (int id : {1, 2, 3}) observe(*map, 2, id);
        // Key frame 1's observations are added in the order 4, 3, 2, 1, the order in which
        // addMapPointsOfKeyFrame later lists them.
        for (int id : {4, 3, 2, 1}) observe(*map, 1, id);
        // reset binds the builder to the map and clears it.
        builder->reset(*map);
    }

    std::unique_ptr<Map> map = Map::create();
    std::unique_ptr<MapSlice::Builder> builder = MapSlice::Builder::create();
};

TEST_F(SlamSliceBuilder, KeepBestMapPointsSelectsByScoreThenLargerId) {
    // Scores are indexed by id: point 1 scores 0.5, points 2 and 3 score 0.9 and point 4 scores
    // 0.1, so keeping three drops point 4.
    const std::vector<float> distinct = {0, 0.5f, 0.9f, 0.9f, 0.1f};
    builder->addMapPoint(1).addKeyFrame(1).addMapPoint(2).addMapPoint(3).addKeyFrame(2).addMapPoint(4);
    builder->keepBestMapPoints(3, [&](int id, const MapSlice::Builder &) { return distinct[id]; });
    EXPECT_EQ(builder->mapPointCount(), 3u);
    EXPECT_FALSE(builder->hasMapPoint(4));
    // Key frames and the remaining points keep their places in the item list.
    EXPECT_EQ(itemsOf(*builder), (std::vector<Item>{mapPointItem(1), keyFrameItem(1), mapPointItem(2),
                                     mapPointItem(3), keyFrameItem(2)}));

    // addMapPoints with a default filter adds all four points in id order.
    builder->reset(*map).addMapPoints({});
    // All scores tie at 0.7 and the larger ids 2, 3 and 4 win, dropping point 1.
    builder->keepBestMapPoints(3, [](int, const MapSlice::Builder &) { return 0.7f; });
    EXPECT_EQ(itemsOf(*builder), (std::vector<Item>{mapPointItem(2), mapPointItem(3), mapPointItem(4)}));
}

TEST_F(SlamSliceBuilder, KeepBestMapPointsWithoutWork) {
    builder->addMapPoints({});
    int calls = 0;
    const MapSlice::Builder::Score counting = [&](int, const MapSlice::Builder &) { return float(++calls); };
    // A count of 0, or one not below the current four points, drops nothing and never calls the
    // scorer.
    builder->keepBestMapPoints(0, counting).keepBestMapPoints(4, counting).keepBestMapPoints(9, counting);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(builder->mapPointCount(), 4u);
    // When a point must be dropped, an empty scorer throws bad_function_call.
    EXPECT_THROW(builder->keepBestMapPoints(2, MapSlice::Builder::Score()), std::bad_function_call);
}

TEST_F(SlamSliceBuilder, SortItemsPartitionsAndFilters) {
    // sortItems moves key frames ahead of map points; here the points come out as 2, then 1.
    builder->addMapPoint(1).addKeyFrame(1).addMapPoint(2).addKeyFrame(2).sortItems(0);
    EXPECT_EQ(itemsOf(*builder),
        (std::vector<Item>{keyFrameItem(1), keyFrameItem(2), mapPointItem(2), mapPointItem(1)}));

    // Map point 4 is seen by one slice key frame: dropped unless fixed.
    MapSlice::MapPointFilter fixedFilter;
    // A filter with the fixed flag set adds points to the fixed set, which sortItems will not
    // drop.
    fixedFilter.fixed = true;
    // With a limit of 2, point 4, seen only by key frame 1, is dropped; point 3 is seen by both.
    builder->reset(*map).addMapPoint(4).addMapPoint(3).addKeyFrame(1).addKeyFrame(2).sortItems(2);
    EXPECT_EQ(itemsOf(*builder), (std::vector<Item>{keyFrameItem(1), keyFrameItem(2), mapPointItem(3)}));
    EXPECT_FALSE(builder->hasMapPoint(4));
    EXPECT_TRUE(builder->hasMapPoint(3));

    // Same key frames, but all four points of key frame 1 are added fixed, so none is dropped.
    builder->reset(*map).addKeyFrame(1).addKeyFrame(2).addFilteredMapPointsOfKeyFrame(1, fixedFilter).sortItems(2);
    EXPECT_EQ(builder->mapPointCount(), 4u);
    // Only key frame 1 in the slice: map point 3 is seen by one of its key frames.
    builder->reset(*map).addKeyFrame(1).addMapPoint(3).addMapPoint(4).sortItems(2);
    // With only key frame 1 listed, each point has one slice key frame and both are dropped.
    EXPECT_EQ(itemsOf(*builder), std::vector<Item>{keyFrameItem(1)});
}

TEST_F(SlamSliceBuilder, AddOperations) {
    // addMapPoint checks neither for duplicates nor for the id in the map.
    builder->addMapPoint(7).addMapPoint(7);
    EXPECT_EQ(itemsOf(*builder), (std::vector<Item>{mapPointItem(7), mapPointItem(7)}));
    // addMapPointsOfKeyFrame skips points already listed: key frame 1 adds 4, 2, 1 after 3, and
    // key frame 2 adds nothing.
    builder->reset(*map).addMapPoint(3).addMapPointsOfKeyFrame(1).addMapPointsOfKeyFrame(2);
    EXPECT_EQ(itemsOf(*builder),
        (std::vector<Item>{mapPointItem(3), mapPointItem(4), mapPointItem(2), mapPointItem(1)}));

    // Descriptors on map point 2 only; map point 4 has one observer.
    map->addDescriptor(2, slam::DescriptorObservationImpl<32>(), 32);
    // Key frame 1's points 4, 3, 2, 1 traced: 4 has one observer, and 2 has a descriptor and is
    // dropped in mode 2, leaving 3 and 1, both fixed.
    MapSlice::MapPointFilter filter;
    filter.minObservations = 2;
    filter.descriptorMode = 2;
    filter.fixed = true;
    builder->reset(*map).addFilteredMapPointsOfKeyFrame(1, filter);
    MapSlice slice;
    builder->build(slice);
    EXPECT_EQ(slice.items, (std::vector<Item>{mapPointItem(3), mapPointItem(1)}));
    // build replaces the fixed set as well as the items.
    EXPECT_EQ(slice.fixed.size(), 2u);
    EXPECT_TRUE(slice.fixed.contains(mapPointItem(1)));
    filter = {};
    // Mode 1 keeps only points with a descriptor, here point 2.
    filter.descriptorMode = 1;
    builder->reset(*map).addMapPoints(filter);
    EXPECT_EQ(itemsOf(*builder), std::vector<Item>{mapPointItem(2)});

    map->addCamera(5);
    map->addCamera(3);
    // Key frame 9 is pending; addKeyFrames(true) lists it after the committed ones.
    map->beginKeyFrame(9);
    // Key frame 4 is added though not in the map, 6 is added fixed and then unfixed, and 8 is not
    // added, so the fixed set ends with three items, among them camera 3 and key frame 1.
    builder->reset(*map).addFixedCameras().addKeyFrames(true).addKeyFrameIfMissing(2).addKeyFrameIfMissing(4)
        .addFixedKeyFrame(6).setKeyFrameFixed(1, true).setKeyFrameFixed(6, false).setKeyFrameFixed(8, false);
    // Key frames 1, 2, 9, 4 and 6.
    EXPECT_EQ(builder->keyFrameCount(), 5u);
    EXPECT_TRUE(builder->hasKeyFrame(9));
    builder->build(slice);
    EXPECT_EQ(slice.items, (std::vector<Item>{cameraItem(3), cameraItem(5), keyFrameItem(1), keyFrameItem(2),
                               keyFrameItem(9), keyFrameItem(4), keyFrameItem(6)}));
    EXPECT_EQ(slice.fixed.size(), 3u);
    EXPECT_TRUE(slice.fixed.contains(cameraItem(3)) && slice.fixed.contains(keyFrameItem(1)));
    // The builder sets no anchor.
    EXPECT_EQ(slice.anchorKeyFrame, -1);
    // addKeyFrames(false) leaves the pending key frame out.
    builder->reset(*map).addCameras().addKeyFrames(false);
    EXPECT_EQ(itemsOf(*builder), (std::vector<Item>{cameraItem(3), cameraItem(5), keyFrameItem(1), keyFrameItem(2)}));
}

TEST(SlamMapSliceWholeMap, OrdersCamerasKeyFramesMapPoints) {
    auto map = Map::create();
    map->addMapPoint(8);
    map->addKeyFrame(4);
    map->addCamera(2);
    map->addMapPoint(1);
    map->addKeyFrame(3);
    MapSlice slice;
    slice.anchorKeyFrame = 3;
    slice.vioPriors = false;
    // Items are ordered by kind (cameras, key frames, map points) and by id within a kind,
    // whatever the insertion order; the anchor goes to -1 and vioPriors back to true.
    slice.wholeMap(*map, nullptr);
    EXPECT_EQ(slice.items, (std::vector<Item>{cameraItem(2), keyFrameItem(3), keyFrameItem(4), mapPointItem(1),
                               mapPointItem(8)}));
    EXPECT_EQ(slice.anchorKeyFrame, -1);
    EXPECT_TRUE(slice.vioPriors);

    MapSlice onlyFixed;
    onlyFixed.fixed.insert(keyFrameItem(3));
    onlyFixed.anchorKeyFrame = 3;
    onlyFixed.vioPriors = false;
    // A given slice with no items gets the whole map but keeps its fixed set and vioPriors; its
    // anchor is not taken over.
    slice.wholeMap(*map, &onlyFixed);
    EXPECT_EQ(slice.items.size(), 5u);
    EXPECT_EQ(slice.fixed, onlyFixed.fixed);
    EXPECT_EQ(slice.anchorKeyFrame, -1);
    EXPECT_FALSE(slice.vioPriors);

    MapSlice given;
    given.items = {keyFrameItem(4)};
    given.anchorKeyFrame = 4;
    // A given slice with items is copied as it is, anchor included.
    slice.wholeMap(*map, &given);
    EXPECT_EQ(slice.items, given.items);
    EXPECT_EQ(slice.anchorKeyFrame, 4);
}

// Key frames 3 -> 4 -> 5 with odometry links, observing map points 10 (3, 4, 5) and 11 (5);
// landmark 20 seen by 5, loop closure 5 -> 3, a prior on 5, camera 1.
class SlamSliceExtract : public ::testing::Test {
protected:
    void SetUp() override {
        for (int id : {3, 4, 5}) {
            slam::KeyFrame &keyFrame = source->addKeyFrame(id);
            // The time equals the id, and the pose is translated id metres along x.
            keyFrame.time = id;
            keyFrame.pose = translated(id);
            if (id > 3) {
                source->setPreviousKeyFrame(id, id - 1);
                slam::Uncertainty uncertainty;
                // Each link's uncertainty is filled with the later key frame's id, so link 3→4
                // holds 4.
                uncertainty.fill(float(id));
                source->addOdometryLink(id - 1, id) = slam::OdometryLink(translated(1), uncertainty);
            }
        }
        // Only key frame 5 has a point cloud.
        source->keyFrame(5).pointCloud = std::make_shared<util::PointCloud>();
        source->addMapPoint(10).position = {1, 2, 3};
        source->addMapPoint(11).position = {4, 5, 6};
        // Map point 11 alone has descriptors.
        source->addDescriptor(11, slam::DescriptorObservationImpl<32>(), 32);
        for (int id : {3, 4, 5}) observe(*source, id, 10, 2.5f);
        observe(*source, 5, 11);
        source->addLandmark(20).corners = {Eigen::Vector3d(1, 1, 1)};
        source->addLandmarkObservation(5, 20).cameraId = 1;
        slam::LoopClosure &closure = source->addLoopClosure(5, 3);
        closure.weight = 0.25;
        closure.relativePose = translated(7);
        // A prior from a default payload; extraction shows it as kind 1.
        source->addPrior(5) = slam::Prior(slam::Prior::Payload{});
        source->addCamera(1).model = slam::Camera::Model::create(0, nullptr, 0);
        source->camera(1).pose = translated(0.1);
    }

    std::unique_ptr<Map> source = Map::create();
    std::unique_ptr<Map> target = Map::create();
};

TEST_F(SlamSliceExtract, LinksOnlyBetweenExtractedKeyFrames) {
    MapSlice slice;
    slice.items = {keyFrameItem(3), keyFrameItem(5), mapPointItem(10)};
    target->addKeyFrame(99);
    // The target already has key frame 99; extract replaces its contents.
    slice.extract(*source, *target);
    EXPECT_EQ(target->keyFrameCount(), 2u);
    // Key frame 4 is not in the slice, so key frame 5 gets no previous and no link.
    EXPECT_EQ(target->keyFrame(5).previous, nullptr);
    EXPECT_TRUE(target->odometryLinks().empty());
    EXPECT_EQ(target->keyFrame(5).pose.position, Eigen::Vector3d(5, 0, 0));
    // The point cloud pointer is shared, not copied.
    EXPECT_EQ(target->keyFrame(5).pointCloud, source->keyFrame(5).pointCloud);
    EXPECT_EQ(target->keyFrameMapPointIds(5), std::vector<int>{10}) << "map point 11 is not in the slice";
    EXPECT_EQ(target->observation(5, 10).depth, 2.5f);
    EXPECT_EQ(target->observation(5, 10).keyPoints.size(), 1u);
    // Landmark 20, its observation and the loop closure come along with key frame 5 though they
    // are not listed as items.
    EXPECT_EQ(target->landmarkObservation(5, 20).cameraId, 1);
    EXPECT_EQ(target->landmark(20).corners.size(), 1u);
    EXPECT_EQ(target->loopClosure(5, 3).weight, 0.25);
    EXPECT_EQ(target->loopClosure(5, 3).relativePose.position.x(), 7);
    EXPECT_EQ(target->priors(5).size(), 1u);
    EXPECT_EQ(target->priors(5)[0].kind(), 1);

    slice.items = {keyFrameItem(4), keyFrameItem(3), mapPointItem(11), cameraItem(1)};
    // A second extract into the same target replaces its contents: map point 10 is gone.
    slice.extract(*source, *target);
    // Both ends are present now, so the previous pointer and link 3→4 are rebuilt inside the
    // target.
    EXPECT_EQ(target->keyFrame(4).previous, &target->keyFrame(3));
    EXPECT_EQ(target->odometryLink(3, 4).uncertainty()[0], 4.0f);
    EXPECT_EQ(target->odometryLink(3, 4).kind, 1);
    EXPECT_FALSE(target->hasMapPoint(10));
    EXPECT_TRUE(target->hasDescriptors(11));
    EXPECT_EQ(target->descriptorSize(), 32);
    ASSERT_NE(target->camera(1).model, nullptr);
    // The camera model is a separate object, while the camera pose keeps its value.
    EXPECT_NE(target->camera(1).model, source->camera(1).model);
    EXPECT_EQ(target->camera(1).pose.position.x(), 0.1);
}

TEST_F(SlamSliceExtract, FixedKeyFramesBringLess) {
    MapSlice slice;
    slice.items = {keyFrameItem(3), keyFrameItem(5), mapPointItem(10), mapPointItem(11)};
    // Both key frames and map point 10 are fixed; map point 11 is free.
    slice.fixed = {keyFrameItem(5), keyFrameItem(3), mapPointItem(10)};
    slice.extract(*source, *target);
    // An observation from a fixed key frame to a fixed map point is left out; the one to free
    // point 11 stays.
    EXPECT_EQ(target->keyFrameMapPointIds(5), std::vector<int>{11}) << "fixed key frame to fixed map point";
    // A fixed key frame brings no landmarks.
    EXPECT_FALSE(target->hasLandmark(20));
    EXPECT_TRUE(target->keyFrameLandmarkIds(5).empty());
    EXPECT_FALSE(target->hasLoopClosure(5, 3)) << "between two fixed key frames";
    // Priors come even for a fixed key frame.
    EXPECT_EQ(target->priors(5).size(), 1u);

    slice.fixed = {keyFrameItem(5)};
    // With key frame 3 free again, the observation to fixed point 10 and the closure to 3 return.
    slice.extract(*source, *target);
    EXPECT_TRUE(target->hasObservation(5, 10));
    EXPECT_TRUE(target->hasLoopClosure(5, 3));
}

// Key frame 1 observes map point 20 (in the slice) and 21, 22 (outside) at depth 2 through a
// normalized camera at the key frame's origin. `source` holds the optimised key frame.
class SlamSliceWriteBack : public ::testing::Test {
protected:
    void SetUp() override {
        // Both maps start the same; the source is then changed as if optimized.
        for (Map *map : {source.get(), target.get()}) {
            map->addCamera(1).model = slam::Camera::Model::create(0, nullptr, 0);
            map->addKeyFrame(1);
            map->addMapPoint(20).position = {0, 0, 2};
            map->addMapPoint(21).position = {0, 1, 2};
            map->addMapPoint(22).position = {5, 5, 5};
            observe(*map, 1, 20, 2);
            observe(*map, 1, 21, 2);
            // Point 22 has unknown depth.
            observe(*map, 1, 22, -1);
        }
        // The value the slice's point 20 would get from optimization.
        source->mapPoint(20).position = {0, 0, 2.5};
        slice.items = {keyFrameItem(1), mapPointItem(20)};
        state.source = source.get();
        state.target = target.get();
        // A key frame that moves less than 1 cm and 1 degree does not move the points it observes.
        state.minTranslation = 0.01f;
        state.minRotationDegrees = 1;
        // Points outside the slice move by the key frame's correction rather than being recomputed
        // from depth.
        state.transformMapPoints = true;
    }

    std::unique_ptr<Map> source = Map::create();
    std::unique_ptr<Map> target = Map::create();
    MapSlice slice;
    MapSlice::WriteBackState state;
};

TEST_F(SlamSliceWriteBack, SmallChangesAreNotPropagated) {
    // 5 mm and 0.5 degrees, both under the thresholds.
    source->keyFrame(1).pose = slam::Pose::compose(translated(0.005), rotatedAboutZ(0.5));
    // writeBack resets this counter, as the 0 below shows.
    state.movedMapPointCount = 7;
    slice.writeBack(state);
    EXPECT_EQ(target->mapPoint(20).position, Eigen::Vector3d(0, 0, 2.5));
    EXPECT_EQ(target->mapPoint(21).position, Eigen::Vector3d(0, 1, 2));
    // The key frame pose is written even when the move is too small to propagate.
    EXPECT_EQ(target->keyFrame(1).pose.position, source->keyFrame(1).pose.position);
    EXPECT_EQ(state.movedMapPointCount, 0);
    EXPECT_EQ(state.updatedKeyFrameCount, 0);
    // Point 20 is touched because it is in the slice.
    EXPECT_EQ(state.touchedMapPoints, (absl::btree_set<int>{20}));
}

TEST_F(SlamSliceWriteBack, PropagatesTranslationOrRotation) {
    // 0.011 m in float squared against 0.01 m squared; then 1.5 degrees about z.
    for (const slam::Pose &moved : {translated(0.011), rotatedAboutZ(1.5)}) {
        // SetUp again restores the maps and state; touchedMapPoints is cleared by hand because
        // writeBack skips points already touched.
        SetUp();
        state.touchedMapPoints.clear();
        source->keyFrame(1).pose = moved;
        slice.writeBack(state);
        // Points 21 and 22 are moved by the same correction; 22's unknown depth does not matter in
        // transform mode.
        EXPECT_TRUE(target->mapPoint(21).position.isApprox(moved.transformPoint(Eigen::Vector3d(0, 1, 2))));
        EXPECT_TRUE(target->mapPoint(22).position.isApprox(moved.transformPoint(Eigen::Vector3d(5, 5, 5))));
        EXPECT_EQ(target->mapPoint(20).position, Eigen::Vector3d(0, 0, 2.5)) << "in the slice: written, not moved";
        EXPECT_EQ(state.movedMapPointCount, 2);
        EXPECT_EQ(state.updatedKeyFrameCount, 1);
        EXPECT_EQ(state.touchedMapPoints, (absl::btree_set<int>{20, 21, 22}));
    }
}

TEST_F(SlamSliceWriteBack, CorrectionMovesPointsWithTheKeyFrame) {
    // Old pose (1, 0, 0) turned 90 degrees; new pose (1, 1, 0) unturned: C = new * old^-1.
    target->keyFrame(1).pose = slam::Pose::compose(translated(1), rotatedAboutZ(90));
    source->keyFrame(1).pose = translated(1, 1);
    // Points outside the slice move by C; point 21 is traced below.
    slice.writeBack(state);
    // (0, 1, 2) in the map is (1, 1, 2) in the old key frame, so (2, 2, 2) after the move.
    EXPECT_TRUE(target->mapPoint(21).position.isApprox(Eigen::Vector3d(2, 2, 2)));
}

TEST_F(SlamSliceWriteBack, RecomputesPointsFromDepth) {
    // Points are recomputed from depth instead of transformed.
    state.transformMapPoints = false;
    source->keyFrame(1).pose = translated(1, 0, 0);
    source->camera(1).pose = translated(0, 0, -0.5); // the camera sits 0.5 m ahead of the key frame
    slice.writeBack(state);
    // Point 21 at depth 2 along the axis is (0, 0, 2) in the camera; undoing the camera pose's
    // −0.5 in z gives (0, 0, 2.5) in the key frame, and the key frame's 1 m in x gives (1, 0,
    // 2.5).
    EXPECT_TRUE(target->mapPoint(21).position.isApprox(Eigen::Vector3d(1, 0, 2.5)));
    EXPECT_EQ(target->mapPoint(22).position, Eigen::Vector3d(5, 5, 5)) << "unknown depth leaves it";
    EXPECT_EQ(state.movedMapPointCount, 2);
}

TEST_F(SlamSliceWriteBack, TouchedMapPointsMoveOnce) {
    // With zero thresholds every move propagates.
    state.minTranslation = 0;
    state.minRotationDegrees = 0;
    source->keyFrame(1).pose = translated(1);
    slice.writeBack(state);
    EXPECT_EQ(target->mapPoint(21).position, Eigen::Vector3d(1, 1, 2));
    source->keyFrame(1).pose = translated(3);
    // Point 21 was touched in the first call, so the key frame's second move leaves it at (1, 1,
    // 2) while the pose itself is still written.
    slice.writeBack(state);
    EXPECT_EQ(target->mapPoint(21).position, Eigen::Vector3d(1, 1, 2));
    EXPECT_EQ(target->keyFrame(1).pose.position, Eigen::Vector3d(3, 0, 0));
    EXPECT_EQ(state.movedMapPointCount, 0);
    EXPECT_EQ(state.updatedKeyFrameCount, 1);
}

TEST_F(SlamSliceWriteBack, FixedItems) {
    // Key frame 1 and point 20 are fixed.
    slice.fixed = {keyFrameItem(1), mapPointItem(20)};
    source->keyFrame(1).pose = translated(1);
    slice.writeBack(state);
    EXPECT_EQ(target->mapPoint(20).position, Eigen::Vector3d(0, 0, 2)) << "fixed map point keeps its value";
    // A 1 m move of the fixed key frame does not move point 21 while thresholds are set.
    EXPECT_EQ(target->mapPoint(21).position, Eigen::Vector3d(0, 1, 2));
    EXPECT_EQ(target->keyFrame(1).pose.position, Eigen::Vector3d(1, 0, 0)) << "the pose is always written";
    EXPECT_EQ(state.touchedMapPoints, (absl::btree_set<int>{20}));

    // Without thresholds a fixed key frame is propagated too, but its points only become touched.
    state.minTranslation = 0;
    // Both thresholds are 0 from here on.
    state.minRotationDegrees = 0;
    source->keyFrame(1).pose = translated(2);
    slice.writeBack(state);
    EXPECT_EQ(target->mapPoint(21).position, Eigen::Vector3d(0, 1, 2));
    // Points 21 and 22 become touched but not moved, and neither counter rises.
    EXPECT_EQ(state.touchedMapPoints, (absl::btree_set<int>{20, 21, 22}));
    EXPECT_EQ(state.updatedKeyFrameCount, 0);
    EXPECT_EQ(state.movedMapPointCount, 0);
}

TEST_F(SlamSliceWriteBack, HalfTurnSlightlyOffUnitLengthIsPropagated) {
    // A half turn about x whose quaternion is a few ulps too long: trace(R) falls just below -1.
    slam::Pose halfTurn;
    // Quaternion (w, x, y, z) = (0, 1 + 4ε, 0, 0): a half turn whose rotation matrix gives a
    // cosine just under −1.
    halfTurn.orientation = Eigen::Quaterniond(0, 1 + 4 * std::numeric_limits<double>::epsilon(), 0, 0);
    // Guards that the setup really produces the out-of-range cosine.
    ASSERT_LT((slam::Pose::rotationMatrix(halfTurn).trace() - 1) / 2, -1.0);
    source->keyFrame(1).pose = halfTurn;
    slice.writeBack(state);
    // The key frame must still count as turned and be propagated: a half turn about x takes (0, 1,
    // 2) to (0, −1, −2).
    EXPECT_EQ(state.updatedKeyFrameCount, 1);
    EXPECT_TRUE(target->mapPoint(21).position.isApprox(Eigen::Vector3d(0, -1, -2)));
}

TEST_F(SlamSliceWriteBack, LoopClosureWeights) {
    // A closure present in both maps; the source weight 1.5 arrives in the target as 1.0.
    source->addLoopClosure(1, 7).weight = 1.5;
    target->addLoopClosure(1, 7).weight = 0.5;
    // This closure exists only in the source.
    source->addLoopClosure(1, 8).weight = -0.5;
    source->loopClosure(1, 8).relativePose = translated(4);
    slice.writeBack(state);
    EXPECT_EQ(target->loopClosure(1, 7).weight, 1.0);
    ASSERT_TRUE(target->hasLoopClosure(1, 8));
    EXPECT_EQ(target->loopClosure(1, 8).weight, -0.5) << "a new closure is copied whole";
    EXPECT_EQ(target->loopClosure(1, 8).relativePose.position.x(), 4);
}

TEST_F(SlamSliceWriteBack, MissingIdThrows) {
    // Key frame 2 is in neither map, so writeBack throws out_of_range.
    slice.items.push_back(keyFrameItem(2));
    EXPECT_THROW(slice.writeBack(state), std::out_of_range);
}

TEST(SlamKeyPointWorldPosition, BearingTimesDepth) {
    auto map = Map::create();
    map->addCamera(1).model = slam::Camera::Model::create(0, nullptr, 0);
    slam::KeyPointObservation observation;
    observation.depth = 2;
    // Key point (0.75, 0) gives bearing (0.75, 0, 1) / 1.25 = (0.6, 0, 0.8); depth 2 and the
    // pose's 1 m in x make (2.2, 0, 1.6).
    observation.keyPoints.push_back({1, 0.75f, 0});
    Eigen::Vector3d out(9, 9, 9);
    ASSERT_TRUE(slam::KeyPoint::worldPosition(observation, translated(1), *map, out));
    EXPECT_TRUE(out.isApprox(Eigen::Vector3d(1 + 2 * 0.6, 0, 2 * 0.8)));
    // A negative depth returns false and leaves out untouched.
    observation.depth = -0.1f;
    out = {9, 9, 9};
    EXPECT_FALSE(slam::KeyPoint::worldPosition(observation, translated(1), *map, out));
    EXPECT_EQ(out, Eigen::Vector3d(9, 9, 9));
}

TEST(SlamKeyPointWorldPositionDeathTest, ObservationWithoutKeyPoints) {
    auto map = Map::create();
    slam::KeyPointObservation observation;
    observation.depth = 1;
    Eigen::Vector3d out;
    // An observation without key points ends the process with an error message, which the death
    // test matches.
    EXPECT_DEATH(slam::KeyPoint::worldPosition(observation, slam::Pose(), *map, out), "Murvex ERROR: x:17");
}

// The pending key frame and its new map point travel like committed ones: copied out (committed
// in the copy) and written back into the pending records.
TEST(SlamSlicePendingKeyFrame, ExtractAndWriteBack) {
    auto map = Map::create();
    map->addKeyFrame(1);
    // beginKeyFrame starts pending key frame 2, and addPendingMapPoint adds pending point 5.
    map->beginKeyFrame(2).pose = translated(1);
    map->addPendingMapPoint(5).position = {0, 0, 3};
    observe(*map, 2, 5);
    MapSlice slice;
    slice.items = {keyFrameItem(1), keyFrameItem(2), mapPointItem(5)};
    slice.fixed.insert(keyFrameItem(1));

    auto scratch = Map::create();
    // In the scratch copy both are ordinary committed items.
    slice.extract(*map, *scratch);
    ASSERT_EQ(scratch->keyFrame(2).pose.position.x(), 1);
    ASSERT_TRUE(scratch->hasObservation(2, 5));
    scratch->keyFrame(2).pose = translated(2);
    scratch->mapPoint(5).position = {0, 0, 4};

    MapSlice::WriteBackState state;
    state.source = scratch.get();
    state.target = map.get();
    // Results go back into the pending records, reached through pendingKeyFrame() and mapPoint(5,
    // true).
    slice.writeBack(state);
    EXPECT_EQ(map->pendingKeyFrame()->pose.position.x(), 2);
    EXPECT_EQ(map->mapPoint(5, true).position.z(), 4);
    EXPECT_FALSE(map->hasMapPoint(5)) << "still pending";
}

} // namespace
