/*
 * Exercises slam::Map: record defaults, chaining of odometry links, ordered listing, the pending
 * key frame's life (begin, commit, discard), cascading removal of observations, map points,
 * landmarks, loop closures and priors, descriptor length rules, exception texts of failed lookups,
 * NaN detection and the stability of record addresses. Most tests start from SlamMapFixture and
 * end with consistent(), which checks test_support::mapIsConsistent against the fixture's id lists
 * after each round of changes. Pending records are reached only by passing true as the extra
 * lookup argument until the pending key frame is committed.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map.hpp"
#include "slam/map/map_invariants.hpp"

namespace {

using slam::Map;

// Builds a link with an identity relative pose and every uncertainty entry set to value, for tests
// where only the link's presence matters.
slam::OdometryLink someLink(float value = 0.01f) {
    slam::Uncertainty uncertainty;
    uncertainty.fill(value);
    return {slam::Pose(), uncertainty};
}

// Key frames 1 -> 2 -> 3 (previous pointers and odometry links); map point 10 seen by all,
// 11 by 1 and 2, 12 by 2 only, 13 by 3 only.
class SlamMapFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (int id : {1, 2, 3}) {
            // Key frame n sits at x = n, so positions differ between key frames.
            map->addKeyFrame(id).pose.position = {double(id), 0, 0};
            if (id > 1) {
                // Each key frame after the first points back to its predecessor and gets a link
                // from it, which builds the chain 1 -> 2 -> 3.
                map->setPreviousKeyFrame(id, id - 1);
                map->addOdometryLink(id - 1, id) = someLink();
            }
        }
        for (int id : {10, 11, 12, 13}) map->addMapPoint(id).position = {0, 0, double(id)};
        for (auto [k, m] : {std::pair{1, 10}, {2, 10}, {3, 10}, {1, 11}, {2, 11}, {2, 12}, {3, 13}}) {
            // Each observation gets one key point with x = key frame id and y = map point id, so a
            // later read shows which observation it reached (key frame 2, point 12 gives y = 12).
            map->addObservation(k, m).keyPoints.push_back({1, float(k), float(m)});
        }
    }

    ::testing::AssertionResult consistent() const { return test_support::mapIsConsistent(*map, ids); }

    std::unique_ptr<Map> map = Map::create();
    // Holds every id a test may create (key frames up to 5, map points up to 23, landmarks 30 and
    // 31), so mapIsConsistent can be given the same lists in every test.
    test_support::MapIds ids{{1, 2, 3, 4, 5}, {10, 11, 12, 13, 20, 21, 22, 23}, {30, 31}};
};

TEST(SlamMapRecords, Defaults) {
    const slam::KeyPointObservation observation;
    EXPECT_EQ(observation.depth, -1.0f);
    EXPECT_FALSE(observation.stereo);
    EXPECT_TRUE(observation.keyPoints.empty());
    EXPECT_EQ(slam::LandmarkObservation().landmarkId, -1);
    const slam::KeyFrame keyFrame;
    EXPECT_FALSE(keyFrame.vioPriorEnabled);
    EXPECT_EQ(keyFrame.previous, nullptr);
    EXPECT_EQ(keyFrame.pointCloud, nullptr);

    auto map = Map::create();
    EXPECT_EQ(map->descriptorSize(), 0);
    EXPECT_EQ(map->pendingKeyFrame(), nullptr);
    EXPECT_FALSE(map->hasFixedGauge());
    // addLoopClosure starts a closure with weight 1.
    EXPECT_EQ(map->addLoopClosure(1, 2).weight, 1.0);
    // loopClosure on a pair that has no closure yet still returns a record, with keyFrameA 0 and
    // weight 1; addLoopClosure on the same pair afterwards returns it with keyFrameB set to 4.
    const slam::LoopClosure &created = map->loopClosure(3, 4);
    EXPECT_EQ(created.keyFrameA, 0);
    EXPECT_EQ(created.weight, 1.0);
    EXPECT_EQ(map->addLoopClosure(3, 4).keyFrameB, 4);
}

TEST(SlamMapRecords, OdometryLinkChain) {
    slam::Pose aToB, bToC;
    aToB.position = {1, 0, 0};
    bToC.position = {0, 2, 0};
    bToC.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    slam::Uncertainty first, second;
    for (int i = 0; i < 18; ++i) {
        first[i] = float(i);
        second[i] = 0.5f;
    }
    // chain composes a-b and then b-c into one link; its kind is 1, while a default link has kind
    // 0.
    const slam::OdometryLink chained = slam::OdometryLink::chain({aToB, first}, {bToC, second});
    EXPECT_EQ(chained.kind, 1);
    EXPECT_EQ(slam::OdometryLink().kind, 0);
    // b-c applied after a-b: (1, 0, 0) rotated by 90 degrees about z, then moved by (0, 2, 0).
    EXPECT_TRUE(chained.relativePose().position.isApprox(Eigen::Vector3d(0, 3, 0)));
    // a-b has no rotation, so the composed orientation is b-c's alone.
    EXPECT_TRUE(chained.relativePose().orientation.isApprox(bToC.orientation));
    // The 18 uncertainty entries are summed entry by entry: entry 4 gives 4 + 0.5 = 4.5.
    for (int i = 0; i < 18; ++i) EXPECT_EQ(chained.uncertainty()[i], float(i) + 0.5f);
}

TEST_F(SlamMapFixture, ListsInOrderAndBothWays) {
    std::vector<int> ascending, descending;
    for (const slam::KeyFrame &keyFrame : map->keyFrames()) ascending.push_back(keyFrame.id);
    for (const slam::KeyFrame &keyFrame : map->keyFramesReversed()) descending.push_back(keyFrame.id);
    EXPECT_EQ(ascending, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(descending, (std::vector<int>{3, 2, 1}));
    // A map point lists its observing key frames in ascending id order.
    EXPECT_EQ(map->observingKeyFrames(10), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(map->observationCount(11), 2u);
    // Per-key-frame lists follow the order the observations were added; the stale-id test below
    // lists 13 before 10.
    EXPECT_EQ(map->keyFrameMapPointIds(2), (std::vector<int>{10, 11, 12}));
    std::vector<int> viewed;
    for (const slam::KeyPointObservation &observation : map->keyFrameObservations(2)) viewed.push_back(observation.mapPointId);
    EXPECT_EQ(viewed, (std::vector<int>{10, 11, 12}));
    // Index 2 of key frame 2's observations is point 12, and its key point's y holds that id.
    EXPECT_EQ(map->keyFrameObservations(2)[2].keyPoints.at(0).y, 12.0f);
    EXPECT_EQ(map->keyFrame(3).previous, &map->keyFrame(2));
    EXPECT_TRUE(consistent());
}

TEST_F(SlamMapFixture, CommitMovesObservedPendingMapPoints) {
    // beginKeyFrame makes key frame 4 pending; until commit, it and its new map points are visible
    // only when true is passed as the extra argument.
    slam::KeyFrame &pending = map->beginKeyFrame(4);
    pending.time = 4.5;
    map->setPreviousKeyFrame(4, 3);
    map->addOdometryLink(3, 4) = someLink();
    map->addPendingMapPoint(20).position = {1, 2, 3};
    map->addPendingMapPoint(21); // never observed
    map->addObservation(4, 20);
    // The pending key frame can observe an already committed map point such as 13.
    map->addObservation(4, 13);
    EXPECT_TRUE(map->hasMapPoint(20, true));
    EXPECT_FALSE(map->hasMapPoint(20));
    EXPECT_EQ(&map->keyFrame(4, true), map->pendingKeyFrame());
    // A plain lookup does not see the pending key frame and throws std::out_of_range.
    EXPECT_THROW(map->keyFrame(4), std::out_of_range);
    EXPECT_TRUE(consistent());

    // Commit keeps the record's address and fields, moves map point 20 along because key frame 4
    // observes it, and drops map point 21, which nothing observes.
    slam::KeyFrame &committed = map->commitPendingKeyFrame();
    EXPECT_EQ(map->pendingKeyFrame(), nullptr);
    EXPECT_EQ(&committed, &map->keyFrame(4));
    EXPECT_EQ(committed.time, 4.5);
    EXPECT_EQ(committed.previous, &map->keyFrame(3));
    EXPECT_EQ(map->mapPoint(20).position, Eigen::Vector3d(1, 2, 3));
    EXPECT_FALSE(map->hasMapPoint(21, true));
    EXPECT_EQ(map->observingKeyFrames(13), (std::vector<int>{3, 4}));
    EXPECT_TRUE(consistent());
    // With nothing pending, a second commit throws std::logic_error.
    EXPECT_THROW(map->commitPendingKeyFrame(), std::logic_error);
}

TEST_F(SlamMapFixture, DiscardRemovesOnlyWhatThePendingKeyFrameAloneHeld) {
    map->beginKeyFrame(4);
    map->setPreviousKeyFrame(4, 3);
    map->addOdometryLink(3, 4) = someLink();
    map->addPendingMapPoint(20);
    map->addObservation(4, 20); // only the pending key frame
    map->addObservation(4, 13); // shared with key frame 3
    map->addPrior(4);
    map->addLoopClosure(4, 1);
    map->addLoopClosure(2, 4);
    // Discard takes the pending key frame with its own map point 20, its observation of 13, link
    // 3-4, its prior and both loop closures that involve it, whichever side it is on.
    map->discardPendingKeyFrame();

    EXPECT_EQ(map->pendingKeyFrame(), nullptr);
    EXPECT_FALSE(map->hasMapPoint(20, true));
    EXPECT_TRUE(map->hasMapPoint(13));
    EXPECT_EQ(map->observingKeyFrames(13), (std::vector<int>{3}));
    EXPECT_FALSE(map->hasObservation(4, 13));
    EXPECT_FALSE(map->hasOdometryLink(3, 4));
    EXPECT_TRUE(map->hasOdometryLink(2, 3));
    EXPECT_FALSE(map->hasLoopClosure(2, 4));
    EXPECT_TRUE(consistent());
    // Calling discard again is allowed and leaves the map as it is.
    map->discardPendingKeyFrame(); // nothing pending: no effect
}

// A new map point of the pending key frame that an earlier key frame also observes, but the
// pending key frame itself does not (or no longer), goes with its observations.
TEST_F(SlamMapFixture, DroppedPendingMapPointsTakeTheirObservations) {
    // Runs the commit path and then the discard path on one fixture.
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        // Round one leaves map point 21 observed by key frame 2, so round two uses 22 and 23 to
        // avoid that id.
        const int unseen = commit ? 20 : 22, seen = unseen + 1;
        map->beginKeyFrame(4);
        map->addPendingMapPoint(unseen);
        // unseen is observed only by key frame 3, never by the pending key frame, so it is dropped
        // on commit as well as on discard, together with key frame 3's observation of it.
        map->addObservation(3, unseen);
        map->addPendingMapPoint(seen);
        map->addObservation(4, seen);
        // seen survives a commit and then keeps key frame 2 as its only observer once key frame 4
        // is removed; on discard it goes, taking key frame 2's observation with it.
        map->addObservation(2, seen);
        if (commit) {
            map->commitPendingKeyFrame();
            EXPECT_TRUE(map->hasMapPoint(seen));
            map->removeKeyFrame(4);
            EXPECT_EQ(map->observingKeyFrames(seen), (std::vector<int>{2}));
        } else {
            map->discardPendingKeyFrame();
            EXPECT_FALSE(map->hasMapPoint(seen, true));
            EXPECT_FALSE(map->hasObservation(2, seen));
        }
        EXPECT_FALSE(map->hasMapPoint(unseen, true));
        EXPECT_FALSE(map->hasObservation(3, unseen));
        // In both rounds key frame 3's list is back to the fixture's {10, 13}.
        EXPECT_EQ(map->keyFrameMapPointIds(3), (std::vector<int>{10, 13}));
        EXPECT_TRUE(consistent());
    }
}

TEST_F(SlamMapFixture, LastObservationTakesTheMapPoint) {
    slam::DescriptorObservationImpl<32> descriptor;
    // A descriptor on map point 12 shows that descriptors go with the map point.
    map->addDescriptor(12, descriptor, 32);
    // Point 12 had only this observation, so the map point goes with it, and later lookups of 12
    // throw std::out_of_range.
    map->removeObservation(2, 12);
    EXPECT_FALSE(map->hasMapPoint(12));
    EXPECT_THROW(map->hasDescriptors(12), std::out_of_range);
    EXPECT_THROW(map->observationCount(12), std::out_of_range);
    // Map point 11 still has key frame 2, so it stays.
    map->removeObservation(1, 11);
    EXPECT_TRUE(map->hasMapPoint(11));
    EXPECT_EQ(map->keyFrameMapPointIds(1), (std::vector<int>{10}));
    EXPECT_TRUE(consistent());

    map->removeKeyFrameObservations(2); // 11 loses its last observer; 10 stays with 1 and 3
    EXPECT_FALSE(map->hasMapPoint(11));
    EXPECT_EQ(map->observingKeyFrames(10), (std::vector<int>{1, 3}));
    EXPECT_TRUE(map->keyFrameMapPointIds(2).empty());
    EXPECT_TRUE(consistent());
}

TEST_F(SlamMapFixture, RemovingAKeyFrameRepointsItsSuccessor) {
    // Key frame 2 must not hold links on both sides when it is removed, so link 1-2 goes first.
    map->removeOdometryLink(1, 2);
    map->addLoopClosure(2, 3);
    map->addLoopClosure(1, 2);
    map->addPrior(2);
    // Key frame 3 takes over 2's previous; link 2-3, map point 12 (seen only by 2), 2's
    // observation of 11, its loop closures and its priors all go with it.
    map->removeKeyFrame(2);
    EXPECT_EQ(map->keyFrame(3).previous, &map->keyFrame(1));
    EXPECT_FALSE(map->hasOdometryLink(2, 3));
    EXPECT_FALSE(map->hasMapPoint(12));
    EXPECT_EQ(map->observingKeyFrames(11), (std::vector<int>{1}));
    EXPECT_FALSE(map->hasLoopClosure(1, 2));
    EXPECT_TRUE(map->loopClosures(2).empty());
    EXPECT_TRUE(map->priors(2).empty());
    EXPECT_TRUE(consistent());

    map->removeKeyFrame(1); // the first key frame: its successor has no previous any more
    EXPECT_EQ(map->keyFrame(3).previous, nullptr);
    EXPECT_TRUE(consistent());
}

TEST_F(SlamMapFixture, PendingKeyFrameIsTheSuccessorOfTheLastOne) {
    map->beginKeyFrame(4);
    map->setPreviousKeyFrame(4, 3);
    map->removeOdometryLink(2, 3);
    // Link 2-3 is removed first so key frame 3 can be removed; the pending key frame's previous
    // then follows back to 2.
    map->removeKeyFrame(3);
    EXPECT_EQ(map->pendingKeyFrame()->previous, &map->keyFrame(2));
    // Removing the pending id with true passed acts as a discard.
    map->removeKeyFrame(4, true); // the pending id: a discard
    EXPECT_EQ(map->pendingKeyFrame(), nullptr);
    EXPECT_TRUE(consistent());
}

// Every key frame that points to the removed one follows it back, not only the next by id;
// and the next by id keeps its own previous when that is another key frame.
TEST_F(SlamMapFixture, NoPreviousPointerDangles) {
    map->addKeyFrame(4);
    // Key frame 4 branches off 2 and key frame 5 off 3, so two key frames point at removable ones.
    map->setPreviousKeyFrame(4, 2); // a branch off key frame 2
    map->addKeyFrame(5);
    map->setPreviousKeyFrame(5, 3);
    map->removeOdometryLink(1, 2);
    map->removeKeyFrame(2);
    EXPECT_EQ(map->keyFrame(3).previous, &map->keyFrame(1));
    EXPECT_EQ(map->keyFrame(4).previous, &map->keyFrame(1));
    // With 3's previous cleared, key frame 5 inherits null when 3 is removed.
    map->keyFrame(3).previous = nullptr;
    map->removeKeyFrame(3); // next by id is 4, whose previous is 1, not 3
    EXPECT_EQ(map->keyFrame(4).previous, &map->keyFrame(1));
    EXPECT_EQ(map->keyFrame(5).previous, nullptr);
    EXPECT_TRUE(consistent());
}

TEST_F(SlamMapFixture, RemovingAKeyFrameWithBothLinksIsAnInternalError) {
    // Key frame 2 has links to both 1 and 3, so its removal ends the process with the map's
    // internal error report, matched here by its text.
    EXPECT_DEATH(map->removeKeyFrame(2), "Murvex ERROR: x:347");
    // Chained first, as the SLAM pipeline does, the removal goes through.
    map->addOdometryLink(1, 3) = slam::OdometryLink::chain(map->odometryLink(1, 2), map->odometryLink(2, 3));
    // Link 1-3 now spans the gap, so key frame 2 keeps only link 1-2, which its removal takes with
    // it.
    map->removeOdometryLink(2, 3);
    map->removeKeyFrame(2);
    EXPECT_TRUE(map->hasOdometryLink(1, 3));
    EXPECT_FALSE(map->hasOdometryLink(1, 2));
    EXPECT_TRUE(consistent());
}

TEST_F(SlamMapFixture, LandmarkCascades) {
    map->addLandmark(30).corners.assign(4, Eigen::Vector3d::Ones());
    map->addLandmark(31);
    // Landmark 30 is observed by key frames 1, 2 and 3, each observation tagged with its key frame
    // id as cameraId.
    for (int k : {1, 2, 3}) map->addLandmarkObservation(k, 30).cameraId = k;
    map->addLandmarkObservation(2, 31);
    EXPECT_EQ(map->landmarkObservationCount(30), 3u);
    // Landmark observations are listed in the order they were added, so 31 follows 30 for key
    // frame 2.
    EXPECT_EQ(map->keyFrameLandmarkObservations(2)[1].landmarkId, 31);
    EXPECT_TRUE(consistent());

    map->removeLandmarkObservation(3, 30);
    EXPECT_EQ(map->landmarkObservationCount(30), 2u);
    map->removeOdometryLink(1, 2);
    // Link 1-2 goes first so removing key frame 2 is allowed; landmark 31 loses its only observer
    // and goes, while 30 keeps key frame 1.
    map->removeKeyFrame(2); // 31 was its own; 30 is shared with key frame 1
    EXPECT_FALSE(map->hasLandmark(31));
    EXPECT_TRUE(map->hasLandmark(30));
    EXPECT_EQ(map->landmarkObservationCount(30), 1u);
    EXPECT_TRUE(consistent());

    map->removeLandmarkObservation(1, 30); // the last one
    EXPECT_FALSE(map->hasLandmark(30));
    EXPECT_TRUE(consistent());

    map->addLandmark(30);
    map->addLandmarkObservation(1, 30);
    map->addLandmarkObservation(3, 30);
    // removeLandmark also takes every key frame's observation of that landmark.
    map->removeLandmark(30);
    EXPECT_TRUE(map->keyFrameLandmarkIds(1).empty());
    EXPECT_FALSE(map->hasLandmarkObservation(3, 30));
    EXPECT_TRUE(consistent());
}

TEST_F(SlamMapFixture, PriorsAndLoopClosures) {
    EXPECT_TRUE(map->loopClosures(1).empty());
    EXPECT_TRUE(map->priors(1).empty());
    EXPECT_EQ(map->findPrior(1, 1), nullptr);
    map->addPrior(1);
    slam::Prior::Payload payload;
    payload.time = 7;
    // Key frame 1 now has two priors: a default one and one assigned payload time 7.
    map->addPrior(1) = slam::Prior(payload);
    // With those two priors, findPrior(1, 1) returns the one with payload time 7 and findPrior(1,
    // 2) returns null.
    ASSERT_NE(map->findPrior(1, 1), nullptr);
    EXPECT_EQ(map->findPrior(1, 1)->payload().time, 7);
    EXPECT_EQ(map->findPrior(1, 2), nullptr);
    const slam::Prior *first = &map->priors(1).front();
    for (int i = 0; i < 100; ++i) map->addPrior(1);
    // After 100 more priors, the first prior keeps its address.
    EXPECT_EQ(first, &map->priors(1).front()); // appending keeps earlier priors in place
    map->removePriors(1);
    EXPECT_TRUE(map->priors(1).empty());

    map->addLoopClosure(1, 3).weight = 0.25;
    map->addLoopClosure(1, 2);
    std::vector<int> others;
    // A key frame's loop closures are listed by keyFrameB in ascending order: 3 was added before
    // 2, yet 2 comes first.
    for (const slam::LoopClosure &closure : map->loopClosures(1)) others.push_back(closure.keyFrameB);
    EXPECT_EQ(others, (std::vector<int>{2, 3}));
    EXPECT_EQ(map->loopClosure(1, 3).weight, 0.25);
}

TEST_F(SlamMapFixture, DescriptorsKeepTheMapLength) {
    slam::DescriptorObservationImpl<32> descriptor;
    descriptor.descriptor[5] = 7;
    descriptor.logScaledDistance = 1.5f;
    // The first descriptor sets the map's descriptorSize to 32, and every later addDescriptor must
    // pass that length.
    map->addDescriptor(10, descriptor, 32);
    descriptor.descriptor[5] = 8;
    map->addDescriptor(10, descriptor, 32);
    EXPECT_EQ(map->descriptorSize(), 32);
    EXPECT_TRUE(map->hasDescriptors(10));
    EXPECT_FALSE(map->hasDescriptors(11));
    EXPECT_EQ(map->descriptors(10).size(), 2u);
    // Each add stores the bytes as they were at the call: the first stored descriptor keeps 7, the
    // second has 8.
    EXPECT_EQ(map->descriptors(10)[1].data()[5], 8);

    auto other = Map::create();
    other->addMapPoint(10);
    for (int i = 0; i < 3; ++i) other->addDescriptor(10, slam::DescriptorObservationImpl<32>(), 32);
    // Copying replaces the target's three descriptors with the source's two; no surplus is kept.
    map->copyDescriptorsTo(10, *other);
    ASSERT_EQ(other->descriptors(10).size(), 2u); // surplus dropped
    EXPECT_EQ(other->descriptors(10)[0].data()[5], 7);
    // The stored record is a DescriptorObservationImpl<32>, so logScaledDistance is copied with
    // the bytes.
    EXPECT_EQ(static_cast<const slam::DescriptorObservationImpl<32> &>(other->descriptors(10)[0]).logScaledDistance, 1.5f);

    // Lengths other than the map's 32 throw std::invalid_argument.
    EXPECT_THROW(map->addDescriptor(10, descriptor, 48), std::invalid_argument);
    EXPECT_THROW(map->addDescriptor(10, descriptor, 64), std::invalid_argument);
    map->clearDescriptors(10);
    EXPECT_FALSE(map->hasDescriptors(10));
    // clear empties key frames and map points but keeps descriptorSize at 32.
    map->clear();
    EXPECT_EQ(map->descriptorSize(), 32);
    EXPECT_EQ(map->keyFrameCount(), 0u);
    EXPECT_EQ(map->mapPointCount(), 0u);
}

TEST(SlamMapCameras, AddKeepsExistingCameras) {
    auto map = Map::create();
    slam::Camera &camera = map->addCamera(1000000);
    EXPECT_EQ(camera.id, 1000000);
    EXPECT_EQ(camera.model, nullptr);
    camera.pose.position = {0, 1, 0};
    // Adding an id that already exists returns the existing camera unchanged, with the pose set
    // earlier.
    EXPECT_EQ(&map->addCamera(1000000), &camera);
    EXPECT_EQ(map->addCamera(1000000).pose.position, Eigen::Vector3d(0, 1, 0));
    map->addCamera(5);
    std::vector<int> listed;
    for (const slam::Camera &c : map->cameras()) listed.push_back(c.id);
    // Cameras are listed in ascending id order.
    EXPECT_EQ(listed, (std::vector<int>{5, 1000000}));
    map->clearCameras();
    EXPECT_EQ(map->cameraCount(), 0u);
    EXPECT_FALSE(map->hasCamera(5));
}

TEST_F(SlamMapFixture, LookupTexts) {
    const Map &constMap = *map;
    struct Case {
        const char *name;
        std::function<void()> lookup;
        const char *text;
    };
    // The text of each failed lookup depends on how records are reached: keyed records,
    // per-key-frame indices, or positions in a returned view.
    const char *ordered = "invalid map<K, T> key";
    const char *hashed = "invalid unordered_map<K, T> key";
    const char *index = "invalid vector subscript";
    const Case cases[] = {
        {"keyFrame", [&] { map->keyFrame(9); }, ordered},
        {"const keyFrame", [&] { constMap.keyFrame(9, true); }, ordered},
        {"setPreviousKeyFrame", [&] { map->setPreviousKeyFrame(3, 9); }, ordered},
        {"removeKeyFrame", [&] { map->removeKeyFrame(9); }, ordered},
        {"camera", [&] { map->camera(9); }, ordered},
        {"mapPoint", [&] { map->mapPoint(99, true); }, ordered},
        {"landmark", [&] { constMap.landmark(30); }, ordered},
        {"odometryLink", [&] { map->odometryLink(1, 3); }, ordered},
        {"observation", [&] { map->observation(1, 12); }, hashed},
        {"landmarkObservation", [&] { constMap.landmarkObservation(1, 30); }, hashed},
        {"observingKeyFrames", [&] { map->observingKeyFrames(99); }, hashed},
        {"keyFrameMapPointIds", [&] { map->keyFrameMapPointIds(9); }, hashed},
        {"keyFrameObservations", [&] { map->keyFrameObservations(9); }, hashed},
        {"keyFrameLandmarkObservations", [&] { map->keyFrameLandmarkObservations(9); }, hashed},
        {"removeObservation", [&] { map->removeObservation(1, 99); }, hashed},
        {"removeMapPoints", [&] { map->removeMapPoints({10, 99}); }, hashed},
        {"removeLandmark", [&] { map->removeLandmark(30); }, hashed},
        {"descriptors", [&] { map->descriptors(99); }, hashed},
        {"observation view", [&] { map->keyFrameObservations(1)[2]; }, index},
        {"descriptor view", [&] {
             // Only one descriptor exists, so index 1 is past the end.
             map->addDescriptor(10, slam::DescriptorObservationImpl<32>(), 32);
             map->descriptors(10)[1];
         }, index},
    };
    // Each lookup must throw std::out_of_range with its text; a lookup that returns normally is
    // reported as a failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.lookup();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
    // The find variants return null where the plain lookups throw.
    EXPECT_EQ(map->findKeyFrame(9), nullptr);
    EXPECT_EQ(map->findObservation(1, 12), nullptr);
    EXPECT_EQ(map->findOdometryLink(1, 3), nullptr);
    // A refused removal changed nothing.
    EXPECT_TRUE(map->hasMapPoint(10));
    EXPECT_TRUE(consistent());
}

TEST_F(SlamMapFixture, ContainsNaNRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(map->containsNaN());
    // Each field gets a NaN and is then reset before the next one, so every check tests a single
    // field.
    map->keyFrame(2).vioPose.position.x() = nan;
    EXPECT_FALSE(map->containsNaN()); // vioPose is not checked
    map->keyFrame(2).pose.position.y() = nan;
    EXPECT_TRUE(map->containsNaN());
    map->keyFrame(2).pose.position.y() = 0;
    map->keyFrame(2).pose.orientation.w() = nan;
    EXPECT_TRUE(map->containsNaN());
    map->keyFrame(2).pose.orientation.w() = 1;
    map->mapPoint(11).position.z() = nan;
    EXPECT_TRUE(map->containsNaN());
    map->mapPoint(11).position.z() = 1;
    map->beginKeyFrame(4);
    // Pending map points and the pending key frame's pose are checked as well, and become
    // reachable for reset only with true passed.
    map->addPendingMapPoint(20).position.x() = nan;
    EXPECT_TRUE(map->containsNaN());
    map->mapPoint(20, true).position.x() = 0;
    EXPECT_FALSE(map->containsNaN());
    map->pendingKeyFrame()->pose.position.z() = nan;
    EXPECT_TRUE(map->containsNaN());
    // Discarding takes the key frame with the NaN pose, so the map is free of NaN again.
    map->discardPendingKeyFrame();
    EXPECT_FALSE(map->containsNaN());
}

// Map points removed without includePending stay listed by the pending key frame; that key
// frame can still be discarded or, once committed, removed.
TEST_F(SlamMapFixture, StaleIdsOfThePendingKeyFrame) {
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        map->beginKeyFrame(4);
        map->addObservation(4, 13);
        map->addObservation(4, 10);
        // Passing false removes map point 13 but leaves its id in the pending key frame's list, as
        // the next check shows.
        map->removeMapPoints({13}, false);
        EXPECT_EQ(map->keyFrameMapPointIds(4), (std::vector<int>{13, 10}));
        EXPECT_FALSE(map->hasObservation(4, 13));
        if (commit) {
            map->commitPendingKeyFrame();
            map->removeKeyFrame(4);
        } else {
            map->discardPendingKeyFrame();
        }
        // Both paths get rid of key frame 4 despite the stale id.
        EXPECT_FALSE(map->findKeyFrame(4, true));
        EXPECT_EQ(map->observingKeyFrames(10), (std::vector<int>{1, 2, 3}));
        // Restores map point 13 and key frame 3's observation of it so round two starts from the
        // fixture's state.
        map->addMapPoint(13);
        map->addObservation(3, 13);
    }
}

// A caller may pass one of the map's own lists, which the removal itself changes.
TEST_F(SlamMapFixture, RemoveMapPointsGivenAMapList) {
    // Removes 10, 11 and 12 while passing key frame 2's own list; key frame 1 saw only 10 and 11,
    // so its list ends empty.
    map->removeMapPoints(map->keyFrameMapPointIds(2));
    for (int id : {10, 11, 12}) EXPECT_FALSE(map->hasMapPoint(id)) << id;
    EXPECT_TRUE(map->hasMapPoint(13));
    EXPECT_TRUE(map->keyFrameMapPointIds(1).empty());
    EXPECT_TRUE(consistent());
}

TEST_F(SlamMapFixture, RecordsStayInPlace) {
    map->addCamera(1);
    map->addLandmark(30);
    map->addLandmarkObservation(1, 30);
    map->addLoopClosure(1, 2);
    // Takes the address of one record of each kind before 2900 more of each are added.
    const void *before[] = {&map->keyFrame(1), &map->mapPoint(10), &map->observation(1, 10), &map->camera(1),
        &map->landmark(30), &map->landmarkObservation(1, 30), &map->loopClosure(1, 2).weight,
        &map->odometryLink(1, 2)};
    // Ids start at 100 so they never meet the fixture's ids; key frame 1 also gains 2900
    // observations and loop closures.
    for (int i = 100; i < 3000; ++i) {
        map->addKeyFrame(i);
        map->addMapPoint(i);
        map->addObservation(i, i);
        map->addObservation(1, i);
        map->addCamera(i);
        map->addLandmark(i);
        map->addLandmarkObservation(i, i);
        map->addLoopClosure(1, i);
        map->addOdometryLink(i, i + 1);
    }
    const void *after[] = {&map->keyFrame(1), &map->mapPoint(10), &map->observation(1, 10), &map->camera(1),
        &map->landmark(30), &map->landmarkObservation(1, 30), &map->loopClosure(1, 2).weight,
        &map->odometryLink(1, 2)};
    for (std::size_t i = 0; i < std::size(before); ++i) EXPECT_EQ(before[i], after[i]) << i;
}

} // namespace
