#include "odometry/updates/track_triangulation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <unsupported/Eigen/AutoDiff>

#include "odometry/debug_api.hpp"
#include "odometry/updates/track_measurement.hpp"
#include "odometry/updates/two_view_triangulation.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

using Matrix3X = Eigen::Matrix<double, 3, Eigen::Dynamic>;
using Columns = Eigen::Block<Matrix3X, 3, Eigen::Dynamic, true>;

struct TrackTriangulator::Scratch {
    // Gauss-Newton: D = d x / d(observation poses, time shift), 7 columns per observation and
    // the time shift last; E collects the direct part of one step's derivative.
    Matrix3X derivative;
    Matrix3X stepDerivative;
    // Fusion: d A as one 3x3 block per column, and d b, which becomes the point's derivative.
    Matrix3X informationDerivative;
    Matrix3X fusionDerivative;
    std::vector<std::pair<int, int>> pairs;
    std::vector<std::int32_t> pairedFrames;
};

namespace {

// Noise-free observations reach zero cost up to rounding, where a relative change says
// nothing: such a cost counts as converged. Far below any pixel noise (about 1e-9 px).
constexpr double kNegligibleCost = 1e-24;

// A 3x3 matrix whose determinant is this small against its scale has no usable inverse.
constexpr double kSingularDeterminant = 1e-14;

// Columns [0, cols) of a scratch matrix; grows it (the only allocation) for a longer track.
Columns columns(Matrix3X &m, Eigen::Index cols) {
    if (m.cols() < cols) m.resize(3, cols);
    return m.leftCols(cols);
}

bool nearlySingular(const Eigen::Matrix3d &m) {
    const double scale = m.norm();
    const double determinant = m.determinant();
    return !std::isfinite(determinant) || std::abs(determinant) <= kSingularDeterminant * scale * scale * scale;
}

std::array<float, 3> asFloats(const Eigen::Vector3d &p) {
    return {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
}

void reportCandidate(DebugAPI *debug, const Eigen::Vector3d &point) {
    if (debug) debug->addTriangulationCandidate(asFloats(point));
}

void reportTriangulated(DebugAPI *debug, const Eigen::Vector3d &point) {
    if (debug) debug->addTriangulatedPoint(asFloats(point));
}

const Eigen::Vector2d *velocityAt(const TriangulationRequest &request, std::size_t i) {
    return request.velocities ? &(*request.velocities)[i] : nullptr;
}

// ---- Stereo-point fusion -------------------------------------------------------------------

// Forward derivatives by the pair's own trail pose (0-6), the reference pose (7-13) and the
// time shift (14).
using Dual = Eigen::AutoDiffScalar<Eigen::Matrix<double, 15, 1>>;
using DualVector = Eigen::Matrix<Dual, 3, 1>;
using DualMatrix = Eigen::Matrix<Dual, 3, 3>;
constexpr int kOwnPose = 0;
constexpr int kReferencePose = 7;
constexpr int kTimeShift = 14;

// The camera's rotation and centre as functions of its trail pose, seeded at `slot`. The centre
// c = p - rotation offset turns with the trail orientation too, by the camera's offset from the IMU.
void poseVariables(const ObservationCamera &camera, int slot, DualMatrix &rotation, DualVector &centre) {
    Eigen::Matrix<double, 3, 4> centreByOrientation;
    for (int k = 0; k < 4; ++k) {
        centreByOrientation.col(k) = -camera.rotationDerivatives[static_cast<std::size_t>(k)] * camera.offset;
    }
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            rotation(r, c) = Dual(camera.rotation(r, c));
            for (int k = 0; k < 4; ++k) {
                rotation(r, c).derivatives()(slot + 3 + k) = camera.rotationDerivatives[static_cast<std::size_t>(k)](r, c);
            }
        }
        centre(r) = Dual(camera.centre(r));
        centre(r).derivatives()(slot + r) = 1;
        for (int k = 0; k < 4; ++k) centre(r).derivatives()(slot + 3 + k) = centreByOrientation(r, k);
    }
}

