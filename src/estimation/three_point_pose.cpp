/*
 * Solves perspective-three-point by Kneip's direct method. The image points become unit bearings,
 * and the first two correspondences fix an intermediate frame on the camera side (t) and on the
 * world side (n). The third correspondence, expressed in these frames, gives a quartic in cos θ,
 * and each root of it also yields cot α. For every root, the two angles place the camera centre
 * and the rotation between the frames, which are composed into one world-to-camera pose.
 */
#include "estimation/three_point_pose.hpp"

#include <cmath>
#include <utility>

#include <Eigen/Geometry>

#include "estimation/polynomial.hpp"

namespace theia {
namespace {

struct QuarticRoots {
    int count = 0;
    double cosTheta[4];
    double cotAlpha[4];
};

// Rows e1 = f1, e3 = f1 × f2 (normalised), e2 = e3 × e1.
Eigen::Matrix3d cameraFrame(const Eigen::Vector3d &f1, const Eigen::Vector3d &f2) {
    // For parallel bearings e3 stays zero instead of becoming NaN.
    Eigen::Vector3d e3 = f1.cross(f2);
    if (e3.squaredNorm() > 0) e3 /= e3.norm();
    Eigen::Matrix3d t;
    t.row(0) = f1.transpose();
    // With unit f1 and a unit e3 normal to it, e3 × f1 is unit too, so the rows are orthonormal.
    t.row(1) = e3.cross(f1).transpose();
    t.row(2) = e3.transpose();
    return t;
}

Eigen::Vector3d normalisedIfNonZero(const Eigen::Vector3d &v) {
    const double squaredNorm = v.squaredNorm();
    return squaredNorm > 0 ? Eigen::Vector3d(v / std::sqrt(squaredNorm)) : v;
}

// The quartic in cos θ and, for every root in the root finder's order, cot α.
void threePointQuarticRoots(const Eigen::Vector3d &f1, const Eigen::Vector3d &f2, const Eigen::Vector3d &tau,
    const Eigen::Vector3d &pi, double d12, QuarticRoots *roots, double *bOut) {
    // These per-thread buffers are reused across calls; coefficients keeps its five entries.
    thread_local Eigen::VectorXd coefficients(5);
    thread_local Eigen::VectorXd realRoots;

    const double phi1 = tau.x() / tau.z();
    const double phi2 = tau.y() / tau.z();
    const double p1 = pi.x();
    const double p2 = pi.y();
    const double cosBeta = f1.dot(f2);
    // b = cot β, since 1/(1 − cos²β) − 1 = cot²β; cos β = 0.6 gives 0.75. The sign then follows
    // cos β.
    double b = std::sqrt(1.0 / (1.0 - cosBeta * cosBeta) - 1.0);
    if (cosBeta < 0) b = -b;
    *bOut = b;

    const double phi1Sq = phi1 * phi1, phi2Sq = phi2 * phi2;
    const double p1Sq = p1 * p1, p1Cu = p1Sq * p1, p1Qu = p1Cu * p1;
    const double p2Sq = p2 * p2, p2Cu = p2Sq * p2, p2Qu = p2Cu * p2;
    const double d12Sq = d12 * d12, bSq = b * b;

    // Index 0 holds the quartic term, as the leading-coefficient check below relies on, down to
    // the constant at index 4.
    coefficients(0) = -phi2Sq * p2Qu - phi1Sq * p2Qu - p2Qu;
    coefficients(1) = 2 * p2Cu * d12 * b + 2 * phi2Sq * p2Cu * d12 * b - 2 * phi1 * phi2 * p2Cu * d12;
    coefficients(2) = -phi2Sq * p1Sq * p2Sq - phi2Sq * p2Sq * d12Sq * bSq - phi2Sq * p2Sq * d12Sq + phi2Sq * p2Qu +
                      phi1Sq * p2Qu + 2 * p1 * p2Sq * d12 + 2 * phi1 * phi2 * p1 * p2Sq * d12 * b -
                      phi1Sq * p1Sq * p2Sq + 2 * phi2Sq * p1 * p2Sq * d12 - p2Sq * d12Sq * bSq - 2 * p1Sq * p2Sq;
    coefficients(3) =
        2 * p1Sq * p2 * d12 * b + 2 * phi1 * phi2 * p2Cu * d12 - 2 * phi2Sq * p2Cu * d12 * b - 2 * p1 * p2 * d12Sq * b;
    coefficients(4) = -2 * phi1 * phi2 * p1 * p2Sq * d12 * b + phi2Sq * p2Sq * d12Sq + 2 * p1Cu * d12 - p1Sq * d12Sq +
                      phi2Sq * p1Sq * p2Sq - p1Qu - 2 * phi2Sq * p1 * p2Sq * d12 + phi1Sq * p1Sq * p2Sq +
                      phi2Sq * p2Sq * d12Sq * bSq;

    roots->count = 0;
    // A leading coefficient of exactly 0 (p2⁴ underflowing) would be trimmed to a lower
    // degree, or to a constant that leaves the buffer as the last call filled it.
    if (coefficients(0) == 0.0) return;
    if (!FindPolynomialRoots(coefficients, &realRoots, nullptr)) return;
    roots->count = static_cast<int>(realRoots.size());
    for (int k = 0; k < roots->count; ++k) {
        const double c = realRoots(k);
        roots->cosTheta[k] = c;
        // cot α follows linearly from each cos θ, with phi2 among the divisors.
        roots->cotAlpha[k] = (-phi1 * p1 / phi2 - c * p2 + d12 * b) / (p1 - c * phi1 * p2 / phi2 - d12);
    }
}

void threePointPoseForRoot(const Eigen::Matrix3d &n, const Eigen::Matrix3d &t, const Eigen::Vector3d &p1,
    double cosTheta, double cotAlpha, double d12, double b, Eigen::Matrix3d *rotation, Eigen::Vector3d *translation) {
    // sin θ is taken non-negative, so θ lies in [0, π].
    const double sinTheta = std::sqrt(1 - cosTheta * cosTheta);
    // sin α ≥ 0 and cos α takes the sign of cot α, so α lies in (0, π). For example, cot α = −0.75
    // gives sin α = 0.8 and cos α = −0.6.
    const double sinAlpha = std::sqrt(1 / (cotAlpha * cotAlpha + 1));
    double cosAlpha = std::sqrt(1 - sinAlpha * sinAlpha);
    if (cotAlpha < 0) cosAlpha = -cosAlpha;

    // The scale of the camera centre's offset from P1 in the world intermediate frame.
    const double k = d12 * (sinAlpha * b + cosAlpha);
    const Eigen::Vector3d centreN(cosAlpha * k, cosTheta * sinAlpha * k, sinTheta * sinAlpha * k);
    // n is orthonormal, so its transpose maps back to world axes.
    const Eigen::Vector3d centre = p1 + n.transpose() * centreN;

    Eigen::Matrix3d q;
    q << -cosAlpha, -sinAlpha * cosTheta, -sinAlpha * sinTheta, //
        sinAlpha, -cosAlpha * cosTheta, -cosAlpha * sinTheta,   //
        0, -sinTheta, cosTheta;
    *rotation = t.transpose() * q * n;
    *translation = -(*rotation) * centre;
}

} // namespace

bool solveThreePointPose(const Eigen::Vector2d features[3], const Eigen::Vector3d worldPoints[3],
    std::vector<Eigen::Matrix3d> *rotations, std::vector<Eigen::Vector3d> *translations) {
    Eigen::Vector3d f[3];
    for (int k = 0; k < 3; ++k)
        f[k] = Eigen::Vector3d(features[k].x(), features[k].y(), 1.0).normalized();
    Eigen::Vector3d p[3] = {worldPoints[0], worldPoints[1], worldPoints[2]};

    // Nearly collinear points leave the triangle's normal, and so the world frame, undefined.
    if ((p[1] - p[0]).cross(p[2] - p[0]).squaredNorm() < 1e-6) return false;

    Eigen::Matrix3d t = cameraFrame(f[0], f[1]);
    Eigen::Vector3d tau = t * f[2];
    // Keep the third bearing on the negative-z side of the camera frame.
    if (tau.z() > 0) {
        std::swap(f[0], f[1]);
        std::swap(p[0], p[1]);
        t = cameraFrame(f[0], f[1]);
        tau = t * f[2];
    }

    // In the world intermediate frame, x runs along P2 − P1 and z is normal to the triangle; P1 is
    // the origin and P2 lies at (d12, 0, 0).
    const Eigen::Vector3d w1 = normalisedIfNonZero(p[1] - p[0]);
    const Eigen::Vector3d w3 = normalisedIfNonZero(w1.cross(p[2] - p[0]));
    Eigen::Matrix3d n;
    n.row(0) = w1.transpose();
    n.row(1) = w3.cross(w1).transpose();
    n.row(2) = w3.transpose();
    // This is P3 in that frame. Its z is zero because w3 is normal to P3 − P1, so only x and y
    // reach the quartic.
    const Eigen::Vector3d pi = n * (p[2] - p[0]);
    const double d12 = (p[1] - p[0]).norm();

    QuarticRoots roots;
    double b = 0;
    threePointQuarticRoots(f[0], f[1], tau, pi, d12, &roots, &b);

    // The lists are resized even to zero, so finding no root leaves both empty.
    rotations->resize(static_cast<std::size_t>(roots.count));
    translations->resize(static_cast<std::size_t>(roots.count));
    for (int k = 0; k < roots.count; ++k) {
        threePointPoseForRoot(n, t, p[0], roots.cosTheta[k], roots.cotAlpha[k], d12, b,
            &(*rotations)[static_cast<std::size_t>(k)], &(*translations)[static_cast<std::size_t>(k)]);
    }
    return roots.count > 0;
}

} // namespace theia
