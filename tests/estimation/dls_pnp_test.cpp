/*
 * Tests the DLS perspective-n-point solver on noise-free synthetic matches, solved with a fixed
 * random vector so that every run gives the same candidates. makeInput turns the synthetic pose, a
 * rotation plus a camera position, into the world-to-camera quaternion and translation that
 * findPose looks for among the candidates. The pose tests check four things: the true pose is
 * recovered, every candidate is a unit quaternion with w > 0 and puts all points at non-negative
 * depth, results are appended after existing entries, and degenerate input appends nothing. Two
 * lower-level tests check the gradient cubics against a central difference of the cost, and check
 * the fixed sparsity of the 120×120 Macaulay matrix.
 */
#include "estimation/dls_pnp.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/synthetic_pnp.hpp"

namespace {

struct DlsInput {
    std::vector<Eigen::Vector2d> imagePoints;
    std::vector<Eigen::Vector3d> worldPoints;
    Eigen::Quaterniond rotation; // true world-to-camera rotation, w > 0
    Eigen::Vector3d translation;
};

// An outlier ratio of zero makes every match exact, so the true pose has zero cost and must appear
// among the candidates.
DlsInput makeInput(int numPoints, unsigned seed) {
    synthetic::PnpOptions options;
    options.numPoints = numPoints;
    options.outlierRatio = 0;
    const synthetic::PnpProblem problem = synthetic::makePnpProblem(options, seed);
    DlsInput input;
    for (const auto &match : problem.matches) {
        input.imagePoints.push_back(match.feature);
        input.worldPoints.push_back(match.worldPoint);
    }
    input.rotation = Eigen::Quaterniond(problem.pose.rotation);
    // q and −q are the same rotation; forcing w > 0 matches the sign the solver's candidates are
    // checked to have, so findPose can compare coefficients directly.
    if (input.rotation.w() < 0) input.rotation.coeffs() *= -1;
    // A camera point is R(X − c) = RX − Rc, so the translation is −R·c for camera position c.
    input.translation = -problem.pose.rotation * problem.pose.position;
    return input;
}

struct DlsOutput {
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
};

// The default random vector is fixed, so repeated calls on the same input are expected to return
// identical candidates.
DlsOutput solve(const DlsInput &input, const Eigen::Vector4d &randomVector = Eigen::Vector4d(0.3, -0.7, 0.2, 0.9)) {
    DlsOutput output;
    theia::dlsPnp(input.imagePoints, input.worldPoints, randomVector, &output.rotations, &output.translations);
    return output;
}

// Index of the candidate equal to (q, t), or -1.
int findPose(const DlsOutput &output, const Eigen::Quaterniond &q, const Eigen::Vector3d &t) {
    for (std::size_t k = 0; k < output.rotations.size(); ++k) {
        // Both poses must match within 1e-6; there is no sign folding, so this relies on both
        // quaternions having w > 0.
        if ((output.rotations[k].coeffs() - q.coeffs()).norm() < 1e-6 && (output.translations[k] - t).norm() < 1e-6)
            return static_cast<int>(k);
    }
    return -1;
}

// Cost J(s) = vec(Ĉ(s))ᵀ·D·vec(Ĉ(s)), written out directly.
double costJ(const Eigen::Matrix<double, 9, 9> &D, const Eigen::Vector3d &s) {
    Eigen::Matrix3d cross;
    cross << 0, -s.z(), s.y(), s.z(), 0, -s.x(), -s.y(), s.x(), 0;
    // Every entry of C is quadratic in s, so J is quartic and each gradient component is a cubic
    // in three variables, which has 20 monomials, as g[k][20] expects.
    const Eigen::Matrix3d C = (1 - s.squaredNorm()) * Eigen::Matrix3d::Identity() - 2 * cross + 2 * s * s.transpose();
    Eigen::Matrix<double, 9, 1> vec;
    // Row-major vectorisation puts C(r, c) at 3r + c; D is indexed in this same order.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            vec[3 * r + c] = C(r, c);
    return vec.dot(D * vec);
}

double evaluateCubic(const double g[20], const Eigen::Vector3d &s) {
    double value = 0;
    for (int i = 0; i < 20; ++i) {
        // Exponents come per monomial from kDlsCubicMonomials; std::pow with exponent 0 gives 1
        // even when the coordinate is 0.
        value += g[i] * std::pow(s.x(), theia::kDlsCubicMonomials[i][0]) *
                 std::pow(s.y(), theia::kDlsCubicMonomials[i][1]) * std::pow(s.z(), theia::kDlsCubicMonomials[i][2]);
    }
    return value;
}

TEST(DlsPnp, GradientCoefficientsMatchTheDerivativesOfTheCost) {
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> unit(-1, 1);
    Eigen::Matrix<double, 9, 9> D;
    for (int i = 0; i < 81; ++i)
        D.data()[i] = unit(engine); // not symmetric: every entry counts on its own
    double g[3][20];
    theia::dlsGradientCoefficients(D, g[0], g[1], g[2]);
    for (int trial = 0; trial < 5; ++trial) {
        const Eigen::Vector3d s(unit(engine), unit(engine), unit(engine));
        for (int k = 0; k < 3; ++k) {
            const double h = 1e-5;
            const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(k);
            // Central difference with h = 1e-5: the truncation error is of order h², about 1e-10,
            // far inside the 1e-6 tolerance.
            const double numeric = (costJ(D, s + step) - costJ(D, s - step)) / (2 * h);
            EXPECT_NEAR(evaluateCubic(g[k], s), numeric, 1e-6) << "gradient " << k;
        }
    }
}

TEST(DlsPnp, MacaulayMatrixHasTheFixedStructure) {
    double g[3][20], u[4] = {1.5, 2.5, 3.5, 4.5};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 20; ++i)
            g[k][i] = 10 * k + i + 1; // all non-zero
    // A 3×3 matrix full of 5s checks that the call resizes to 120×120 and overwrites every stale
    // entry.
    Eigen::MatrixXd M = Eigen::MatrixXd::Constant(3, 3, 5.0); // resized and cleared
    theia::dlsMacaulayMatrix(g[0], g[1], g[2], u, &M);
    ASSERT_EQ(M.rows(), 120);
    ASSERT_EQ(M.cols(), 120);
    // 1968 = 27 rows × 4 entries + 93 rows × 20 entries: the first 27 rows hold the four u values,
    // and the rest hold the 20 coefficients of a gradient cubic.
    EXPECT_EQ((M.array() != 0).count(), 1968);
    // Row 0 is u times 1: u0 at 1, u1 at s1 (column 9), u2 at s2 (3), u3 at s3 (1).
    EXPECT_EQ(M(0, 0), u[0]);
    EXPECT_EQ(M(0, 9), u[1]);
    EXPECT_EQ(M(0, 3), u[2]);
    EXPECT_EQ(M(0, 1), u[3]);
    EXPECT_EQ((M.row(0).array() != 0).count(), 4);
    // Row 13 is u times s1·s2·s3 (9 + 3 + 1): u0 there, u1 at s1²·s2·s3 (18 + 3 + 1).
    EXPECT_EQ(M(13, 13), u[0]);
    EXPECT_EQ(M(13, 22), u[1]);
    // Rows 27 to 119 are the gradient rows, each carrying all 20 non-zero g coefficients.
    for (int row = 27; row < 120; ++row)
        EXPECT_EQ((M.row(row).array() != 0).count(), 20) << row;
}