// The inverse-depth map (its own inverse) with its Jacobian, on dual numbers.
DualVector inverseDepthDual(const DualVector &p, DualMatrix &jacobian) {
    const Dual iz = Dual(1.0) / p.z();
    const Dual iz2 = iz * iz;
    jacobian << iz, Dual(0.0), -p.x() * iz2, Dual(0.0), iz, -p.y() * iz2, Dual(0.0), Dual(0.0), -iz2;
    return DualVector(p.x() * iz, p.y() * iz, iz);
}

Eigen::Matrix3d values(const DualMatrix &m) {
    Eigen::Matrix3d v;
    for (int i = 0; i < 9; ++i) v(i) = m(i).value();
    return v;
}

Eigen::Vector3d values(const DualVector &m) { return Eigen::Vector3d(m(0).value(), m(1).value(), m(2).value()); }

DualMatrix cofactorInverse(const DualMatrix &m) {
    DualMatrix adjugate;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            adjugate(r, c) = m(r1, c1) * m(r2, c2) - m(r1, c2) * m(r2, c1);
        }
    }
    const Dual determinant = m(0, 0) * adjugate(0, 0) + m(0, 1) * adjugate(1, 0) + m(0, 2) * adjugate(2, 0);
    return adjugate / determinant;
}

} // namespace

TrackTriangulator::TrackTriangulator(const Parameters &parameters)
    : parameters_(parameters), scratch_(std::make_unique<Scratch>()) {
    // Both cameras of every frame of the longest track the trail allows.
    const Eigen::Index observations = 2 * (std::max(parameters.odometry.camPoseCount, 0) + 1);
    const Eigen::Index pairColumns = 7 * (observations / 2) + 1;
    scratch_->derivative.setZero(3, 7 * observations + 1);
    scratch_->stepDerivative.setZero(3, 7 * observations + 1);
    scratch_->fusionDerivative.setZero(3, pairColumns);
    scratch_->informationDerivative.setZero(3, 3 * pairColumns);
    scratch_->pairs.reserve(static_cast<std::size_t>(observations));
    scratch_->pairedFrames.reserve(static_cast<std::size_t>(observations));
}

TrackTriangulator::~TrackTriangulator() = default;

std::uint8_t TrackTriangulator::triangulate(const TriangulationRequest &request, TriangulationResult &result, DebugAPI *debug) {
    const auto &odometry = parameters_.odometry;
    if (request.stereoPoints && odometry.useStereoTriangulation) {
        return triangulateTrackFromStereoPoints(*this, request, result, debug);
    }
    if (!odometry.linearTrackTriangulation) return triangulateTrackFromTwoViews(*this, request, result, debug);
    const std::uint8_t code = triangulateTrackLinear(request, result);
    reportTriangulated(debug, result.point);
    return code;
}

