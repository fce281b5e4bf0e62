/*
 * Tests LoopClosureRansac::check on a RecognitionScene in which own point kOwnBase + j is matched
 * with old point kOldBase + j, so untouched matches agree on a pose near the origin. Each
 * RansacRun builds the scene, the checker and the matches. The tests then corrupt some matches,
 * call check once and inspect the result and the match vector, which check rewrites in place.
 * check drops outliers and duplicates, sorts the remaining matches by distance, and leaves the
 * vector empty when too few inliers remain.
 */
#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/loop_closure_ransac.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/recognition_scene.hpp"

namespace {

using recognition_scene::RecognitionScene;

struct RansacRun {
    explicit RansacRun(int points) : scene(options(points)), ransac(slam::LoopClosureRansac::create(parameters, 0, nullptr)) {
        for (int j = 0; j < points; ++j) {
            // Distances cycle through 0 to 6 by j % 7, so the list starts out unsorted and the
            // sorting done by check can be observed.
            matches.emplace_back(RecognitionScene::kOwnBase + j, RecognitionScene::kOldBase + j, 0, float(j % 7));
        }
    }

    static RecognitionScene::Options options(int points) {
        RecognitionScene::Options out;
        out.ownPoints = points;
        return out;
    }

    // Checks the matches against camera 0's view from the scene's key frame; each call overwrites
    // both matches and result.
    void check() { ransac->check(*scene.map, scene.keyFrame(), scene.camera(), matches, result); }

    odometry::Parameters parameters;
    RecognitionScene scene;
    std::unique_ptr<slam::LoopClosureRansac> ransac;
    std::vector<cv::DMatch> matches;
    slam::LoopClosureRansac::Result result;
};

TEST(LoopClosureRansacTest, ConsistentMatchesGiveThePoseAndStaySortedByDistance) {
    RansacRun run(40);
    // A wrong match: a new point paired with an old point elsewhere in the image.
    run.matches[0].trainIdx = RecognitionScene::kOldBase + 20;
    run.matches[20].trainIdx = RecognitionScene::kOldBase + 0;
    run.check();
    EXPECT_TRUE(run.result.success);
    EXPECT_LT(run.result.pose.position.norm(), 1e-3);
    EXPECT_EQ(run.matches.size(), 38u);
    EXPECT_TRUE(std::is_sorted(run.matches.begin(), run.matches.end(),
        [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; }));
    for (const cv::DMatch &match : run.matches) EXPECT_NE(match.queryIdx, RecognitionScene::kOwnBase);
}

TEST(LoopClosureRansacTest, EmptyAndTooFewInliersClearTheList) {
    RansacRun empty(20);
    empty.matches.clear();
    empty.check();
    EXPECT_TRUE(empty.matches.empty());
    EXPECT_FALSE(empty.result.success);

    // 20 matches, 6 of them crossed among far-apart points: 14 inliers, one short of the minimum.
    struct Case {
        int crossed;
        std::size_t kept;
    };
    for (const Case &c : {Case{6, 0}, Case{5, 15}}) {
        RansacRun run(20);
        // Each of the first `crossed` matches j takes old point (j + 1) % crossed, so with 5 the
        // pairs become 0→1, 1→2 and so on up to 4→0, and every one of them is wrong. Five crossed
        // matches leave 15 inliers, and exactly those are kept.
        for (int j = 0; j < c.crossed; ++j) run.matches[j].trainIdx = RecognitionScene::kOldBase + (j + 1) % c.crossed;
        run.check();
        EXPECT_EQ(run.matches.size(), c.kept) << c.crossed;
    }
}

TEST(LoopClosureRansacTest, EachMapPointIsUsedOnceByTheBestMatch) {
    RansacRun run(30);
    // Old point 5 matched again by the own point of index 6, at a larger distance than (5, 5).
    run.matches[5].distance = 1;
    cv::DMatch again = run.matches[5];
    again.queryIdx = RecognitionScene::kOwnBase + 6;
    again.distance = 2;
    run.matches.push_back(again);
    run.check();
    int uses = 0;
    for (const cv::DMatch &match : run.matches) uses += match.trainIdx == RecognitionScene::kOldBase + 5;
    EXPECT_EQ(uses, 1);
    for (const cv::DMatch &match : run.matches) {
        if (match.trainIdx == RecognitionScene::kOldBase + 5) {
            EXPECT_EQ(match.queryIdx, RecognitionScene::kOwnBase + 5);
        }
    }
}

TEST(LoopClosureRansacTest, KeyPointsOfAnotherCameraTakeNoPartAndKeepTheirMatchesOut) {
    RansacRun run(40);
    // Own points 0..9 seen first by camera 1 (not the checked camera) at wrong places.
    run.scene.map->addCamera(1).model = slam::Camera::Model::create(0, nullptr, 0);
    for (int j = 0; j < 10; ++j) {
        slam::KeyPoint &keyPoint = run.scene.map->observation(RecognitionScene::kKeyFrameId, RecognitionScene::kOwnBase + j).keyPoints[0];
        // Camera index 1 at a wrong place: these ten own points must take no part in a check for
        // camera 0, and their matches are removed, leaving 30 of 40.
        keyPoint = {1, 0.5f, -0.4f};
    }
    run.check();
    EXPECT_TRUE(run.result.success);
    ASSERT_EQ(run.matches.size(), 30u);
    for (const cv::DMatch &match : run.matches) EXPECT_GE(match.queryIdx, RecognitionScene::kOwnBase + 10);
}

} // namespace
