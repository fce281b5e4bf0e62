/*
 * Tests the upright two-point estimator and the factory that wraps it in a sample-consensus
 * variant. A synthetic static scene is seen from two camera poses. Each correspondence carries a
 * 3-D point expressed through the previous gravity-aligned frame A, a ray expressed through the
 * current frame B, and the ray's normalized image coordinates. With seeded RANSAC settings, the
 * tests check the recovered yaw and translation, which indices count as inliers, the two-point
 * minimal case, the variant picked for each code, and the error of a default pose.
 */
#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "estimation/random.hpp"
#include "estimation/sample_consensus.hpp"
#include "support/test_cameras.hpp"
#include "tracker/stereo_upright_2p.hpp"

namespace {

using tracker::UprightCorrespondence;
using tracker::UprightEstimator;

using test_support::rotationAbout;

// A static scene seen by a camera before (pose Wp, cp) and after (Wc, cc), with the
// gravity-aligning rotations A and B off by the yaws alpha and beta.
struct UprightScene {
    // Wp and Wc rotate camera axes into world axes, and cp and cc are the camera centres. Wc adds
    // a further turn of 0.15 to Wp.
    Eigen::Matrix3d Wp = rotationAbout(1.2, {1, 0.1, 0.2});
    Eigen::Vector3d cp = {0.1, -0.2, 1.4};
    Eigen::Matrix3d Wc = rotationAbout(0.15, {0.3, -0.5, 1}) * Wp;
    Eigen::Vector3d cc = {0.4, 0.1, 1.5};
    double alpha = 0.3, beta = -0.2;
    // A and B are Wp and Wc turned about world Z by alpha and beta, so they keep the vertical
    // direction but not the heading.
    Eigen::Matrix3d A = rotationAbout(alpha, Eigen::Vector3d::UnitZ()) * Wp;
    Eigen::Matrix3d B = rotationAbout(beta, Eigen::Vector3d::UnitZ()) * Wc;

    std::vector<UprightCorrespondence> correspondences(int count) const {
        std::vector<UprightCorrespondence> out;
        for (int i = 0; i < count; ++i) {
            // A point in previous-camera coordinates, with depth 3 + 2 sin(0.3 i) lying between 1
            // and 5.
            const Eigen::Vector3d local(std::sin(i * 1.1) * 1.5, std::cos(i * 0.7), 3 + 2 * std::sin(i * 0.3));
            const Eigen::Vector3d world = cp + Wp * local;
            // The unit direction from the current centre to the point, in current-camera
            // coordinates.
            const Eigen::Vector3d ray = (Wc.transpose() * (world - cc)).normalized();
            UprightCorrespondence c;
            c.point = A * local;
            c.ray = B * ray;
            // The observation holds the ray's normalized image coordinates, x/z and y/z.
            c.observation = ray.head<2>() / ray.z();
            out.push_back(c);
        }
        return out;
    }
};

theia::RansacParameters settings() {
    theia::RansacParameters p;
    // A fixed seed makes the sampled subsets, and therefore the inlier list below, repeat from run
    // to run.
    p.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    p.errorThreshold = 1e-4;
    p.failureProbability = 1e-4;
    p.minInlierRatio = 0.1;
    p.minIterations = 50;
    p.maxIterations = 500;
    p.useMle = true;
    return p;
}

TEST(UprightEstimator, PerfectPredictionsLeaveARotationAboutZ) {
    const UprightScene scene;
    std::vector<UprightCorrespondence> data = scene.correspondences(30);
    // A few gross outliers.
    for (int i = 0; i < 30; i += 7)
        data[static_cast<std::size_t>(i)].observation += Eigen::Vector2d(0.05, -0.04);
    const theia::RansacParameters p = settings();
    const UprightEstimator estimator(scene.B.inverse());
    auto consensus = tracker::buildUprightRansac(theia::kRansac, p, estimator);
    tracker::UprightPose pose;
    theia::RansacSummary summary;
    ASSERT_TRUE(consensus->estimate(data, &pose, &summary));
    EXPECT_EQ(summary.inliers, (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 22, 23,
                                   24, 25, 26, 27, 29}));
    // The A and B frames differ from the true rotations only by yaws about Z, so the relative
    // rotation is a turn about Z by beta - alpha.
    const Eigen::Matrix3d expected = rotationAbout(scene.beta - scene.alpha, Eigen::Vector3d::UnitZ());
    EXPECT_LT((pose.rotation.toRotationMatrix() - expected).norm(), 1e-9);
    // Quaternion x and y components near zero confirm that the rotation axis is vertical.
    EXPECT_LT(std::hypot(pose.rotation.x(), pose.rotation.y()), 1e-9);
    // The expected translation is the centre difference cp - cc turned by beta about Z.
    const Eigen::Vector3d translation = rotationAbout(scene.beta, Eigen::Vector3d::UnitZ()) * (scene.cp - scene.cc);
    EXPECT_LT((pose.translation - translation).norm(), 1e-9);
}

TEST(UprightEstimator, TwoCorrespondencesAreTheirOwnSample) {
    const UprightScene scene;
    // Two correspondences form one minimal sample, so both become inliers and the fitted pose
    // reproduces them exactly.
    const std::vector<UprightCorrespondence> data = scene.correspondences(2);
    const theia::RansacParameters p = settings();
    const UprightEstimator estimator(scene.B.inverse());
    auto consensus = tracker::buildUprightRansac(theia::kRansac, p, estimator);
    tracker::UprightPose pose;
    theia::RansacSummary summary;
    ASSERT_TRUE(consensus->estimate(data, &pose, &summary));
    EXPECT_EQ(summary.inliers, (std::vector<int>{0, 1}));
    EXPECT_LT(estimator.error(data[0], pose), 1e-20);
}

TEST(UprightEstimator, VariantCodes) {
    const theia::RansacParameters p = settings();
    const UprightEstimator estimator;
    using Variant = theia::SampleConsensusEstimator<UprightEstimator>;
    auto prosac = tracker::buildUprightRansac(theia::kProsac, p, estimator);
    auto exhaustive = tracker::buildUprightRansac(theia::kExhaustiveRansac, p, estimator);
    // Code 7 is neither kProsac nor kExhaustiveRansac, so it falls back to plain RANSAC.
    auto ransac = tracker::buildUprightRansac(7, p, estimator);
    // Each result is cast to the common estimator base and then down to the expected variant; a
    // null cast means a different variant was built.
    EXPECT_NE(dynamic_cast<theia::Prosac<UprightEstimator> *>(static_cast<Variant *>(prosac.get())), nullptr);
    EXPECT_NE(dynamic_cast<theia::ExhaustiveRansac<UprightEstimator> *>(static_cast<Variant *>(exhaustive.get())), nullptr);
    EXPECT_NE(dynamic_cast<theia::Ransac<UprightEstimator> *>(static_cast<Variant *>(ransac.get())), nullptr);
}

TEST(UprightEstimator, DefaultPoseScoresNoInlier) {
    const UprightScene scene;
    const UprightEstimator estimator(scene.B.inverse());
    // A default pose gives a NaN error, and every comparison with NaN is false, so it can pass no
    // inlier threshold.
    EXPECT_TRUE(std::isnan(estimator.error(scene.correspondences(1)[0], tracker::UprightPose())));
}

} // namespace