std::uint8_t triangulateTrackFromStereoPoints(TrackTriangulator &triangulator,
    const TriangulationRequest &request, TriangulationResult &result, DebugAPI *debug) {
    TrackTriangulator::Scratch &scratch = triangulator.scratch();
    const std::vector<ObservationKey> &keys = request.observations;
    const std::vector<ObservationCamera> &cameras = *request.cameras;
    const bool withTimeShift = triangulator.parameters().odometry.estimateTimeShift;

    // The first two observations of each frame form its pair.
    scratch.pairs.clear();
    scratch.pairedFrames.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::int32_t frame = keys[i].frameIndex;
        if (std::find(scratch.pairedFrames.begin(), scratch.pairedFrames.end(), frame) != scratch.pairedFrames.end()) {
            continue;
        }
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
            if (keys[j].frameIndex != frame) continue;
            scratch.pairs.emplace_back(static_cast<int>(i), static_cast<int>(j));
            scratch.pairedFrames.push_back(frame);
            break;
        }
    }
    if (scratch.pairs.empty()) return TRIANGULATION_DEGENERATE;

    const Eigen::Index pairCount = static_cast<Eigen::Index>(scratch.pairs.size());
    const Eigen::Index timeColumn = 7 * pairCount;
    auto db = columns(scratch.fusionDerivative, timeColumn + 1);
    auto dA = columns(scratch.informationDerivative, 3 * (timeColumn + 1));
    db.setZero();
    dA.setZero();

    // Work in inverse depth u of the reference camera: A = sum W_i, b = sum W_i u_i with
    // W_i = S_i^-1, S_i the stereo covariance carried into u.
    const ObservationCamera &reference = cameras[static_cast<std::size_t>(scratch.pairs[0].first)];
    DualMatrix referenceRotation;
    DualVector referenceCentre;
    poseVariables(reference, kReferencePose, referenceRotation, referenceCentre);
    const DualMatrix referenceRotationT = referenceRotation.transpose();
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (Eigen::Index k = 0; k < pairCount; ++k) {
        const auto [i, j] = scratch.pairs[static_cast<std::size_t>(k)];
        const ObservationCamera &camera = cameras[static_cast<std::size_t>(i)];
        if (!camera.hasStereoPoint) continue;

        DualVector stereo;
        for (int r = 0; r < 3; ++r) stereo(r) = Dual(camera.stereoPoint(r));
        const Eigen::Vector2d *vi = velocityAt(request, static_cast<std::size_t>(i));
        const Eigen::Vector2d *vj = velocityAt(request, static_cast<std::size_t>(j));
        if (withTimeShift && vi && vj) {
            const Eigen::Vector3d rate = camera.stereoPointDerivative * Eigen::Vector4d(vi->x(), vi->y(), vj->x(), vj->y());
            for (int r = 0; r < 3; ++r) stereo(r).derivatives()(kTimeShift) = rate(r);
        }
        DualMatrix K;
        const DualVector p = inverseDepthDual(stereo, K);
        if (values(p).squaredNorm() < 1e-5) continue;

        DualMatrix rotation;
        DualVector centre;
        poseVariables(camera, kOwnPose, rotation, centre);
        const DualVector X = rotation * p + centre;
        reportCandidate(debug, values(X));
        DualMatrix G;
        const DualVector u = inverseDepthDual(referenceRotationT * (X - referenceCentre), G);
        const DualMatrix M = G * referenceRotationT * rotation * K;
        const DualMatrix S = M * camera.stereoPointCovariance.cast<Dual>() * M.transpose();
        const Eigen::Matrix3d Sv = values(S);
        if (Sv.norm() < 1e-10) continue;
        if (nearlySingular(Sv)) return TRIANGULATION_DEGENERATE;
        const DualMatrix W = cofactorInverse(S);
        const DualVector Wu = W * u;
        A += values(W);
        b += values(Wu);

        // Own-pose slots go to the pair's columns, reference slots to pair 0's.
        auto accumulate = [&](int slot, Eigen::Index column) {
            for (int r = 0; r < 3; ++r) {
                db(r, column) += Wu(r).derivatives()(slot);
                for (int c = 0; c < 3; ++c) dA(r, 3 * column + c) += W(r, c).derivatives()(slot);
            }
        };
        for (int s = 0; s < 7; ++s) {
            accumulate(kOwnPose + s, 7 * k + s);
            accumulate(kReferencePose + s, s);
        }
        if (withTimeShift) accumulate(kTimeShift, timeColumn);
    }
    if (A.norm() < 1e-10 || nearlySingular(A)) return TRIANGULATION_DEGENERATE;

    const Eigen::Matrix3d Ainverse = A.inverse();
    const Eigen::Vector3d u = Ainverse * b;
    Eigen::Matrix3d Jp;
    const Eigen::Vector3d p = inverseDepth(u, Jp);
    const Eigen::Vector3d point = reference.centre + reference.rotation * p;
    if (!point.allFinite()) return TRIANGULATION_DEGENERATE;
    result.point = point;
    if (pointBehindCameras(point, cameras)) return TRIANGULATION_BEHIND;

    // A u = b gives du = A^-1 (db - dA u); the world point adds the reference pose directly.
    const Eigen::Matrix3d dPointDU = reference.rotation * Jp * Ainverse;
    for (Eigen::Index c = 0; c <= timeColumn; ++c) {
        db.col(c) = dPointDU * (db.col(c) - dA.middleCols<3>(3 * c) * u);
    }
    db.leftCols<3>() += Eigen::Matrix3d::Identity();
    for (int k = 0; k < 4; ++k) {
        db.col(3 + k) += reference.rotationDerivatives[static_cast<std::size_t>(k)] * (p - reference.offset);
    }

    result.positionBlocks.assign(keys.size(), Eigen::Matrix3d::Zero());
    result.orientationBlocks.assign(keys.size(), Eigen::Matrix<double, 3, 4>::Zero());
    for (Eigen::Index k = 0; k < pairCount; ++k) {
        const std::size_t i = static_cast<std::size_t>(scratch.pairs[static_cast<std::size_t>(k)].first);
        result.positionBlocks[i] = db.middleCols<3>(7 * k);
        result.orientationBlocks[i] = db.middleCols<4>(7 * k + 3);
    }
    result.timeShiftColumn = db.col(timeColumn);
    reportTriangulated(debug, point);
    return TRIANGULATION_OK;
}

