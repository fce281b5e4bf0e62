/*
 * Checks the read side of TrackStore: choosing a track's frames in three selection modes, and
 * stacking its observations into a measurement vector with stereo data alongside. It also covers
 * depth weights, motion scores, used flags, point and pixel look-ups, per-frame velocities with
 * rolling-shutter and image-time correction, and whole-track histories. The Queries fixture
 * rebuilds the store from its own parameters on each makeFrames call, and several tests change
 * those parameters afterwards and expect the store to follow them. Indices count from the newest
 * frame, so with n frames index i holds frame number n - 1 - i.
 */
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/track_store.hpp"
#include "odometry/track_store_fixture.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::ObservationKey;
using odometry::TrackStore;
using test_support::observe;

constexpr std::int32_t kTrack = 4;

// Parallel lists of the frame and camera fields of a key list, so each can be compared with a
// plain vector.
struct Keys {
    std::vector<std::int32_t> frames;
    std::vector<std::int64_t> cameras;
};

Keys split(const std::vector<ObservationKey> &keys) {
    Keys result;
    for (const ObservationKey &k : keys) {
        result.frames.push_back(k.frameIndex);
        result.cameras.push_back(k.cameraIndex);
    }
    return result;
}

// A store of `count` frames, 0.1 s apart, newest at index 0.
class Queries : public testing::Test {
protected:
    // Replaces any earlier store; frame number n gets time 0.1·n, so after makeFrames(4) index 0
    // holds frame 3 at 0.3 s.
    void makeFrames(std::int32_t count) {
        store = std::make_unique<TrackStore>(parameters);
        for (std::int32_t n = 0; n < count; ++n) store->addFrame(n, 0.1 * n);
    }

    // Runs selectTrackFrames on kTrack with the fixture's generator, so successive calls continue
    // one random stream; only the frame indices of the keys come back, and the return code only
    // through result.
    std::vector<std::int32_t> select(std::int32_t mode, bool stereo = false, std::int32_t *result = nullptr) {
        std::vector<ObservationKey> out;
        std::size_t stereoCount = 99;
        const std::int32_t r = store->selectTrackFrames(kTrack, out, mode, rng, stereo, stereoCount);
        if (result) *result = r;
        return split(out).frames;
    }

    odometry::Parameters parameters;
    std::unique_ptr<TrackStore> store;
    // Seed 0 makes the sampling mode repeatable from run to run.
    std::mt19937 rng{0};
};

