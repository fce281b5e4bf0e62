/*
 * Runs the tracker's RANSAC pipeline on synthetic track problems whose outlier flags are known,
 * then compares the statuses written into each current feature's observation slots, and the kind
 * and inlier count of lastResult(), against those flags. Each problem is built from a camera rig,
 * a rotation and an optional translation, and is passed to process through the run helper. Several
 * tests reuse one pipeline across calls, so its random state and buffers carry over between them.
 * A separate table checks relativePoseNeeded and chooseTwoViewModel at their threshold boundaries.
 * The remaining tests cover which candidates each enabled test handles, failed and disabled tests,
 * a bad frame index, seed repeatability, and calls that allocate nothing once the pipeline is
 * warmed up.
 */
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "cameras/frame_set_config.hpp"
#include "parameters/parameters.hpp"
#include "support/allocation_counter.hpp"
#include "support/synthetic_tracks.hpp"
#include "support/test_cameras.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/two_view_choice.hpp"

namespace {

using tracker::Feature;
using tracker::RansacPipeline;
using tracker::RansacResult;
using Tracker = odometry::Parameters::TrackerGroup;

using test_support::rotationAbout;

// Camera looking along IMU x with y down, and its stereo partner 10 cm to the right.
std::vector<Eigen::Matrix4d> stereoRig() {
    // Each row picks the IMU axis that feeds one camera axis: camera x is minus IMU y, camera y is
    // minus IMU z, and camera z is IMU x.
    Eigen::Matrix3d imuToCamera;
    imuToCamera << 0, -1, 0, //
        0, 0, -1,             //
        1, 0, 0;
    // Both cameras share one rotation, so only the translation argument separates camera 1 from
    // camera 0.
    return {synthetic::rigidTransform(imuToCamera, Eigen::Vector3d::Zero()),
        synthetic::rigidTransform(imuToCamera, Eigen::Vector3d(-0.1, 0, 0))};
}

// The first two fields name camera 0 and camera 1 of the pair, and their order matters:
// PairListedBackwardsGoesToThePerCameraTest swaps them, and then the entry is not treated as a
// stereo pair.
const std::vector<tracker::OverlapRect> kStereoPair = {{0, 1, 0, 0, 640, 400}};

// Forwards both feature lists and both frame lists unchanged, and process writes its verdicts into
// problem.current. A null upright pointer supplies no gravity-aligned poses, so the upright test
// cannot run.
void run(RansacPipeline &pipeline, synthetic::TrackProblem &problem, const std::vector<tracker::OverlapRect> &pairs,
    const double *upright = nullptr) {
    pipeline.process(problem.previous, problem.current, problem.previousFrames->frames, problem.currentFrames->frames,
        pairs, upright);
}

// Observation-0 statuses must be exactly: outliers 4, the rest 1.
void expectExactlyOutliersRejected(const synthetic::TrackProblem &problem, int observation) {
    for (std::size_t i = 0; i < problem.current.size(); ++i) {
        // problem.outlier runs parallel to problem.current, so each mismatch reports the track
        // index and the observation slot.
        EXPECT_EQ(problem.current[i].status[observation], problem.outlier[i] ? Feature::RANSAC_OUTLIER : Feature::TRACKED)
            << "track " << i << " observation " << observation;
    }
}

// The choice between rotation and relative pose at its boundaries, with the default fractions
// (rotation only above 0.9 N, rotation preferred above 0.9 T, usable from 0.1 N).
TEST(TwoViewChoice, BoundaryTable) {
    using tracker::TwoViewModel;
    // Inputs of one choice: n candidates, whether the rotation fit ran and its inlier count R,
    // whether the relative-pose fit succeeded and its inlier count T. relativeTried is what
    // relativePoseNeeded must answer, and expected is what chooseTwoViewModel must pick.
    struct Row {
        const char *name;
        std::size_t n;
        bool rotationRan;
        std::size_t R;
        bool relativeSucceeded;
        std::size_t T;
        bool relativeTried;
        TwoViewModel expected;
    };
    // With n = 10 the usable minimum is 0.1 × 10 = 1 inlier and the try limit is 0.9 × 10 = 9. In
    // the first two rows T = 9 gives 0.9 T = 8.1, so R = 8 loses to the relative pose and R = 9
    // wins. With T = 10 the bar is 9, which R = 9 only meets, so the relative pose wins. With n =
    // 20 the minimum is 2, so one inlier each leaves no model.
    const Row rows[] = {
        {"8 rotation, 9 relative: 8 <= 8.1", 10, true, 8, true, 9, true, TwoViewModel::RELATIVE_POSE},
        {"9 and 9: 9 > 8.1", 10, true, 9, true, 9, true, TwoViewModel::ROTATION},
        {"R = 0.9 T exactly", 10, true, 9, true, 10, true, TwoViewModel::RELATIVE_POSE},
        {"R = 0.9 N exactly is still tried", 10, true, 9, false, 0, true, TwoViewModel::ROTATION},
        {"R above 0.9 N: not tried", 10, true, 10, false, 0, false, TwoViewModel::ROTATION},
        {"both at the minimum fraction", 10, true, 1, true, 1, true, TwoViewModel::ROTATION},
        {"rotation below the minimum", 10, true, 0, true, 1, true, TwoViewModel::RELATIVE_POSE},
        {"both below the minimum", 20, true, 1, true, 1, true, TwoViewModel::NONE},
        {"relative pose failed, rotation unusable", 10, true, 0, false, 8, true, TwoViewModel::NONE},
        {"one candidate: no rotation", 1, false, 0, false, 0, true, TwoViewModel::NONE},
    };
    // Default-constructed, so the fractions are the defaults named above.
    const Tracker settings;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // relativePoseNeeded sees only R and n, and it is false only when R is above 0.9 n, as in
        // the R = 10 row.
        EXPECT_EQ(tracker::relativePoseNeeded(r.R, r.n, settings), r.relativeTried);
        EXPECT_EQ(tracker::chooseTwoViewModel(r.n, r.rotationRan, r.R, r.relativeSucceeded, r.T, settings), r.expected);
    }
}

