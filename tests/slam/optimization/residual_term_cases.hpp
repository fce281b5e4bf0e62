/*
 * Builds named TermCase records, each holding a cost function from createCostFunction with
 * starting parameter blocks, the indices of its quaternion blocks, and optionally expected
 * residuals and row-major Jacobians, plus flags for clamped residuals and sign invariance. Values
 * come from seeded Random generators and from viewOf, which places a map point at a chosen
 * camera-frame position, so every run yields the same cases. allTermCases concatenates
 * reprojectionCases, poseCases and inertialCases. evaluateCase runs one term's Evaluate on given
 * blocks and fills only the requested Jacobian buffers. Function-local statics keep the noise
 * parameters and projection functions alive for as long as terms point at them.
 */
#ifndef MURVEX_TESTS_SLAM_OPTIMIZATION_RESIDUAL_TERM_CASES_HPP
#define MURVEX_TESTS_SLAM_OPTIMIZATION_RESIDUAL_TERM_CASES_HPP

// Every residual term as a cost term with parameter values: the worked examples and general
// states for derivative checks. Shared by the term tests and the allocation test.

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <ceres/cost_function.h>

#include "parameters/parameters.hpp"
#include "slam/optimization/camera_model.hpp"
#include "slam/optimization/cost_terms.hpp"
#include "slam/optimization/rotation_functions.hpp"

namespace residual_cases {

using Block = std::vector<double>;
using slam::optimization::ResidualBlock;

// One term under test together with its parameter values, built by the constructor plus chained
// setters.
struct TermCase {
    TermCase(std::string name, std::shared_ptr<ceres::CostFunction> term, std::vector<Block> blocks,
        std::vector<int> orientationBlocks = {}, std::vector<double> expected = {}, double tolerance = 1e-9)
        : name(std::move(name)), term(std::move(term)), blocks(std::move(blocks)),
          orientationBlocks(std::move(orientationBlocks)), expected(std::move(expected)), tolerance(tolerance) {}

    // The setters return *this so they can chain on a temporary before push_back.
    TermCase &invariantUnderNegation() {
        signInvariant = true;
        return *this;
    }
    // Turns the finite-difference comparison off for this case.
    TermCase &clamped() {
        finiteDifferences = false;
        return *this;
    }
    // Appends one expected Jacobian. Several may be added, each tied to its own block index.
    TermCase &withJacobian(int block, Block values) {
        expectedJacobians.emplace_back(block, std::move(values));
        return *this;
    }