TEST_F(Queries, SelectionModes) {
    makeFrames(4);
    // Frame 0 stays unused while 1 to 3 are marked used; modes 0 and 1 still return used frames,
    // while mode 2 takes its share of the one unused frame.
    for (std::int32_t frame = 0; frame < 4; ++frame) observe(*store, frame, kTrack).used = frame > 0;
    EXPECT_EQ(select(0), (std::vector<std::int32_t>{0, 3})); // 3 is the oldest
    EXPECT_EQ(select(1), (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(select(2), (std::vector<std::int32_t>{0})); // round(0.75 x 1) = 1 draw
}

TEST_F(Queries, GapsEndTheScanUnlessAllowed) {
    makeFrames(3);
    // Frame 1 lacks the track, splitting the trail into frame 0 and frame 2.
    observe(*store, 0, kTrack);
    observe(*store, 2, kTrack);
    EXPECT_EQ(select(1), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(select(0), (std::vector<std::int32_t>{0})); // the oldest frame lies past the gap
    parameters.odometry.allowTrackGaps = true;
    // Allowing gaps lets the scan step over frame 1 and reach frame 2.
    EXPECT_EQ(select(1), (std::vector<std::int32_t>{0, 2}));
}

// The draws of the sampling mode as the configuration fixes them: u mod (remaining), the last
// candidate moved into the drawn place.
std::vector<std::int32_t> referenceDraws(std::mt19937 rng, std::vector<std::int32_t> candidates, int draws) {
    // The generator arrives as a copy, so the fixture's generator still starts from the same state
    // when select runs afterwards.
    std::vector<std::int32_t> drawn;
    for (int k = 0; k < draws; ++k) {
        // Swap-with-last removal: with candidates {0, 1, 2, 3, 4} and r = 1, frame 1 is drawn and
        // the list becomes {0, 4, 2, 3}.
        const std::size_t r = rng() % candidates.size();
        drawn.push_back(candidates[r]);
        candidates[r] = candidates.back();
        candidates.pop_back();
    }
    return drawn;
}

TEST_F(Queries, SamplingDrawsRoundedShareAndAlwaysFrameZero) {
    makeFrames(5);
    for (std::int32_t frame = 0; frame < 5; ++frame) observe(*store, frame, kTrack);
    bool sawReplacement = false;
    for (unsigned seed = 0; seed < 20; ++seed) {
        rng.seed(seed);
        std::vector<std::int32_t> expected = referenceDraws(rng, {0, 1, 2, 3, 4}, 4); // 3.75 -> 4
        // A draw list without frame 0 has its first entry replaced by 0, keeping the count at 4;
        // select returns indices in ascending order, hence the sort.
        if (std::find(expected.begin(), expected.end(), 0) == expected.end()) {
            expected.front() = 0;
            sawReplacement = true;
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(select(2), expected) << "seed " << seed;
    }
    // Guards that at least one of the 20 seeds exercised that replacement.
    EXPECT_TRUE(sawReplacement);

    // A share that rounds to nothing still selects frame 0.
    parameters.odometry.trackFrameSampleFraction = 0.05;
    EXPECT_EQ(select(2), (std::vector<std::int32_t>{0}));
}

TEST_F(Queries, StereoListLayouts) {
    makeFrames(3);
    for (std::int32_t frame = 0; frame < 3; ++frame) {
        TrackStore::Observation &o = observe(*store, frame, kTrack, true);
        // Slot 0 reads camera 2 and slot 1 camera 3 in every frame, so key camera fields can be
        // told apart from slot numbers.
        o.cameraIndex = {2, 3};
    }
    std::vector<ObservationKey> out;
    std::size_t stereoCount = 0;
    // Mode 1 with stereo lists every slot-0 key first, then every slot-1 key, each in frame order;
    // stereoCount counts the three frames with both cameras.
    EXPECT_EQ(store->selectTrackFrames(kTrack, out, 1, rng, true, stereoCount), 1);
    EXPECT_EQ(split(out).frames, (std::vector<std::int32_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(split(out).cameras, (std::vector<std::int64_t>{2, 2, 2, 3, 3, 3}));
    EXPECT_EQ(stereoCount, 3u);

    // Without frame 1's second camera the call returns 2 and lists only slot-0 keys; the same out
    // vector is refilled rather than extended.
    store->frameAt(1)->observations[kTrack].cameraIndex[1] = -1;
    EXPECT_EQ(store->selectTrackFrames(kTrack, out, 1, rng, true, stereoCount), 2);
    EXPECT_EQ(split(out).cameras, (std::vector<std::int64_t>{2, 2, 2}));
    EXPECT_EQ(stereoCount, 3u);
    // A mono request on the same data also returns 2.
    EXPECT_EQ(store->selectTrackFrames(kTrack, out, 1, rng, false, stereoCount), 2);

    // With gaps allowed: slot-0 keys, then slot-1 keys, the camera field holding the slot.
    parameters.odometry.allowTrackGaps = true;
    EXPECT_EQ(store->selectTrackFrames(kTrack, out, 1, rng, true, stereoCount), 0);
    EXPECT_EQ(split(out).frames, (std::vector<std::int32_t>{0, 1, 2, 0, 2}));
    EXPECT_EQ(split(out).cameras, (std::vector<std::int64_t>{0, 0, 0, 1, 1}));
    // Only frames 0 and 2 still hold both cameras.
    EXPECT_EQ(stereoCount, 2u);
}

TEST_F(Queries, SelectionOfATrackFrameZeroLacksIsAnError) {
    makeFrames(2);
    observe(*store, 1, kTrack);
    std::vector<ObservationKey> out;
    std::size_t stereoCount = 0;
    // The newest frame lacks the track, and the store is expected to throw rather than return an
    // empty list.
    EXPECT_THROW(store->selectTrackFrames(kTrack, out, 1, rng, false, stereoCount), std::out_of_range);
}

TEST_F(Queries, StackingAndStereoHandOver) {
    makeFrames(2);
    TrackStore::Observation &a = observe(*store, 0, kTrack, true);
    a.cameras[0].normalized = {0.1, 0.2};
    a.cameras[0].velocity = {1, 2};
    a.cameras[1].normalized = {0.3, 0.4};
    a.stereoValid = true;
    a.stereoPoint = {0.1, 0.2, 0.5};
    a.stereoPointCovariance = Eigen::Matrix3d::Identity() * 2;
    a.stereoPointDerivative.setConstant(3);
    TrackStore::Observation &b = observe(*store, 1, kTrack);
    b.cameras[0].normalized = {0.5, 0.6};

    // Each key names a frame index and an observation slot; z stacks the normalized coordinates in
    // key order: frame 0 slot 0, frame 1 slot 0, frame 0 slot 1.
    const std::vector<ObservationKey> refs{{0, 0}, {1, 0}, {0, 1}};
    // coordinates starts with five entries and must come back with exactly three, one per key.
    std::vector<Eigen::Vector2d> coordinates(5), velocities;
    Eigen::VectorXd z;
    store->collectTrackObservations(kTrack, refs, coordinates, velocities, z);
    Eigen::VectorXd expected(6);
    expected << 0.1, 0.2, 0.5, 0.6, 0.3, 0.4;
    EXPECT_EQ(z, expected);
    ASSERT_EQ(coordinates.size(), 3u);
    EXPECT_EQ(coordinates[2], Eigen::Vector2d(0.3, 0.4));
    EXPECT_EQ(velocities[0], Eigen::Vector2d(1, 2));

    // checkTrackFrames writes one record per key, copying stereo point, covariance and derivative
    // where the frame has them, and returns true only when every listed key has a stereo point; an
    // empty key list gives true.
    std::vector<odometry::ObservationCamera> records(3);
    EXPECT_FALSE(store->checkTrackFrames(kTrack, refs, records)); // frame 1 has no stereo point
    EXPECT_TRUE(records[0].hasStereoPoint);
    EXPECT_EQ(records[0].stereoPoint, a.stereoPoint);
    EXPECT_EQ(records[0].stereoPointCovariance, a.stereoPointCovariance);
    EXPECT_EQ(records[0].stereoPointDerivative, a.stereoPointDerivative);
    EXPECT_FALSE(records[1].hasStereoPoint);
    EXPECT_TRUE(store->checkTrackFrames(kTrack, {{0, 0}}, records));
    EXPECT_TRUE(store->checkTrackFrames(kTrack, {}, records));

    records.resize(2);
    // A record list shorter than the keys, a frame index past the two frames, and a track observed
    // nowhere each throw std::out_of_range.
    EXPECT_THROW(store->checkTrackFrames(kTrack, refs, records), std::out_of_range);
    EXPECT_THROW(store->collectTrackObservations(kTrack, {{2, 0}}, coordinates, velocities, z), std::out_of_range);
    EXPECT_THROW(store->collectTrackObservations(kTrack + 1, {{0, 0}}, coordinates, velocities, z),
        std::out_of_range);
}

TEST_F(Queries, DepthWeight) {
    makeFrames(1);
    // -1 marks a missing depth: first the newest frame lacks the track, then it holds it with the
    // stereo point as observe leaves it.
    EXPECT_EQ(store->observationWeight(kTrack), -1.0f);
    observe(*store, 0, kTrack);
    EXPECT_EQ(store->observationWeight(kTrack), -1.0f);
    store->firstFrame().observations[kTrack].stereoPoint.z() = 0.5;
    // 2.0 is the inverse of the 0.5 depth.
    EXPECT_EQ(store->observationWeight(kTrack), 2.0f);
}

TEST_F(Queries, Scores) {
    makeFrames(3);
    observe(*store, 0, kTrack).cameras[0].pixel = {10, 10};
    observe(*store, 1, kTrack).cameras[0].pixel = {13, 6};
    observe(*store, 2, kTrack).cameras[0].pixel = {50, 50};
    // 7 is the sum of absolute pixel differences from frame 0 to frame 1, |13 - 10| + |6 - 10|;
    // the pair from frame 1 to frame 2 would give 37 + 44.
    EXPECT_EQ(store->trackObservationScore(kTrack, 0.05f, 1), 7.0f);
    EXPECT_EQ(store->trackObservationScore(kTrack, 0.05f, 2), 2.0f); // round(0.75 x 2)

    // A used frame is skipped but still the previous observation of the next counted one.
    store->frameAt(0)->observations[kTrack].used = true;
    EXPECT_EQ(store->trackObservationScore(kTrack, 0.05f, 2), 1.0f); // frame 1 pairs with frame 0
    EXPECT_EQ(store->trackObservationScore(kTrack, 0.05f, 0), 7.0f);
    store->frameAt(1)->observations[kTrack].used = true;
    store->frameAt(2)->observations[kTrack].used = true;
    EXPECT_EQ(store->trackObservationScore(kTrack, 0.05f, 0), 37.0f + 44.0f); // the oldest counts

    // Different first cameras make no pair.
    store->frameAt(1)->observations[kTrack].used = false;
    store->frameAt(1)->observations[kTrack].cameraIndex[0] = 1;
    EXPECT_EQ(store->trackObservationScore(kTrack, 0.05f, 1), 0.0f);

    // With gaps allowed, a one-camera observation weighs monoWeight.
    parameters.odometry.allowTrackGaps = true;
    store->frameAt(1)->observations[kTrack].cameraIndex[0] = 0;
    // The 0.05 passed as second argument scales the frame 0 to frame 1 distance of 7.
    EXPECT_FLOAT_EQ(store->trackObservationScore(kTrack, 0.05f, 1), 0.05f * 7);
}

TEST_F(Queries, UsedFlags) {
    makeFrames(3);
    for (std::int32_t frame = 0; frame < 3; ++frame) observe(*store, frame, kTrack);
    // With mode 1 the listed key leaves the flag untouched; with mode 2 only the listed frame is
    // marked, and mode 0 with no keys marks every frame.
    store->markTrackUsed(kTrack, {{1, 0}}, 1);
    EXPECT_FALSE(store->frameAt(1)->observations[kTrack].used);
    store->markTrackUsed(kTrack, {{1, 0}}, 2);
    EXPECT_TRUE(store->frameAt(1)->observations[kTrack].used);
    EXPECT_FALSE(store->frameAt(2)->observations[kTrack].used);
    store->markTrackUsed(kTrack, {}, 0);
    for (std::int32_t frame = 0; frame < 3; ++frame) EXPECT_TRUE(store->frameAt(frame)->observations[kTrack].used);
}

TEST_F(Queries, PointAndPixelLookUps) {
    makeFrames(4);
    // With no observation of the track the result is the frame count, 4.
    EXPECT_EQ(store->oldestFrameWithTrack(kTrack), 4u);
    TrackStore::Observation &o = observe(*store, 1, kTrack);
    o.stereoPoint = {0.1, -0.2, 0.25};
    o.cameraIndex[0] = 1;
    o.cameras[0].pixel = {12.5, 7.25};
    std::size_t frameIndex = 9;
    std::int32_t camera = -1;
    Eigen::Vector3d point;
    ASSERT_TRUE(store->findObservation(kTrack, frameIndex, camera, point));
    // The stereo point (0.1, -0.2, 0.25) comes back as (x / z, y / z, 1 / z) = (0.4, -0.8, 4.0).
    EXPECT_TRUE(point.isApprox(Eigen::Vector3d(0.4, -0.8, 4.0), 1e-15));
    // frameIndex and camera are outputs: the first frame holding the track and its slot-0 camera.
    EXPECT_EQ(frameIndex, 1u);
    EXPECT_EQ(camera, 1);
    EXPECT_FALSE(store->findObservation(kTrack, frameIndex, camera, point, 2)); // frame 2 lacks it
    EXPECT_EQ(frameIndex, 2u);
    EXPECT_FALSE(store->findObservation(kTrack, frameIndex, camera, point, 0, 1));
    EXPECT_EQ(frameIndex, 1u);

    float pixel[2] = {0, 0};
    // The pixel of the first frame holding the track is copied out as two floats.
    ASSERT_TRUE(store->findFirstObservation(kTrack, pixel, frameIndex, camera));
    EXPECT_EQ(pixel[0], 12.5f);
    EXPECT_EQ(pixel[1], 7.25f);
    EXPECT_EQ(frameIndex, 1u);

    std::size_t first = 0, last = 0;
    Eigen::Vector2d firstNormalized, lastNormalized;
    // A pair needs two observations of the track; with only frame 1 holding it the call fails.
    EXPECT_FALSE(store->findObservationPair(kTrack, first, last, camera, firstNormalized, lastNormalized));
    observe(*store, 3, kTrack).cameras[0].normalized = {0.7, 0.8};
    o.cameras[0].normalized = {0.1, 0.2};
    // first and last are the newest and oldest frames with the track, 1 and 3, returned with their
    // slot-0 normalized coordinates.
    ASSERT_TRUE(store->findObservationPair(kTrack, first, last, camera, firstNormalized, lastNormalized));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 3u);
    EXPECT_EQ(firstNormalized, Eigen::Vector2d(0.1, 0.2));
    EXPECT_EQ(lastNormalized, Eigen::Vector2d(0.7, 0.8));
    EXPECT_EQ(store->oldestFrameWithTrack(kTrack), 3u);

    // Frame 1 gone: no track in frame 0 or 1, and a gap right after frame 0.
    store->frameAt(1)->observations.clear();
    EXPECT_FALSE(store->findFirstObservation(kTrack, pixel, frameIndex, camera));
    EXPECT_FALSE(store->findObservation(kTrack, frameIndex, camera, point));
}

// Two frames at 1.0 s and 0.9 s; raw coordinates (0.11, 0.2) and (0.1, 0.2) in slot 0.
class Velocity : public Queries {
protected:
    // Velocities here come out as (0.11 - 0.1) / (1.0 - 0.9) = (0.1, 0); rowFraction 0.5 puts both
    // observations on the middle row, where the rolling-shutter shift is zero.
    void SetUp() override {
        makeFrames(2);
        store->frameAt(0)->time = 1.0;
        store->frameAt(1)->time = 0.9;
        for (std::int32_t frame = 0; frame < 2; ++frame) {
            TrackStore::CameraObservation &c = observe(*store, frame, kTrack).cameras[0];
            c.rawNormalized = c.normalized = frame == 0 ? Eigen::Vector2d(0.11, 0.2) : Eigen::Vector2d(0.1, 0.2);
            c.rowFraction = 0.5;
        }
    }
    // Slot 0 of kTrack in the given frame.
    TrackStore::CameraObservation &slot0(std::int32_t frame) {
        return store->frameAt(frame)->observations[kTrack].cameras[0];
    }
};

TEST_F(Velocity, FromTheTwoNewestFrames) {
    // Both readout times give the same result because each row fraction is 0.5.
    for (double readout : {0.0, 0.03}) {
        store->updateTrackVelocity(kTrack, readout);
        for (std::int32_t frame = 0; frame < 2; ++frame) {
            EXPECT_TRUE(slot0(frame).velocity.isApprox(Eigen::Vector2d(0.1, 0), 1e-12)) << readout;
            // Middle-row observations keep their raw coordinates.
            EXPECT_EQ(slot0(frame).normalized, slot0(frame).rawNormalized);
        }
    }
}

TEST_F(Velocity, RollingShutterMovesObservationsToTheMiddleRow) {
    slot0(0).rowFraction = 0.9;
    store->updateTrackVelocity(kTrack, 0.05);
    // dt = 0.1 + (0.9 - 0.5) x 0.05 = 0.12
    const Eigen::Vector2d velocity(0.01 / 0.12, 0);
    EXPECT_TRUE(slot0(0).velocity.isApprox(velocity, 1e-12));
    // Only frame 0 sits off the middle row, so it alone moves back by (0.9 - 0.5) × 0.05 s of
    // motion.
    EXPECT_TRUE(slot0(0).normalized.isApprox(Eigen::Vector2d(0.11, 0.2) - 0.4 * 0.05 * velocity, 1e-12));
    EXPECT_EQ(slot0(1).normalized, slot0(1).rawNormalized);

    // Without correction dt is the plain 0.1 s frame gap.
    parameters.odometry.correctRollingShutter = false;
    store->updateTrackVelocity(kTrack, 0.05);
    EXPECT_TRUE(slot0(0).velocity.isApprox(Eigen::Vector2d(0.1, 0), 1e-12));
}

// A frame's images may lie up to half an IMU interval from the sample that carries them: a point
// moving steadily in the image must land where it was at each frame's own time.
TEST_F(Velocity, ImagesOffsetFromTheirFrameMoveToItsTime) {
    const Eigen::Vector2d start(0.1, 0.2), rate(0.4, -0.1); // normalised position at t = 0, per s
    const std::array<std::array<double, 2>, 3> offsets = {{{0.0025, 0.0}, {0.0, -0.0025}, {-0.002, 0.0024}}};
    for (const auto &offset : offsets) {
        for (std::int32_t frame = 0; frame < 2; ++frame) {
            TrackStore::Frame &f = *store->frameAt(frame);
            f.imageOffset = offset[static_cast<std::size_t>(frame)];
            // For offsets {0.0025, 0}, frame 0's raw x is 0.1 + 1.0025 × 0.4 = 0.501, which the
            // store must bring back to 0.1 + 1.0 × 0.4 = 0.5.
            slot0(frame).rawNormalized = start + (f.time + f.imageOffset) * rate;
        }
        // A zero readout time keeps the rolling-shutter term out, so only the image offsets act.
        store->updateTrackVelocity(kTrack, 0);
        for (std::int32_t frame = 0; frame < 2; ++frame) {
            const double time = store->frameAt(frame)->time;
            EXPECT_TRUE(slot0(frame).velocity.isApprox(rate, 1e-9)) << offset[0] << " " << offset[1];
            EXPECT_TRUE(slot0(frame).normalized.isApprox(start + time * rate, 1e-12)) << offset[0] << " " << offset[1];
        }
    }
}

TEST_F(Velocity, ThirdFrameGivesTheOlderVelocity) {
    // The new frame at 1.1 s becomes index 0.
    store->addFrame(2, 1.1);
    observe(*store, 0, kTrack).cameras[0].rawNormalized = {0.15, 0.2};
    // With readout 0 the new observation's row fraction has no effect.
    store->updateTrackVelocity(kTrack, 0);
    // Index 0 pairs with index 1: (0.15 - 0.11) / 0.1 = 0.4; index 1 keeps the velocity from its
    // pair with index 2, 0.1.
    EXPECT_TRUE(slot0(0).velocity.isApprox(Eigen::Vector2d(0.4, 0), 1e-12));
    EXPECT_TRUE(slot0(1).velocity.isApprox(Eigen::Vector2d(0.1, 0), 1e-12));
}

TEST_F(Velocity, NoneForEqualTimes) {
    store->frameAt(1)->time = 1.0;
    // Equal frame times give no usable interval, and both velocities must stay zero even with a
    // readout time.
    store->updateTrackVelocity(kTrack, 0.03);
    EXPECT_EQ(slot0(0).velocity, Eigen::Vector2d::Zero());
    EXPECT_EQ(slot0(1).velocity, Eigen::Vector2d::Zero());
}

TEST_F(Queries, TrackHistory) {
    makeFrames(3);
    observe(*store, 0, 1).cameras[0].pixel = {1, 1};
    observe(*store, 1, 1).cameras[0].pixel = {2, 2};
    observe(*store, 2, 1).cameras[0].pixel = {3, 3};
    observe(*store, 2, 2).cameras[0].pixel = {4, 4};
    std::map<std::int32_t, TrackStore::TrackPixels> tracks{{9, {}}};
    // collectTracks replaces the map's contents: the prefilled entry 9 is gone, leaving tracks 1
    // and 2.
    store->collectTracks(tracks);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(tracks[1].inNewestFrame);
    // Pixels run from the newest frame to the oldest.
    EXPECT_EQ(tracks[1].pixels,
        (std::vector<Eigen::Vector2d>{Eigen::Vector2d(1, 1), Eigen::Vector2d(2, 2), Eigen::Vector2d(3, 3)}));
    // Track 2 is seen only in the oldest frame.
    EXPECT_FALSE(tracks[2].inNewestFrame);
    EXPECT_EQ(tracks[2].pixels.size(), 1u);
}

} // namespace
