/*
 * Tests the loop-closure optimizer, together with re-recognition, on the seeded drifted loop that
 * LoopScene builds. Each test builds a fresh scene and a fresh LoopClosureParts, so no map,
 * deduplicator or optimizer state carries over between cases. In the first test, recognition finds
 * an old key frame, a pose and landmark matches, and these feed optimizeLoopClosure, which may
 * move key-frame poses, merge duplicate map points and fill Stats. The other tests call the
 * optimizer directly with a given closure pose or with none. They check the path length, the tilt
 * refusal, the path ends, a detached target, and that refused or unapplied runs leave every pose
 * untouched.
 */
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/deduplicator.hpp"
#include "slam/loop_closure_optimizer.hpp"
#include "slam/loop_scene.hpp"
#include "slam/map/map.hpp"
#include "slam/re_recognition.hpp"

namespace {

using loop_scene::LoopOptions;
using loop_scene::LoopScene;

// Snapshots every key-frame pose in the order map.keyFrames() yields it, so that a later snapshot
// can be compared with loopSamePoses element by element.
std::vector<slam::Pose> loopKeyFramePoses(const slam::Map &map) {
    std::vector<slam::Pose> out;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) out.push_back(keyFrame.pose);
    return out;
}

// Compares exactly, not approximately: a refused or unapplied optimisation must leave every
// position and every quaternion coefficient unchanged. Lists of different lengths count as
// different.
bool loopSamePoses(const std::vector<slam::Pose> &a, const std::vector<slam::Pose> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].position != b[i].position || a[i].orientation.coeffs() != b[i].orientation.coeffs()) return false;
    }
    return true;
}

struct LoopClosureParts {
    // Members are initialised in declaration order. The optimizer receives *deduplicator and the
    // address of publisher, so parameters, publisher and deduplicator are declared above it and
    // must already exist.
    LoopClosureParts()
        : deduplicator(slam::Deduplicator::create(parameters.slam)),
          optimizer(slam::LoopClosureOptimizer::create(parameters, *deduplicator, &publisher)),
          recognition(slam::ReRecognition::create(parameters, &publisher)) {}

    odometry::Parameters parameters;
    slam::DebugPublisher publisher;
    std::unique_ptr<slam::Deduplicator> deduplicator;
    std::unique_ptr<slam::LoopClosureOptimizer> optimizer;
    std::unique_ptr<slam::ReRecognition> recognition;
    // Filled by each optimizeLoopClosure call; the tests read pathLength and tiltAngleDegrees from
    // it.
    slam::LoopClosureOptimizer::Stats stats;
};

TEST(LoopClosureTest, DriftedLoopIsRecognisedClosedAndItsDuplicatesMerged) {
    LoopScene scene(LoopOptions{});
    LoopClosureParts parts;
    slam::ReRecognition::Result result;
    // result receives the recognised key frame, whether it was found at the current pose, the
    // registered pose and the matches.
    parts.recognition->matchMapPointsOutsideLocalMap(
        *scene.map, scene.last(), scene.map->camera(0), true, true, result);
    ASSERT_NE(result.recognizedKeyFrame, nullptr);
    // Yaw drifts by 0.5 degrees per key frame, so after 24 steps the last key frame's pose is too
    // far off to match from where it sits.
    EXPECT_FALSE(result.foundWithCurrentPose); // 12 degrees of drift
    // Only key frames near the start of the loop are accepted, since the last key frame revisits
    // that place.
    EXPECT_LE(result.recognizedKeyFrame->id, 3);
    EXPECT_LT((result.pose.position - scene.truth.back().position).norm(), 0.05);
    for (const cv::DMatch &match : result.matches) {
        // Map point ids are landmark + 1 + visit * landmarks, so a revisit point has an id exactly
        // 1200 above the first point of its landmark. For example, landmark 7 gives ids 8 and
        // 1208.
        EXPECT_EQ(match.queryIdx - match.trainIdx, scene.options.landmarks) << "a wrong landmark was matched";
    }

    const double before = scene.endError();
    // At the last key frame, the 12-degree yaw turns (2, 0, 0) to about (1.956, 0.416, 0) and x
    // drift adds 0.48, leaving an error of about 0.60 m.
    ASSERT_GT(before, 0.3);
    // No closure pose is given, so the optimizer works from the matches, with the parameters'
    // loopPathMaxIdGap as the id-gap argument.
    ASSERT_TRUE(parts.optimizer->optimizeLoopClosure(*scene.map, scene.last(), result.recognizedKeyFrame->id,
        std::nullopt, result.matches, true, parts.parameters.slam.loopPathMaxIdGap, parts.stats));
    const double after = scene.endError();
    EXPECT_LT(after * 5, before) << "before " << before << " after " << after;
    // The path runs from the current key frame back to the recognised one, both included. For
    // example, recognising key frame 2 from 25 gives 25 - 2 + 1 = 24.
    EXPECT_EQ(parts.stats.pathLength, scene.lastId() - result.recognizedKeyFrame->id + 1);
    EXPECT_LE(parts.stats.tiltAngleDegrees, 3);

    // After the run, each old duplicate (trainIdx) is gone from the map and each new point
    // (queryIdx) holds at least two observations.
    for (const cv::DMatch &match : result.matches) {
        EXPECT_FALSE(scene.map->hasMapPoint(match.trainIdx));
        EXPECT_GE(scene.map->observationCount(match.queryIdx), 2u);
    }
}

