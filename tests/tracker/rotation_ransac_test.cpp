/*
 * Tests the rotation-only RANSAC, which turns matching pixels of two frames into camera rays, fits
 * a rotation, and writes a status per pair along with the inlier count. The fixture projects rays
 * and their rotated images through one pinhole camera, and can turn the last pair by an extra
 * angle to probe the inlier threshold. The tests cover the threshold's cosine, stopping after a
 * single sample, the threshold with no iterations, separating shifted pairs, and a too-short
 * status list.
 */
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "support/synthetic_tracks.hpp"
#include "tracker/rotation_ransac.hpp"

namespace {

using tracker::Feature;

class RotRansacTest : public ::testing::Test {
protected:
    // This camera serves as both camera arguments of every estimate call below.
    std::shared_ptr<const tracker::Camera> camera = synthetic::pinholeCamera(640, 400, 400);
    odometry::Parameters::TrackerGroup parameters;

    // Projects a ray to pixels, failing the test if the ray misses the image, and narrows the
    // result to the float Point the estimator takes.
    Feature::Point pixel(const Eigen::Vector3d &ray) const {
        Eigen::Vector2d p;
        EXPECT_TRUE(camera->rayToPixel(ray, p));
        return {static_cast<float>(p.x()), static_cast<float>(p.y())};
    }

    // Previous rays and their images under R, the last one turned by a further `extra` degrees.
    void makePairs(const std::vector<Eigen::Vector3d> &rays, const Eigen::Matrix3d &R, double extraDegrees) {
        previous.clear();
        current.clear();
        for (std::size_t i = 0; i < rays.size(); ++i) {
            Eigen::Vector3d moved = R * rays[i].normalized();
            // Only the last pair is turned further. The axis is perpendicular to moved, so the
            // turn moves it by exactly extraDegrees. The rays here never point along x, so the
            // cross product is nonzero.
            if (i + 1 == rays.size()) {
                moved = Eigen::AngleAxisd(extraDegrees * M_PI / 180, moved.cross(Eigen::Vector3d::UnitX()).normalized()) * moved;
            }
            previous.push_back(pixel(rays[i]));
            current.push_back(pixel(moved));
        }
        // One status per pair, all starting at zero; estimate writes its verdicts here.
        statuses.assign(rays.size(), 0);
    }

    std::vector<Feature::Point> previous, current;
    std::vector<int> statuses;
    std::size_t inliers = 0;
};

TEST_F(RotRansacTest, InlierCosine) {
    // 0.99999845 is cos(0.1°) rounded to float, so the argument is read as an angle in degrees.
    EXPECT_FLOAT_EQ(tracker::rotationInlierCosine(0.1f), 0.99999845f);
}

TEST_F(RotRansacTest, PureRotationStopsAfterTheFirstUsefulSample) {
    std::vector<Eigen::Vector3d> rays;
    for (int i = 0; i < 30; ++i)
        rays.emplace_back(std::sin(i * 0.7) * 0.5, std::cos(i * 1.3) * 0.4, 1.0);
    makePairs(rays, Eigen::AngleAxisd(0.08, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix(), 0);
    auto ransac = tracker::RotRansac::build(parameters);
    std::mt19937 random(4649), expected(4649);
    // Two draws with different residues mod 30 pick two distinct pairs, which make a usable
    // sample.
    ASSERT_NE(expected() % 30, expected() % 30); // the first sample is usable
    ransac->estimate(previous, current, *camera, *camera, statuses, inliers, random);
    EXPECT_EQ(inliers, 30u);
    EXPECT_EQ(statuses, std::vector<int>(30, Feature::TRACKED));
    // Equal engine states show that estimate drew exactly two numbers: with all 30 pairs agreeing,
    // the first sample ends the search.
    EXPECT_EQ(random, expected);
}

TEST_F(RotRansacTest, AngleThresholdWithTheInitialSampleDeciding) {
    // With no iterations the initial sample alone fixes the rotation, and seed 1 fixes which
    // sample that is.
    parameters.rotationRansacIterations = 0;
    const std::vector<Eigen::Vector3d> rays = {{-0.3, 0.1, 1}, {0.35, -0.2, 1}, {0.05, 0.3, 1}};
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()).toRotationMatrix();
    auto ransac = tracker::RotRansac::build(parameters);
    std::mt19937 random(1);
    makePairs(rays, R, 0.09);
    ransac->estimate(previous, current, *camera, *camera, statuses, inliers, random);
    EXPECT_EQ(statuses, (std::vector<int>{1, 1, 1}));
    // An extra turn of 0.09° stayed inside the 0.1° bound; 0.11° crosses it, and only the turned
    // pair is rejected.
    makePairs(rays, R, 0.11);
    ransac->estimate(previous, current, *camera, *camera, statuses, inliers, random);
    EXPECT_EQ(statuses, (std::vector<int>{1, 1, 4}));
    EXPECT_EQ(inliers, 2u);
}

TEST_F(RotRansacTest, FindsTheRotationAmongOutliers) {
    std::vector<Eigen::Vector3d> rays;
    for (int i = 0; i < 40; ++i)
        rays.emplace_back(std::sin(i * 0.9) * 0.6, std::cos(i * 1.7) * 0.4, 1.0);
    makePairs(rays, Eigen::AngleAxisd(0.1, Eigen::Vector3d(1, 0.5, 0).normalized()).toRotationMatrix(), 0);
    std::vector<int> expected(40, Feature::TRACKED);
    // Every fourth pair, 10 of the 40, is pushed 12 px sideways, which leaves 30 inliers.
    for (std::size_t i = 0; i < 40; i += 4) {
        current[i].x += 12;
        expected[i] = Feature::RANSAC_OUTLIER;
    }
    auto ransac = tracker::RotRansac::build(parameters);
    std::mt19937 random(7);
    ransac->estimate(previous, current, *camera, *camera, statuses, inliers, random);
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(inliers, 30u);
}

TEST_F(RotRansacTest, ShortStatusListThrows) {
    makePairs({{0, 0, 1}, {0.1, 0, 1}, {0, 0.1, 1}}, Eigen::Matrix3d::Identity(), 0);
    // There are three pairs but only two statuses, so estimate must throw std::out_of_range rather
    // than write past the list.
    statuses.resize(2);
    auto ransac = tracker::RotRansac::build(parameters);
    std::mt19937 random(1);
    EXPECT_THROW(ransac->estimate(previous, current, *camera, *camera, statuses, inliers, random), std::out_of_range);
}

} // namespace
