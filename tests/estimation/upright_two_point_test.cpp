/*
 * Checks theia::solveUprightTwoPoint, which takes a known rotation axis, two world points and
 * their unit camera rays, writes up to two poses into two-slot arrays and returns how many. Cases
 * rotate the points by theta about the axis, then translate them, and take the normalized result
 * as the ray. findTruth looks for that generating pose among the returned ones. Further tests
 * cover a ray perpendicular to the axis, swapped inputs and scenes with no valid pose.
 */
#include "estimation/upright_two_point.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace {

struct UprightCase {
    Eigen::Vector3d axis;
    double theta;
    Eigen::Vector3d translation;
    Eigen::Vector3d point1, point2;
};

Eigen::Quaterniond trueRotation(const UprightCase &c) {
    // AngleAxisd expects a unit axis, so every caller passes a normalized one.
    return Eigen::Quaterniond(Eigen::AngleAxisd(c.theta, c.axis));
}

Eigen::Vector3d rayOf(const UprightCase &c, const Eigen::Vector3d &point) {
    return (trueRotation(c) * point + c.translation).normalized();
}

// Index of the returned pose equal to the generating one, or -1.
int findTruth(
    const UprightCase &c, int count, const Eigen::Quaterniond rotations[2], const Eigen::Vector3d translations[2]) {
    // Eigen stores quaternion coefficients as (x, y, z, w). Because theta stays within ±3.1, w =
    // cos(θ/2) is positive, which fixes the quaternion's sign.
    const Eigen::Vector3d xyz = std::sin(c.theta / 2) * c.axis;
    const Eigen::Vector4d expected(xyz.x(), xyz.y(), xyz.z(), std::cos(c.theta / 2));
    for (int k = 0; k < count; ++k) {
        if ((rotations[k].coeffs() - expected).norm() < 1e-9 && (translations[k] - c.translation).norm() < 1e-9)
            return k;
    }
    return -1;
}

TEST(UprightTwoPoint, RecoversSyntheticPoses) {
    std::mt19937 engine(17);
    std::uniform_real_distribution<double> unit(-1, 1);
    // Keeping angles short of ±π keeps the expected w clearly positive.
    std::uniform_real_distribution<double> angle(-3.1, 3.1);
    for (int trial = 0; trial < 40; ++trial) {
        UprightCase c;
        // Half the cases about z alone, half about a random vertical.
        c.axis = trial % 2 == 0 ? Eigen::Vector3d::UnitZ()
                                : Eigen::Vector3d(unit(engine), unit(engine), unit(engine)).normalized();
        c.theta = angle(engine);
        c.translation = Eigen::Vector3d(unit(engine), unit(engine), unit(engine)) * 2;
        c.point1 = Eigen::Vector3d(unit(engine), unit(engine), unit(engine)) * 5;
        c.point2 = Eigen::Vector3d(unit(engine), unit(engine), unit(engine)) * 5;
        Eigen::Quaterniond rotations[2];
        Eigen::Vector3d translations[2];
        const int count = theia::solveUprightTwoPoint(
            c.axis, c.point1, c.point2, rayOf(c, c.point1), rayOf(c, c.point2), rotations, translations);
        ASSERT_GE(count, 1);
        ASSERT_LE(count, 2);
        EXPECT_GE(findTruth(c, count, rotations, translations), 0) << "trial " << trial;
        for (int k = 0; k < count; ++k) {
            // Every pose maps both points onto their rays at positive depth.
            for (const Eigen::Vector3d *p : {&c.point1, &c.point2}) {
                const Eigen::Vector3d y = rotations[k] * *p + translations[k];
                // Unit directions match only at positive depth: a point at negative depth gives
                // the opposite ray, at distance 2.
                EXPECT_LT((y.normalized() - rayOf(c, *p)).norm(), 1e-9);
            }
        }
    }
}

TEST(UprightTwoPoint, RayPerpendicularToTheAxis) {
    UprightCase c{Eigen::Vector3d::UnitZ(), 0.7, Eigen::Vector3d(0.3, -0.2, 0.5), {}, {}};
    const Eigen::Quaterniond q = trueRotation(c);
    // Camera point (2, 1, 0): its ray is exactly perpendicular to the axis.
    c.point1 = q.conjugate() * (Eigen::Vector3d(2, 1, 0) - c.translation);
    c.point2 = Eigen::Vector3d(1, 2, 4);
    const Eigen::Vector3d r1 = rayOf(c, c.point1), r2 = rayOf(c, c.point2);
    // Exact zero confirms that rounding did not move the ray off the perpendicular case.
    ASSERT_EQ(c.axis.dot(r1), 0);

    Eigen::Quaterniond rotations[2], swappedRotations[2];
    Eigen::Vector3d translations[2], swappedTranslations[2];
    const int count = theia::solveUprightTwoPoint(c.axis, c.point1, c.point2, r1, r2, rotations, translations);
    // Swapping the correspondences must give bit-identical poses in the same order, not merely
    // close ones.
    const int swapped =
        theia::solveUprightTwoPoint(c.axis, c.point2, c.point1, r2, r1, swappedRotations, swappedTranslations);
    ASSERT_EQ(count, swapped);
    for (int k = 0; k < count; ++k) {
        EXPECT_EQ(rotations[k].coeffs(), swappedRotations[k].coeffs());
        EXPECT_EQ(translations[k], swappedTranslations[k]);
    }
    EXPECT_GE(findTruth(c, count, rotations, translations), 0);

    // Both rays perpendicular: nothing is written.
    const Eigen::Vector3d flat(0.6, 0.8, 0);
    // The sentinel shows whether a failed solve writes into the outputs.
    rotations[0] = Eigen::Quaterniond(9, 9, 9, 9);
    EXPECT_EQ(theia::solveUprightTwoPoint(c.axis, c.point1, c.point2, r1, flat, rotations, translations), 0);
    EXPECT_EQ(rotations[0].coeffs(), Eigen::Vector4d(9, 9, 9, 9));
}

TEST(UprightTwoPoint, NoPoseWhenNoRootHasPositiveDepths) {
    // Equal vertical ray components (t = 1) and a vertical offset too large for them: the
    // depth quadratic has a complex pair whose real part, −c / 2, is negative.
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    // Both rays have the same vertical component, 0.5 / √1.25, while the points are 1 apart
    // vertically.
    const Eigen::Vector3d r1 = Eigen::Vector3d(1, 0, 0.5).normalized();
    const Eigen::Vector3d r2 = Eigen::Vector3d(0, 1, 0.5).normalized();
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    EXPECT_EQ(theia::solveUprightTwoPoint(
                  axis, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d::Zero(), r1, r2, rotations, translations),
        0);
}

} // namespace