TEST(RansacPipeline, PureRotationMarksExactlyTheOutliers) {
    synthetic::TrackOptions options;
    options.rotation = rotationAbout(0.05, {0.3, 1, 0.2});
    synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 1);
    const Tracker parameters;
    auto pipeline = RansacPipeline::build(parameters);
    // An empty pair list leaves every track to the per-camera two-view test.
    run(*pipeline, problem, {});
    expectExactlyOutliersRejected(problem, 0);
    EXPECT_EQ(pipeline->lastResult().kind, RansacResult::ROTATION);
    EXPECT_EQ(pipeline->lastResult().inlierCount, 80u);
    // Without options.stereo, the pipeline leaves observation slot 1 at UNSET.
    for (const Feature &f : problem.current)
        EXPECT_EQ(f.status[1], Feature::UNSET);
}

// Both relative-pose paths: the system's five-point RANSAC and the image library's
// essential-matrix RANSAC.
TEST(RansacPipeline, TranslatingRigSelectsTheRelativePose) {
    // ownEstimator switches useRelativePoseEstimator between the two paths named above. Each pass
    // builds a fresh problem and a fresh pipeline.
    for (bool ownEstimator : {true, false}) {
        synthetic::TrackOptions options;
        options.rotation = rotationAbout(0.03, {0, 1, 0});
        // A translation of about 0.45 against depths of 1.5 to 5 gives parallax that a pure
        // rotation cannot absorb, so the relative pose has to be chosen.
        options.translation = Eigen::Vector3d(0.4, 0.2, 0.05);
        options.minDepth = 1.5;
        options.maxDepth = 5;
        synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 2);
        Tracker parameters;
        parameters.useRelativePoseEstimator = ownEstimator;
        auto pipeline = RansacPipeline::build(parameters);
        run(*pipeline, problem, {});
        EXPECT_EQ(pipeline->lastResult().kind, RansacResult::RELATIVE_POSE) << ownEstimator;
        // Every true track stays; an outlier may survive only if it slid along its epipolar line.
        int rejected = 0, outliers = 0;
        for (std::size_t i = 0; i < problem.current.size(); ++i) {
            if (!problem.outlier[i]) {
                EXPECT_EQ(problem.current[i].status[0], Feature::TRACKED) << "track " << i << ", " << ownEstimator;
            } else {
                ++outliers;
                rejected += problem.current[i].status[0] == Feature::RANSAC_OUTLIER;
            }
        }
        // This uses integer division, so with 20 outliers at least 16 must be rejected. An outlier
        // displaced along its epipolar line still agrees with the pose and may pass.
        EXPECT_GE(rejected, outliers * 8 / 10) << ownEstimator;
    }
}

