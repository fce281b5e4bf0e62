#include "util/find_pose.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "estimation/absolute_pose.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_pnp.hpp"

namespace {

using Result = util::FindPose::Result;

Eigen::Vector3d cameraCentreOf(const Eigen::Matrix4d &worldToCamera) {
    return -worldToCamera.block<3, 3>(0, 0).transpose() * worldToCamera.block<3, 1>(0, 3);
}

Eigen::Matrix4d worldToCamera(const theia::CalibratedAbsolutePose &pose) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.block<3, 3>(0, 0) = pose.rotation;
    T.block<3, 1>(0, 3) = -pose.rotation * pose.position;
    return T;
}

struct Scene {
    synthetic::PnpProblem problem;
    std::vector<Eigen::Vector3d> cameraPoints; // true camera-frame points of every match
    Eigen::Matrix4d truth;
};

Scene makeScene(int numPoints, double outlierRatio, double noise, unsigned seed) {
    synthetic::PnpOptions options;
    options.numPoints = numPoints;
    options.outlierRatio = outlierRatio;
    options.noise = noise;
    Scene scene{synthetic::makePnpProblem(options, seed), {}, {}};
    scene.truth = worldToCamera(scene.problem.pose);
    for (const auto &match : scene.problem.matches)
        scene.cameraPoints.push_back((scene.truth * match.worldPoint.homogeneous()).head<3>());
    return scene;
}

class FindPoseTest : public ::testing::Test {
  protected:
    void setStages(bool refine, bool align) {
        parameters.odometry.poseRefineDls = refine;
        parameters.odometry.poseAlign3d = align;
    }
    static void expectReset(const Result &result) {
        EXPECT_EQ(result.pose, Eigen::Matrix4d::Identity());
        EXPECT_TRUE(result.inliers.empty());
        EXPECT_FALSE(result.pnpRefined);
        EXPECT_FALSE(result.alignedIn3d);
        EXPECT_EQ(result.consensusCameraToWorld, Eigen::Matrix4f::Identity());
        EXPECT_EQ(result.alignedCameraToWorld, Eigen::Matrix4f::Identity());
    }
    static Result filledResult() {
        Result result;
        result.pose = Eigen::Matrix4d::Constant(2);
        result.inliers = {7, 8};
        result.pnpRefined = result.alignedIn3d = true;
        result.consensusCameraToWorld = Eigen::Matrix4f::Constant(3);
        result.alignedCameraToWorld = Eigen::Matrix4f::Constant(4);
        return result;
    }

    odometry::Parameters parameters;
};

TEST_F(FindPoseTest, TooFewMatchesLeaveTheResultUntouched) {
    const Scene scene = makeScene(9, 0, 0, 1);
    auto finder = util::FindPose::create(parameters, 10, false);
    Result result = filledResult();
    EXPECT_FALSE(finder->find(scene.problem.matches, scene.cameraPoints, scene.truth, result, 0));
    EXPECT_EQ(result.pose, Eigen::Matrix4d::Constant(2));
    EXPECT_EQ(result.inliers, (std::vector<int>{7, 8}));
    EXPECT_TRUE(result.pnpRefined && result.alignedIn3d);
    EXPECT_EQ(result.alignedCameraToWorld, Eigen::Matrix4f::Constant(4));

    // Below three matches the minimum is met but no pose can be found: the result is reset.
    auto permissive = util::FindPose::create(parameters, 2, false);
    const std::vector<theia::FeatureCorrespondence2D3D> two(
        scene.problem.matches.begin(), scene.problem.matches.begin() + 2);
    EXPECT_FALSE(permissive->find(two, scene.cameraPoints, scene.truth, result, 0));
    expectReset(result);
}

TEST_F(FindPoseTest, FewerInliersThanTheMinimumFail) {
    const Scene scene = makeScene(200, 0.3, 0, 2);
    auto finder = util::FindPose::create(parameters, 150, false); // 140 true inliers
    Result result = filledResult();
    EXPECT_FALSE(finder->find(scene.problem.matches, scene.cameraPoints, scene.truth, result, 0));
    EXPECT_EQ(result.inliers, scene.problem.inliers);
    EXPECT_EQ(result.pose, Eigen::Matrix4d::Identity());
    EXPECT_FALSE(result.pnpRefined || result.alignedIn3d);
}

TEST_F(FindPoseTest, NoAcceptedCandidateIsAFailure) {
    // Collinear world points: every three-point solve fails, so the consensus accepts no
    // candidate although it reports success. Even with no minimum this is no pose.
    Scene scene = makeScene(20, 0, 0, 3);
    for (std::size_t i = 0; i < scene.problem.matches.size(); ++i) {
        const Eigen::Vector3d X = Eigen::Vector3d(0.3, -0.2, 1.0) * (2.0 + static_cast<double>(i));
        scene.problem.matches[i].worldPoint = X;
        const Eigen::Vector3d Y = (scene.truth * X.homogeneous()).head<3>();
        scene.problem.matches[i].feature = Y.head<2>() / Y.z();
    }
    for (const bool align : {false, true}) {
        setStages(false, align);
        auto finder = util::FindPose::create(parameters, 0, false);
        Result result = filledResult();
        EXPECT_FALSE(finder->find(scene.problem.matches, scene.cameraPoints, scene.truth, result, 0));
        expectReset(result);
    }
}