    std::string name;
    std::shared_ptr<ceres::CostFunction> term;
    std::vector<Block> blocks;
    std::vector<int> orientationBlocks; // quaternion blocks: derivatives checked in tangent directions
    std::vector<double> expected;       // residuals; empty: not checked
    double tolerance;                   // of `expected`
    bool finiteDifferences = true;      // false where the residual is clamped but its Jacobian is not
    bool signInvariant = false;         // residuals unchanged when a quaternion block is negated
    std::vector<std::pair<int, Block>> expectedJacobians; // block index, row-major values
};

// Forwards any argument list to createCostFunction and holds the result in a shared_ptr, so one
// term can appear in several cases.
template <class... Args> std::shared_ptr<ceres::CostFunction> costOf(const Args &...arguments) {
    return slam::optimization::createCostFunction(arguments...);
}

// Computed once, on the first call, from default parameters. The returned reference then stays
// valid for the rest of the program.
inline const slam::optimization::NoiseParameters &defaultNoise() {
    static const slam::optimization::NoiseParameters noise =
        slam::optimization::computeNoiseParameters(odometry::Parameters());
    return noise;
}

// The camera model's project at the given intrinsics, as the optimiser binds it.
inline slam::ProjectionFunction projectionOf(const slam::Camera::Model &model) {
    // The lambda captures `model` by reference, so the model must outlive every copy of the
    // returned function, and the callers below keep it static. The 2×2 Jacobian is requested only
    // when `jn` is non-null.
    return [&model](const Eigen::Vector2d &n, const double *intrinsics, Eigen::Vector2d &m, Eigen::Matrix2d *jn,
               double *jIntrinsics) { return model.project(n, m, intrinsics, jn ? jn->data() : nullptr, jIntrinsics); };
}

// Static model and function, because terms store a pointer to the returned function in their
// `projection` field.
inline const slam::ProjectionFunction &pinholeProjection() {
    static const double parameters[] = {500, 500, 320, 240};
    static const auto model = slam::Camera::Model::create(1, parameters, 4);
    static const slam::ProjectionFunction f = projectionOf(*model);
    return f;
}

// A three-parameter model, kept static for the same reason as pinholeProjection.
inline const slam::ProjectionFunction &balProjection() {
    static const double parameters[] = {500, 0.1, -0.05};
    static const auto model = slam::Camera::Model::create(2, parameters, 3);
    static const slam::ProjectionFunction f = projectionOf(*model);
    return f;
}

// Copies the coefficients, in storage order, into a new Block.
inline Block vec(const Eigen::VectorXd &v) {
    return Block(v.data(), v.data() + v.size());
}

inline Eigen::Vector4d axisAngle(const Eigen::Vector3d &axis, double angle) {
    Eigen::Vector4d q;
    // Vector part sin(angle/2)·unit axis, scalar cos(angle/2) last. The axis is normalised first,
    // so (1, 2, 0) and (2, 4, 0) give the same rotation.
    q << std::sin(angle / 2) * axis.normalized(), std::cos(angle / 2);
    return q;
}

const Eigen::Vector4d kIdentity(0, 0, 0, 1);

// Deterministic general values for derivative checks.
struct Random {
    // Fixed seed 42, which poseCases and inertialCases reseed to 7 and 99. Values depend on the
    // number and order of draws, so adding a draw inside a group changes every later general case
    // of that group.
    std::mt19937 rng{42};
    // A fresh distribution on each call, drawing from [a, b).
    double uniform(double a = -1, double b = 1) { return std::uniform_real_distribution<double>(a, b)(rng); }
    Eigen::Vector3d vector3(double scale = 1) { return scale * Eigen::Vector3d(uniform(), uniform(), uniform()); }
    // An angle in [0.3, 2.5) stays clear of both the identity and a half turn (π ≈ 3.14).
    Eigen::Vector4d quaternion() { return axisAngle(vector3(), uniform(0.3, 2.5)); }
    template <class M> M matrix() {
        M m;
        for (int i = 0; i < m.size(); ++i)
            m.data()[i] = static_cast<typename M::Scalar>(uniform());
        return m;
    }
    // A weight that is not symmetric, so that transposition faults show.
    template <int N> Eigen::Matrix<float, N, N> weight() {
        // Diagonal entries lie in [1.7, 2.3] and off-diagonals within ±0.3. For N = 6 each row's
        // off-diagonal sum is at most 1.5 < 1.7, so the matrix is strictly diagonally dominant and
        // invertible.
        return (Eigen::Matrix<float, N, N>::Identity() * 2 + 0.3f * matrix<Eigen::Matrix<float, N, N>>());
    }
    // Velocity and biases.
    Block state() { return vec((Eigen::Matrix<double, 9, 1>() << vector3(2), vector3(0.01), vector3(0.1)).finished()); }
};

// A key frame, camera and map point with the point at `inCamera` in camera coordinates.
struct ViewGeometry {
    // World coordinates for the key frame and point. The camera pose relates key-frame coordinates
    // to camera coordinates.
    Eigen::Vector3d keyFramePosition, cameraPosition, point;
    Eigen::Vector4d keyFrameOrientation, cameraOrientation;
};

inline ViewGeometry viewOf(Random &random, const Eigen::Vector3d &inCamera) {
    ViewGeometry g;
    g.keyFramePosition = random.vector3(3);
    g.keyFrameOrientation = random.quaternion();
    // A small camera offset: position within ±0.2 per axis and a 0.2 rad turn.
    g.cameraPosition = random.vector3(0.2);
    g.cameraOrientation = axisAngle(random.vector3(), 0.2);
    using slam::optimization::unitRotationMatrix;
    // Inverts inCamera = R_c·inKeyFrame + c_c, then maps the key-frame point to world as R_k·x +
    // p_k, so composing the poses back recovers `inCamera`.
    const Eigen::Vector3d inKeyFrame =
        unitRotationMatrix(g.cameraOrientation).transpose() * (inCamera - g.cameraPosition);
    g.point = unitRotationMatrix(g.keyFrameOrientation) * inKeyFrame + g.keyFramePosition;
    return g;
}

inline Block identityPosition() {
    return {0, 0, 0};
}
inline Block identityOrientation() {
    return {0, 0, 0, 1};
}

inline std::vector<TermCase> reprojectionCases() {
    std::vector<TermCase> cases;
    Random random;
    {
        // Identity poses put (1, −0.5, 2) at normalised (0.5, −0.25). Subtracting the observation
        // and multiplying by 100 gives (25, −12.5).
        ResidualBlock::ReprojectionError r;
        r.observation = {0.25f, -0.125f};
        r.weight = Eigen::Vector2f(100, 100).asDiagonal();
        const auto term = costOf(r);
        // Blocks 1 and 4 are the key-frame and camera orientations.
        cases.push_back(TermCase("reprojection example", term,
            {identityPosition(), identityOrientation(), {1, -0.5, 2}, identityPosition(), identityOrientation()},
            {1, 4}, {25, -12.5}, 1e-9)
                            .invariantUnderNegation());
        r.weight.setIdentity();
        r.observation = {-0.5f, 0.25f};
        // With the point at z = −2, behind the camera, the expected residual is zero.
        cases.push_back(TermCase("reprojection behind the camera", costOf(r),
            {identityPosition(), identityOrientation(), {1, -0.5, -2}, identityPosition(), identityOrientation()},
            {1, 4}, {0, 0}, 1e-9)
                            .invariantUnderNegation());
        // General case: the point at (0.3, −0.2, 3) in the camera, with a random non-symmetric
        // weight.
        const ViewGeometry g = viewOf(random, {0.3, -0.2, 3});
        r.observation = {0.11f, -0.05f};
        r.weight = random.weight<2>();
        cases.push_back(TermCase("reprojection general", costOf(r),
            {vec(g.keyFramePosition), vec(g.keyFrameOrientation), vec(g.point), vec(g.cameraPosition),
                vec(g.cameraOrientation)},
            {1, 4})
                            .invariantUnderNegation());
    }
    {
        ResidualBlock::ReprojectionErrorWithVariableCamera r;
        r.intrinsicCount = 4;
        // `projection` is a pointer, so it must name a function that outlives the term, which the
        // static from pinholeProjection does.
        r.projection = &pinholeProjection();
        r.observation = {360, 322};
        // With intrinsics (400, 410, 320, 240) the normalised point (0.1, 0.2) maps to (0.1·400 +
        // 320, 0.2·410 + 240) = (360, 322), the observation, so the residual is zero. The expected
        // intrinsics Jacobian rows (0.1, 0, 1, 0) and (0, 0.2, 0, 1) are the derivatives of those
        // two expressions.
        cases.push_back(TermCase("variable camera example", costOf(r),
            {identityPosition(), identityOrientation(), {0.1, 0.2, 1}, identityPosition(), identityOrientation(),
                {400, 410, 320, 240}},
            {1, 4}, {0, 0}, 1e-9)
                            .invariantUnderNegation()
                            .withJacobian(5, {0.1, 0, 1, 0, 0, 0.2, 0, 1}));
        const ViewGeometry g = viewOf(random, {-0.4, 0.3, 2.5});
        r.observation = {250, 300};
        r.weight = random.weight<2>();
        cases.push_back(TermCase("variable pinhole camera general", costOf(r),
            {vec(g.keyFramePosition), vec(g.keyFrameOrientation), vec(g.point), vec(g.cameraPosition),
                vec(g.cameraOrientation), {480, 470, 310, 250}},
            {1, 4})
                            .invariantUnderNegation());
        // Same geometry `g`, now with a three-intrinsic projection and a matching three-value
        // block.
        r.intrinsicCount = 3;
        r.projection = &balProjection();
        r.observation = {-90, 60};
        cases.push_back(TermCase("variable BAL camera general", costOf(r),
            {vec(g.keyFramePosition), vec(g.keyFrameOrientation), vec(g.point), vec(g.cameraPosition),
                vec(g.cameraOrientation), {480, 0.08, -0.03}},
            {1, 4})
                            .invariantUnderNegation());
    }
    {
        ResidualBlock::ReprojectionErrorWithDepth r;
        r.inverseDepth = 0.25f;
        const auto term = costOf(r);
        // Shared expected third residual for the two clamped cases below: a positive depth just
        // above zero and a negative one.
        const double clamped = 1 / 0.0010000000474974513 - 0.25;
        cases.push_back(
            TermCase("depth on the ray", term, {identityPosition(), identityOrientation(), {0, 0, 4}}, {1}, {0, 0, 0}));
        // The expected point Jacobian is the unclamped one, diag(1/z, 1/z, −1/z²) = (2000, 2000,
        // −4·10⁶) at z = 0.0005. It disagrees with the clamped residual, hence clamped().
        cases.push_back(TermCase("depth below the clamp", term,
            {identityPosition(), identityOrientation(), {0, 0, 0.0005}}, {1}, {0, 0, clamped}, 1e-6)
                            .clamped()
                            .invariantUnderNegation()
                            .withJacobian(2, {2000, 0, 0, 0, 2000, 0, 0, 0, -4000000}));
        // At z = −2 the same formula gives (−0.5, −0.5, −0.25).
        cases.push_back(TermCase("depth behind the camera", term,
            {identityPosition(), identityOrientation(), {0, 0, -2}}, {1}, {0, 0, clamped}, 1e-6)
                            .clamped()
                            .invariantUnderNegation()
                            .withJacobian(2, {-0.5, 0, 0, 0, -0.5, 0, 0, 0, -0.25}));
        const ViewGeometry g = viewOf(random, {0.2, 0.1, 4});
        // The general case sets every field: a 0.1 rad bearing basis, inverse depth 0.3, a random
        // weight and the camera offset of `g`.
        r.bearingBasis = slam::optimization::unitRotationMatrix(axisAngle({1, 2, 0}, 0.1)).cast<float>();
        r.inverseDepth = 0.3f;
        r.weight = random.weight<3>();
        r.cameraPosition = g.cameraPosition;
        r.cameraOrientation = g.cameraOrientation;
        cases.push_back(TermCase(
            "depth general", costOf(r), {vec(g.keyFramePosition), vec(g.keyFrameOrientation), vec(g.point)}, {1})
                            .invariantUnderNegation());
    }
    {
        static const double unitParameters[] = {1, 1, 0, 0};
        // Unit focal lengths and a zero centre, so intrinsics {1, 1, 0, 0} leave normalised
        // coordinates unchanged. Static because the term keeps a pointer to the projection.
        static const auto unitPinhole = slam::Camera::Model::create(1, unitParameters, 4);
        static const slam::ProjectionFunction unitProjection = projectionOf(*unitPinhole);
        ResidualBlock::ErrDepthAndVariableIntrinsics r;
        r.intrinsicCount = 4;
        r.projection = &unitProjection;
        r.inverseDepth = 0.25f;
        const auto term = costOf(r);
        cases.push_back(TermCase("depth and intrinsics example", term,
            {identityPosition(), identityOrientation(), {0, 0, 4}, {1, 1, 0, 0}}, {1}, {0, 0, 0}));
        // Here the third residual uses z = −5 directly: 1/(−5) − 0.25 = −0.45.
        cases.push_back(TermCase("depth and intrinsics behind the camera", term,
            {identityPosition(), identityOrientation(), {0, 0, -5}, {1, 1, 0, 0}}, {1}, {0, 0, -0.2 - 0.25}, 1e-7));
        const ViewGeometry g = viewOf(random, {0.3, 0.25, 3.5});
        r.projection = &pinholeProjection();
        r.observation = {410, 290};
        r.inverseDepth = 0.35f;
        r.weight = random.weight<3>();
        r.cameraPosition = g.cameraPosition;
        r.cameraOrientation = g.cameraOrientation;
        // Kept so that the BAL variant below shares its geometry with the pinhole one.
        const Block pose[] = {vec(g.keyFramePosition), vec(g.keyFrameOrientation), vec(g.point)};
        cases.push_back(TermCase(
            "depth and pinhole intrinsics general", costOf(r), {pose[0], pose[1], pose[2], {490, 510, 330, 235}}, {1})
                            .invariantUnderNegation());
        r.intrinsicCount = 3;
        r.projection = &balProjection();
        r.observation = {50, 45};
        cases.push_back(TermCase(
            "depth and BAL intrinsics general", costOf(r), {pose[0], pose[1], pose[2], {520, 0.05, -0.02}}, {1})
                            .invariantUnderNegation());
    }
    return cases;
}

inline std::vector<TermCase> poseCases() {
    std::vector<TermCase> cases;
    Random random;
    // Reseeded so that this group's values differ from reprojectionCases', whose generator also
    // starts at 42.
    random.rng.seed(7);
    {
        ResidualBlock::PosePrior r;
        r.position = random.vector3(5);
        r.orientation = random.quaternion();
        // Built before the random weight is assigned below.
        const auto identityWeight = costOf(r);
        cases.push_back(TermCase("pose prior at the prior", identityWeight, {vec(r.position), vec(r.orientation)}, {1},
            {0, 0, 0, 0, 0, 0}, 1e-12)
                            .invariantUnderNegation());
        ResidualBlock::PosePrior quarterTurn;
        quarterTurn.orientation = axisAngle({0, 0, 1}, M_PI / 2);
        // Position (1, 0, 0) seen from a frame turned 90° about z: Rᵀ·(1, 0, 0) = (0, −1, 0).
        cases.push_back(TermCase("pose prior position error in the prior's frame", costOf(quarterTurn),
            {{1, 0, 0}, vec(quarterTurn.orientation)}, {1}, {0, -1, 0, 0, 0, 0}, 1e-12));
        r.weight = random.weight<6>();
        cases.push_back(
            TermCase("pose prior general", costOf(r), {vec(random.vector3(5)), vec(random.quaternion())}, {1}));
    }
    {
        ResidualBlock::PoseGraphConstraint r;
        r.position = {1, 0, 0};
        const auto term = costOf(r);
        // Measurement (1, 0, 0) with the first pose at (1, 0, 0) and the second at the origin
        // gives a zero residual.
        cases.push_back(TermCase("pose graph at the measurement", term,
            {{1, 0, 0}, identityOrientation(), {0, 0, 0}, identityOrientation()}, {1, 3}, {0, 0, 0, 0, 0, 0}, 1e-12)
                            .invariantUnderNegation());
        // With the second pose at (0, 1, 0) the position part is (1, −1, 0) − (1, 0, 0) = (0, −1,
        // 0).
        cases.push_back(TermCase("pose graph position error", term,
            {{1, 0, 0}, identityOrientation(), {0, 1, 0}, identityOrientation()}, {1, 3}, {0, -1, 0, 0, 0, 0}, 1e-12));
        r.position = random.vector3();
        r.orientation = random.quaternion();
        r.weight = random.weight<6>();
        cases.push_back(TermCase("pose graph general", costOf(r),
            {vec(random.vector3(3)), vec(random.quaternion()), vec(random.vector3(3)), vec(random.quaternion())},
            {1, 3}));
        // Same measurement and weight as the general case, plus a switch prior. The fifth block is
        // the switch value 0.3.
        ResidualBlock::RobustPoseGraphConstraint robust;
        robust.position = r.position;
        robust.orientation = r.orientation;
        robust.weight = r.weight;
        robust.switchPriorWeight = 31.6f;
        cases.push_back(TermCase("robust pose graph general", costOf(robust),
            {vec(random.vector3(3)), vec(random.quaternion()), vec(random.vector3(3)), vec(random.quaternion()), {0.3}},
            {1, 3}));
    }
    {
        ResidualBlock::AbsolutePositionPrior r;
        r.position = {0, 1, 0};
        r.offset = {1, 0, 0};
        // Offset (1, 0, 0) turned 90° about z lands at (0, 1, 0), the prior position, with the
        // body at the origin, so the residual is zero.
        cases.push_back(TermCase("absolute position of a body point", costOf(r),
            {{0, 0, 0}, vec(axisAngle({0, 0, 1}, M_PI / 2))}, {1}, {0, 0, 0}, 1e-12)
                            .invariantUnderNegation());
        r.position = random.vector3(4);
        r.offset = random.vector3().cast<float>();
        r.weight = random.weight<3>();
        cases.push_back(
            TermCase("absolute position general", costOf(r), {vec(random.vector3(4)), vec(random.quaternion())}, {1})
                .invariantUnderNegation());
    }
    {
        ResidualBlock::GravityPrior r;
        // The x and y axes serve as the basis for the level and tilted cases.
        r.basis.col(0) = Eigen::Vector3f::UnitX();
        r.basis.col(1) = Eigen::Vector3f::UnitY();
        const auto term = costOf(r);
        cases.push_back(TermCase("gravity prior level", term, {identityOrientation()}, {0}, {0, 0}, 1e-12)
                            .invariantUnderNegation());
        // A 0.01 rad tilt about x shows only in the second residual, as sin 0.01.
        cases.push_back(
            TermCase("gravity prior tilted", term, {vec(axisAngle({1, 0, 0}, 0.01))}, {0}, {0, std::sin(0.01)}, 1e-12)
                .invariantUnderNegation());
        // The general case uses unit vectors for both basis columns and for `up`.
        r.basis.col(0) = Eigen::Vector3f(0.6f, 0.8f, 0);
        r.basis.col(1) = Eigen::Vector3f(0, 0, 1);
        r.up = Eigen::Vector3f(0, 0.6f, 0.8f);
        r.weight = random.weight<2>();
        cases.push_back(
            TermCase("gravity prior general", costOf(r), {vec(random.quaternion())}, {0}).invariantUnderNegation());
    }
    {
        ResidualBlock::GaugeFixConstraint r;
        const Eigen::Vector4d reference = random.quaternion();
        // The reference is rounded to float in the record. `stored` holds that rounded value as
        // double, so the first case is zero to within 1e-7.
        r.orientation = reference.cast<float>();
        const Eigen::Vector4d stored = r.orientation.cast<double>();
        const auto term = costOf(r, defaultNoise());
        const double m = defaultNoise().gaugeWeight;
        using slam::optimization::quaternionProduct;
        cases.push_back(TermCase("gauge at the reference", term, {vec(stored)}, {0}, {0}, 1e-7));
        // A 0.4 rad turn about z applied on the left gives m·sin(0.2), half the angle, scaled by
        // the gauge weight. A 1.3 rad tilt about x leaves the single residual at zero.
        cases.push_back(TermCase("gauge after a turn about the vertical", term,
            {vec(quaternionProduct(axisAngle({0, 0, 1}, 0.4), stored))}, {0}, {m * std::sin(0.2)}, 1e-7));
        cases.push_back(TermCase(
            "gauge after a tilt", term, {vec(quaternionProduct(axisAngle({1, 0, 0}, 1.3), stored))}, {0}, {0}, 1e-7));
    }
    return cases;
}

// An ImuFactor at rest or in uniform motion: zero residuals up to the float samples.
inline TermCase imuFactorSteady(const char *name, const Eigen::Vector3d &velocity) {
    const auto &noise = defaultNoise();
    const Eigen::Vector4d q = axisAngle({1, -2, 0.5}, 0.7);
    const Eigen::Vector3d gyroBias(0.001, -0.002, 0.0005), accBias(0.02, -0.01, 0.03);
    ResidualBlock::ImuFactor r;
    r.dt = 0.1f;
    // The gyroscope sample equals the gyroscope bias, so the corrected rate is zero and the
    // orientation stays q over the interval.
    r.gyroscope = gyroBias.cast<float>();
    // The accelerometer reads (0, 0, noise.gravity) expressed in the body frame plus accBias, so
    // only gravity remains once the bias is removed.
    r.accelerometer =
        (slam::optimization::unitRotationMatrix(q).transpose() * Eigen::Vector3d(0, 0, noise.gravity) + accBias)
            .cast<float>();
    // The gyroscope bias is taken from the float sample so that the two cancel exactly, while
    // accBias stays double.
    Block state = vec((Eigen::Matrix<double, 9, 1>() << velocity, r.gyroscope.cast<double>(), accBias).finished());
    const Eigen::Vector3d p(1, 2, 3);
    // The end pose moves by velocity·dt with the same orientation and state, giving 15 zero
    // residuals. The tolerance is 1e-4 because the samples are floats.
    return TermCase(name, costOf(r, noise), {vec(p), vec(q), state, vec(p + velocity * double(r.dt)), vec(q), state},
        {1, 4}, Block(15, 0.0), 1e-4)
        .invariantUnderNegation();
}

inline std::vector<TermCase> inertialCases() {
    using slam::optimization::quaternionProduct;
    std::vector<TermCase> cases;
    Random random;
    random.rng.seed(99);
    cases.push_back(imuFactorSteady("IMU factor at rest", Eigen::Vector3d::Zero()));
    cases.push_back(imuFactorSteady("IMU factor in uniform motion", Eigen::Vector3d(1, -0.5, 0.2)));
    {
        ResidualBlock::ImuFactor r;
        r.dt = 0.05f;
        r.gyroscope = random.vector3().cast<float>();
        r.accelerometer = random.vector3(10).cast<float>();
        const auto term = costOf(r, defaultNoise());
        const Eigen::Vector4d qi = random.quaternion();
        // The second orientation is qi followed by a 0.3 rad turn.
        cases.push_back(TermCase("IMU factor general", term,
            {vec(random.vector3()), vec(qi), random.state(), vec(random.vector3()),
                vec(quaternionProduct(qi, axisAngle(random.vector3(), 0.3))), random.state()},
            {1, 4})
                            .invariantUnderNegation());
        // A relative rotation below the logarithm's series threshold.
        cases.push_back(TermCase("IMU factor small rotation", term,
            {vec(random.vector3()), vec(qi), random.state(), vec(random.vector3()),
                vec(quaternionProduct(qi, axisAngle(random.vector3(), 0.002))), random.state()},
            {1, 4})
                            .invariantUnderNegation());
    }
    {
        slam::optimization::ImuBlock<slam::optimization::nextGen::NonLinearRecoveredImuFactor> r;
        r.referenceRotation = random.quaternion();
        // Random coefficients serve only the derivative checks; the 2×3 projection is row-major,
        // with a 15×23 matrix and a 15-entry offset.
        r.gravityProjection = random.matrix<Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>();
        r.errorToResidual = random.matrix<Eigen::Matrix<double, 15, 23>>();
        r.residualOffset = random.matrix<Eigen::Matrix<double, 15, 1>>();
        r.dt = 0.2f;
        const Eigen::Vector4d qi = random.quaternion();
        cases.push_back(TermCase("IMU block general", costOf(r),
            {vec(random.vector3()), vec(qi), random.state(), vec(random.vector3()),
                vec(quaternionProduct(qi, axisAngle(random.vector3(), 0.5))), random.state()},
            {1, 4})
                            .invariantUnderNegation());
    }
    {
        ResidualBlock::VioFactor r;
        r.referenceRotation = random.quaternion();
        r.gravityProjection = random.matrix<Eigen::Matrix<double, 2, 3, Eigen::RowMajor>>();
        // VioFactor uses a square 26×26 matrix and a 26-entry offset.
        r.errorToResidual = random.matrix<Eigen::Matrix<double, 26, 26>>();
        r.residualOffset = random.matrix<Eigen::Matrix<double, 26, 1>>();
        const Eigen::Vector4d qi = random.quaternion();
        cases.push_back(TermCase("VIO factor general", costOf(r),
            {vec(random.vector3()), vec(qi), random.state(), vec(random.vector3()),
                vec(quaternionProduct(qi, axisAngle(random.vector3(), 0.5))), random.state()},
            {1, 4})
                            .invariantUnderNegation());
    }
    return cases;
}

inline std::vector<TermCase> allTermCases() {
    // Order: reprojection, pose, inertial, with the later groups moved in.
    std::vector<TermCase> cases = reprojectionCases();
    for (auto &c : poseCases())
        cases.push_back(std::move(c));
    for (auto &c : inertialCases())
        cases.push_back(std::move(c));
    return cases;
}

// Evaluates the term with the Jacobians of the blocks marked in `wanted` (null entries for the
// others, or no Jacobian array at all).
struct Evaluation {
    bool ok = false;
    std::vector<double> residuals;
    std::vector<Block> jacobians; // row-major, one per block; empty when not requested
};

// `blocks` may differ from c.blocks so that callers can evaluate perturbed values. It must have
// one entry per parameter block with the sizes the term declares, and `wanted` must hold at least
// as many flags.
inline Evaluation evaluateCase(const TermCase &c, const std::vector<Block> &blocks, const std::vector<bool> &wanted,
    bool withJacobianArray = true) {
    const auto &sizes = c.term->parameter_block_sizes();
    const int residualCount = c.term->num_residuals();
    std::vector<const double *> parameters;
    for (const auto &b : blocks)
        parameters.push_back(b.data());
    Evaluation out;
    out.residuals.assign(residualCount, 0);
    // One Jacobian slot per block even when unrequested; unrequested slots stay empty.
    out.jacobians.resize(sizes.size());
    std::vector<double *> pointers(sizes.size(), nullptr);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (!wanted[i]) continue;
        // Row-major residualCount × blockSize, the layout Ceres writes into.
        out.jacobians[i].assign(residualCount * sizes[i], 0);
        pointers[i] = out.jacobians[i].data();
    }
    // Without the Jacobian array Ceres is asked for residuals only. With it, null entries skip the
    // unwanted blocks. `ok` is Evaluate's return value.
    out.ok = c.term->Evaluate(parameters.data(), out.residuals.data(), withJacobianArray ? pointers.data() : nullptr);
    return out;
}

} // namespace residual_cases

#endif