TEST(DlsPnp, RecoversSyntheticPoses) {
    struct Case {
        int numPoints;
        unsigned seed;
    };
    // The cases run from the minimal 4 points up to 100, with distinct seeds.
    for (const Case c : {Case{4, 1}, Case{4, 2}, Case{6, 3}, Case{10, 4}, Case{20, 5}, Case{100, 6}, Case{50, 7}}) {
        const DlsInput input = makeInput(c.numPoints, c.seed);
        const DlsOutput output = solve(input);
        ASSERT_EQ(output.rotations.size(), output.translations.size());
        // findPose returns −1 when the true pose is missing from the candidates.
        EXPECT_GE(findPose(output, input.rotation, input.translation), 0) << c.numPoints << " points, seed " << c.seed;
        for (std::size_t k = 0; k < output.rotations.size(); ++k) {
            EXPECT_GT(output.rotations[k].w(), 0);
            EXPECT_NEAR(output.rotations[k].norm(), 1, 1e-12);
            const Eigen::Matrix3d R = output.rotations[k].toRotationMatrix();
            // Every candidate, not just the true one, must put every world point at non-negative
            // camera depth.
            for (const auto &X : input.worldPoints)
                EXPECT_GE((R * X + output.translations[k]).z(), 0);
        }
    }
}