TEST_F(FindPoseTest, BothStagesOffReturnTheConsensusPose) {
    const Scene scene = makeScene(100, 0.25, 0, 4);
    setStages(false, false);
    auto finder = util::FindPose::create(parameters, 10, false);
    Result result;
    ASSERT_TRUE(finder->find(scene.problem.matches, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0));
    EXPECT_LT((result.pose - scene.truth).norm(), 1e-8);
    EXPECT_EQ(result.inliers, scene.problem.inliers);
    EXPECT_FALSE(result.pnpRefined || result.alignedIn3d);
    EXPECT_LT((result.consensusCameraToWorld - result.pose.inverse().cast<float>()).norm(), 1e-5);
    EXPECT_EQ(result.alignedCameraToWorld, Eigen::Matrix4f::Identity());
}

TEST_F(FindPoseTest, RefinementWithoutCandidatesFailsWithTheConsensusPose) {
    // A third of the world points lie behind the camera on their viewing rays: the
    // consensus scores them like any other (they project right), while every DLS solution
    // that keeps all inliers in front is gone.
    Scene scene = makeScene(60, 0, 0, 5);
    for (std::size_t i = 0; i < scene.problem.matches.size(); i += 3) {
        const Eigen::Vector3d behind = -scene.cameraPoints[i];
        scene.problem.matches[i].worldPoint = (scene.truth.inverse() * behind.homogeneous()).head<3>();
    }
    setStages(true, false);
    auto finder = util::FindPose::create(parameters, 10, false);
    Result result;
    EXPECT_FALSE(finder->find(scene.problem.matches, scene.cameraPoints, scene.truth, result, 0));
    EXPECT_FALSE(result.pnpRefined);
    EXPECT_EQ(result.inliers.size(), scene.problem.matches.size());
    EXPECT_LT((result.pose - scene.truth).norm(), 1e-8);
    EXPECT_LT((result.consensusCameraToWorld - result.pose.inverse().cast<float>()).norm(), 1e-5);
}

TEST_F(FindPoseTest, AlignmentLeavesOutDistantPointsAndSkipsTheRefinement) {
    // World frame = camera frame. Twenty near points with exact camera points; five far
    // ones whose camera points are wrong (bad stereo depth) but whose image points are
    // right, so they are consensus inliers. The threshold (twice the harmonic mean of the
    // world distances, about 5 here) must leave the far ones out of the alignment.
    Scene scene = makeScene(25, 0, 0, 6);
    scene.truth = Eigen::Matrix4d::Identity();
    for (std::size_t i = 0; i < scene.problem.matches.size(); ++i) {
        const Eigen::Vector3d ray = scene.problem.matches[i].feature.homogeneous();
        const bool far = i >= 20;
        scene.problem.matches[i].worldPoint = ray * (far ? 100.0 : 1.0 + 0.1 * static_cast<double>(i));
        scene.cameraPoints[i] = scene.problem.matches[i].worldPoint * (far ? 0.5 : 1.0);
    }
    setStages(false, true);
    auto finder = util::FindPose::create(parameters, 10, false);
    Result result;
    ASSERT_TRUE(finder->find(scene.problem.matches, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0));
    EXPECT_TRUE(result.alignedIn3d);
    EXPECT_FALSE(result.pnpRefined);
    EXPECT_EQ(result.inliers.size(), 25u);
    EXPECT_LT((result.pose - scene.truth).norm(), 1e-9);
    EXPECT_LT((result.alignedCameraToWorld - result.pose.inverse().cast<float>()).norm(), 1e-5);

    // Too few camera points for the inliers: a caller error.
    const std::vector<Eigen::Vector3d> shortList(scene.cameraPoints.begin(), scene.cameraPoints.begin() + 10);
    EXPECT_THROW(
        finder->find(scene.problem.matches, shortList, Eigen::Matrix4d::Identity(), result, 0), std::out_of_range);
}

TEST_F(FindPoseTest, AlignmentOfMirroredPointsIsAProperRotation) {
    Scene scene = makeScene(30, 0, 0, 7);
    // Camera points mirrored through the camera's y-z plane: the best orthogonal fit of
    // the world points onto them would be a reflection.
    for (auto &Y : scene.cameraPoints)
        Y.x() = -Y.x();
    setStages(false, true);
    auto finder = util::FindPose::create(parameters, 10, false);
    Result result;
    ASSERT_TRUE(finder->find(scene.problem.matches, scene.cameraPoints, Eigen::Matrix4d::Identity(), result, 0));
    ASSERT_TRUE(result.alignedIn3d);
    const Eigen::Matrix3d R = result.pose.block<3, 3>(0, 0);
    EXPECT_NEAR(R.determinant(), 1, 1e-9);
    EXPECT_LT((R.transpose() * R - Eigen::Matrix3d::Identity()).norm(), 1e-9);
}

