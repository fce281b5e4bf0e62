#include "slam/pose_optimizer.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "pose_optimizer_scene.hpp"

namespace {

using pose_optimizer_scene::Scene;
using pose_optimizer_scene::SceneOptions;
using slam::Map;
using slam::Pose;

double positionErrorMetres(const Pose &a, const Pose &b) { return (a.position - b.position).norm(); }

double rotationErrorDegrees(const Pose &a, const Pose &b) {
    return a.orientation.angularDistance(b.orientation) * 180 / M_PI;
}

bool samePose(const Pose &a, const Pose &b) {
    return a.position == b.position && a.orientation.coeffs() == b.orientation.coeffs();
}

// The scene's VIO poses start off like the key frame, so the gravity prior would hold the tilt there.
odometry::Parameters sceneParameters() {
    odometry::Parameters parameters;
    parameters.slam.gravityPriorSigma = 0;
    return parameters;
}

int keyFrameObservationCount(const Map &map, int keyFrameId) {
    return static_cast<int>(map.keyFrameMapPointIds(keyFrameId).size());
}

// The perturbed pose (0.2 m, 5 degrees) comes back to the truth from 0.5 px noisy key points,
// with the planted outliers flagged and their observations dropped, for a pending key frame (as
// the driver calls it) and for a committed one, with and without a fixed previous key frame.
TEST(SlamPoseOptimizerRecovery, RecoversPerturbedPoseAndFlagsOutliers) {
    struct Case {
        const char *name;
        bool pending;
        bool previous;
        unsigned seed;
    };
    const Case cases[] = {
        {"pending, previous fixed", true, true, 1},
        {"committed, previous fixed", false, true, 2},
        {"pending, no previous", true, false, 3},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters = sceneParameters();
        SceneOptions options;
        options.pendingKeyFrame = c.pending;
        options.previousKeyFrame = c.previous;
        options.outliers = 12;
        options.seed = c.seed;
        Scene scene(options);
        auto optimizer = slam::PoseOptimizer::create(parameters);
        const Pose previousBefore = scene.map->keyFrame(Scene::kPreviousId).pose;
        const int observationsBefore = keyFrameObservationCount(*scene.map, Scene::kKeyFrameId);

        ASSERT_TRUE(optimizer->optimizePose(*scene.map, scene.keyFrame(), false)) << c.name;
        const Pose &result = scene.keyFrame().pose;
        std::printf("%s: error %.2f mm, %.4f deg (start %.0f mm, %.1f deg)\n", c.name,
            positionErrorMetres(result, scene.truth) * 1e3, rotationErrorDegrees(result, scene.truth),
            positionErrorMetres(scene.start, scene.truth) * 1e3, rotationErrorDegrees(scene.start, scene.truth));
        EXPECT_LT(positionErrorMetres(result, scene.truth), 0.01) << c.name;
        EXPECT_LT(rotationErrorDegrees(result, scene.truth), 0.2) << c.name;

        for (int id : scene.outlierIds) {
            EXPECT_TRUE(optimizer->isOutlier(id)) << c.name << " map point " << id;
            EXPECT_FALSE(scene.map->hasObservation(Scene::kKeyFrameId, id)) << c.name;
            EXPECT_TRUE(scene.map->hasObservation(Scene::kPreviousId, id)) << c.name;
        }
        EXPECT_EQ(keyFrameObservationCount(*scene.map, Scene::kKeyFrameId),
            observationsBefore - static_cast<int>(scene.outlierIds.size()))
            << c.name << ": only the planted outliers go";
        EXPECT_TRUE(samePose(scene.map->keyFrame(Scene::kPreviousId).pose, previousBefore)) << c.name;
    }
}

// Which map points make up the slice: observed by at least two key frames and with descriptors.
// With too few of them the answer is false before anything is optimised or removed.
TEST(SlamPoseOptimizerCounts, MinimumMapPointsAndInliers) {
    struct Case {
        const char *name;
        int points;
        int withoutDescriptors;
        int seenOnlyHere;
        int outliers;
        bool tracksOn;
        bool expected;
        bool poseChanges;
    };
    const Case cases[] = {
        {"10 map points", 10, 0, 0, 0, true, true, true},
        {"9 map points", 9, 0, 0, 0, true, false, false},
        {"10 seen, 1 without descriptors", 10, 1, 0, 0, true, false, false},
        {"10 seen, 1 only by this key frame", 10, 0, 1, 0, true, false, false},
        {"12 observations, 3 outliers", 12, 0, 0, 3, true, false, false},
        {"13 observations, 3 outliers", 13, 0, 0, 3, true, true, true},
        // Without map points from tracks there is neither a slice minimum nor an inlier minimum.
        {"tracks off, 12 observations, 3 outliers", 12, 0, 0, 3, false, true, true},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters = sceneParameters();
        parameters.slam.keypointsFromOdometryTracks = c.tracksOn;
        SceneOptions options;
        options.points = c.points;
        options.pointsWithoutDescriptors = c.withoutDescriptors;
        options.pointsSeenOnlyByKeyFrame = c.seenOnlyHere;
        options.outliers = c.outliers;
        options.odometryLink = true;
        Scene scene(options);
        auto optimizer = slam::PoseOptimizer::create(parameters);
        const int observationsBefore = keyFrameObservationCount(*scene.map, Scene::kKeyFrameId);

        EXPECT_EQ(optimizer->optimizePose(*scene.map, scene.keyFrame(), false), c.expected) << c.name;
        EXPECT_EQ(!samePose(scene.keyFrame().pose, scene.start), c.poseChanges) << c.name;
        // With tracks off no map point is in the problem, so nothing can be found an outlier.
        const int removed = c.tracksOn ? c.outliers : 0;
        EXPECT_EQ(keyFrameObservationCount(*scene.map, Scene::kKeyFrameId), observationsBefore - removed) << c.name;
        for (int id : scene.outlierIds) EXPECT_EQ(optimizer->isOutlier(id), c.tracksOn) << c.name;
    }
}

// An observation whose first camera fits and whose second does not is removed, so its first
// key point must not count as an inlier: of 10 two-camera observations, 6 lose their second
// camera; 4 remain with 8 fitting key points, below 10 (counting the removed ones gives 14).
TEST(SlamPoseOptimizerCounts, RemovedObservationIsNoInlier) {
    odometry::Parameters parameters = sceneParameters();
    SceneOptions options;
    options.points = 10;
    options.secondCameraOutliers = 6;
    options.outlierPixels = 80;
    options.odometryLink = true;
    Scene scene(options);
    auto optimizer = slam::PoseOptimizer::create(parameters);

    EXPECT_FALSE(optimizer->optimizePose(*scene.map, scene.keyFrame(), false));
    for (int id : scene.outlierIds) {
        EXPECT_TRUE(optimizer->isOutlier(id));
        EXPECT_FALSE(scene.map->hasObservation(Scene::kKeyFrameId, id));
    }
    EXPECT_TRUE(samePose(scene.keyFrame().pose, scene.start));
}

// Without map points only the odometry link to the fixed previous key frame places the key
// frame; its VIO prior (here at the perturbed start) must not take part, and no observation is
// checked or removed.
TEST(SlamPoseOptimizerNoMapPoints, FollowsTheOdometryLinkOnly) {
    odometry::Parameters parameters = sceneParameters();
    SceneOptions options;
    options.odometryLink = true;
    options.linkVariance = 1e-4f; // loose enough that a VIO prior would pull the key frame off
    options.vioPriorAtStart = true;
    options.outliers = 5;
    Scene scene(options);
    auto optimizer = slam::PoseOptimizer::create(parameters);
    const int observationsBefore = keyFrameObservationCount(*scene.map, Scene::kKeyFrameId);

    ASSERT_TRUE(optimizer->optimizePose(*scene.map, scene.keyFrame(), true));
    EXPECT_LT(positionErrorMetres(scene.keyFrame().pose, scene.truth), 1e-3);
    EXPECT_LT(rotationErrorDegrees(scene.keyFrame().pose, scene.truth), 0.01);
    EXPECT_EQ(keyFrameObservationCount(*scene.map, Scene::kKeyFrameId), observationsBefore);
    for (int id : scene.outlierIds) EXPECT_FALSE(optimizer->isOutlier(id));
    EXPECT_TRUE(scene.keyFrame().vioPriorEnabled) << "the map's key frame keeps its flag";
}

// The outlier set belongs to the last outlier removal: a later call that stops before it (too
// few map points) keeps it; a call that removes again replaces it.
TEST(SlamPoseOptimizerNoMapPoints, OutlierSetLastsUntilTheNextRemoval) {
    odometry::Parameters parameters = sceneParameters();
    SceneOptions options;
    options.outliers = 4;
    Scene scene(options);
    auto optimizer = slam::PoseOptimizer::create(parameters);
    ASSERT_TRUE(optimizer->optimizePose(*scene.map, scene.keyFrame(), false));
    const std::vector<int> flagged = scene.outlierIds;

    SceneOptions small;
    small.points = 5;
    Scene smallScene(small);
    EXPECT_FALSE(optimizer->optimizePose(*smallScene.map, smallScene.keyFrame(), false));
    for (int id : flagged) EXPECT_TRUE(optimizer->isOutlier(id));

    SceneOptions clean;
    Scene cleanScene(clean);
    ASSERT_TRUE(optimizer->optimizePose(*cleanScene.map, cleanScene.keyFrame(), false));
    for (int id : flagged) EXPECT_FALSE(optimizer->isOutlier(id));
}

// A key frame with a pose prior: every key frame, the pending one included, is optimised
// against the priors and written back; map points are not part of the problem and outliers are
// not looked for.
TEST(SlamPoseOptimizerPosePrior, OptimisesAllKeyFramesAgainstPriors) {
    odometry::Parameters parameters = sceneParameters();
    parameters.slam.useAbsolutePosePrior = true;
    parameters.slam.useVioAbsolutePrior = false;
    SceneOptions options;
    options.outliers = 5;
    options.posePriors = true;
    Scene scene(options);
    auto optimizer = slam::PoseOptimizer::create(parameters);
    const int observationsBefore = keyFrameObservationCount(*scene.map, Scene::kKeyFrameId);
    const Eigen::Vector3d pointBefore = scene.map->mapPoint(scene.outlierIds.front()).position;

    ASSERT_TRUE(optimizer->optimizePose(*scene.map, scene.keyFrame(), false));
    EXPECT_LT(positionErrorMetres(scene.keyFrame().pose, scene.truth), 1e-3);
    EXPECT_LT(positionErrorMetres(scene.map->keyFrame(Scene::kPreviousId).pose, scene.previousTruth), 1e-3);
    EXPECT_LT(rotationErrorDegrees(scene.map->keyFrame(Scene::kPreviousId).pose, scene.previousTruth), 0.01);
    EXPECT_EQ(keyFrameObservationCount(*scene.map, Scene::kKeyFrameId), observationsBefore);
    for (int id : scene.outlierIds) EXPECT_FALSE(optimizer->isOutlier(id));
    // The map point is seen by a moved key frame but has no depth: it stays.
    EXPECT_EQ(scene.map->mapPoint(scene.outlierIds.front()).position, pointBefore);
}

// The optimiser's failure (2) answers false and writes nothing back (no pose, no removal); "not
// improved" (1, here: nothing to optimise) still counts as success.
TEST(SlamPoseOptimizerStatus, FailureWritesNothingNotImprovedSucceeds) {
    struct Case {
        const char *name;
        bool posePriors;
        bool nanMapPoint;
        bool nanPosePrior;
        bool noMapPoints;
        bool expected;
    };
    const Case cases[] = {
        {"map, NaN map point", false, true, false, false, false},
        {"priors, NaN prior", true, false, true, false, false},
        // No map points, no previous key frame and no VIO prior: nothing to optimise.
        {"nothing to optimise", false, false, false, true, true},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters = sceneParameters();
        parameters.slam.useAbsolutePosePrior = c.posePriors;
        parameters.slam.useVioAbsolutePrior = !c.posePriors;
        SceneOptions options;
        options.posePriors = c.posePriors;
        options.nanMapPoint = c.nanMapPoint;
        options.nanPosePrior = c.nanPosePrior;
        options.previousKeyFrame = !c.noMapPoints;
        options.outliers = 5;
        Scene scene(options);
        auto optimizer = slam::PoseOptimizer::create(parameters);
        const int observationsBefore = keyFrameObservationCount(*scene.map, Scene::kKeyFrameId);
        const Pose previousBefore = scene.map->keyFrame(Scene::kPreviousId).pose;

        EXPECT_EQ(optimizer->optimizePose(*scene.map, scene.keyFrame(), c.noMapPoints), c.expected) << c.name;
        EXPECT_TRUE(samePose(scene.keyFrame().pose, scene.start)) << c.name;
        EXPECT_TRUE(samePose(scene.map->keyFrame(Scene::kPreviousId).pose, previousBefore)) << c.name;
        EXPECT_EQ(keyFrameObservationCount(*scene.map, Scene::kKeyFrameId), observationsBefore) << c.name;
    }
}

} // namespace