// ---- Two-view start and Gauss-Newton -------------------------------------------------------

namespace {

using Matrix23 = Eigen::Matrix<double, 2, 3>;

// Derivative of the projection (h_x / h_z, h_y / h_z) at h.
Matrix23 projectionJacobian(const Eigen::Vector3d &h) {
    Matrix23 Q;
    Q << 1 / h.z(), 0, -h.x() / (h.z() * h.z()), //
        0, 1 / h.z(), -h.y() / (h.z() * h.z());
    return Q;
}

// Change of projectionJacobian(h) along dh.
Matrix23 projectionJacobianChange(const Eigen::Vector3d &h, const Eigen::Vector3d &dh) {
    const double iz = 1 / h.z();
    const double iz2 = iz * iz;
    const double iz3 = iz2 * iz;
    Matrix23 dQ;
    dQ << -dh.z() * iz2, 0, -dh.x() * iz2 + 2 * h.x() * dh.z() * iz3, //
        0, -dh.z() * iz2, -dh.y() * iz2 + 2 * h.y() * dh.z() * iz3;
    return dQ;
}

// One observation's residual at x = (alpha, beta, rho) in the reference camera:
// h = R_iᵀ (R_0 (alpha, beta, 1) + rho (c_0 − c_i)), r = z − pi(h), J = dr/dx = −Q B.
struct ObservationTerms {
    Eigen::Matrix3d cameraT;     // R_iᵀ
    Eigen::Vector3d baseline;    // c_0 − c_i
    Eigen::Vector3d worldRay;    // R_0 (alpha, beta, 1) + rho (c_0 − c_i)
    Eigen::Vector3d h;
    Eigen::Matrix3d B;           // dh/dx
    Matrix23 Q;
    Eigen::Vector2d r;
    Matrix23 J;
};

void observationTerms(const ObservationCamera &reference, const ObservationCamera &camera,
    const Eigen::Vector2d &z, const Eigen::Vector3d &x, ObservationTerms &t) {
    t.cameraT = camera.rotation.transpose();
    t.baseline = reference.centre - camera.centre;
    t.worldRay = reference.rotation * Eigen::Vector3d(x(0), x(1), 1) + x(2) * t.baseline;
    t.h = t.cameraT * t.worldRay;
    t.B.leftCols<2>() = t.cameraT * reference.rotation.leftCols<2>();
    t.B.col(2) = t.cameraT * t.baseline;
    t.Q = projectionJacobian(t.h);
    t.r = z - t.h.head<2>() / t.h.z();
    t.J = -t.Q * t.B;
}

// d [Jᵀ (r − J delta)] when h moves by dh, B by dB and the residual also by drExtra: the part
// of d g − d H delta that one perturbation brings.
Eigen::Vector3d stepChange(const ObservationTerms &t, const Eigen::Vector3d &delta, const Eigen::Vector3d &dh,
    const Eigen::Matrix3d &dB, const Eigen::Vector2d &drExtra = Eigen::Vector2d::Zero()) {
    const Matrix23 dJ = -(projectionJacobianChange(t.h, dh) * t.B + t.Q * dB);
    const Eigen::Vector2d dr = -t.Q * dh + drExtra;
    return dJ.transpose() * (t.r - t.J * delta) + t.J.transpose() * (dr - dJ * delta);
}

// Adds observation i's terms of d g − d H delta: by x into Cx, by its own pose into columns
// 7i.., by the reference pose into columns 0-6, by the time shift into column `timeColumn`.
void accumulateStepDerivative(const ObservationTerms &t, const ObservationCamera &reference,
    const ObservationCamera &camera, const Eigen::Vector3d &x, const Eigen::Vector3d &delta,
    const Eigen::Vector2d *velocity, Eigen::Index i, Eigen::Index timeColumn, Eigen::Matrix3d &Cx,
    Columns &E) {
    const Eigen::Matrix3d zero = Eigen::Matrix3d::Zero();
    const double rho = x(2);
    for (int k = 0; k < 3; ++k) Cx.col(k) += stepChange(t, delta, t.B.col(k), zero);

    Eigen::Matrix3d dB = Eigen::Matrix3d::Zero();
    for (int k = 0; k < 3; ++k) {
        // The centres move with their trail positions: d c_i = e_k, d c_0 = e_k.
        const Eigen::Vector3d column = t.cameraT.col(k);
        dB.col(2) = -column;
        E.col(7 * i + k) += stepChange(t, delta, -rho * column, dB);
        dB.col(2) = column;
        E.col(k) += stepChange(t, delta, rho * column, dB);
    }
    const Eigen::Vector3d a(x(0), x(1), 1);
    for (int k = 0; k < 4; ++k) {
        // d R_i = dR, d c_i = −dR t_i (the camera's offset from its IMU).
        const Eigen::Matrix3d &dR = camera.rotationDerivatives[static_cast<std::size_t>(k)];
        const Eigen::Vector3d centreTerm = t.cameraT * (dR * camera.offset);
        dB.leftCols<2>() = dR.transpose() * reference.rotation.leftCols<2>();
        dB.col(2) = dR.transpose() * t.baseline + centreTerm;
        E.col(7 * i + 3 + k) += stepChange(t, delta, dR.transpose() * t.worldRay + rho * centreTerm, dB);

        const Eigen::Matrix3d &dR0 = reference.rotationDerivatives[static_cast<std::size_t>(k)];
        const Eigen::Vector3d referenceCentreTerm = -t.cameraT * (dR0 * reference.offset);
        dB.leftCols<2>() = t.cameraT * dR0.leftCols<2>();
        dB.col(2) = referenceCentreTerm;
        E.col(3 + k) += stepChange(t, delta, t.cameraT * (dR0 * a) + rho * referenceCentreTerm, dB);
    }
    if (velocity) E.col(timeColumn) += stepChange(t, delta, Eigen::Vector3d::Zero(), zero, *velocity);
}

} // namespace

