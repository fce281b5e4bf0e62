/*
 * Checks theia::solveThreePointPose, which takes three normalized image features and their world
 * points and fills rotation and translation lists with pose candidates. Each test scene is built
 * from a seeded random pose, so the pose that generated it is known and can be looked for among
 * the candidates. Degenerate draws are skipped, and tests count only accepted seeds. Further cases
 * cover pose lists that the solver resizes, relabelled correspondences, and point sets that are
 * refused and leave the outputs as they were.
 */
#include "estimation/three_point_pose.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "support/synthetic_pnp.hpp"

namespace {

// Serves both for matching a candidate to the generating pose and for the determinant and
// reprojection checks.
constexpr double kTolerance = 1e-6;

// The generating pose maps a world point X to the camera as rotation * X + translation, and
// features hold that point's (x/z, y/z).
struct Configuration {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    Eigen::Vector2d features[3];
    Eigen::Vector3d worldPoints[3];
};

// Three points in front of a random camera, at depths 1 to 10, well spread in the image.
Configuration makeConfiguration(unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_real_distribution<double> depth(1, 10);
    Configuration c;
    c.rotation = synthetic::randomRotation(engine);
    c.translation = Eigen::Vector3d(unit(engine), unit(engine), unit(engine)) * 3;
    for (int k = 0; k < 3; ++k) {
        c.features[k] = Eigen::Vector2d(unit(engine), unit(engine)) * 0.8;
        // Scaling the ray (x, y, 1) by a depth in [1, 10] gives a camera point in front of the
        // camera whose projection is exactly the feature.
        const Eigen::Vector3d cameraPoint = Eigen::Vector3d(c.features[k].x(), c.features[k].y(), 1) * depth(engine);
        // Inverts rotation * X + translation; the transpose stands in for the inverse because the
        // rotation is orthonormal.
        c.worldPoints[k] = c.rotation.transpose() * (cameraPoint - c.translation);
    }
    return c;
}

bool isNonDegenerate(const Configuration &c) {
    // A squared cross norm above 1e-2 means twice the triangle's area exceeds 0.1, and no two
    // features may lie within 0.05 of each other.
    return (c.worldPoints[1] - c.worldPoints[0]).cross(c.worldPoints[2] - c.worldPoints[0]).squaredNorm() > 1e-2 &&
           (c.features[0] - c.features[1]).norm() > 0.05 && (c.features[0] - c.features[2]).norm() > 0.05 &&
           (c.features[1] - c.features[2]).norm() > 0.05;
}

// Index of the candidate equal to the generating pose within kTolerance, or -1.
int findTruePose(const Configuration &c, const std::vector<Eigen::Matrix3d> &rotations,
    const std::vector<Eigen::Vector3d> &translations) {
    // The first candidate within tolerance wins, so a duplicate of the true pose later in the list
    // is never reported.
    for (std::size_t k = 0; k < rotations.size(); ++k) {
        if ((rotations[k] - c.rotation).norm() < kTolerance && (translations[k] - c.translation).norm() < kTolerance) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

TEST(SolveThreePointPose, TruePoseIsAmongTheCandidates) {
    int tested = 0;
    int withNonFiniteCandidate = 0;
    // The seed advances even for rejected draws, so exactly 500 non-degenerate scenes are solved.
    for (unsigned seed = 0; tested < 500; ++seed) {
        const Configuration c = makeConfiguration(seed);
        if (!isNonDegenerate(c)) continue;
        ++tested;
        std::vector<Eigen::Matrix3d> rotations;
        std::vector<Eigen::Vector3d> translations;
        ASSERT_TRUE(theia::solveThreePointPose(c.features, c.worldPoints, &rotations, &translations));
        ASSERT_EQ(rotations.size(), 4u);
        ASSERT_EQ(translations.size(), 4u);
        // NaN rotations are counted across all seeds, so a single scene yielding one is enough for
        // the final expectation.
        for (const auto &r : rotations) withNonFiniteCandidate += r.allFinite() ? 0 : 1;
        const int k = findTruePose(c, rotations, translations);
        ASSERT_GE(k, 0) << "seed " << seed;
        const std::size_t index = static_cast<std::size_t>(k);
        // A determinant of 1 rules out a reflection that could still fit the features.
        EXPECT_NEAR(rotations[index].determinant(), 1, kTolerance);
        for (int i = 0; i < 3; ++i) {
            const Eigen::Vector3d p = rotations[index] * c.worldPoints[i] + translations[index];
            EXPECT_NEAR(p.x() / p.z(), c.features[i].x(), kTolerance);
            EXPECT_NEAR(p.y() / p.z(), c.features[i].y(), kTolerance);
        }
    }
    // Roots with |cos θ| > 1 are kept as NaN candidates rather than dropped.
    EXPECT_GT(withNonFiniteCandidate, 0);
}

// Whatever the internal reordering, exchanging the first two correspondences gives the
// same candidate poses.
TEST(SolveThreePointPose, ExchangingTheFirstTwoCorrespondencesGivesTheSamePoses) {
    int tested = 0;
    for (unsigned seed = 1000; tested < 100; ++seed) {
        const Configuration c = makeConfiguration(seed);
        if (!isNonDegenerate(c)) continue;
        ++tested;
        Configuration swapped = c;
        std::swap(swapped.features[0], swapped.features[1]);
        std::swap(swapped.worldPoints[0], swapped.worldPoints[1]);
        std::vector<Eigen::Matrix3d> r1, r2;
        std::vector<Eigen::Vector3d> t1, t2;
        ASSERT_TRUE(theia::solveThreePointPose(c.features, c.worldPoints, &r1, &t1));
        ASSERT_TRUE(theia::solveThreePointPose(swapped.features, swapped.worldPoints, &r2, &t2));
        ASSERT_EQ(r1.size(), r2.size());
        for (std::size_t k = 0; k < r1.size(); ++k) {
            // NaN entries are skipped because a NaN norm never compares below the tolerance.
            if (!r1[k].allFinite() || !t1[k].allFinite()) continue;
            bool found = false;
            for (std::size_t j = 0; j < r2.size() && !found; ++j) {
                // The swapped list may order candidates differently, so each finite candidate is
                // searched for among all of them.
                found = (r1[k] - r2[j]).norm() < 1e-6 && (t1[k] - t2[j]).norm() < 1e-6;
            }
            EXPECT_TRUE(found) << "seed " << seed << " candidate " << k;
        }
    }
}

TEST(SolveThreePointPose, CollinearOrCoincidentPointsLeaveTheOutputsUntouched) {
    const Eigen::Vector2d features[3] = {{0.1, 0.2}, {-0.3, 0.1}, {0.2, -0.4}};
    const Eigen::Vector3d collinear[3] = {{0, 0, 5}, {1, 1, 6}, {2, 2, 7}};
    const Eigen::Vector3d coincident[3] = {{0, 0, 5}, {0, 0, 5}, {2, 1, 7}};
    // The squared cross norm here is 0.0009² = 8.1e-7, just below the 1e-6 that the next test
    // shows being accepted.
    const Eigen::Vector3d nearlyCollinear[3] = {{0, 0, 5}, {1, 0, 5}, {2, 0.0009, 5}};
    for (const Eigen::Vector3d *points : {collinear, coincident, nearlyCollinear}) {
        // The sentinel values and the unequal sizes 6 and 5 expose any resize or write.
        std::vector<Eigen::Matrix3d> rotations(6, Eigen::Matrix3d::Constant(7));
        std::vector<Eigen::Vector3d> translations(5, Eigen::Vector3d::Constant(8));
        EXPECT_FALSE(theia::solveThreePointPose(features, points, &rotations, &translations));
        ASSERT_EQ(rotations.size(), 6u);
        ASSERT_EQ(translations.size(), 5u);
        for (const auto &r : rotations)
            EXPECT_EQ(r, Eigen::Matrix3d::Constant(7));
        for (const auto &t : translations)
            EXPECT_EQ(t, Eigen::Vector3d::Constant(8));
    }
}

TEST(SolveThreePointPose, BoundIsStrictAndLongerListsAreShortened) {
    // ‖(P2 − P1) × (P3 − P1)‖² = (0.001)² = 1e-6 exactly passes the test.
    const Eigen::Vector2d features[3] = {{0.1, 0.2}, {-0.3, 0.1}, {0.2, -0.4}};
    const Eigen::Vector3d points[3] = {{0, 0, 5}, {1, 0, 5}, {0, 0.001, 5}};
    const double crossSq = (points[1] - points[0]).cross(points[2] - points[0]).squaredNorm();
    // Exact equality makes sure the scene sits right on the boundary and is not rounded past it.
    ASSERT_EQ(crossSq, 1e-6);
    // Nine default entries have to shrink to the four candidates.
    std::vector<Eigen::Matrix3d> rotations(9);
    std::vector<Eigen::Vector3d> translations(9);
    EXPECT_TRUE(theia::solveThreePointPose(features, points, &rotations, &translations));
    EXPECT_EQ(rotations.size(), 4u);
    EXPECT_EQ(translations.size(), 4u);
}

} // namespace
