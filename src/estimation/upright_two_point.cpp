/*
 * Finds a camera pose, known up to a rotation about a given axis, from two point–ray pairs.
 * Constraints on the along-axis component and on the length of the two points' difference give a
 * quadratic in one depth. Each root that puts both depths positive becomes a rotation about the
 * axis and a translation.
 */
#include "estimation/upright_two_point.hpp"

#include <cmath>

#include "estimation/polynomial.hpp"

namespace theia {

namespace {

// The first ray handed to the solver must exceed this in |axis · ray|, because axis · r1 is used
// as a divisor.
constexpr double kPerpendicularTolerance = 1e-9;

// Rotation about `axis` carrying P1 − P2 onto d1·r1 − d2·r2, and the matching translation.
void uprightPoseFromDepths(const Eigen::Vector3d &axis, const Eigen::Vector3d &P1, const Eigen::Vector3d &P2,
    const Eigen::Vector3d &r1, const Eigen::Vector3d &r2, double d1, double d2, Eigen::Quaterniond *rotation,
    Eigen::Vector3d *translation) {
    const Eigen::Vector3d deltaP = P1 - P2;
    const Eigen::Vector3d deltaX = d1 * r1 - d2 * r2;
    // w1 and w2 span the plane normal to the axis, with w2 along the in-plane part of deltaP.
    // atan2 of deltaX's components in them gives the turn from deltaP onto deltaX.
    Eigen::Vector3d w1 = axis.cross(deltaP);
    if (w1.squaredNorm() > 0) w1.normalize();
    Eigen::Vector3d w2 = w1.cross(axis);
    if (w2.squaredNorm() > 0) w2.normalize();
    const double theta = std::atan2(w1.dot(deltaX), w2.dot(deltaX));
    const Eigen::Vector3d xyz = std::sin(theta / 2) * axis;
    *rotation = Eigen::Quaterniond(std::cos(theta / 2), xyz.x(), xyz.y(), xyz.z());
    // q·P·q* written out, so a non-unit axis behaves as the product does.
    const Eigen::Quaterniond pure(0, P1.x(), P1.y(), P1.z());
    const Eigen::Vector3d rotated = ((*rotation) * pure * rotation->conjugate()).vec();
    *translation = d1 * r1 - rotated;
}

// Depths from a·(d1·r1 − d2·r2) = a·(P1 − P2) and |d1·r1 − d2·r2| = |P1 − P2|.
int twoPointUprightSolutions(const Eigen::Vector3d &axis, const Eigen::Vector3d &P1, const Eigen::Vector3d &P2,
    const Eigen::Vector3d &r1, const Eigen::Vector3d &r2, Eigen::Quaterniond rotations[2],
    Eigen::Vector3d translations[2]) {
    const double ar1 = axis.dot(r1);
    // Along the axis, d1·(a·r1) − d2·(a·r2) = a·(P1 − P2), so d1 = t·d2 + c.
    const double t = axis.dot(r2) / ar1;
    const double g = r1.dot(r2);
    const double c = axis.dot(P1 - P2) / ar1;
    const double L2 = (P1 - P2).squaredNorm();
    double depths2[2];
    // With unit rays, |d1·r1 − d2·r2|² = L2 becomes this quadratic in d2. For example, t = g = 0,
    // c = 1 and L2 = 4 give d2 = ±√3 and d1 = 1, so only d2 = √3 is kept.
    const int numRoots = solveQuadraticRealParts(t * t - 2 * g * t + 1, 2 * c * (t - g), c * c - L2, depths2);
    int count = 0;
    for (int k = 0; k < numRoots; ++k) {
        const double d2 = depths2[k];
        const double d1 = t * d2 + c;
        // The negated test also drops NaN depths, and the kept poses are packed from index 0.
        if (!(d2 > 0 && d1 > 0)) continue;
        uprightPoseFromDepths(axis, P1, P2, r1, r2, d1, d2, &rotations[count], &translations[count]);
        ++count;
    }
    return count;
}

} // namespace

int solveUprightTwoPoint(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1, const Eigen::Vector3d &point2,
    const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2, Eigen::Quaterniond rotations[2],
    Eigen::Vector3d translations[2]) {
    if (std::abs(axis.dot(ray1)) < kPerpendicularTolerance) {
        // Swapping points and rays together describes the same pose; only the ray used as divisor
        // changes.
        if (std::abs(axis.dot(ray2)) > kPerpendicularTolerance)
            return twoPointUprightSolutions(axis, point2, point1, ray2, ray1, rotations, translations);
        return 0;
    }
    return twoPointUprightSolutions(axis, point1, point2, ray1, ray2, rotations, translations);
}

} // namespace theia
