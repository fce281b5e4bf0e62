/*
 * Checks the inverse-depth map, which sends (x, y, z) to (x/z, y/z, 1/z). Applying it twice gives
 * back the input, and its Jacobian and optional second derivatives agree with central differences.
 */
#include <array>

#include <gtest/gtest.h>

#include "odometry/updates/track_observations.hpp"

namespace {

TEST(InverseDepth, IsItsOwnInverse) {
    // The second point has a negative depth, so the map is checked on both sides of z = 0.
    // Applying it again gives (x/z)/(1/z) = x, and 1/(1/z) = z.
    for (const Eigen::Vector3d &p : {Eigen::Vector3d(0.3, -0.2, 4.0), Eigen::Vector3d(-2, 5, -0.5)}) {
        Eigen::Matrix3d J;
        const Eigen::Vector3d q = odometry::inverseDepth(p, J);
        EXPECT_TRUE(q.isApprox(Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z())));
        EXPECT_TRUE(odometry::inverseDepth(q, J).isApprox(p, 1e-14));
    }
}

TEST(InverseDepth, DerivativesMatchCentralDifferences) {
    const Eigen::Vector3d p(0.7, -1.3, 2.5);
    Eigen::Matrix3d J;
    std::array<Eigen::Matrix3d, 3> H;
    odometry::inverseDepth(p, J, &H);
    const double h = 1e-6;
    for (int k = 0; k < 3; ++k) {
        const Eigen::Vector3d e = Eigen::Vector3d::Unit(k) * h;
        Eigen::Matrix3d Jp, Jm;
        const Eigen::Vector3d fp = odometry::inverseDepth(p + e, Jp);
        const Eigen::Vector3d fm = odometry::inverseDepth(p - e, Jm);
        EXPECT_LT((J.col(k) - (fp - fm) / (2 * h)).norm(), 1e-8) << "column " << k;
        // H[k] is the derivative of the whole Jacobian along coordinate k, so it is compared with
        // the central difference of J rather than of the map.
        EXPECT_LT((H[static_cast<size_t>(k)] - (Jp - Jm) / (2 * h)).norm(), 1e-7) << "dJ/dp " << k;
    }
}

} // namespace