TEST(RansacPipeline, StereoCandidatesUseTheStereoTest) {
    synthetic::TrackOptions options;
    options.imuToCamera = stereoRig();
    options.stereo = true;
    options.rotation = rotationAbout(0.04, {0.2, 0.1, 1});
    options.translation = Eigen::Vector3d(0.15, -0.1, 0.05);
    synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 3);
    const Tracker parameters;
    auto pipeline = RansacPipeline::build(parameters);
    // Stereo tracks on the two-camera rig, together with the listed pair, make every track a
    // stereo candidate, so the stereo test decides instead of a two-view model.
    run(*pipeline, problem, kStereoPair);
    EXPECT_EQ(pipeline->lastResult().kind, RansacResult::STEREO);
    EXPECT_EQ(pipeline->lastResult().inlierCount, 80u);
    expectExactlyOutliersRejected(problem, 0);
    // Both slots get the stereo verdict, because a stereo candidate is accepted or rejected as a
    // whole.
    expectExactlyOutliersRejected(problem, 1);
}

TEST(RansacPipeline, PairListedBackwardsGoesToThePerCameraTest) {
    synthetic::TrackOptions options;
    options.imuToCamera = stereoRig();
    options.stereo = true;
    options.rotation = rotationAbout(0.04, {0.2, 0.1, 1});
    synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 4);
    const Tracker parameters;
    auto pipeline = RansacPipeline::build(parameters);
    // With camera 1 listed first the pair is not matched, so the tracks go to camera 0's
    // per-camera test. Slot 0 gets the rotation verdict, while slot 1 stays TRACKED.
    run(*pipeline, problem, {{1, 0, 0, 0, 640, 400}});
    EXPECT_EQ(pipeline->lastResult().kind, RansacResult::ROTATION);
    expectExactlyOutliersRejected(problem, 0);
    for (const Feature &f : problem.current)
        EXPECT_EQ(f.status[1], Feature::TRACKED);
}

// Rotations that take the camera axes into vertical world axes, each off by its own yaw.
struct UprightPoses {
    // Two 4x4 matrices stored back to back in Eigen::Map's default column-major layout: the
    // previous pose fills the first 16 values and the current pose the next 16. process receives
    // data through its raw upright pointer.
    double data[32];
    UprightPoses(const synthetic::TrackProblem &problem, double previousYaw, double currentYaw) {
        Eigen::Map<Eigen::Matrix4d> A(data), B(data + 16);
        // Each pose is camera 0's camera-to-world rotation turned further about world Z by its own
        // yaw, with zero translation. The poses therefore agree with the true ones on the vertical
        // direction but not on heading.
        A = synthetic::rigidTransform(rotationAbout(previousYaw, Eigen::Vector3d::UnitZ()) *
                                          problem.previousCameraToWorld(0),
            Eigen::Vector3d::Zero());
        B = synthetic::rigidTransform(
            rotationAbout(currentYaw, Eigen::Vector3d::UnitZ()) * problem.currentCameraToWorld(0), Eigen::Vector3d::Zero());
    }
};

TEST(RansacPipeline, UprightTestMarksExactlyTheOutliers) {
    synthetic::TrackOptions options;
    options.imuToCamera = stereoRig();
    options.stereo = true;
    options.rotation = rotationAbout(0.1, {0.3, -0.2, 1});
    options.translation = Eigen::Vector3d(0.2, 0.1, -0.05);
    synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 5);
    Tracker parameters;
    parameters.useStereoRansac = false;
    // With the stereo test off and the upright two-point test on, stereo candidates go to the
    // upright test, which can run because poses are passed below.
    parameters.useStereoUpright2p = true;
    auto pipeline = RansacPipeline::build(parameters);
    // The yaws differ, 0.2 against -0.1, so the two poses carry unrelated headings.
    const UprightPoses upright(problem, 0.2, -0.1);
    run(*pipeline, problem, kStereoPair, upright.data);
    EXPECT_EQ(pipeline->lastResult().kind, RansacResult::STEREO_UPRIGHT);
    EXPECT_EQ(pipeline->lastResult().inlierCount, 80u);
    expectExactlyOutliersRejected(problem, 0);
    expectExactlyOutliersRejected(problem, 1);
}

