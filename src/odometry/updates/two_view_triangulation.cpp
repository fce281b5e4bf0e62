#include "odometry/updates/two_view_triangulation.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <unsupported/Eigen/AutoDiff>

namespace odometry {
namespace {

// Forward-mode derivative by the four normalised coordinates (x0, y0, x1, y1): exact and
// on the stack.
using Dual4 = Eigen::AutoDiffScalar<Eigen::Matrix<double, 4, 1>>;

double valueOf(double x) { return x; }
double valueOf(const Dual4 &x) { return x.value(); }

template <class T>
Eigen::Matrix<T, 3, 1> unitRay(const T &x, const T &y) {
    using std::sqrt;
    const T n = sqrt(x * x + y * y + T(1.0));
    return Eigen::Matrix<T, 3, 1>(x / n, y / n, T(1.0) / n);
}

template <class T>
T length(const Eigen::Matrix<T, 3, 1> &v) {
    using std::sqrt;
    return sqrt(v.squaredNorm());
}

// Weighted midpoint of the two rays in first-camera coordinates; false for parallel rays and
// for rays that meet behind a camera.
template <class T>
bool stereoMidpoint(const T &x0, const T &y0, const T &x1, const T &y1, const Eigen::Matrix3d &rotation,
    const Eigen::Vector3d &translation, Eigen::Matrix<T, 3, 1> &X) {
    using V = Eigen::Matrix<T, 3, 1>;
    const V g = unitRay(x0, y0);
    const V f = unitRay(x1, y1);
    const V t = translation.cast<T>();
    const V Rf = rotation.cast<T>() * f;
    const V a = Rf.cross(g);
    const V b = Rf.cross(t);
    const V e = g.cross(t);
    const T l = length(a);
    if (valueOf(l) == 0) return false;
    const T u = length(b);
    const T v = length(e);
    const T depthG = u / l;
    const T depthF = v / l;
    const T w = u / (u + v);

    // The closure with both depths positive must be the smallest of the four sign choices.
    const Eigen::Vector3d tv = translation;
    const Eigen::Vector3d rf(valueOf(Rf.x()), valueOf(Rf.y()), valueOf(Rf.z()));
    const Eigen::Vector3d gv(valueOf(g.x()), valueOf(g.y()), valueOf(g.z()));
    const double lg = valueOf(depthG);
    const double lf = valueOf(depthF);
    const double closure = (tv + lf * rf - lg * gv).squaredNorm();
    const double flipped = std::min({(tv + lf * rf + lg * gv).squaredNorm(), (tv - lf * rf - lg * gv).squaredNorm(),
        (tv - lf * rf + lg * gv).squaredNorm()});
    if (closure > flipped) return false;

    X = w * (t + depthF * (Rf + g));
    return true;
}

// Moore-Penrose pseudo-inverse from a fixed-size SVD, on the stack (Eigen's complete
// orthogonal decomposition allocates a work vector when it applies Z). Singular values up to
// the rank-revealing threshold count as zero.
Eigen::Matrix3d pseudoInverse(const Eigen::Matrix3d &A) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Vector3d &sigma = svd.singularValues();
    const double threshold = sigma(0) * 3 * Eigen::NumTraits<double>::epsilon();
    Eigen::Vector3d inverse = Eigen::Vector3d::Zero();
    for (int i = 0; i < 3; ++i) {
        if (sigma(i) > threshold) inverse(i) = 1 / sigma(i);
    }
    return svd.matrixV() * inverse.asDiagonal() * svd.matrixU().transpose();
}

} // namespace

bool triangulateStereo(const Eigen::Vector2d &first, const Eigen::Vector2d &second,
    const Eigen::Matrix4d &secondToFirst, Eigen::Vector3d &point, Eigen::Matrix3d *covariance,
    Eigen::Matrix<double, 3, 4> *dPointDCoordinates) {
    const Eigen::Vector3d t = secondToFirst.block<3, 1>(0, 3);
    if (t.squaredNorm() < 1e-6) return false;
    const Eigen::Matrix3d R = secondToFirst.topLeftCorner<3, 3>();

    if (!dPointDCoordinates) {
        Eigen::Vector3d X;
        if (!stereoMidpoint(first.x(), first.y(), second.x(), second.y(), R, t, X)) return false;
        point = Eigen::Vector3d(X.x() / X.z(), X.y() / X.z(), 1.0 / X.z());
        return point.allFinite();
    }

    Eigen::Matrix<Dual4, 3, 1> X;
    if (!stereoMidpoint(Dual4(first.x(), 4, 0), Dual4(first.y(), 4, 1), Dual4(second.x(), 4, 2),
            Dual4(second.y(), 4, 3), R, t, X)) {
        return false;
    }
    const Dual4 rho = Dual4(1.0) / X.z();
    const Dual4 inverse[3] = {X.x() * rho, X.y() * rho, rho};
    Eigen::Matrix<double, 3, 4> &D = *dPointDCoordinates;
    for (int i = 0; i < 3; ++i) {
        point(i) = inverse[i].value();
        D.row(i) = inverse[i].derivatives().transpose();
    }
    bool finite = point.allFinite() && D.allFinite();
    if (covariance) {
        *covariance = D * D.transpose();
        finite = finite && covariance->allFinite();
    }
    return finite;
}