TEST(LoopClosureTest, ClosurePoseFromRegistrationIsTakenByTheCurrentKeyFrame) {
    LoopScene scene(LoopOptions{});
    LoopClosureParts parts;
    const slam::Pose closure = scene.truth.back();
    // Target key frame 1, no matches and an id gap of 0; the closure pose is the ground truth of
    // the last key frame.
    ASSERT_TRUE(parts.optimizer->optimizeLoopClosure(
        *scene.map, scene.last(), 1, closure, {}, true, 0, parts.stats));
    EXPECT_TRUE(scene.map->keyFrame(scene.lastId()).pose.position.isApprox(closure.position));
    // The key frame before it was pulled along too.
    const int previous = scene.lastId() - 1;
    // truth and drifted are indexed by id - 1, hence previous - 1. The optimised error must fall
    // below a third of the original drift.
    EXPECT_LT((scene.map->keyFrame(previous).pose.position - scene.truth[previous - 1].position).norm(),
        (scene.drifted[previous - 1].position - scene.truth[previous - 1].position).norm() / 3);
}

TEST(LoopClosureTest, TiltingSolutionIsRefusedAndTheMapKeptAsItWas) {
    struct Case {
        double closureTiltDegrees;
        bool accepted;
    };
    // A tilt of 8 degrees about x must be refused and one of 0.5 degrees accepted; the 3-degree
    // line on tiltAngleDegrees separates the two.
    for (const Case &c : {Case{8, false}, Case{0.5, true}}) {
        LoopScene scene(LoopOptions{});
        // A closure pose that leans away from gravity drags the key frames before it along.
        slam::Pose closure = scene.truth.back();
        closure.orientation =
            Eigen::Quaterniond(Eigen::AngleAxisd(c.closureTiltDegrees * M_PI / 180, Eigen::Vector3d::UnitX())) *
            closure.orientation;
        LoopClosureParts parts;
        const std::vector<slam::Pose> before = loopKeyFramePoses(*scene.map);
        EXPECT_EQ(parts.optimizer->optimizeLoopClosure(*scene.map, scene.last(), 1, closure, {}, true, 0, parts.stats),
            c.accepted)
            << c.closureTiltDegrees;
        // tiltAngleDegrees is filled even when the solution is refused.
        EXPECT_EQ(parts.stats.tiltAngleDegrees > 3, !c.accepted) << parts.stats.tiltAngleDegrees;
        if (!c.accepted) {
            EXPECT_TRUE(loopSamePoses(before, loopKeyFramePoses(*scene.map)));
        }
    }
}

TEST(LoopClosureTest, PathLengthLimitsAndEnds) {
    struct Case {
        const char *name;
        int current, target, gap;
        int removeLinkAfter; // 0: none; else the link (id, id + 1) is removed
        bool apply;
        bool accepted;
        int pathLength;
    };
    // The two-key-frame path is refused when applied but accepted when not applied. Removing link
    // (15, 16) stops the walk back from 20 at key frame 16, giving 20 - 16 + 1 = 5. The gap case
    // also expects 5.
    const Case cases[] = {
        {"two key frames applied", 10, 9, 0, 0, true, false, 2},
        {"two key frames not applied", 10, 9, 0, 0, false, true, 2},
        {"missing link ends the path", 20, 1, 0, 15, false, true, 5},
        {"id gap ends the path", 20, 1, 3, 0, false, true, 1 + 20 - 16},
    };
    for (const Case &c : cases) {
        LoopScene scene(LoopOptions{});
        // Drops the odometry link between key frames 15 and 16.
        if (c.removeLinkAfter) scene.map->removeOdometryLink(c.removeLinkAfter, c.removeLinkAfter + 1);
        if (c.gap) {
            // Ids of the chain jump from 17 to 13: key frames 14 .. 16 leave the path.
            scene.map->setPreviousKeyFrame(17, 13);
            // Built like LoopScene's own links, inverse(later) composed with earlier on the
            // drifted poses. Index 16 is key frame 17 and index 12 is key frame 13, and the
            // uncertainty is taken from the old link (16, 17).
            scene.map->addOdometryLink(13, 17) = slam::OdometryLink(
                slam::Pose::compose(slam::Pose::inverse(scene.drifted[16]), scene.drifted[12]),
                scene.map->odometryLink(16, 17).uncertainty());
        }
        LoopClosureParts parts;
        const std::vector<slam::Pose> before = loopKeyFramePoses(*scene.map);
        EXPECT_EQ(parts.optimizer->optimizeLoopClosure(*scene.map, scene.map->keyFrame(c.current), c.target,
                      std::nullopt, {}, c.apply, c.gap, parts.stats),
            c.accepted)
            << c.name;
        EXPECT_EQ(parts.stats.pathLength, c.pathLength) << c.name;
        // An unapplied run must leave every pose as it was, whether it was accepted or not.
        if (!c.apply) {
            EXPECT_TRUE(loopSamePoses(before, loopKeyFramePoses(*scene.map))) << c.name;
        }
    }
}

TEST(LoopClosureTest, DetachedPathIsRefusedWithAWarningAndTheMapUnchanged) {
    LoopScene scene(LoopOptions{});
    LoopClosureParts parts;
    const std::vector<slam::Pose> before = loopKeyFramePoses(*scene.map);
    const std::size_t points = scene.map->mapPointCount();
    // Redirects stderr so that the warning text can be searched afterwards.
    testing::internal::CaptureStderr();
    // Target 999 is no ancestor: the walk runs past key frame 1, which has no previous one.
    EXPECT_FALSE(parts.optimizer->optimizeLoopClosure(
        *scene.map, scene.last(), 999, std::nullopt, {}, true, 0, parts.stats));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Murvex WARN: Sparse: detached loop closure"),
        std::string::npos);
    EXPECT_TRUE(loopSamePoses(before, loopKeyFramePoses(*scene.map)));
    // A refused run must also leave the number of map points unchanged.
    EXPECT_EQ(scene.map->mapPointCount(), points);
}

} // namespace
