#include "slam/bundle_adjuster.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/synthetic_map.hpp"

namespace {

using slam::BundleAdjuster;
using slam::Map;
using slam::MapSlice;

constexpr double kObservationNoise = 0.5 / 400; // synthetic_map's default, normalized units

odometry::Parameters adjusterParameters() {
    odometry::Parameters parameters;
    parameters.slam.localBundleAdjustment = true;
    return parameters;
}

std::unique_ptr<Map> syntheticMap(int keyFrames, int points, int exactKeyFrames, unsigned seed = 1) {
    auto map = Map::create();
    synthetic_map::Options options;
    options.keyFrames = keyFrames;
    options.points = points;
    options.exactKeyFrames = exactKeyFrames;
    options.seed = seed;
    synthetic_map::build(*map, options);
    return map;
}

// RMS of the reprojection errors of the map points that took part in the last adjustment.
double adjustedReprojectionRms(const Map &map, const BundleAdjuster &adjuster) {
    auto part = Map::create();
    MapSlice slice;
    slice.wholeMap(map, nullptr);
    slice.extract(map, *part);
    std::vector<int> others;
    for (const slam::MapPoint &point : part->mapPoints()) {
        if (!adjuster.hadMapPoint(point.id)) others.push_back(point.id);
    }
    part->removeMapPoints(others);
    return synthetic_map::reprojectionRms(*part);
}

std::vector<slam::Pose> keyFramePoses(const Map &map) {
    std::vector<slam::Pose> poses;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) poses.push_back(keyFrame.pose);
    return poses;
}

bool samePoses(const std::vector<slam::Pose> &a, const std::vector<slam::Pose> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].position != b[i].position || a[i].orientation.coeffs() != b[i].orientation.coeffs()) return false;
    }
    return true;
}