std::uint8_t triangulateTrackFromTwoViews(TrackTriangulator &triangulator,
    const TriangulationRequest &request, TriangulationResult &result, DebugAPI *debug) {
    const auto &parameters = triangulator.parameters().odometry;
    TrackTriangulator::Scratch &scratch = triangulator.scratch();
    const std::vector<ObservationCamera> &cameras = *request.cameras;
    const std::vector<Eigen::Vector2d> &coordinates = *request.coordinates;
    const Eigen::Index n = static_cast<Eigen::Index>(request.observations.size());
    if (n == 0) return TRIANGULATION_DEGENERATE;

    // With layout 1, the last frame's first-camera observation.
    const std::size_t m = static_cast<std::size_t>(std::max<Eigen::Index>(request.layout == 1 ? n / 2 - 1 : n - 1, 0));
    const ObservationCamera &reference = cameras[0];
    TwoViewInput input;
    input.firstCamera = &reference;
    input.secondCamera = &cameras[m];
    input.firstCoordinates = &coordinates[0];
    input.secondCoordinates = &coordinates[m];
    input.firstVelocity = velocityAt(request, 0);
    input.secondVelocity = velocityAt(request, m);
    input.withDerivative = request.withDerivatives;
    input.withTimeShift = request.withTimeShift;
    TwoViewDerivative startDerivative;
    Eigen::Vector3d start;
    if (!triangulateTwoView(input, start, request.withDerivatives ? &startDerivative : nullptr)) {
        result.point.setZero();
        return TRIANGULATION_DEGENERATE;
    }
    result.point = start;
    Eigen::Matrix3d jacobian;
    Eigen::Vector3d x = inverseDepth(start, jacobian);
    if (!x.allFinite()) return TRIANGULATION_DEGENERATE;
    reportCandidate(debug, reference.centre + reference.rotation * start);

    const Eigen::Index timeColumn = 7 * n;
    const Eigen::Index derivativeColumns = request.withDerivatives ? timeColumn + 1 : 0;
    auto D = columns(scratch.derivative, derivativeColumns);
    auto E = columns(scratch.stepDerivative, derivativeColumns);
    if (request.withDerivatives) {
        result.positionBlocks.clear();
        result.orientationBlocks.clear();
        D.setZero();
        D.leftCols<7>() += jacobian * startDerivative.leftCols<7>();
        D.middleCols<7>(7 * static_cast<Eigen::Index>(m)) += jacobian * startDerivative.middleCols<7>(7);
        D.col(timeColumn) = jacobian * startDerivative.col(14);
    }

    ObservationTerms terms;
    double previousCost = 1e10;
    for (int iteration = 0; iteration < parameters.triangulationMaxIterations; ++iteration) {
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        Eigen::Vector3d g = Eigen::Vector3d::Zero();
        double sum = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            observationTerms(reference, cameras[static_cast<std::size_t>(i)], coordinates[static_cast<std::size_t>(i)], x, terms);
            H.noalias() += terms.J.transpose() * terms.J;
            g.noalias() += terms.J.transpose() * terms.r;
            sum += terms.r.squaredNorm();
        }
        const Eigen::LDLT<Eigen::Matrix3d> ldlt(H);
        const Eigen::Vector3d delta = ldlt.solve(g);
        if (ldlt.info() != Eigen::Success || !delta.allFinite()) return TRIANGULATION_DEGENERATE;

        if (request.withDerivatives) {
            // x' = x − H^-1 g, so D' = D − H^-1 (dg − dH delta), dg and dH total derivatives.
            Eigen::Matrix3d Cx = Eigen::Matrix3d::Zero();
            E.setZero();
            for (Eigen::Index i = 0; i < n; ++i) {
                const std::size_t ii = static_cast<std::size_t>(i);
                observationTerms(reference, cameras[ii], coordinates[ii], x, terms);
                accumulateStepDerivative(terms, reference, cameras[ii], x, delta,
                    request.withTimeShift ? velocityAt(request, ii) : nullptr, i, timeColumn, Cx, E);
            }
            E.noalias() += Cx * D;
            const Eigen::Matrix3d Hinverse = ldlt.solve(Eigen::Matrix3d::Identity());
            D.noalias() -= Hinverse * E;
        }
        x -= delta;
        Eigen::Matrix3d pointJacobian;
        const Eigen::Vector3d cameraPoint = inverseDepth(x, pointJacobian);
        reportCandidate(debug, reference.centre + reference.rotation * cameraPoint);

        const double cost = 0.5 * sum / (parameters.triangulationResidualScale * parameters.triangulationResidualScale);
        const bool converged =
            cost <= kNegligibleCost || std::abs((cost - previousCost) / cost) < parameters.triangulationRelativeTolerance;
        previousCost = cost;
        if (!converged) continue;

        if (ldlt.rcond() < parameters.triangulationMinRcond) return TRIANGULATION_DEGENERATE;
        const Eigen::Vector3d point = reference.centre + reference.rotation * cameraPoint;
        if (!point.allFinite()) return TRIANGULATION_DEGENERATE;
        result.point = point;
        if (point == reference.centre) return TRIANGULATION_AT_CAMERA;
        if (request.withDerivatives) {
            // X = c_0 + R_0 p(x), c_0 = trail position − R_0 t_0: both depend on pose 0 directly.
            E.noalias() = (reference.rotation * pointJacobian) * D;
            E.leftCols<3>() += Eigen::Matrix3d::Identity();
            for (int k = 0; k < 4; ++k) {
                E.col(3 + k) += reference.rotationDerivatives[static_cast<std::size_t>(k)] * (cameraPoint - reference.offset);
            }
            for (Eigen::Index k = 0; k < n; ++k) {
                result.positionBlocks.emplace_back(E.middleCols<3>(7 * k));
                result.orientationBlocks.emplace_back(E.middleCols<4>(7 * k + 3));
            }
            result.timeShiftColumn = E.col(timeColumn);
        }
        if (pointBehindCameras(point, cameras)) return TRIANGULATION_BEHIND;
        reportTriangulated(debug, point);
        return TRIANGULATION_OK;
    }
    return TRIANGULATION_NOT_CONVERGED;
}