TEST(DlsPnp, AppendsDeterministicallyAfterExistingEntries) {
    const DlsInput input = makeInput(12, 11);
    const DlsOutput first = solve(input);
    ASSERT_FALSE(first.rotations.empty());

    DlsOutput second;
    // This marker entry must survive, which shows the solver appends rather than clears.
    second.rotations.push_back(Eigen::Quaterniond(0, 1, 0, 0));
    second.translations.push_back(Eigen::Vector3d(7, 8, 9));
    theia::dlsPnp(input.imagePoints, input.worldPoints, Eigen::Vector4d(0.3, -0.7, 0.2, 0.9), &second.rotations,
        &second.translations);
    // There is exactly one more entry than the fresh run; the following checks show the appended
    // tail is bit-identical to it.
    ASSERT_EQ(second.rotations.size(), first.rotations.size() + 1);
    EXPECT_EQ(second.rotations[0].coeffs(), Eigen::Quaterniond(0, 1, 0, 0).coeffs());
    EXPECT_EQ(second.translations[0], Eigen::Vector3d(7, 8, 9));
    for (std::size_t k = 0; k < first.rotations.size(); ++k) {
        EXPECT_EQ(second.rotations[k + 1].coeffs(), first.rotations[k].coeffs());
        EXPECT_EQ(second.translations[k + 1], first.translations[k]);
    }
}

TEST(DlsPnp, DropsAStationaryPointThatPutsAPointBehindTheCamera) {
    DlsInput input = makeInput(10, 21);
    ASSERT_GE(findPose(solve(input), input.rotation, input.translation), 0);
    // Move one world point along its viewing ray to the far side of the camera centre: the
    // true pose keeps zero cost (the ray is a line) but puts that point at negative depth.
    const Eigen::Matrix3d R = input.rotation.toRotationMatrix();
    const Eigen::Vector3d cameraPoint = R * input.worldPoints[3] + input.translation;
    // This gives R·X′ + t = −p: the new camera point is the old one negated, on the same line
    // through the centre, with depth −p.z < 0.
    input.worldPoints[3] = R.transpose() * (-cameraPoint - input.translation);
    const DlsOutput output = solve(input);
    // The true pose still has zero cost but now fails the depth check, so it must be dropped.
    EXPECT_EQ(findPose(output, input.rotation, input.translation), -1);
    for (std::size_t k = 0; k < output.rotations.size(); ++k) {
        const Eigen::Matrix3d Rk = output.rotations[k].toRotationMatrix();
        for (const auto &X : input.worldPoints)
            EXPECT_GE((Rk * X + output.translations[k]).z(), 0);
    }
}

TEST(DlsPnp, DegenerateInputGivesNoCandidate) {
    const DlsInput valid = makeInput(8, 31);
    DlsInput twoPoints = valid;
    // Two image points against eight world points: sizes differ and there are too few points.
    twoPoints.imagePoints.resize(2);
    DlsInput empty;
    DlsInput shortWorld = valid;
    // Five world points against eight image points.
    shortWorld.worldPoints.resize(5);
    DlsInput parallel = valid; // every bearing the same: H⁻¹ is singular
    for (auto &p : parallel.imagePoints)
        p = Eigen::Vector2d(0.1, -0.2);
    DlsInput notFinite = valid;
    // A single NaN coordinate must be enough to reject the whole input.
    notFinite.worldPoints[2].x() = std::nan("");

    // Each output is preloaded with one entry, so rejection shows as both sizes staying at 1.
    for (const DlsInput *input : {&twoPoints, &empty, &shortWorld, &parallel, &notFinite}) {
        DlsOutput output;
        output.rotations.push_back(Eigen::Quaterniond::Identity());
        output.translations.push_back(Eigen::Vector3d::Zero());
        theia::dlsPnp(input->imagePoints, input->worldPoints, Eigen::Vector4d(0.3, -0.7, 0.2, 0.9), &output.rotations,
            &output.translations);
        EXPECT_EQ(output.rotations.size(), 1u);
        EXPECT_EQ(output.translations.size(), 1u);
    }
}

} // namespace