bool triangulateTwoView(const TwoViewInput &input, Eigen::Vector3d &point, TwoViewDerivative *derivative) {
    const ObservationCamera &camera0 = *input.firstCamera;
    const ObservationCamera &camera1 = *input.secondCamera;
    const Eigen::Matrix3d R0 = camera0.rotation;
    const Eigen::Matrix3d R1 = camera1.rotation;
    const Eigen::Vector3d baseline = camera1.centre - camera0.centre;

    // Second-camera directions and centre in the first camera.
    const Eigen::Matrix3d M = R0.transpose() * R1;
    const Eigen::Vector3d s = R0.transpose() * baseline;
    const Eigen::Vector2d &z0 = *input.firstCoordinates;
    const Eigen::Vector2d &z1 = *input.secondCoordinates;
    const double n0 = std::sqrt(z0.squaredNorm() + 1);
    const double n1 = std::sqrt(z1.squaredNorm() + 1);
    const Eigen::Vector3d d0 = Eigen::Vector3d(z0.x(), z0.y(), 1) / n0;
    const Eigen::Vector3d d1 = Eigen::Vector3d(z1.x(), z1.y(), 1) / n1;

    // A (lambda0, lambda1, 0)ᵀ = s in the least-squares, minimum-norm sense.
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    A.col(0) = d0;
    A.col(1) = -M * d1;
    const Eigen::Matrix3d Ap = pseudoInverse(A);
    const Eigen::Vector3d lambda = Ap * s;
    point = lambda(0) * d0;
    if (baseline.squaredNorm() == 0 || !point.allFinite()) return false;
    if (!input.withDerivative || !derivative) return true;

    // Golub-Pereyra: dA+ = −A+ dA A+ + A+ A+ᵀ dAᵀ (I − A A+) + (I − A+ A) dAᵀ A+ᵀ A+, so
    // d lambda = dA+ s + A+ ds.
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d ApApT = Ap * Ap.transpose();
    const Eigen::Matrix3d ApTAp = Ap.transpose() * Ap;
    const Eigen::Matrix3d leftNull = I - A * Ap;
    const Eigen::Matrix3d rightNull = I - Ap * A;
    auto dLambda0 = [&](const Eigen::Matrix3d &dA, const Eigen::Vector3d &ds) {
        const Eigen::Matrix3d dAp =
            -Ap * dA * Ap + ApApT * dA.transpose() * leftNull + rightNull * dA.transpose() * ApTAp;
        return (dAp * s + Ap * ds)(0);
    };

    TwoViewDerivative &D = *derivative;
    const Eigen::Matrix3d zero = Eigen::Matrix3d::Zero();
    for (int k = 0; k < 3; ++k) {
        D.col(k) = dLambda0(zero, -R0.transpose().col(k)) * d0;
        D.col(7 + k) = dLambda0(zero, R0.transpose().col(k)) * d0;
    }
    for (int k = 0; k < 4; ++k) {
        const Eigen::Matrix3d dR0 = camera0.rotationDerivatives[static_cast<size_t>(k)];
        Eigen::Matrix3d dA = Eigen::Matrix3d::Zero();
        dA.col(1) = -(dR0.transpose() * R1) * d1;
        D.col(3 + k) = dLambda0(dA, dR0.transpose() * baseline) * d0;

        const Eigen::Matrix3d dR1 = camera1.rotationDerivatives[static_cast<size_t>(k)];
        dA.col(1) = -(R0.transpose() * dR1) * d1;
        D.col(10 + k) = dLambda0(dA, Eigen::Vector3d::Zero()) * d0;
    }

    D.col(14).setZero();
    if (input.withTimeShift) {
        // The coordinates move as z + dt v; a unit ray's derivative is (I − d dᵀ) / n.
        auto rayRate = [](const Eigen::Vector3d &d, double n, const Eigen::Vector2d *velocity) {
            if (!velocity) return Eigen::Vector3d::Zero().eval();
            return ((Eigen::Matrix3d::Identity() - d * d.transpose()) * Eigen::Vector3d(velocity->x(), velocity->y(), 0) /
                n).eval();
        };
        const Eigen::Vector3d dd0 = rayRate(d0, n0, input.firstVelocity);
        const Eigen::Vector3d dd1 = rayRate(d1, n1, input.secondVelocity);
        Eigen::Matrix3d dA = Eigen::Matrix3d::Zero();
        dA.col(0) = dd0;
        dA.col(1) = -M * dd1;
        D.col(14) = dLambda0(dA, Eigen::Vector3d::Zero()) * d0 + lambda(0) * dd0;
    }
    return D.allFinite();
}

} // namespace odometry
