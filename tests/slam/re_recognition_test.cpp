/*
 * Tests of slam::ReRecognition on a RecognitionScene, where each of key frame 100's own map points
 * sits at the same place as an older map point seen by older key frames. Each test builds a scene
 * and creates the recogniser with default or edited parameters, passing a ReasonRecorder as its
 * debug publisher. It then calls matchMapPointsOutsideLocalMap, or matchAllMapPoints once, and
 * checks the Result: recognised key frame, pose, match list and stats counters. It also checks the
 * failure codes the recorder collected. Most thresholds are tested from both sides by two cases
 * one step apart.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/recognition_scene.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/re_recognition.hpp"

namespace {

using recognition_scene::RecognitionScene;

// Keeps every failure code reported, in call order, so a test can compare the whole sequence; an
// empty vector means no failure was reported.
class ReasonRecorder : public slam::DebugPublisher {
public:
    void reportReRecognitionFailure(int reason) override { reasons.push_back(reason); }
    std::vector<int> reasons;
};

// Builds the scene and runs the search in the constructor, so a test with default parameters needs
// one line. By default only the current-pose route is tried (tryCurrentPose true, tryRansac
// false).
struct RecognitionRun {
    explicit RecognitionRun(const RecognitionScene::Options &options, bool tryCurrentPose = true,
        bool tryRansac = false)
        : scene(options), recognition(slam::ReRecognition::create(parameters, &recorder)) {
        recognition->matchMapPointsOutsideLocalMap(
            *scene.map, scene.keyFrame(), scene.camera(), tryCurrentPose, tryRansac, result);
    }

    odometry::Parameters parameters;
    ReasonRecorder recorder;
    RecognitionScene scene;
    std::unique_ptr<slam::ReRecognition> recognition;
    slam::ReRecognition::Result result;
};

// With the scene defaults (80 own points duplicating old points of key frame 1, key frame time
// 10), the current pose alone recognises key frame 1.
TEST(ReRecognitionTest, CurrentPoseRecognisesTheOldKeyFrameWithoutTheRansacRoute) {
    RecognitionRun run({});
    ASSERT_NE(run.result.recognizedKeyFrame, nullptr);
    EXPECT_EQ(run.result.recognizedKeyFrame->id, 1);
    EXPECT_TRUE(run.result.foundWithCurrentPose);
    EXPECT_TRUE(run.recorder.reasons.empty());
    EXPECT_EQ(run.result.stats.descriptorMatches, 0); // the descriptor route did not run
    // One match per own point.
    ASSERT_EQ(run.result.matches.size(), 80u);
    for (const cv::DMatch &match : run.result.matches) {
        // Own point j has id 1000 + j and its old duplicate 1 + j, so e.g. trainIdx 1 must pair
        // with queryIdx 1000.
        EXPECT_EQ(match.queryIdx, match.trainIdx - RecognitionScene::kOldBase + RecognitionScene::kOwnBase);
    }
    // The scene never moves key frame 100 from the origin, so the recovered position must lie
    // within 1 mm of it.
    EXPECT_LT(run.result.pose.position.norm(), 1e-3);
}

TEST(ReRecognitionTest, OlderKeyFramesCountFromTheMinimumAgeOn) {
    struct Case {
        double time;
        int reason; // 0: recognised
    };
    // Old key frames stay at time 0; at 5.0 key frame 1 is recognised, at 4.999 it is refused with
    // code 1, so an age of exactly the minimum is accepted.
    for (const Case &c : {Case{5.0, 0}, Case{4.999, 1}}) {
        RecognitionScene::Options options;
        options.keyFrameTime = c.time;
        RecognitionRun run(options);
        EXPECT_EQ(run.result.recognizedKeyFrame != nullptr, c.reason == 0) << c.time;
        EXPECT_EQ(run.recorder.reasons, c.reason ? std::vector<int>{c.reason} : std::vector<int>{}) << c.time;
    }
}

TEST(ReRecognitionTest, KeyFramesSharingFiftyPointsAreLocalAndGiveNoCandidates) {
    struct Case {
        int shared;
        int candidates;
    };
    // Own points 0..shared-1 are also observed by key frame 1. At 50 shared points key frame 1 is
    // already local; at 49 its points become candidates.
    for (const Case &c : {Case{50, 0}, Case{49, 80}}) {
        RecognitionScene::Options options;
        options.ownPoints = 60;
        options.sharedWithOld = c.shared;
        options.oldOnlyPoints = 20;
        RecognitionRun run(options);
        // Not covisible: the 60 old duplicates and 20 old-only points of key frame 1.
        EXPECT_EQ(run.result.stats.candidates, c.candidates) << c.shared;
    }
}

// Every own point gives exactly one reprojection match, so reprojectionMatches equals ownPoints.
// 74 stops with code 3 before any RANSAC, leaving the second-RANSAC count at 0 and workingRansac
// unsuccessful. 75 goes on and is recognised.
TEST(ReRecognitionTest, TooFewReprojectionMatchesStopBeforeRansac) {
    struct Case {
        int points;
        bool recognised;
    };
    for (const Case &c : {Case{74, false}, Case{75, true}}) {
        RecognitionScene::Options options;
        options.ownPoints = c.points;
        RecognitionRun run(options);
        EXPECT_EQ(run.result.recognizedKeyFrame != nullptr, c.recognised) << c.points;
        EXPECT_EQ(run.result.stats.reprojectionMatches, c.points) << c.points;
        if (!c.recognised) {
            EXPECT_EQ(run.recorder.reasons, std::vector<int>{3});
            EXPECT_EQ(run.result.stats.matchesAfterSecondRansac, 0);
            EXPECT_FALSE(run.result.workingRansac.success);
        }
    }
}

TEST(ReRecognitionTest, VotesNeedTenAndTiesGoToTheLowestId) {
    struct Case {
        int points, oldKeyFrames;
        int recognisedId; // -1: none, reason 5
    };
    // Own point j votes for old key frame 1 + j % oldKeyFrames. 80 over 8 gives each 10 votes, and
    // the tie goes to id 1. 81 over 9 gives each only 9, below the 10 needed, so code 5. 90 over 2
    // gives 45 each, and id 1 wins again.
    for (const Case &c : {Case{80, 8, 1}, Case{81, 9, -1}, Case{90, 2, 1}}) {
        RecognitionScene::Options options;
        options.ownPoints = c.points;
        options.oldKeyFrames = c.oldKeyFrames;
        RecognitionRun run(options);
        if (c.recognisedId < 0) {
            EXPECT_EQ(run.result.recognizedKeyFrame, nullptr);
            EXPECT_EQ(run.recorder.reasons, std::vector<int>{5});
            EXPECT_EQ(run.result.stats.bestVotes, 9);
            EXPECT_TRUE(run.result.workingRansac.success); // RANSAC itself was fine
            EXPECT_TRUE(run.result.matches.empty());
        } else {
            ASSERT_NE(run.result.recognizedKeyFrame, nullptr) << c.points;
            EXPECT_EQ(run.result.recognizedKeyFrame->id, c.recognisedId);
        }
    }
}

TEST(ReRecognitionTest, RansacRouteFindsTheKeyFramePoseFromDescriptorsWhenTheCurrentPoseIsOff) {
    // Also with a camera mounted at an angle: the answer is the key frame's pose, not the camera's.
    for (const slam::Pose &mount : {slam::Pose(), test_support::poseFrom({0.1, 0, 0}, 10, {0, 1, 0})}) {
        RecognitionScene::Options options;
        options.ownPoints = 120;
        options.mount = mount;
        RecognitionScene scene(options);
        const slam::Pose truth = scene.keyFrame().pose;
        // The stored pose is moved after the observations were made, so reprojecting from it no
        // longer matches them and only the descriptor route with RANSAC can succeed.
        scene.keyFrame().pose = test_support::poseFrom({0.4, -0.2, 0.3}, 8, {0.3, 1, 0.1});
        odometry::Parameters parameters;
        ReasonRecorder recorder;
        auto recognition = slam::ReRecognition::create(parameters, &recorder);
        slam::ReRecognition::Result result;
        recognition->matchMapPointsOutsideLocalMap(*scene.map, scene.keyFrame(), scene.camera(), true, true, result);
        ASSERT_NE(result.recognizedKeyFrame, nullptr);
        EXPECT_FALSE(result.foundWithCurrentPose);
        EXPECT_EQ(recorder.reasons, std::vector<int>{3}); // the current pose was tried and failed
        // Position within 1 cm and orientation within 0.01 rad of the key frame's true pose, for
        // both camera mounts.
        EXPECT_LT((result.pose.position - truth.position).norm(), 0.01);
        EXPECT_LT(result.pose.orientation.angularDistance(truth.orientation), 0.01);
        // At least 100 of the 120 own points must match by descriptor.
        EXPECT_GE(result.stats.descriptorMatches, 100);
        EXPECT_TRUE(result.ransac.success);
    }
}

TEST(ReRecognitionTest, DescriptorRouteNeedsFifteenMatchesAfterTheFirstRansac) {
    struct Case {
        int points;
        int reason; // 15 pass on to the reprojection search, which then has too few (3)
    };
    for (const Case &c : {Case{14, 2}, Case{15, 3}}) {
        RecognitionScene::Options options;
        options.ownPoints = c.points;
        // tryCurrentPose false, tryRansac true: the descriptor route runs alone, so each run
        // records a single code, unlike the previous test where the failed current-pose attempt
        // adds a 3.
        RecognitionRun run(options, false, true);
        EXPECT_EQ(run.result.recognizedKeyFrame, nullptr);
        EXPECT_EQ(run.recorder.reasons, std::vector<int>{c.reason}) << c.points;
    }
}

TEST(ReRecognitionTest, SearchFromTheRansacPoseCountsItsInliersOnce) {
    // 40 true pairs: the search from the RANSAC pose finds the same 40 again, which must not add
    // up to the 75 reprojection matches.
    RecognitionScene::Options options;
    options.ownPoints = 40;
    RecognitionRun run(options, false, true);
    EXPECT_EQ(run.result.recognizedKeyFrame, nullptr);
    // Both counts stay at 40, so the inliers found again by the later search are counted as one
    // set. The total stays below 75, which gives code 3.
    EXPECT_EQ(run.result.stats.matchesAfterFirstRansac, 40);
    EXPECT_EQ(run.result.stats.reprojectionMatches, 40);
    EXPECT_EQ(run.recorder.reasons, std::vector<int>{3});
}

TEST(ReRecognitionTest, VerifiedMatchesMustReachTheMinimumAfterTheSecondRansac) {
    struct Case {
        int minimum;
        bool recognised;
    };
    // The default scene yields 80 matches after the second RANSAC. A minimum of 80 accepts them;
    // 81 refuses them with code 4, so reaching the minimum is enough.
    for (const Case &c : {Case{80, true}, Case{81, false}}) {
        RecognitionScene scene({});
        odometry::Parameters parameters;
        parameters.slam.reRecognitionMinRansacMatches = c.minimum;
        ReasonRecorder recorder;
        auto recognition = slam::ReRecognition::create(parameters, &recorder);
        slam::ReRecognition::Result result;
        recognition->matchMapPointsOutsideLocalMap(*scene.map, scene.keyFrame(), scene.camera(), true, false, result);
        EXPECT_EQ(result.recognizedKeyFrame != nullptr, c.recognised) << c.minimum;
        EXPECT_EQ(result.stats.matchesAfterSecondRansac, 80) << c.minimum;
        EXPECT_EQ(recorder.reasons, c.recognised ? std::vector<int>{} : std::vector<int>{4}) << c.minimum;
    }
}

TEST(ReRecognitionTest, WholeMapSearchWithoutDescriptorsHasNoCandidates) {
    RecognitionScene::Options options;
    // With descriptors off, no map point gets a descriptor. The whole-map search then has no
    // candidates and reports code 1.
    options.descriptors = false;
    RecognitionScene scene(options);
    odometry::Parameters parameters;
    ReasonRecorder recorder;
    auto recognition = slam::ReRecognition::create(parameters, &recorder);
    slam::ReRecognition::Result result;
    recognition->matchAllMapPoints(*scene.map, scene.keyFrame(), scene.camera(), result);
    EXPECT_EQ(result.recognizedKeyFrame, nullptr);
    EXPECT_EQ(recorder.reasons, std::vector<int>{1});
}

} // namespace