TEST(RansacPipeline, JointCandidatesWithoutAJointTestGoToTheTwoViewTest) {
    synthetic::TrackOptions options;
    options.imuToCamera = stereoRig();
    options.stereo = true;
    options.rotation = rotationAbout(0.04, {0.2, 0.1, 1});
    synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 6);
    Tracker parameters;
    parameters.useStereoRansac = false;
    parameters.useStereoUpright2p = true; // no upright poses given
    auto pipeline = RansacPipeline::build(parameters);
    // With no poses the upright test cannot run, so the stereo candidates fall back to the
    // two-view rotation test, which still judges both slots.
    run(*pipeline, problem, kStereoPair);
    EXPECT_EQ(pipeline->lastResult().kind, RansacResult::ROTATION);
    expectExactlyOutliersRejected(problem, 0);
    expectExactlyOutliersRejected(problem, 1);
}

// Candidates that no enabled test examines keep their status; a test that runs and fails
// rejects its candidates.
TEST(RansacPipeline, DisabledTestsLeaveTheirCandidatesAlone) {
    // Holds the switches for the stereo, upright and mono tests, whether tracks keep their second
    // observation, and the two expected statuses.
    struct Case {
        std::string name;
        bool stereoRansac, upright, mono;
        bool stereoTracks;
        // Expected observation-0 status of an outlier and of an inlier.
        int outlierStatus, inlierStatus;
    };
    // Only the third case puts candidates before an enabled test: the stereo tracks go to the
    // stereo test. In the second case the tracks are mono and the mono test is off. In the fourth
    // the upright test has no poses, and the fallback mono test is off.
    const std::vector<Case> cases = {
        {"all tests off", false, false, false, true, Feature::TRACKED, Feature::TRACKED},
        {"mono tracks, mono test off", true, false, false, false, Feature::TRACKED, Feature::TRACKED},
        {"stereo tracks, mono test off", true, false, false, true, Feature::RANSAC_OUTLIER, Feature::TRACKED},
        {"stereo tracks, upright without poses", false, true, false, true, Feature::TRACKED, Feature::TRACKED},
    };
    for (const Case &c : cases) {
        synthetic::TrackOptions options;
        options.imuToCamera = stereoRig();
        options.stereo = true;
        options.rotation = rotationAbout(0.04, {0.2, 0.1, 1});
        options.translation = Eigen::Vector3d(0.1, 0, 0);
        synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 7);
        if (!c.stereoTracks) {
            // Frame index -1 and an UNSET status remove the second observation in both lists, so
            // no track is a stereo candidate.
            for (auto *list : {&problem.previous, &problem.current}) {
                for (Feature &f : *list) {
                    f.frameIndex[1] = -1;
                    f.status[1] = Feature::UNSET;
                }
            }
        }
        Tracker parameters;
        parameters.useStereoRansac = c.stereoRansac;
        parameters.useStereoUpright2p = c.upright;
        parameters.useMonoRansac = c.mono;
        auto pipeline = RansacPipeline::build(parameters);
        run(*pipeline, problem, kStereoPair);
        for (std::size_t i = 0; i < problem.current.size(); ++i) {
            EXPECT_EQ(problem.current[i].status[0], problem.outlier[i] ? c.outlierStatus : c.inlierStatus)
                << c.name << ", track " << i;
        }
    }
}

// With a single candidate the choice is NONE, as the table's last row gives, and the test that ran
// rejects its candidate.
TEST(RansacPipeline, LoneTrackAndFailedTestsRejectTheirCandidates) {
    synthetic::TrackOptions options;
    options.numTracks = 1;
    options.outlierRatio = 0;
    synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 8);
    const Tracker parameters;
    auto pipeline = RansacPipeline::build(parameters);
    run(*pipeline, problem, {});
    EXPECT_EQ(problem.current[0].status[0], Feature::RANSAC_OUTLIER);
    EXPECT_EQ(pipeline->lastResult().kind, RansacResult::NONE);

    // Two stereo tracks cannot give the three correspondences of the absolute pose.
    options.numTracks = 2;
    options.imuToCamera = stereoRig();
    options.stereo = true;
    synthetic::TrackProblem pair = synthetic::makeTrackProblem(options, 9);
    // The same pipeline is reused. The stereo test fails for lack of correspondences and rejects
    // both slots of each track.
    run(*pipeline, pair, kStereoPair);
    for (const Feature &f : pair.current) {
        EXPECT_EQ(f.status[0], Feature::RANSAC_OUTLIER);
        EXPECT_EQ(f.status[1], Feature::RANSAC_OUTLIER);
    }
}

