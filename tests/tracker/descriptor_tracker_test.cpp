#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cameras/frame_set_config.hpp"
#include "odometry/debug_api.hpp"
#include "parameters/parameters.hpp"
#include "support/allocation_counter.hpp"
#include "tracker/descriptor_test_scene.hpp"
#include "tracker/descriptor_tracker.hpp"

namespace {

using descriptor_scene::Scene;
using tracker::DescriptorTracker;
using tracker::Feature;
using tracker::TrackerOutput;

// Camera 0 is seen whole by camera 1's matching; camera-1 features left of x = 600 are also
// in camera 0 and start no tracks of their own.
const std::vector<tracker::OverlapRect> kStereoOverlaps = {{1, 0, 0, 0, 640, 400}, {0, 1, 0, 0, 600, 400}};

struct TrackerRun {
    odometry::Parameters parameters;
    std::unique_ptr<DescriptorTracker> tracker;
    TrackerOutput output;

    // A handful of tracks is too few for the outlier tests, which then reject them all.
    void noOutlierTests() {
        parameters.tracker.useMonoRansac = false;
        parameters.tracker.useStereoRansac = false;
    }
    void build(int kind, std::vector<tracker::OverlapRect> overlaps, bool cellCulling = true) {
        tracker = DescriptorTracker::build(kind, cellCulling, overlaps, parameters);
    }
    const TrackerOutput &step(const std::vector<tracker::Frame *> &frames, int frameNumber) {
        tracker->process(frames, descriptor_scene::identityPrediction(), 0.1 * frameNumber, frameNumber, output,
            nullptr);
        return output;
    }
};

// Every written track against the scene: the same id always follows the same scene point,
// stereo observations go from a lower to a higher camera and show the same point, ages grow
// by one per frame set, and the descriptor lists point at the descriptors of this frame set.
class KnownMotion : public ::testing::TestWithParam<bool> {};

TEST_P(KnownMotion, TracksFollowTheirScenePointsOverTwentyFiveFrameSets) {
    const bool freak = GetParam();
    Scene scene(freak, 300);
    TrackerRun run;
    run.build(freak ? 2 : 1, kStereoOverlaps);

    std::map<int, int> sceneOfTrack;
    std::map<std::pair<int, int>, std::set<int>> tracksOfScene; // (scene point, camera) -> ids
    std::map<int, std::uint64_t> previousAge;
    int stereoMatches = 0, written = 0;
    for (int k = 0; k < 25; ++k) {
        const TrackerOutput &out = run.step(scene.frameSet(k), k);
        ASSERT_EQ(out.trackDescriptors.size(), out.tracks.size());
        ASSERT_EQ(out.descriptorSize, out.tracks.empty() ? 0 : static_cast<std::int64_t>(scene.descriptorBytes()));
        ASSERT_EQ(out.descriptors.size(), out.keyPoints.size() * scene.descriptorBytes());
        std::map<int, std::uint64_t> ages;
        for (std::size_t t = 0; t < out.tracks.size(); ++t) {
            const Feature &f = out.tracks[t];
            ++written;
            ASSERT_EQ(f.frameNumber, k);
            ASSERT_TRUE(Feature::isGood(f.status[0]));
            const auto *own = scene.at(f.frameIndex[0], f.point[0]);
            ASSERT_NE(own, nullptr) << "track " << f.id << " is not at a feature of its camera";
            const auto known = sceneOfTrack.emplace(f.id, own->first);
            EXPECT_EQ(known.first->second, own->first) << "track " << f.id << " jumped to another point";
            tracksOfScene[{own->first, f.frameIndex[0]}].insert(f.id);
            const auto before = previousAge.find(f.id);
            EXPECT_EQ(f.age, before == previousAge.end() ? 1u : before->second + 1) << "track " << f.id;
            ages[f.id] = f.age;

            const auto &slots = out.trackDescriptors[t].slot;
            ASSERT_TRUE(slots[0].present);
            const auto &header = out.keyPoints.at(slots[0].index).header;
            const float size = freak ? scene.sizes[own->first] : 1.0f;
            EXPECT_EQ(header, (std::array<float, 5>{0, 0, 0, size, -1}));
            EXPECT_TRUE(std::equal(own->second.begin(), own->second.begin() + scene.descriptorBytes(),
                out.descriptors.begin() + slots[0].index * scene.descriptorBytes()));

            EXPECT_EQ(slots[1].present, f.status[1] != Feature::UNSET);
            if (Feature::isGood(f.status[1])) {
                ++stereoMatches;
                EXPECT_GT(f.frameIndex[1], f.frameIndex[0]);
                const auto *other = scene.at(f.frameIndex[1], f.point[1]);
                ASSERT_NE(other, nullptr);
                EXPECT_EQ(other->first, own->first) << "stereo match of track " << f.id;
                EXPECT_TRUE(std::equal(other->second.begin(), other->second.begin() + scene.descriptorBytes(),
                    out.descriptors.begin() + slots[1].index * scene.descriptorBytes()));
            }
        }
        previousAge = ages;
    }
    // Ids persist: nearly every scene point keeps one track per camera for the whole run.
    int single = 0;
    for (const auto &entry : tracksOfScene) single += entry.second.size() == 1;
    EXPECT_GE(single, static_cast<int>(tracksOfScene.size() * 95 / 100));
    EXPECT_GT(stereoMatches, written / 2);
    // Ages are not capped at camPoseCount (20).
    std::uint64_t oldest = 0;
    for (const auto &entry : previousAge) oldest = std::max(oldest, entry.second);
    EXPECT_EQ(oldest, 25u);
}

INSTANTIATE_TEST_SUITE_P(OrbAndFreak, KnownMotion, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Freak" : "Orb"; });

// One feature in a single camera, then the same position with `bits` descriptor bits flipped:
// matched (same track, age 2) up to 0.2 of the bits, a new track beyond.
struct BitCase {
    bool freak;
    int bits;
    bool matched;
};

class DistanceLimit : public ::testing::TestWithParam<BitCase> {};

TEST_P(DistanceLimit, HoldsAtTheBitBoundary) {
    const BitCase c = GetParam();
    Scene scene(c.freak, 0, {Eigen::Matrix4d::Identity()});
    TrackerRun run;
    run.noOutlierTests();
    run.build(c.freak ? 2 : 1, {});
    std::array<std::uint8_t, 64> d{};
    scene.seen.assign(1, {});
    scene.add(0, -1, 100, 100, d);
    ASSERT_EQ(run.step(scene.rig->frames, 0).tracks.size(), 1u);
    for (int b = 0; b < c.bits; ++b) d[b / 8] ^= static_cast<std::uint8_t>(1u << (b % 8));
    scene.rig->frames[0]->orbFeatures.clear();
    scene.rig->frames[0]->descriptorFeatures.clear();
    scene.add(0, -1, 100, 100, d);
    const TrackerOutput &out = run.step(scene.rig->frames, 1);
    ASSERT_EQ(out.tracks.size(), 1u);
    EXPECT_EQ(out.tracks[0].id, c.matched ? 1 : 2);
    EXPECT_EQ(out.tracks[0].age, c.matched ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, DistanceLimit,
    ::testing::Values(BitCase{false, 51, true}, BitCase{false, 52, false}, BitCase{true, 102, true},
        BitCase{true, 103, false}));

// One camera: a feature at (100, 100), then candidates in the next frame set. The prediction
// is given, so the score's pixel term and the border rule can be set up exactly.
struct ScoreCase {
    const char *name;
    float pixelWeight;
    Feature::Point predicted;
    Feature::Point expected; // where track 1 continues; (-1, -1): it does not
};

class MatchScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(MatchScore, PicksTheLowestScoreInsideTheImage) {
    const ScoreCase c = GetParam();
    Scene scene(false, 0, {Eigen::Matrix4d::Identity()});
    TrackerRun run;
    run.noOutlierTests();
    run.parameters.tracker.descriptorPixelDistanceWeight = c.pixelWeight;
    run.build(1, {});
    std::array<std::uint8_t, 64> d{};
    scene.seen.assign(1, {});
    scene.add(0, 0, 100, 100, d);
    tracker::TrackerOutput out;
    run.tracker->process(scene.rig->frames, descriptor_scene::identityPrediction(), 0, 0, out, nullptr);

    scene.rig->frames[0]->orbFeatures.clear();
    scene.seen.assign(1, {});
    // A: exact descriptor 40 px (72 px at 720, so 0.36 added) from the prediction; B: 20 of
    // 256 bits off (0.078), at the prediction. C: exact, at the image corner.
    std::array<std::uint8_t, 64> off = d;
    off[0] = off[1] = 0xff;
    off[2] = 0x0f;
    scene.add(0, 1, c.predicted.x + 40, c.predicted.y, d);
    scene.add(0, 2, c.predicted.x, c.predicted.y, off);
    scene.add(0, 3, 0, 0, d);
    // Beside a prediction on the border: an exact candidate that a search there would find.
    if (c.expected.x < 0) scene.add(0, 4, std::min(c.predicted.x, 639.0f), std::min(c.predicted.y, 399.0f), d);
    const auto predict = [&](const std::vector<Feature::Point> &points, const std::vector<int> &,
                             const tracker::Frame *, const tracker::Frame *, int, int,
                             std::vector<Feature::Point> &predicted) { predicted.assign(points.size(), c.predicted); };
    run.tracker->process(scene.rig->frames, predict, 0, 1, out, nullptr);
    const Feature *track = nullptr;
    for (const Feature &f : out.tracks)
        if (f.id == 1) track = &f;
    if (c.expected.x < 0) {
        EXPECT_EQ(track, nullptr) << c.name;
        return;
    }
    ASSERT_NE(track, nullptr) << c.name;
    EXPECT_EQ(track->point[0].x, c.expected.x) << c.name;
    EXPECT_EQ(track->point[0].y, c.expected.y) << c.name;
    EXPECT_EQ(track->age, 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchScore,
    ::testing::Values(ScoreCase{"closer, slightly worse descriptor wins", 0.005f, {100, 100}, {100, 100}},
        ScoreCase{"without the pixel term the exact descriptor wins", 0.0f, {100, 100}, {140, 100}},
        ScoreCase{"prediction at (0, 0) is searched", 0.005f, {0, 0}, {0, 0}},
        ScoreCase{"prediction on the right border is not", 0.005f, {640, 100}, {-1, -1}},
        ScoreCase{"prediction on the bottom border is not", 0.005f, {100, 400}, {-1, -1}}),
    [](const ::testing::TestParamInfo<ScoreCase> &info) { return "case" + std::to_string(info.index); });

// Three cameras at one position; every pair overlaps fully, so cameras 1 and 2 start no
// tracks. A track matched into camera 1 keeps that camera and is never matched into camera 2
// in later frame sets, while a new track of camera 0 can still match into camera 2.
TEST(DescriptorTracker, CrossCameraMatchesStayWithTheirFirstCamera) {
    std::vector<tracker::OverlapRect> overlaps;
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b)
            if (a != b) overlaps.push_back({a, b, 0, 0, 640, 400});
    Scene scene(false, 0, {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()});
    TrackerRun run;
    run.parameters.tracker.epipolarThreshold = 0; // coincident cameras have no epipolar geometry
    run.noOutlierTests();
    run.build(1, overlaps);
    std::array<std::uint8_t, 64> a{}, b{};
    b.fill(0xff);
    auto frameSet = [&](bool aInCamera1, bool bInCamera0) {
        scene.seen.assign(3, {});
        for (auto *frame : scene.rig->frames) frame->orbFeatures.clear();
        scene.add(0, 0, 100, 100, a);
        if (aInCamera1) {
            scene.add(1, 0, 100, 100, a);
        } else {
            scene.add(2, 0, 100, 100, a);
        }
        if (bInCamera0) scene.add(0, 1, 300, 200, b);
        scene.add(2, 1, 300, 200, b);
        return scene.rig->frames;
    };
    for (int k = 0; k < 3; ++k) {
        const TrackerOutput &out = run.step(frameSet(k == 0, k == 2), k);
        std::map<int, Feature> byId;
        for (const Feature &f : out.tracks) byId[f.id] = f;
        ASSERT_EQ(byId.count(1), 1u) << k;
        const Feature &t = byId[1];
        EXPECT_EQ(t.frameIndex[0], 0);
        EXPECT_EQ(t.frameIndex[1], 1) << k;
        EXPECT_EQ(t.status[1], k == 0 ? Feature::TRACKED : Feature::UNSET) << k;
        // Point b: seen only by camera 2 until frame set 2, where camera 0 starts track 2 and
        // matches it into camera 2.
        EXPECT_EQ(out.tracks.size(), k == 2 ? 2u : 1u);
        if (k == 2) {
            EXPECT_EQ(byId[2].frameIndex[1], 2);
            EXPECT_EQ(byId[2].status[1], Feature::TRACKED);
        }
    }
}

// Features outside their image (or not numbers) are dropped at intake, nothing throws, and
// the tracker goes on with the next frame set; a frame set whose camera count changed is
// skipped whole and leaves the tracks as they were.
TEST(DescriptorTracker, DropsFeaturesOutsideTheImageAndSkipsFrameSetsThatDoNotFit) {
    Scene scene(false, 120);
    TrackerRun run;
    run.build(1, kStereoOverlaps);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::array<std::pair<float, float>, 6> outside = {
        {{-0.5f, 10}, {640, 10}, {10, 400}, {10, -1}, {nan, 5}, {1e30f, 1e30f}}};
    std::size_t firstCount = 0;
    for (int k = 0; k < 4; ++k) {
        auto &frames = scene.frameSet(k);
        for (std::size_t c = 0; c < 2; ++c)
            for (const auto &p : outside) scene.add(c, -1, p.first, p.second, {});
        if (k == 2) {
            const std::vector<tracker::Frame *> one = {frames[0]};
            TrackerOutput &out = run.output;
            EXPECT_NO_THROW(run.step(one, 100));
            EXPECT_TRUE(out.tracks.empty());
            EXPECT_TRUE(run.step({}, 101).tracks.empty());
        }
        TrackerOutput out;
        ASSERT_NO_THROW(out = run.step(frames, k));
        if (k == 0) firstCount = out.tracks.size();
        for (const Feature &f : out.tracks) {
            ASSERT_NE(scene.at(f.frameIndex[0], f.point[0]), nullptr);
            EXPECT_GE(scene.at(f.frameIndex[0], f.point[0])->first, 0) << "an outside feature became a track";
        }
        if (k == 3) {
            // Tracks of frame set 0 continue in frame set 3 across the skipped ones.
            std::size_t continued = 0;
            for (const Feature &f : out.tracks) continued += f.age == 4;
            EXPECT_GE(continued, firstCount * 9 / 10);
        }
    }
}

// A frame set of another size (so another culling cell count) is processed whole, and an
// empty prediction function means no prediction: the same tracks as predicting no motion.
TEST(DescriptorTracker, FrameSizeChangesAndMissingPrediction) {
    Scene scene(false, 300);
    TrackerRun predicted, unpredicted;
    for (TrackerRun *run : {&predicted, &unpredicted}) run->build(1, kStereoOverlaps);
    auto wide = synthetic::makeRigFrames(descriptor_scene::stereoRig(), 640, 200);
    for (int k = 0; k < 4; ++k) {
        std::vector<tracker::Frame *> frames = scene.frameSet(k);
        if (k == 2) {
            // The upper part of the picture in 640 x 200 frames: 102 culling cells, not 54.
            for (std::size_t c = 0; c < 2; ++c) {
                for (const auto &f : frames[c]->orbFeatures) {
                    if (f.y < 200) wide->frames[c]->orbFeatures.push_back(f);
                }
            }
            frames = wide->frames;
        }
        ASSERT_NO_THROW(predicted.step(frames, k)) << k;
        ASSERT_NO_THROW(unpredicted.tracker->process(frames, tracker::PredictPoints(), 0.1 * k, k,
            unpredicted.output, nullptr)) << k;
        ASSERT_FALSE(predicted.output.tracks.empty()) << k;
        ASSERT_EQ(predicted.output.tracks.size(), unpredicted.output.tracks.size()) << k;
        for (std::size_t i = 0; i < predicted.output.tracks.size(); ++i) {
            const Feature &a = predicted.output.tracks[i], &b = unpredicted.output.tracks[i];
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.point[0].x, b.point[0].x);
            EXPECT_EQ(a.status[0], b.status[0]);
        }
    }
}

class RecordingDebugApi : public odometry::DebugAPI {
public:
    void publishTrackerFeatures(const std::vector<Feature> &features) override { calls.push_back(features); }
    std::vector<std::vector<Feature>> calls;
};

// Budget 0 culls every track found (the debug list still shows them, culled); budget -1 culls
// none, even above the default budget.
TEST(DescriptorTracker, TrackBudgetsMinusOneAndZero) {
    for (int budget : {-1, 0}) {
        Scene scene(false, 700);
        TrackerRun run;
        run.parameters.tracker.descriptorMaxTracks = budget;
        run.parameters.tracker.trackerDebugOutput = true;
        run.build(1, kStereoOverlaps);
        RecordingDebugApi debug;
        run.tracker->connectDebugAPI(&debug);
        for (int k = 0; k < 3; ++k) {
            const std::size_t features = scene.frameSet(k)[0]->orbFeatures.size();
            const TrackerOutput &out = run.step(scene.rig->frames, k);
            ASSERT_EQ(debug.calls.size(), static_cast<std::size_t>(k + 1));
            if (budget == 0) {
                EXPECT_TRUE(out.tracks.empty());
                EXPECT_EQ(out.descriptorSize, 0);
                EXPECT_TRUE(out.keyPoints.empty());
                ASSERT_FALSE(debug.calls.back().empty());
                for (const Feature &f : debug.calls.back()) EXPECT_EQ(f.status[0], Feature::PRUNED);
            } else {
                EXPECT_GT(features, 400u);
                EXPECT_GE(out.tracks.size(), features * 95 / 100) << k;
                EXPECT_EQ(debug.calls.back().size(), out.tracks.size());
            }
        }
    }
}

TEST(DescriptorTracker, UnknownDescriptorKindIsRefused) {
    const odometry::Parameters parameters;
    for (int kind : {0, 3}) {
        try {
            DescriptorTracker::build(kind, true, {}, parameters);
            ADD_FAILURE() << kind;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "Unknown FrameDescriptorKind.");
        }
    }
}

// After warm-up a step allocates nothing.
TEST(DescriptorTracker, SteadyStateStepsDoNotAllocate) {
    for (bool freak : {false, true}) {
        Scene scene(freak, 500);
        TrackerRun run;
        run.build(freak ? 2 : 1, kStereoOverlaps);
        const auto predict = descriptor_scene::identityPrediction();
        // The scene repeats frame sets 0..9 so later steps see nothing larger than before.
        std::vector<std::vector<std::vector<tracker::OrbDescriptorFeature>>> orb(10);
        std::vector<std::vector<std::vector<odometry::FreakDescriptorFeature>>> freakFeatures(10);
        for (int k = 0; k < 10; ++k) {
            scene.frameSet(k);
            for (auto *frame : scene.rig->frames) {
                orb[k].push_back(frame->orbFeatures);
                freakFeatures[k].push_back(frame->descriptorFeatures);
            }
        }
        std::size_t allocations = 0;
        for (int k = 0; k < 60; ++k) {
            for (std::size_t c = 0; c < 2; ++c) {
                auto *frame = scene.rig->frames[c];
                const int source = (k / 10) % 2 == 0 ? k % 10 : 9 - k % 10; // back and forth
                frame->orbFeatures.assign(orb[source][c].begin(), orb[source][c].end());
                frame->descriptorFeatures.assign(freakFeatures[source][c].begin(), freakFeatures[source][c].end());
            }
            const std::size_t before = test_support::allocationCount();
            run.tracker->process(scene.rig->frames, predict, 0, k, run.output, nullptr);
            if (k >= 40) allocations += test_support::allocationCount() - before;
        }
        EXPECT_EQ(allocations, 0u) << (freak ? "FREAK" : "ORB");
    }
}

} // namespace
