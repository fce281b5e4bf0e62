/*
 * Drives VisualUpdate::update over synthetic VisualScene scenes and checks what it did. Each test
 * edits scene.parameters, then calls build to make the scene, the update and an EKFVioAdapter view
 * over its filter and store, then calls run to process the current frame's tracks. Outcomes are
 * read from VisualUpdateResult, from the gates and update row counts that the scene's filter
 * records, from the listed PointFeature points and from the store's observations and point slots.
 * The fixture keeps points, result and the map inputs between calls, so a second run sees what the
 * first left; scene.candidates shows the order in which tracks were tried.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "api/frame_visualization.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/updates/ekf_vio_adapter.hpp"
#include "odometry/updates/visual_update.hpp"
#include "support/visual_scene.hpp"

namespace {

using odometry::PointFeature;
using odometry::VisualUpdate;
using odometry::VisualUpdateResult;
using test_support::VisualScene;

constexpr double kDegree = M_PI / 180;

class VisualUpdateTest : public testing::Test {
protected:
    void SetUp() override {
        // Every track is processed, and keeps all its frames from call to call.
        scene.parameters.odometry.maxSuccessfulVisualUpdates = 0;
        scene.parameters.odometry.maxVisualUpdateTriangulations = 0;
        scene.parameters.odometry.trackFrameSelectionMode = 1;
    }

    // Rebuilds scene, update and view together, because the view wraps this scene's filter and
    // store and the update is built from the current scene.parameters.
    void build(int frameCount = 8, int landmarkCount = 30, double noisePixels = 0.5) {
        scene.build(frameCount, landmarkCount, noisePixels);
        update = VisualUpdate::build(scene.parameters);
        view = odometry::EKFVioAdapter::build(*scene.filter, *scene.store, scene.parameters);
    }

    // With fullUpdateFrame false the frame is off the update stride and only known points are
    // used; with trackingGood true, accepted tracks may take free state-point slots, as the tests
    // below show.
    void run(bool fullUpdateFrame = true, bool trackingGood = false) {
        update->update(*scene.filter, *scene.store, *view, scene.rig->frames, scene.features, mapPoints,
            mapPointIndex, points, fullUpdateFrame, trackingGood, scene.candidates, result, visualization);
    }

    VisualScene scene;
    std::unique_ptr<VisualUpdate> update;
    std::unique_ptr<odometry::EKFVioAdapter> view;
    std::vector<PointFeature> points;
    VisualUpdateResult result;
    std::vector<odometry::SlamMapPoint> mapPoints;
    absl::flat_hash_map<std::int32_t, std::int32_t> mapPointIndex;
    // Null means nothing is recorded; a test points it at a local FrameVisualization to read the
    // per-track record.
    FrameVisualization *visualization = nullptr;
};

// Linear search by track id, returning null when the id is not listed so that callers can
// ASSERT_NE before dereferencing.
const PointFeature *findPoint(const std::vector<PointFeature> &points, std::int32_t id) {
    const auto it = std::find_if(points.begin(), points.end(), [&](const PointFeature &p) { return p.id == id; });
    return it == points.end() ? nullptr : &*it;
}

TEST_F(VisualUpdateTest, OneUpdateCutsThePoseErrorFiveFold) {
    // With the default limits (5 accepted tracks, 10 triangulations) and with every track.
    const odometry::Parameters defaults;
    for (bool limited : {true, false}) {
        scene.parameters.odometry.maxSuccessfulVisualUpdates = limited ? defaults.odometry.maxSuccessfulVisualUpdates : 0;
        scene.parameters.odometry.maxVisualUpdateTriangulations =
            limited ? defaults.odometry.maxVisualUpdateTriangulations : 0;
        build();
        // The offset (0.06, -0.05, 0.06) has norm sqrt(0.0097), about 0.0985 m, which is why the
        // position error is expected near 0.1; the turn is 2 degrees about (1, 1, 0).
        scene.perturbCurrentPose(Eigen::Vector3d(0.06, -0.05, 0.06), 2 * kDegree, Eigen::Vector3d(1, 1, 0));
        const double positionBefore = scene.positionError(), angleBefore = scene.orientationError();
        ASSERT_NEAR(positionBefore, 0.1, 0.01);
        ASSERT_NEAR(angleBefore, 2 * kDegree, 1e-6);

        run();
        // With the limit on, the run stops trying tracks once five are accepted, so exactly five
        // are attempted; without it all thirty are.
        EXPECT_EQ(result.attempted, limited ? 5 : 30);
        EXPECT_GE(result.accepted, limited ? 5 : 25);
        EXPECT_LT(scene.positionError(), positionBefore / 5) << limited;
        EXPECT_LT(scene.orientationError(), angleBefore / 5) << limited;
        // Triangulated points are listed with their world positions (not the track that
        // reached the limit).
        ASSERT_EQ(points.size(), limited ? 4u : 30u);
        for (const PointFeature &p : points) {
            if (p.kind != PointFeature::TRIANGULATED) continue;
            // Track ids start at 1, so track id sits at landmarks[id - 1]; 0.3 m bounds the error
            // of a point triangulated from half-pixel noise.
            EXPECT_LT((p.position - scene.landmarks[static_cast<std::size_t>(p.id - 1)]).norm(), 0.3) << p.id;
        }
    }
}

TEST_F(VisualUpdateTest, OutlierTrackIsRemovedOnceAndNotUsedAgain) {
    build();
    const std::int32_t outlier = 7;
    const auto &o = scene.store->frameAt(3)->observations.at(outlier);
    // Twenty pixels divided by kFocal gives the shift in normalized coordinates; only the
    // observation of track 7 in stored frame 3 is moved.
    scene.setObservation(3, outlier, 0, o.cameras[0].normalized + Eigen::Vector2d(20, 0) / VisualScene::kFocal);

    run();
    EXPECT_EQ(result.removedTracks, std::vector<std::int32_t>{outlier});
    const auto listed = std::find_if(points.begin(), points.end(), [&](const PointFeature &p) { return p.id == outlier; });
    ASSERT_NE(listed, points.end());
    EXPECT_EQ(listed->kind, PointFeature::REJECTED);

    // The next frame: the track turns up again but is skipped, and not reported again.
    scene.filter->gates.clear();
    run();
    EXPECT_TRUE(result.removedTracks.empty());
    EXPECT_EQ(result.attempted, 29);
    EXPECT_EQ(scene.filter->gates.size(), 29u);
    EXPECT_TRUE(std::none_of(points.begin(), points.end(), [&](const PointFeature &p) { return p.id == outlier; }));
}

TEST_F(VisualUpdateTest, RejectionsInflateTheGateForTheRestOfTheCall) {
    scene.parameters.odometry.visualUpdateRmsThreshold = 3.0;
    // Six noise-free tracks over eight frames, so only the three shifted tracks can fail the gate.
    build(8, 6, 0.0);
    // Tracks 1 to 3 are outliers, so three of the six gates see rejections before them.
    for (std::int32_t id = 1; id <= 3; ++id) {
        const auto &o = scene.store->frameAt(2)->observations.at(id);
        scene.setObservation(2, id, 0, o.cameras[0].normalized + Eigen::Vector2d(0, 30) / VisualScene::kFocal);
    }
    run();
    const auto &gates = scene.filter->gates;
    ASSERT_EQ(gates.size(), 6u);
    double inflation = 1;
    for (std::size_t k = 0; k < gates.size(); ++k) {
        // Gate k records the values it was tested with, in normalized units (pixels divided by
        // kFocal), before its own outcome is known.
        EXPECT_NEAR(gates[k].noiseStd, 2.5 / VisualScene::kFocal * inflation, 1e-12) << k;
        EXPECT_NEAR(gates[k].rmsThreshold, 3.0 / VisualScene::kFocal * inflation, 1e-12) << k;
        // The inflation grows after the check, so each rejection widens only later gates: after
        // three rejections it is 1.1^3 = 1.331.
        if (scene.candidates[k] < 3) inflation *= 1.1; // candidate i is track i + 1
    }
    EXPECT_EQ(result.removedTracks.size(), 3u);
    EXPECT_NEAR(inflation, 1.331, 1e-12);
}

TEST_F(VisualUpdateTest, TrackLongerThanTheStackIsAppliedAloneAndMatchesTheUnbatchedUpdate) {
    // The seeded shuffle gives both runs the same order.
    scene.parameters.odometry.visualUpdateScoringMethod = 0;
    build(8, 10, 0.5);
    scene.perturbCurrentPose(Eigen::Vector3d(0.05, 0, 0), 1 * kDegree, Eigen::Vector3d(0, 1, 0));
    run();
    const Eigen::VectorXd unbatched = scene.filter->getStateVector();

    scene.parameters.odometry.batchVisualUpdates = true;
    // 8 frames give 16 rows per track; the stack holds 10.
    scene.parameters.odometry.visualUpdateRowsPerState = 10.0 / scene.filter->getStateSize();
    build(8, 10, 0.5);
    scene.perturbCurrentPose(Eigen::Vector3d(0.05, 0, 0), 1 * kDegree, Eigen::Vector3d(0, 1, 0));
    run();
    EXPECT_EQ(result.accepted, 10);
    ASSERT_EQ(scene.filter->updateRows.size(), 10u);
    // Each of the ten tracks is one update of 16 rows, and the resulting state must equal the
    // unbatched run to 1e-9.
    for (Eigen::Index rows : scene.filter->updateRows) EXPECT_EQ(rows, 16);
    EXPECT_LT((scene.filter->getStateVector() - unbatched).norm(), 1e-9);
}

TEST_F(VisualUpdateTest, BatchesFlushWhenTheNextTrackWouldOverflow) {
    scene.parameters.odometry.batchVisualUpdates = true;
    build(8, 5, 0.5);
    // Room for one 16-row track but not two.
    scene.parameters.odometry.visualUpdateRowsPerState = 20.0 / scene.filter->getStateSize();
    // Rows per state depends on the state size, which is known only after build, so only the
    // update is rebuilt to take the new setting.
    update = VisualUpdate::build(scene.parameters);
    run();
    EXPECT_EQ(result.accepted, 5);
    // The 20-row stack takes one 16-row track; a second would bring it to 32, so the stack is
    // applied first, which gives five updates of 16 rows.
    EXPECT_EQ(scene.filter->updateRows, (std::vector<Eigen::Index>{16, 16, 16, 16, 16}));

    scene.parameters.odometry.visualUpdateRowsPerState = 1.0;
    build(8, 5, 0.5);
    run();
    // With one row per state the stack holds all five tracks: 5 times 16 = 80 rows in a single
    // update.
    EXPECT_EQ(scene.filter->updateRows, std::vector<Eigen::Index>{80});
}

TEST_F(VisualUpdateTest, LimitTrackIsAppliedButNotListed) {
    scene.parameters.odometry.maxSuccessfulVisualUpdates = 3;
    build(8, 10, 0.5);
    run();
    // Three tracks are applied as measurements, but the one that reaches the limit is not listed,
    // so two points remain.
    EXPECT_EQ(result.accepted, 3);
    EXPECT_EQ(scene.filter->updateRows.size(), 3u);
    EXPECT_EQ(points.size(), 2u);
}

TEST_F(VisualUpdateTest, TooShortTracksAndNearPointsAreNotApplied) {
    build(3, 5, 0.5); // three frames: below the minimum track length of 4
    run();
    EXPECT_EQ(result.attempted, 0);
    EXPECT_TRUE(scene.filter->gates.empty());

    // A landmark 0.2 m ahead: outcome "out of range", not tested, removed.
    build(8, 2, 0.0);
    // truth[0] is the newest frame's pose. The point sits 0.2 m ahead of it, and every observation
    // of track 1 is replaced by its exact projection.
    const Eigen::Vector3d nearPoint = scene.truth[0].position + Eigen::Vector3d(0.01, 0, 0.2);
    for (int i = 0; i < 8; ++i) scene.setObservation(i, 1, 0, scene.project(i, 0, nearPoint));
    run();
    EXPECT_EQ(result.attempted, 2);
    // Both tracks are attempted, but only track 2 reaches a gate; track 1 is stopped as out of
    // range before testing and is reported removed.
    EXPECT_EQ(scene.filter->gates.size(), 1u);
    EXPECT_EQ(result.removedTracks, std::vector<std::int32_t>{1});
}

TEST_F(VisualUpdateTest, AcceptedTracksLeaveTheirDepthAndJoinFreeStateSlotsWhileTrackingIsGood) {
    scene.parameters.odometry.statePointCount = 2;
    build(8, 4, 0.0);
    run(true, true);
    EXPECT_EQ(result.accepted, 4);
    // The two tracks that took the free slots are not applied as measurements in this call.
    EXPECT_EQ(scene.filter->updateRows.size(), 2u);
    for (std::int32_t slot = 0; slot < 2; ++slot) {
        // getPointSlots lists the track id held by each slot, and each slot's state point must
        // equal that track's landmark to 1e-6.
        const std::int32_t id = scene.store->getPointSlots()[static_cast<std::size_t>(slot)];
        ASSERT_GE(id, 1);
        EXPECT_LT((scene.filter->getStatePoint(slot) - scene.landmarks[static_cast<std::size_t>(id - 1)]).norm(), 1e-6);
    }
    // Each accepted monocular track now carries its depth in the newest frame.
    const Eigen::Matrix3d R = test_support::fromWxyz(scene.truth[0].orientation).toRotationMatrix();
    for (std::int32_t id = 1; id <= 4; ++id) {
        // R and truth[0] place the landmark in the newest camera's frame; the stored stereoPoint
        // holds normalized x and y and the inverse depth 1/z.
        const Eigen::Vector3d p = R * (scene.landmarks[static_cast<std::size_t>(id - 1)] - scene.truth[0].position);
        const Eigen::Vector3d &stored = scene.store->frameAt(0)->observations.at(id).stereoPoint;
        EXPECT_LT((stored - Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z())).norm(), 1e-6) << id;
    }

    // The next frame uses the state points as known points.
    run(true, true);
    // On the next call each slot's track is listed as a STATE_POINT rather than being triangulated
    // again.
    for (std::int32_t id : scene.store->getPointSlots()) {
        const PointFeature *point = findPoint(points, id);
        ASSERT_NE(point, nullptr);
        EXPECT_EQ(point->kind, PointFeature::STATE_POINT);
    }
}

TEST_F(VisualUpdateTest, KnownMapPointsAreUsedWithoutTriangulationAndEveryTrackIsRecorded) {
    scene.parameters.slam.slamFeedback = true;
    scene.parameters.slam.slamFeedbackMode = 3;
    build(8, 3, 0.0);
    // A map point for track 2 at its true landmark; mapPointIndex maps track id 2 to index 0 of
    // mapPoints.
    mapPoints.push_back({0, 2, scene.landmarks[1], {}});
    mapPointIndex[2] = 0;
    FrameVisualization record;
    visualization = &record;
    run();
    EXPECT_EQ(result.accepted, 3);
    const PointFeature *point = findPoint(points, 2);
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->kind, PointFeature::SLAM_MAP_POINT);
    // Exact equality, because the listed position is the map point's and not a triangulated one.
    EXPECT_EQ(point->position, scene.landmarks[1]);
    ASSERT_EQ(record.visualUpdateTracks.size(), 3u);
    for (const auto &track : record.visualUpdateTracks) {
        EXPECT_TRUE(track.accepted);
        ASSERT_EQ(track.observedFirst.size(), 16u);
        // Noise-free: predicted and observed pixels agree in every frame.
        for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(track.predictedFirst[i], track.observedFirst[i], 1e-3);
    }
}

// Settings at or below zero switch their limit off: a negative minimum track length asks for no
// minimum, a maximum triangulation distance <= 0 for no upper bound.
TEST_F(VisualUpdateTest, LimitsAtOrBelowZeroAreOff) {
    struct Case {
        int minTrackLength;
        double maxDistance;
        int frames;
    };
    // The first two cases use three frames, below the minimum length of 4, so they pass only if
    // the minimum is off; the last two use eight frames with the distance bound off.
    for (const Case c : {Case{-1, 1e6, 3}, Case{0, 1e6, 3}, Case{4, 0, 8}, Case{4, -1, 8}}) {
        scene.parameters.odometry.minVisualUpdateTrackLength = c.minTrackLength;
        scene.parameters.odometry.maxTriangulationDistance = c.maxDistance;
        build(c.frames, 5, 0.0);
        run();
        EXPECT_EQ(result.attempted, 5) << c.minTrackLength << " " << c.maxDistance;
        EXPECT_EQ(result.accepted, 5) << c.minTrackLength << " " << c.maxDistance;
        EXPECT_TRUE(result.removedTracks.empty());
        // Accepted monocular tracks leave their inverse depth in the newest frame.
        for (std::int32_t id = 1; id <= 5; ++id) {
            EXPECT_GT(scene.store->frameAt(0)->observations.at(id).stereoPoint.z(), 0) << id;
        }
    }
}

// A frame off the update stride (not a full-update frame) updates only with tracks whose point
// is known, all stacked into one update; the other tracks are neither tested nor removed.
TEST_F(VisualUpdateTest, FramesOffTheStrideUseKnownPointsOnlyInOneBatch) {
    scene.parameters.odometry.statePointCount = 2;
    build(8, 5, 0.0);
    for (std::int32_t id : {2, 4}) {
        // allocateSlot returns the slot given to the track, checked here to be non-negative; the
        // state point is set to the true landmark so both tracks are known points.
        const std::int32_t slot = scene.store->allocateSlot(id);
        ASSERT_GE(slot, 0);
        scene.filter->setStatePoint(slot, scene.landmarks[static_cast<std::size_t>(id - 1)]);
    }
    run(false);
    EXPECT_EQ(result.attempted, 2);
    EXPECT_EQ(result.accepted, 2);
    EXPECT_TRUE(result.removedTracks.empty());
    EXPECT_EQ(scene.filter->gates.size(), 2u);
    // Tracks 2 and 4, at 16 rows each, are stacked into one update of 32 rows.
    EXPECT_EQ(scene.filter->updateRows, std::vector<Eigen::Index>{32});
    ASSERT_EQ(points.size(), 2u);
    for (const PointFeature &p : points) EXPECT_EQ(p.kind, PointFeature::STATE_POINT);

    // The same frame on the stride also triangulates the three others.
    build(8, 5, 0.0);
    // The fresh build drops the slots, so on the stride all five tracks are attempted.
    run(true);
    EXPECT_EQ(result.attempted, 5);
}

// Stereo tracks stack both cameras' rows (4 per frame); with limitStereoDepth a track whose
// stereo point lies beyond maxStereoDepth is used with its first camera only.
TEST_F(VisualUpdateTest, StereoTracksAndTheStereoDepthLimit) {
    struct Case {
        bool limit;
        float maxStereoDepth;
        Eigen::Index rows;
    };
    // 32 rows is eight frames of four rows with both cameras, and 16 is the first camera alone.
    // The expectations therefore place the scene's stereo points beyond 3 m and within 20 m.
    for (const Case c : {Case{false, 3.0f, 32}, Case{true, 20.0f, 32}, Case{true, 3.0f, 16}}) {
        scene.parameters.tracker.useStereo = true;
        scene.parameters.odometry.limitStereoDepth = c.limit;
        scene.parameters.odometry.maxStereoDepth = c.maxStereoDepth;
        build(8, 4, 0.0);
        for (int i = 0; i < 8; ++i) {
            for (std::int32_t id = 1; id <= 4; ++id) {
                auto &o = scene.store->frameAt(i)->observations.at(id);
                const Eigen::Vector2d z = scene.project(i, 1, scene.landmarks[static_cast<std::size_t>(id - 1)]);
                // Marks each observation as seen by cameras 0 and 1 and fills camera 1 with the
                // exact projection through that camera.
                o.cameraIndex = {0, 1};
                o.cameras[1].normalized = z;
                o.cameras[1].rawNormalized = z;
                o.cameras[1].pixel = VisualScene::toPixel(z);
            }
        }
        // The tracker features are marked as tracked in camera 1 as well, to match the store's
        // observations.
        for (tracker::Feature &feature : scene.features) {
            feature.frameIndex[1] = 1;
            feature.status[1] = tracker::Feature::TRACKED;
        }
        scene.perturbCurrentPose(Eigen::Vector3d(0.05, 0, 0.05), 1 * kDegree, Eigen::Vector3d(1, 0, 0));
        const double before = scene.positionError();
        run();
        EXPECT_EQ(result.accepted, 4) << c.limit << " " << c.maxStereoDepth;
        EXPECT_EQ(scene.filter->updateRows, std::vector<Eigen::Index>(4, c.rows)) << c.limit << " " << c.maxStereoDepth;
        EXPECT_LT(scene.positionError(), before);
        // Stereo observations carry no depth from the update.
        EXPECT_EQ(scene.store->frameAt(0)->observations.at(1).stereoPoint.z(), 0);
    }
}

// Counts each kind of debug hook call and ignores the arguments.
struct CountingDebugApi : odometry::DebugAPI {
    int observed = 0, accepted = 0, triangulated = 0;
    void addTrackObservations(const odometry::VioAdapter &, const std::vector<odometry::ObservationKey> &,
        const std::vector<Eigen::Vector2d> &) override {
        ++observed;
    }
    void addAcceptedTrack(const odometry::VioAdapter &, const std::vector<odometry::ObservationKey> &,
        const std::vector<Eigen::Vector2d> &) override {
        ++accepted;
    }
    void addTriangulatedPoint(const std::array<float, 3> &) override { ++triangulated; }
};

TEST_F(VisualUpdateTest, DebugHooksSeeTheTracksAndLeaveTheEstimateAlone) {
    build(8, 4, 0.5);
    run();
    const Eigen::VectorXd withoutHooks = scene.filter->getStateVector();

    for (bool batching : {false, true}) {
        scene.parameters.odometry.batchVisualUpdates = batching;
        build(8, 4, 0.5);
        CountingDebugApi debug;
        update->connectDebugAPI(&debug);
        run();
        EXPECT_EQ(debug.observed, 4);
        EXPECT_EQ(debug.triangulated, 4);
        // Accepted tracks are reported only when applied one by one.
        EXPECT_EQ(debug.accepted, batching ? 0 : 4);
        if (!batching) {
            // When tracks are applied one by one, connecting the hooks must leave the state bit
            // for bit equal to the run without them.
            EXPECT_EQ(scene.filter->getStateVector(), withoutHooks);
        }
    }
}

// --- Ordering

std::vector<std::int64_t> indices(std::size_t n) {
    std::vector<std::int64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int64_t>(i);
    return out;
}

TEST_F(VisualUpdateTest, ShuffleMethodGivesTheSeededPermutation) {
    scene.parameters.odometry.visualUpdateScoringMethod = 0;
    build(2, 6, 0.0); // too short to update: only the order matters
    run();
    std::vector<std::int64_t> expected = indices(6);
    std::mt19937 twister(0);
    // A backward Fisher–Yates pass: for k from n down to 2, entry k-1 is swapped with entry
    // twister() % k, drawing from mt19937 seeded with 0. For n = 6 that is five draws.
    for (std::size_t k = expected.size(); k >= 2; --k) std::swap(expected[k - 1], expected[twister() % k]);
    EXPECT_EQ(scene.candidates, expected);
    // The seeded permutation must differ from the identity, or the first check would also pass
    // with no shuffle at all.
    EXPECT_NE(scene.candidates, indices(6));
}

TEST_F(VisualUpdateTest, ZeroScoresTakeTheFirstCandidateThenTheRestReversed) {
    // Method 1 scores pixel motion; a store of one frame has none.
    build(1, 4, 0.0);
    run();
    EXPECT_EQ(scene.candidates, (std::vector<std::int64_t>{0, 3, 2, 1}));
}

TEST_F(VisualUpdateTest, StatePointTracksComeFirst) {
    scene.parameters.odometry.statePointCount = 2;
    build(1, 4, 0.0);
    scene.store->allocateSlot(2); // candidate index 1
    scene.store->allocateSlot(4); // candidate index 3
    run();
    ASSERT_EQ(scene.candidates.size(), 4u);
    std::vector<std::int64_t> first(scene.candidates.begin(), scene.candidates.begin() + 2);
    // The two state-point candidates may come in either order, so they are sorted before
    // comparing.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::int64_t>{1, 3}));
}

TEST(VisualUpdateBuild, RefusesScoringMethodsOutsideTheRange) {
    odometry::Parameters parameters;
    for (int method : {-1, 3}) {
        parameters.odometry.visualUpdateScoringMethod = method;
        // Valid methods are 0 to 2, so -1 and 3 make build throw std::invalid_argument.
        EXPECT_THROW(VisualUpdate::build(parameters), std::invalid_argument) << method;
    }
    parameters.odometry.visualUpdateScoringMethod = 2;
    parameters.slam.maxSlamMapPointUpdates = 0;
    // Method 2 also depends on maxSlamMapPointUpdates: 0 is refused and 1 accepted.
    EXPECT_THROW(VisualUpdate::build(parameters), std::invalid_argument);
    parameters.slam.maxSlamMapPointUpdates = 1;
    EXPECT_NO_THROW(VisualUpdate::build(parameters));
}

} // namespace