TEST(RansacPipeline, BadFrameIndexThrows) {
    // The first track's second observation now points at frame index 3, which the problem's frame
    // lists do not reach. The TRACKED status makes it a candidate, and the pair list names camera
    // 3, so process must throw std::out_of_range.
    synthetic::TrackProblem problem = synthetic::makeTrackProblem({}, 10);
    for (auto *list : {&problem.previous, &problem.current}) {
        (*list)[0].frameIndex[1] = 3;
        (*list)[0].status[1] = Feature::TRACKED;
    }
    const Tracker parameters;
    auto pipeline = RansacPipeline::build(parameters);
    EXPECT_THROW(run(*pipeline, problem, {{0, 3, 0, 0, 1, 1}}), std::out_of_range);
}

// Noisy tracks make the random choices matter; the same seed and call sequence repeat them.
TEST(RansacPipeline, SameSeedGivesIdenticalStatuses) {
    // Builds one pipeline from the seed and runs three rounds through it, so the random state
    // carries from call to call. Only five rotation iterations keep the outcome sensitive to the
    // draws.
    auto statuses = [](int seed) {
        Tracker parameters;
        parameters.ransacSeed = seed;
        parameters.rotationRansacIterations = 5;
        auto pipeline = RansacPipeline::build(parameters);
        std::vector<int> out;
        for (unsigned round = 0; round < 3; ++round) {
            synthetic::TrackOptions options;
            options.imuToCamera = stereoRig();
            // Round 1 is stereo and rounds 0 and 2 are mono, with translations 0, 0.02 and 0.04,
            // so the three calls exercise different paths.
            options.stereo = round == 1;
            options.rotation = rotationAbout(0.04, {0.2, 0.1, 1});
            options.translation = Eigen::Vector3d(0.02 * round, 0, 0);
            options.pixelNoise = 0.4;
            options.outlierRatio = 0.3;
            // The problem seed 20 + round does not depend on the RANSAC seed, so between the calls
            // below only the pipeline's draws differ.
            synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 20 + round);
            run(*pipeline, problem, kStereoPair);
            for (const Feature &f : problem.current) {
                out.push_back(f.status[0]);
                out.push_back(f.status[1]);
            }
        }
        return out;
    };
    const std::vector<int> first = statuses(4649);
    EXPECT_EQ(statuses(4649), first);
    EXPECT_NE(statuses(17), first); // the statuses do depend on the draws
}

TEST(RansacPipeline, SteadyStateCallsAllocateNothing) {
    synthetic::TrackOptions options;
    options.imuToCamera = stereoRig();
    options.stereo = true;
    options.rotation = rotationAbout(0.04, {0.2, 0.1, 1});
    options.translation = Eigen::Vector3d(0.1, 0, 0);
    options.numTracks = 200;
    synthetic::TrackProblem problem = synthetic::makeTrackProblem(options, 11);
    // Half the tracks mono, so both passes and both two-view models run.
    for (std::size_t i = 0; i < problem.current.size(); i += 2) {
        for (auto *list : {&problem.previous, &problem.current}) {
            (*list)[i].frameIndex[1] = -1;
            (*list)[i].status[1] = Feature::UNSET;
        }
    }
    // Holds untouched statuses to restore before each run, because process overwrites
    // problem.current.
    const std::vector<Feature> fresh = problem.current;
    for (bool upright : {false, true}) {
        Tracker parameters;
        parameters.useStereoRansac = !upright;
        parameters.useStereoUpright2p = upright;
        // Inliers cannot outnumber candidates, so R is never above 1.0 n and relativePoseNeeded
        // always holds.
        parameters.rotationOnlyInlierFraction = 1.0; // always try the relative pose too
        const std::size_t beforeBuild = test_support::allocationCount();
        auto pipeline = RansacPipeline::build(parameters);
        ASSERT_GT(test_support::allocationCount(), beforeBuild); // the counter sees this binary's allocations
        // The poses are built before the counter is read, so building them is not counted.
        const UprightPoses poses(problem, 0.1, 0.3);
        problem.current = fresh;
        // The first run warms up the pipeline's reusable buffers. Only the second run, on the same
        // inputs, is counted.
        run(*pipeline, problem, kStereoPair, poses.data);
        problem.current = fresh;
        const std::size_t before = test_support::allocationCount();
        run(*pipeline, problem, kStereoPair, poses.data);
        EXPECT_EQ(test_support::allocationCount(), before) << (upright ? "upright" : "stereo");
    }
}

} // namespace
