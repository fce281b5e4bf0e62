/*
 * Checks how TrackStore keeps its trail of frames: addFrame puts each new frame at index 0 and,
 * once the trail is full, drops one older frame and returns its index. The tests trace which index
 * goes as binary tiers and slow slots follow a drop counter, and how unobserved, kept and
 * SLAM-constrained frames change that choice. They then cover point slots, pruning of tracks
 * absent from the newest frame, removal of the first frame, index checks, frame look-ups and the
 * constructor's checks on the settings.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/track_store.hpp"
#include "odometry/track_store_fixture.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::TrackStore;
using test_support::fillObserved;
using test_support::frameNumbers;
using test_support::observe;

// Drops of a full, fully observed store: each step adds a frame, then observes the new frame.
std::vector<std::int32_t> dropSequence(TrackStore &store, int drops, std::int32_t firstNumber) {
    std::vector<std::int32_t> dropped;
    for (int k = 0; k < drops; ++k) {
        dropped.push_back(store.addFrame(firstNumber + k, 0.1 * (firstNumber + k)));
        // Observing track 1 in each new frame keeps the trail free of unobserved frames, which
        // would change the drop choice.
        observe(store, 0, 1);
    }
    return dropped;
}

TEST(TrackStore, NewStoreWithPlaceholderFrame) {
    const odometry::Parameters parameters;
    TrackStore store(parameters);
    EXPECT_EQ(store.frameCount(), 0u);
    // Even with no frames the nearest index is 0, while frameIndexOf reports -1.
    EXPECT_EQ(store.nearestFrameIndex(3.0), 0);
    EXPECT_EQ(store.frameIndexOf(0), -1);
    EXPECT_EQ(store.addFrame(0, 0.0), 20); // nothing dropped: the trail's last position
    EXPECT_EQ(store.frameCount(), 1u);
    // With one frame, any time maps to index 0.
    EXPECT_EQ(store.nearestFrameIndex(-7.0), 0);
    EXPECT_EQ(store.nearestFrameIndex(7.0), 0);
    EXPECT_EQ(store.frameIndexOf(5), -1);
    EXPECT_EQ(store.frameIndexOf(0), 0);
    EXPECT_FALSE(store.firstFrame().level);
}

struct DropCase {
    const char *name;
    int slowSlots;
    int slowDropInterval;
    std::vector<std::int32_t> expected;
};

class DropPattern : public testing::TestWithParam<DropCase> {};

TEST_P(DropPattern, FollowsTheBinaryTiers) {
    odometry::Parameters parameters;
    parameters.odometry.trailSlowSlotCount = GetParam().slowSlots;
    parameters.odometry.trailSlowDropInterval = GetParam().slowDropInterval;
    TrackStore store(parameters);
    // 21 frames fill the default trail, so each further addFrame drops one frame.
    fillObserved(store, 21);
    const auto &expected = GetParam().expected;
    EXPECT_EQ(dropSequence(store, static_cast<int>(expected.size()), 21), expected);
    EXPECT_EQ(store.frameCount(), 21u);
    // The counter advances once per drop here.
    EXPECT_EQ(store.getDropCounter(), static_cast<std::int32_t>(expected.size()));
}

// Defaults drop at 17 plus the number of trailing zero bits of the counter: counter 1 gives 17, 4
// gives 19, 8 gives 20. With two slow slots every odd drop takes index 15 and the even drops
// follow the same pattern on half the counter: counter 8 gives 17 + 2 = 19, counter 16 gives 20.
INSTANTIATE_TEST_SUITE_P(TrackStore, DropPattern,
    testing::Values(DropCase{"Defaults", 0, 2, {17, 18, 17, 19, 17, 18, 17, 20, 17, 18}},
        DropCase{"SlowSlots", 2, 2, {15, 17, 15, 18, 15, 17, 15, 19, 15, 17, 15, 18, 15, 17, 15, 20}}),
    [](const testing::TestParamInfo<DropCase> &info) { return info.param.name; });

TEST(TrackStore, DropRemovesTheFrameAtTheReturnedIndex) {
    const odometry::Parameters parameters;
    TrackStore store(parameters);
    fillObserved(store, 21);
    std::vector<std::int32_t> expected = frameNumbers(store);
    // Index 17 of 21 holds frame number 3; the older frames shift one place and frame 21 enters
    // empty at index 0.
    EXPECT_EQ(store.addFrame(21, 2.1), 17);
    expected.erase(expected.begin() + 17);
    expected.insert(expected.begin(), 21);
    EXPECT_EQ(frameNumbers(store), expected);
    EXPECT_TRUE(store.firstFrame().observations.empty());
}

TEST(TrackStore, UnobservedFramesGoFirstWithoutCounting) {
    const odometry::Parameters parameters;
    TrackStore store(parameters);
    fillObserved(store, 21);
    store.frameAt(5)->observations.clear();
    const std::int32_t oldest = store.frameNumberAt(20);
    // With an empty frame at index 5 the oldest frame goes instead of the tier choice 17, and the
    // drop counter does not advance.
    EXPECT_EQ(store.addFrame(21, 2.1), 20);
    EXPECT_EQ(store.frameIndexOf(oldest), -1);
    // Observing the new frame leaves only the old empty frame, now at index 6, unobserved.
    observe(store, 0, 1);
    EXPECT_EQ(store.addFrame(22, 2.2), 20);
    EXPECT_EQ(store.getDropCounter(), 0);

    // A kept oldest frame: the next older one toward the empty frame goes.
    observe(store, 0, 1);
    store.keepFrame(store.frameNumberAt(20));
    EXPECT_EQ(store.addFrame(23, 2.3), 19);
    EXPECT_EQ(store.getDropCounter(), 0);

    odometry::Parameters keepUnobserved;
    keepUnobserved.odometry.trailKeepUnobservedFrames = true;
    TrackStore other(keepUnobserved);
    fillObserved(other, 21);
    other.frameAt(5)->observations.clear();
    // With unobserved frames kept, the tier choice 17 stands.
    EXPECT_EQ(other.addFrame(21, 2.1), 17);
}

TEST(TrackStore, KeptFramesAreSkippedUntilOnlyTheForcedDropIsLeft) {
    const odometry::Parameters parameters;
    TrackStore store(parameters);
    fillObserved(store, 21);
    store.keepFrame(store.frameNumberAt(17));
    // Counter 1 names 17, which is kept; counter 2 names 18.
    EXPECT_EQ(store.addFrame(21, 2.1), 18);
    EXPECT_EQ(store.getDropCounter(), 2);
    observe(store, 0, 1);

    TrackStore all(parameters);
    fillObserved(all, 21);
    // Every frame number 0 to 20 is kept.
    for (std::int32_t n = 0; n < 21; ++n) all.keepFrame(n);
    const std::int32_t atT = all.frameNumberAt(17);
    // With every frame kept, index 17 is still dropped and the counter has run to 21.
    EXPECT_EQ(all.addFrame(21, 2.1), 17);
    EXPECT_EQ(all.frameIndexOf(atT), -1);
    EXPECT_EQ(all.getDropCounter(), 21);
}

TEST(TrackStore, SlamConstrainedFramesStayOnlyInConstraintModes) {
    for (const int mode : {0, 1, 2, 3, 4, 5, 6}) {
        for (const bool feedback : {false, true}) {
            odometry::Parameters parameters;
            parameters.slam.slamFeedback = feedback;
            parameters.slam.slamFeedbackMode = mode;
            TrackStore store(parameters);
            fillObserved(store, 21);
            // setFrameNumbers marks the frame at index 17 as constrained; removeFrameUnlessKept
            // reports whether it removed that frame.
            store.setFrameNumbers({store.frameNumberAt(17)});
            const bool protects = feedback && (mode == 1 || mode == 2 || mode == 5 || mode == 6);
            EXPECT_EQ(store.removeFrameUnlessKept(17), !protects) << "mode " << mode << " feedback " << feedback;
        }
    }
}

TEST(TrackStore, ReleasesKeptFramesFromTheFront) {
    const odometry::Parameters parameters;
    TrackStore store(parameters);
    for (std::int32_t n : {4, 8, 12, 15}) store.keepFrame(n);
    // Only numbers below the bound go, so 4 survives a bound of 4; the kept list needs no frames
    // in the store.
    store.releaseKeptFramesBefore(4);
    EXPECT_EQ(store.getKeptFrames(), (std::vector<std::int32_t>{4, 8, 12, 15}));
    store.releaseKeptFramesBefore(10);
    EXPECT_EQ(store.getKeptFrames(), (std::vector<std::int32_t>{12, 15}));
    store.releaseKeptFramesBefore(100);
    EXPECT_TRUE(store.getKeptFrames().empty());
}

TEST(TrackStore, PointSlots) {
    odometry::Parameters parameters;
    parameters.odometry.statePointCount = 2;
    TrackStore store(parameters);
    // statePointCount sets the number of slots, each free as -1.
    EXPECT_EQ(store.getPointSlots(), (std::vector<std::int32_t>{-1, -1}));
    // Each allocation takes the lowest free slot and stores the track id there; with both slots
    // taken the call returns -1.
    EXPECT_EQ(store.allocateSlot(7), 0);
    EXPECT_EQ(store.allocateSlot(9), 1);
    EXPECT_EQ(store.allocateSlot(11), -1);
    store.clearSlots();
    EXPECT_EQ(store.getPointSlots(), (std::vector<std::int32_t>{-1, -1}));
}

TEST(TrackStore, PruningFollowsTheNewestFrame) {
    odometry::Parameters parameters;
    parameters.odometry.statePointCount = 3;
    TrackStore store(parameters);
    for (std::int32_t n = 0; n < 6; ++n) store.addFrame(n, 0.1 * n);
    for (std::int32_t frame = 0; frame < 6; ++frame) observe(store, frame, 1);
    observe(store, 4, 3); // frame 0 lacks track 3
    observe(store, 1, 2);
    observe(store, 0, 2);
    // Track 3 takes slot 0 and track 1 slot 1.
    store.allocateSlot(3);
    store.allocateSlot(1);
    // Track 3, absent from the newest frame, is removed from frame 4 and frees slot 0; track 1
    // keeps slot 1.
    store.updateTrackList();
    EXPECT_FALSE(store.frameAt(4)->observations.contains(3));
    EXPECT_EQ(store.getPointSlots(), (std::vector<std::int32_t>{-1, 1, -1}));
    // Frame 5 holds only track 1.
    EXPECT_EQ(store.frameAt(5)->observations.size(), 1u);

    // An emptied frame 2 empties every older frame.
    store.frameAt(2)->observations.clear();
    // Track 2 is placed in frame 3 to show that even a track of the newest frame is cleared past
    // the empty frame.
    observe(store, 3, 2);
    store.updateTrackList();
    for (std::int32_t frame : {3, 4, 5}) EXPECT_TRUE(store.frameAt(frame)->observations.empty()) << frame;
    // Frame 1 keeps tracks 1 and 2.
    EXPECT_EQ(store.frameAt(1)->observations.size(), 2u);
}

TEST(TrackStore, RemoveFirstFrameEmptiesTheNextOne) {
    const odometry::Parameters parameters;
    TrackStore store(parameters);
    store.addFrame(1, 1.0); // B
    observe(store, 0, 5);
    store.addFrame(2, 2.0); // A
    observe(store, 0, 5);
    store.frameAt(0)->level = true;
    store.addFrame(3, 3.0); // P
    // Removing P leaves A first: its observations are cleared but its time and level flag stay,
    // and B keeps track 5.
    store.removeFirstFrame();
    EXPECT_EQ(frameNumbers(store), (std::vector<std::int32_t>{2, 1}));
    EXPECT_TRUE(store.firstFrame().observations.empty());
    EXPECT_EQ(store.timeAt(0), 2.0);
    EXPECT_TRUE(store.firstFrame().level);
    EXPECT_TRUE(store.frameAt(1)->observations.contains(5));
    store.removeFirstFrame();
    // With B the only frame left, a further removal throws.
    EXPECT_THROW(store.removeFirstFrame(), std::out_of_range);
}

TEST(TrackStore, IndexedAccessorsCheckTheirIndex) {
    const odometry::Parameters parameters;
    TrackStore store(parameters);
    EXPECT_THROW(store.firstFrame(), std::out_of_range);
    store.addFrame(3, 0.5);
    store.addFrame(4, 0.6);
    // frameAt answers out-of-range indices with nullptr, while the other accessors throw
    // std::out_of_range.
    EXPECT_EQ(store.frameAt(2), nullptr);
    EXPECT_EQ(store.frameAt(-1), nullptr);
    EXPECT_THROW(store.frameNumberAt(2), std::out_of_range);
    EXPECT_THROW(store.frameNumberAt(-1), std::out_of_range);
    EXPECT_THROW(store.timeAt(2), std::out_of_range);
    EXPECT_THROW(store.removeFrameUnlessKept(2), std::out_of_range);
    EXPECT_THROW(store.removeFrameUnlessKept(-1), std::out_of_range);
    // Index 1 holds the first frame added, number 3; index 0 holds the newest, at 0.6 s.
    EXPECT_EQ(store.frameNumberAt(1), 3);
    EXPECT_EQ(store.timeAt(0), 0.6);
}

TEST(TrackStore, FrameLookUps) {
    const odometry::Parameters parameters;
    TrackStore store(parameters);
    store.addFrame(7, 1.0);
    store.addFrame(7, 2.0);
    store.addFrame(9, 3.0);
    EXPECT_EQ(store.frameIndexOf(7), 1); // the smallest index
    EXPECT_EQ(store.nearestFrameIndex(2.5), 0); // tie between 3.0 and 2.0
    EXPECT_EQ(store.nearestFrameIndex(1.6), 1);
    // A time before every frame maps to the oldest index.
    EXPECT_EQ(store.nearestFrameIndex(-4), 2);
    std::vector<odometry::ObservationKey> keys{{9, 9}};
    // listFrames replaces the keys with one per frame, in index order, each carrying the given
    // camera.
    store.listFrames(keys, 1);
    ASSERT_EQ(keys.size(), 3u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].frameIndex, static_cast<std::int32_t>(i));
        EXPECT_EQ(keys[i].cameraIndex, 1);
    }
}

TEST(TrackStore, RefusesSettingsThatWouldFailMidStream) {
    struct Case {
        const char *name;
        void (*apply)(odometry::Parameters &);
    };
    // Each case breaks one setting on default parameters, and the constructor must throw
    // std::invalid_argument for it.
    const Case cases[] = {
        {"selection mode 3", [](odometry::Parameters &p) { p.odometry.trackFrameSelectionMode = 3; }},
        {"selection mode -1", [](odometry::Parameters &p) { p.odometry.trackFrameSelectionMode = -1; }},
        {"stride 0", [](odometry::Parameters &p) { p.odometry.visualUpdateFrameStride = 0; }},
        {"stride -2", [](odometry::Parameters &p) { p.odometry.visualUpdateFrameStride = -2; }},
        {"trail shorter than slow slots and tiers",
            [](odometry::Parameters &p) {
                p.odometry.camPoseCount = 5;
                p.odometry.trailSlowSlotCount = 2;
            }},
        {"no trail", [](odometry::Parameters &p) { p.odometry.camPoseCount = 0; }},
        {"negative tiers", [](odometry::Parameters &p) { p.odometry.trailBinaryTierCount = -1; }},
        {"slow drop interval 0",
            [](odometry::Parameters &p) {
                p.odometry.trailSlowSlotCount = 2;
                p.odometry.trailSlowDropInterval = 0;
            }},
        {"sample fraction above 1", [](odometry::Parameters &p) { p.odometry.trackFrameSampleFraction = 1.5; }},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        c.apply(parameters);
        EXPECT_THROW(TrackStore store(parameters), std::invalid_argument) << c.name;
    }
    // Six poses with two slow slots and sampling mode 2 is the smallest trail accepted here; five
    // poses with two slow slots were refused above.
    odometry::Parameters shortest;
    shortest.odometry.camPoseCount = 6;
    shortest.odometry.trailSlowSlotCount = 2; // T = 1
    shortest.odometry.trackFrameSelectionMode = 2;
    EXPECT_NO_THROW(TrackStore store(shortest));
    shortest.odometry.trailSlowSlotCount = 0;
    shortest.odometry.trailSlowDropInterval = 0; // unused without slow slots
    EXPECT_NO_THROW(TrackStore store(shortest));
}

TEST(TrackStore, ShortestTrailStillThinsByTiers) {
    odometry::Parameters parameters;
    parameters.odometry.camPoseCount = 4;
    parameters.odometry.trailBinaryTierCount = 3; // T = 1: the dense rule has no candidate
    TrackStore store(parameters);
    // The drops run 1 plus the trailing zero bits of the counter: counter 8 gives 1 + 3 = 4.
    fillObserved(store, 5);
    // The tiers start right after the newest trail frame.
    EXPECT_EQ(dropSequence(store, 8, 5), (std::vector<std::int32_t>{1, 2, 1, 3, 1, 2, 1, 4}));
}

} // namespace