TEST_F(FindPoseTest, VariantIsFixedByTheFirstCall) {
    const Scene first = makeScene(150, 0.3, 0.001, 8);
    const Scene second = makeScene(150, 0.3, 0.001, 9);
    setStages(false, false);
    // Each finder reseeds the thread's generator when made, so equal histories give equal
    // results bit for bit.
    const auto run = [&](std::uint8_t firstVariant, std::uint8_t secondVariant) {
        auto finder = util::FindPose::create(parameters, 10, true);
        Result result;
        EXPECT_TRUE(finder->find(first.problem.matches, first.cameraPoints, first.truth, result, firstVariant));
        EXPECT_TRUE(finder->find(second.problem.matches, second.cameraPoints, second.truth, result, secondVariant));
        return result;
    };
    const Result prosacThenRansac = run(1, 0);
    const Result prosacThenProsac = run(1, 1);
    const Result ransacThenRansac = run(0, 0);
    EXPECT_EQ(prosacThenRansac.pose, prosacThenProsac.pose);
    EXPECT_EQ(prosacThenRansac.inliers, prosacThenProsac.inliers);
    EXPECT_NE(prosacThenRansac.pose, ransacThenRansac.pose);
}

TEST_F(FindPoseTest, EndToEndWithOutliers) {
    for (unsigned seed : {10u, 11u, 12u}) {
        const Scene scene = makeScene(200, 0.25, 0.0005, seed);
        // Predicted pose: the truth moved by a few centimetres.
        Eigen::Matrix4d prior = scene.truth;
        prior.block<3, 1>(0, 3) += Eigen::Vector3d(0.03, -0.02, 0.01);
        for (const std::uint8_t variant : {0, 1}) {
            auto finder = util::FindPose::create(parameters, 15, variant == 1);
            Result result;
            ASSERT_TRUE(finder->find(scene.problem.matches, scene.cameraPoints, prior, result, variant));
            EXPECT_TRUE(result.pnpRefined);
            EXPECT_FALSE(result.alignedIn3d);
            EXPECT_LT((result.pose.block<3, 3>(0, 0) - scene.truth.block<3, 3>(0, 0)).norm(), 2e-3) << seed;
            EXPECT_LT((cameraCentreOf(result.pose) - cameraCentreOf(scene.truth)).norm(), 2e-2) << seed;
            // Every true inlier is found; an outlier that lands near its true projection may join.
            std::size_t trueFound = 0;
            for (int i : result.inliers)
                trueFound += std::binary_search(scene.problem.inliers.begin(), scene.problem.inliers.end(), i);
            EXPECT_GE(trueFound, scene.problem.inliers.size() * 98 / 100);
            EXPECT_LE(result.inliers.size() - trueFound, 2u);
        }
    }
}

} // namespace

namespace {

// World-to-camera pose of a camera at `centre` looking along world z.
Eigen::Matrix4d cameraAt(const Eigen::Vector3d &centre) {
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    M.block<3, 1>(0, 3) = -centre;
    return M;
}

// The DLS solutions are told apart by the predicted camera centre.
TEST(NearestToPrior, ChoosesTheCandidateNearestThePrediction) {
    Eigen::Matrix4d turned = cameraAt(Eigen::Vector3d(1, 0, 0));
    turned.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY()).toRotationMatrix();
    turned.block<3, 1>(0, 3) = -turned.block<3, 3>(0, 0) * Eigen::Vector3d(0.2, 0, 0);
    const std::vector<Eigen::Matrix4d> candidates = {
        cameraAt(Eigen::Vector3d(2, 0, 0)), turned, cameraAt(Eigen::Vector3d(-1, 0, 0))};
    // The second candidate's centre (0.2, 0, 0) is nearest, though its rotation differs most.
    EXPECT_EQ(util::nearestToPrior(candidates, cameraAt(Eigen::Vector3d(0.3, 0.1, 0))), 1);
    EXPECT_EQ(util::nearestToPrior(candidates, cameraAt(Eigen::Vector3d(-0.8, 0, 0))), 2);
    // Equal distances: the first.
    const std::vector<Eigen::Matrix4d> pair = {cameraAt(Eigen::Vector3d(2, 0, 0)), cameraAt(Eigen::Vector3d(-1, 0, 0))};
    EXPECT_EQ(util::nearestToPrior(pair, cameraAt(Eigen::Vector3d(0.5, 0, 0))), 0);
    EXPECT_EQ(util::nearestToPrior({}, Eigen::Matrix4d::Identity()), -1);
    Eigen::Matrix4d unknown = Eigen::Matrix4d::Identity();
    unknown(0, 3) = NAN;
    EXPECT_EQ(util::nearestToPrior(candidates, unknown), -1);
}

} // namespace