// Every kind of adjustment brings the perturbed key frames and map points of its slice back to
// the noise level of the observations, and leaves the map consistent.
TEST(SlamBundleAdjusterKinds, ReduceReprojectionErrorToNoiseLevel) {
    struct Case {
        const char *name;
        std::function<int(BundleAdjuster &, Map &)> run;
    };
    const Case cases[] = {
        {"local BA", [](BundleAdjuster &a, Map &m) { return a.localBundleAdjustment(m, -1, {}); }},
        {"VIO BA", [](BundleAdjuster &a, Map &m) { return a.vioBundleAdjustment(m, {1, 2, 3, 4}, {}); }},
        {"global BA", [](BundleAdjuster &a, Map &m) { return a.globalBundleAdjustment(m); }},
        {"loop closure BA post", [](BundleAdjuster &a, Map &m) { return a.loopClosurePostAdjustment(m, 4); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const odometry::Parameters parameters = adjusterParameters();
        auto adjuster = BundleAdjuster::create(parameters);
        // Key frames 1-4 start exact: every kind holds some of them fixed.
        auto map = syntheticMap(12, 300, 4);
        const double before = synthetic_map::reprojectionRms(*map);
        ASSERT_GT(before, 10 * kObservationNoise);

        EXPECT_EQ(c.run(*adjuster, *map), BundleAdjuster::kImproved);
        EXPECT_EQ(adjuster->lastStatistics().name, c.name);
        EXPECT_EQ(adjuster->lastStatistics().status, BundleAdjuster::kImproved);
        EXPECT_TRUE(adjuster->hadKeyFrame(12));
        EXPECT_FALSE(adjuster->isKeyFrameFixed(12));
        EXPECT_LT(adjustedReprojectionRms(*map, *adjuster), 1.5 * kObservationNoise);
        EXPECT_EQ(adjuster->lastStatistics().removedCount, 0);
        slam::MapSearch::create()->fullConsistencyCheck(*map);
    }
}

// Window of the local adjustment on key frames spaced along a line: the newest W free, the next
// one fixed, then covisible key frames fixed, smallest ids while they all fit, otherwise
// alternately the one nearest to the newest and the one farthest from the window.
TEST(SlamBundleAdjusterLocal, WindowLayout) {
    struct Case {
        const char *name;
        unsigned maxFixed;
        int firstFree;
        std::set<int> free, fixed;
    };
    std::set<int> newestEight;
    for (int id = 23; id <= 30; ++id) newestEight.insert(id);
    const Case cases[] = {
        // 21 candidates for 3 places: nearest (21), farthest (1), nearest (20).
        {"alternating", 4, -1, newestEight, {22, 21, 1, 20}},
        // Key frames older than the first free one end the free window early.
        {"first free id", 4, 27, {27, 28, 29, 30}, {26, 25, 1, 24}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = adjusterParameters();
        parameters.slam.localBundleAdjustmentFixedKeyframes = c.maxFixed;
        auto adjuster = BundleAdjuster::create(parameters);
        auto map = syntheticMap(30, 1000, 30);
        adjuster->localBundleAdjustment(*map, c.firstFree, {});
        std::set<int> free, fixed;
        for (const slam::KeyFrame &keyFrame : map->keyFrames()) {
            if (!adjuster->hadKeyFrame(keyFrame.id)) continue;
            (adjuster->isKeyFrameFixed(keyFrame.id) ? fixed : free).insert(keyFrame.id);
        }
        EXPECT_EQ(free, c.free);
        EXPECT_EQ(fixed, c.fixed);
    }
}

// With the default limit, 8 free and 20 fixed key frames; with fewer candidates than places
// every covisible key frame is fixed.
TEST(SlamBundleAdjusterLocal, FixedKeyFrameLimit) {
    const odometry::Parameters parameters = adjusterParameters();
    auto adjuster = BundleAdjuster::create(parameters);
    struct Case {
        int keyFrames;
        std::size_t fixed;
    };
    for (const Case c : {Case{30, 20}, Case{14, 6}}) {
        SCOPED_TRACE(c.keyFrames);
        auto map = syntheticMap(c.keyFrames, 600, c.keyFrames);
        adjuster->localBundleAdjustment(*map, -1, {});
        std::size_t free = 0, fixed = 0;
        for (const slam::KeyFrame &keyFrame : map->keyFrames()) {
            if (adjuster->hadKeyFrame(keyFrame.id)) ++(adjuster->isKeyFrameFixed(keyFrame.id) ? fixed : free);
        }
        EXPECT_EQ(free, 8u);
        EXPECT_EQ(fixed, c.fixed);
        EXPECT_EQ(adjuster->lastStatistics().name, "local BA");
    }
}

// Cameras are free from 10 key frames on; the first key frame is held fixed unless released or
// the map has landmarks.
TEST(SlamBundleAdjusterGlobal, FixedCamerasAndFirstKeyFrame) {
    struct Case {
        const char *name;
        int keyFrames;
        bool release;
        bool landmark;
        bool camerasFixed;
        bool firstFixed;
    };
    const Case cases[] = {
        {"9 key frames", 9, false, false, true, true},
        {"10 key frames", 10, false, false, false, true},
        {"released", 10, true, false, false, false},
        {"landmark", 10, false, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const odometry::Parameters parameters = adjusterParameters();
        auto adjuster = BundleAdjuster::create(parameters);
        auto map = syntheticMap(c.keyFrames, 200, 1);
        if (c.release) adjuster->releaseFirstKeyFrame();
        if (c.landmark) map->addLandmark(1);
        const MapSlice &slice = adjuster->globalSlice(*map);
        EXPECT_EQ(slice.fixed.contains({MapSlice::kCamera, 1}), c.camerasFixed);
        EXPECT_EQ(slice.fixed.contains({MapSlice::kCamera, 2}), c.camerasFixed);
        EXPECT_EQ(adjuster->isKeyFrameFixed(1), c.firstFixed);
        EXPECT_FALSE(adjuster->isKeyFrameFixed(2));
        EXPECT_EQ(slice.anchorKeyFrame, -1);
        EXPECT_EQ(adjuster->globalBundleAdjustment(*map), BundleAdjuster::kImproved);
        EXPECT_EQ(adjuster->isKeyFrameFixed(1), c.firstFixed);
    }
}

// The map has moved 0.3 m away from the odometry (as a loop closure moves it). Where the first key
// frame holds the gauge, the global adjustment leaves the VIO priors out and the key frames stay
// with their points; a released first key frame keeps them, and the map follows the odometry.
TEST(SlamBundleAdjusterGlobal, VioPriorsOnlyWithoutAHeldFirstKeyFrame) {
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release);
        odometry::Parameters parameters = adjusterParameters();
        parameters.slam.useVioAbsolutePrior = true;
        auto adjuster = BundleAdjuster::create(parameters);
        if (release) adjuster->releaseFirstKeyFrame();
        auto map = Map::create();
        synthetic_map::Options options;
        options.exactKeyFrames = 1;
        const synthetic_map::Truth truth = synthetic_map::build(*map, options);
        const Eigen::Vector3d drift(0.3, 0, 0);
        for (slam::KeyFrame &keyFrame : map->keyFrames()) {
            keyFrame.vioPose.position += drift;
            keyFrame.vioPriorEnabled = true;
        }
        EXPECT_EQ(adjuster->globalSlice(*map).vioPriors, release);
        EXPECT_NE(adjuster->globalBundleAdjustment(*map), BundleAdjuster::kFailed);
        double meanShift = 0;
        for (const slam::KeyFrame &keyFrame : map->keyFrames()) {
            meanShift += (keyFrame.pose.position - truth.keyFramePoses[keyFrame.id - 1].position).x();
        }
        meanShift /= static_cast<double>(map->keyFrameCount());
        if (release) {
            EXPECT_GT(meanShift, 0.25);
        } else {
            EXPECT_LT(synthetic_map::largestPositionError(*map, truth), 0.01);
        }
    }
}

// Runs that optimise nothing answer 1 and leave the map as it was; small maps and the empty VIO
// list fall back to the global adjustment.
TEST(SlamBundleAdjusterSelection, NoOpsAndFallbacks) {
    {
        SCOPED_TRACE("local adjustment disabled by default");
        const odometry::Parameters parameters;
        auto adjuster = BundleAdjuster::create(parameters);
        auto map = syntheticMap(12, 200, 1);
        const auto before = keyFramePoses(*map);
        EXPECT_EQ(adjuster->localBundleAdjustment(*map, -1, {}), BundleAdjuster::kNotImproved);
        EXPECT_TRUE(samePoses(keyFramePoses(*map), before));
        EXPECT_EQ(adjuster->lastStatistics().name, "local BA");
    }
    {
        SCOPED_TRACE("9 map points are too few");
        const odometry::Parameters parameters = adjusterParameters();
        auto adjuster = BundleAdjuster::create(parameters);
        auto map = syntheticMap(12, 9, 1);
        const auto before = keyFramePoses(*map);
        EXPECT_EQ(adjuster->globalBundleAdjustment(*map), BundleAdjuster::kNotImproved);
        EXPECT_EQ(adjuster->localBundleAdjustment(*map, -1, {}), BundleAdjuster::kNotImproved);
        EXPECT_EQ(adjuster->loopClosurePostAdjustment(*map, 4), BundleAdjuster::kNotImproved);
        EXPECT_TRUE(samePoses(keyFramePoses(*map), before));
        EXPECT_TRUE(adjuster->globalSlice(*map).items.empty());
    }
    {
        SCOPED_TRACE("8 key frames: local runs the global adjustment");
        const odometry::Parameters parameters = adjusterParameters();
        auto adjuster = BundleAdjuster::create(parameters);
        auto map = syntheticMap(8, 200, 1);
        EXPECT_EQ(adjuster->localBundleAdjustment(*map, -1, {}), BundleAdjuster::kImproved);
        EXPECT_EQ(adjuster->lastStatistics().name, "global BA");
        EXPECT_TRUE(adjuster->isKeyFrameFixed(1));
        EXPECT_TRUE(adjuster->hadKeyFrame(8));
    }
    {
        SCOPED_TRACE("VIO with an empty list is the global adjustment");
        const odometry::Parameters parameters = adjusterParameters();
        auto vio = BundleAdjuster::create(parameters);
        auto global = BundleAdjuster::create(parameters);
        auto a = syntheticMap(12, 200, 1);
        auto b = syntheticMap(12, 200, 1);
        EXPECT_EQ(vio->vioBundleAdjustment(*a, {}, {}), global->globalBundleAdjustment(*b));
        EXPECT_TRUE(samePoses(keyFramePoses(*a), keyFramePoses(*b)));
        EXPECT_EQ(a->mapPointCount(), b->mapPointCount());
    }
}

// The scoring function limits the map points of the local adjustment to the best ones.
TEST(SlamBundleAdjusterLocal, ScoreKeepsBestMapPoints) {
    odometry::Parameters parameters = adjusterParameters();
    parameters.slam.bundleAdjustmentMaxMapPoints = 50;
    auto adjuster = BundleAdjuster::create(parameters);
    auto map = syntheticMap(12, 400, 4);
    adjuster->localBundleAdjustment(*map, -1, [](int id, const MapSlice::Builder &) { return float(-id); });
    int kept = 0;
    for (const slam::MapPoint &point : map->mapPoints()) {
        if (!adjuster->hadMapPoint(point.id)) continue;
        ++kept;
        EXPECT_LE(point.id, 60); // lowest ids score best; a few may fail the observation count
    }
    EXPECT_GT(kept, 10);
    EXPECT_LE(kept, 50);
}

// A map point observed by two key frames, `distance` metres in front of the newest one's camera 1,
// with exact key points in camera 1.
int addDistantPoint(Map &map, int id, double distance) {
    const slam::KeyFrame &newest = *map.keyFramesReversed().begin();
    const Eigen::Vector3d position = newest.pose.transformPoint({0, 0, distance});
    map.addMapPoint(id).position = position;
    for (int keyFrameId : {newest.id, newest.id - 3}) {
        const Eigen::Vector3d c = synthetic_map::inCamera(map.keyFrame(keyFrameId).pose, map.camera(1), position);
        map.addObservation(keyFrameId, id).keyPoints.push_back(
            {1, static_cast<float>(c.x() / c.z()), static_cast<float>(c.y() / c.z())});
    }
    return id;
}

// Points farther than 30 m from a camera that sees them go; nearer ones get their depth.
TEST(SlamBundleAdjusterOutliers, DistantPointsRemovedNearOnesGetDepth) {
    const odometry::Parameters parameters = adjusterParameters();
    auto adjuster = BundleAdjuster::create(parameters);
    auto map = syntheticMap(12, 200, 12);
    const int near = addDistantPoint(*map, 1001, 29);
    const int far = addDistantPoint(*map, 1002, 31);

    EXPECT_NE(adjuster->globalBundleAdjustment(*map), BundleAdjuster::kFailed);
    EXPECT_TRUE(adjuster->hadMapPoint(far));
    EXPECT_FALSE(map->hasMapPoint(far));
    EXPECT_GE(adjuster->lastStatistics().removedCount, 1);
    ASSERT_TRUE(map->hasMapPoint(near));
    const slam::KeyFrame &newest = map->keyFrame(12);
    const Eigen::Vector3d inCamera =
        synthetic_map::inCamera(newest.pose, map->camera(1), map->mapPoint(near).position);
    EXPECT_NEAR(map->observation(12, near).depth, inCamera.norm(), 1e-3);
    EXPECT_NEAR(map->observation(12, near).depth, 29, 0.05);
    slam::MapSearch::create()->fullConsistencyCheck(*map);
}

// A point that loses an outlier observation stays while enough key frames still see it, and
// goes when too few are left.
TEST(SlamBundleAdjusterOutliers, TouchedPointsKeptOnlyWithEnoughObservations) {
    const odometry::Parameters parameters = adjusterParameters();
    auto adjuster = BundleAdjuster::create(parameters);
    auto map = syntheticMap(12, 300, 12);

    int wellSeen = -1;
    for (const slam::MapPoint &point : map->mapPoints()) {
        if (map->observationCount(point.id) >= 6) {
            wellSeen = point.id;
            break;
        }
    }
    ASSERT_GT(wellSeen, 0);
    const int badKeyFrame = map->observingKeyFrames(wellSeen)[2];
    for (slam::KeyPoint &k : map->observation(badKeyFrame, wellSeen).keyPoints) k.y += 0.2f;

    // Two views, one of them wrong.
    const int weak = 1001;
    map->addMapPoint(weak).position = map->mapPoint(wellSeen).position + Eigen::Vector3d(0.05, 0.05, 0);
    for (int keyFrameId : {10, 12}) {
        const Eigen::Vector3d c =
            synthetic_map::inCamera(map->keyFrame(keyFrameId).pose, map->camera(1), map->mapPoint(weak).position);
        map->addObservation(keyFrameId, weak).keyPoints.push_back(
            {1, static_cast<float>(c.x() / c.z()), static_cast<float>(c.y() / c.z() + (keyFrameId == 12 ? 0.2 : 0))});
    }
    const std::size_t observationsBefore = map->observationCount(wellSeen);

    EXPECT_NE(adjuster->globalBundleAdjustment(*map), BundleAdjuster::kFailed);
    ASSERT_TRUE(map->hasMapPoint(wellSeen));
    EXPECT_FALSE(map->hasObservation(badKeyFrame, wellSeen));
    EXPECT_EQ(map->observationCount(wellSeen), observationsBefore - 1);
    EXPECT_FALSE(map->hasMapPoint(weak));
    EXPECT_GE(adjuster->lastStatistics().removedCount, 2);
    slam::MapSearch::create()->fullConsistencyCheck(*map);
}

} // namespace