// ---- Linear intersection -------------------------------------------------------------------

std::uint8_t triangulateTrackLinear(const TriangulationRequest &request, TriangulationResult &result) {
    const std::vector<ObservationCamera> &cameras = *request.cameras;
    const std::vector<Eigen::Vector2d> &coordinates = *request.coordinates;
    const std::size_t n = request.observations.size();
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();

    // Point closest to every ray: A = sum P_k, b = sum P_k c_k, P_k = I − d_k d_kᵀ.
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (std::size_t k = 0; k < n; ++k) {
        const Eigen::Vector3d d = (cameras[k].rotation * coordinates[k].homogeneous()).normalized();
        const Eigen::Matrix3d P = I - d * d.transpose();
        A += P;
        b += P * cameras[k].centre;
    }
    if (nearlySingular(A)) return TRIANGULATION_DEGENERATE;
    const Eigen::Matrix3d Ainverse = A.inverse();
    const Eigen::Vector3d point = Ainverse * b;
    if (!point.allFinite()) return TRIANGULATION_DEGENERATE;
    result.point = point;

    if (request.withDerivatives) {
        result.positionBlocks.clear();
        result.orientationBlocks.clear();
        result.timeShiftColumn.setZero();
        for (std::size_t k = 0; k < n; ++k) {
            const ObservationCamera &camera = cameras[k];
            const Eigen::Vector3d w = camera.rotation * coordinates[k].homogeneous();
            const double length = w.norm();
            const Eigen::Vector3d d = w / length;
            const Eigen::Matrix3d P = I - d * d.transpose();
            const Eigen::Vector3d toCentre = camera.centre - point;
            // d point = A^-1 (dP_k (c_k − point) + P_k dc_k) with dP = −(dd dᵀ + d ddᵀ), dd = P dw / |w|.
            auto change = [&](const Eigen::Vector3d &dw) {
                const Eigen::Vector3d dd = P * dw / length;
                return (Ainverse * -(dd * d.transpose() + d * dd.transpose()) * toCentre).eval();
            };
            result.positionBlocks.emplace_back(Ainverse * P);
            Eigen::Matrix<double, 3, 4> &orientation = result.orientationBlocks.emplace_back();
            for (int q = 0; q < 4; ++q) {
                const Eigen::Matrix3d &dRotation = camera.rotationDerivatives[static_cast<std::size_t>(q)];
                // The centre c_k = p_k - rotation offset turns with the orientation too.
                orientation.col(q) = change(dRotation * coordinates[k].homogeneous()) -
                    Ainverse * P * (dRotation * camera.offset);
            }
            if (request.withTimeShift && request.velocities) {
                const Eigen::Vector2d &v = (*request.velocities)[k];
                result.timeShiftColumn += change(camera.rotation * Eigen::Vector3d(v.x(), v.y(), 0));
            }
        }
    }
    return pointBehindCameras(point, cameras) ? TRIANGULATION_BEHIND : TRIANGULATION_OK;
}

} // namespace odometry
