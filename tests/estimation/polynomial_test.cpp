/*
 * Tests FindPolynomialRoots on coefficient vectors ordered highest degree first. Degrees one and
 * two are checked bit-exactly, including the sign of zero, and leading zero coefficients are
 * dropped before the degree is taken. Cubics and higher go through the companion-matrix path,
 * where complex pairs are adjacent with the positive imaginary part first. Invalid, constant and
 * non-finite inputs are checked for the exact stdout message and for leaving the outputs
 * untouched. The last test covers the quadratic helpers: the complex form, the real-part form and
 * the small-root precision of the latter.
 */
#include "estimation/polynomial.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using theia::FindPolynomialRoots;

// Coefficients keep the given order, highest power first: poly({2, -4}) is 2x − 4, with root 2.
Eigen::VectorXd poly(std::initializer_list<double> coefficients) {
    Eigen::VectorXd p(static_cast<Eigen::Index>(coefficients.size()));
    Eigen::Index i = 0;
    for (double c : coefficients)
        p(i++) = c;
    return p;
}

Eigen::VectorXd vec(std::initializer_list<double> values) { return poly(values); }

// Bitwise-exact comparison, so that -0 differs from +0.
void expectSameBits(const Eigen::VectorXd &actual, const Eigen::VectorXd &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (Eigen::Index i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual(i), expected(i)) << "entry " << i;
        // EXPECT_EQ treats −0 and +0 as equal, so the sign bit is compared separately.
        EXPECT_EQ(std::signbit(actual(i)), std::signbit(expected(i))) << "entry " << i;
    }
}

TEST(FindPolynomialRoots, ClosedFormDegreesOneAndTwo) {
    struct Case {
        Eigen::VectorXd polynomial, real, imaginary;
    };
    // For x² + 1 the real parts are expected as −0. For {0, 0, 2, -4} the leading zeros drop and
    // the case reduces to 2x − 4.
    const Case cases[] = {
        {poly({2, -4}), vec({2}), vec({0})},
        {poly({1, -3, 2}), vec({1, 2}), vec({0, 0})},
        {poly({1, 0, -1}), vec({-1, 1}), vec({0, 0})},
        {poly({1, 2, 1}), vec({-1, -1}), vec({0, 0})},
        {poly({1, 0, 1}), vec({-0.0, -0.0}), vec({1, -1})},
        {poly({0, 1, -3, 2}), vec({1, 2}), vec({0, 0})},
        {poly({0, 0, 2, -4}), vec({2}), vec({0})},
    };
    for (const Case &c : cases) {
        // real starts with five entries, so the call must resize it to the root count.
        Eigen::VectorXd real = vec({9, 9, 9, 9, 9}), imaginary;
        ASSERT_TRUE(FindPolynomialRoots(c.polynomial, &real, &imaginary));
        expectSameBits(real, c.real);
        expectSameBits(imaginary, c.imaginary);
    }
    // Missing outputs are skipped without a message at these degrees.
    testing::internal::CaptureStdout();
    Eigen::VectorXd imaginary;
    // With degree two and a null real vector, only the imaginary parts are written, and nothing is
    // printed.
    EXPECT_TRUE(FindPolynomialRoots(poly({1, 0, 1}), nullptr, &imaginary));
    EXPECT_TRUE(FindPolynomialRoots(poly({2, -4}), nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expectSameBits(imaginary, vec({1, -1}));
}

TEST(FindPolynomialRoots, CompanionMatrixForCubics) {
    // Both are multiples of (x − 1)(x − 2)(x − 3): 2x³ − 12x² + 22x − 12 and x³ − 6x² + 11x − 6.
    for (const Eigen::VectorXd &p : {poly({2, -12, 22, -12}), poly({1, -6, 11, -6})}) {
        Eigen::VectorXd real, imaginary;
        ASSERT_TRUE(FindPolynomialRoots(p, &real, &imaginary));
        std::vector<double> sorted(real.data(), real.data() + real.size());
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted.size(), 3u);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(sorted[static_cast<std::size_t>(k)], k + 1, 1e-12);
        EXPECT_LT(imaginary.cwiseAbs().maxCoeff(), 1e-12);
    }

    // x³ + 1: −1 and the pair 0.5 ± 0.866i, adjacent with the positive imaginary part first.
    Eigen::VectorXd real, imaginary;
    ASSERT_TRUE(FindPolynomialRoots(poly({1, 0, 0, 1}), &real, &imaginary));
    ASSERT_EQ(real.size(), 3);
    Eigen::Index pair = -1;
    // Only indices 0 and 1 can start the pair; imaginary > 0.5 singles out +√3/2 ≈ 0.866.
    for (Eigen::Index k = 0; k + 1 < 3; ++k) {
        if (imaginary(k) > 0.5) pair = k;
    }
    ASSERT_GE(pair, 0);
    EXPECT_NEAR(real(pair), 0.5, 1e-12);
    EXPECT_NEAR(real(pair + 1), 0.5, 1e-12);
    EXPECT_NEAR(imaginary(pair), std::sqrt(3.0) / 2, 1e-12);
    EXPECT_NEAR(imaginary(pair + 1), -std::sqrt(3.0) / 2, 1e-12);
    // If the pair starts at 0, the real root is at 2; otherwise the pair is at 1 and 2, and the
    // real root is at 0.
    const Eigen::Index single = pair == 0 ? 2 : 0;
    EXPECT_NEAR(real(single), -1, 1e-12);
    EXPECT_NEAR(imaginary(single), 0, 1e-12);
}

TEST(FindPolynomialRoots, HigherDegreesMatchKnownRoots) {
    // (x − 1)(x + 2)(x − 3)(x + 0.5)(x − 10) and a balancing case with a zero column:
    // x³ + x² has roots 0, 0, −1.
    struct Case {
        Eigen::VectorXd polynomial;
        std::vector<double> roots;
        double tolerance;
    };
    // The last case is 3x⁴ − 48 = 3(x⁴ − 16), with real roots ±2 and complex ±2i. The double root
    // of x³ + x² gets a looser 1e-7, because a repeated root loses about half the digits.
    const Case cases[] = {
        {poly({1, -11.5, 9, 63.5, -32, -30}), {-2, -0.5, 1, 3, 10}, 1e-9},
        {poly({1, 1, 0, 0}), {-1, 0, 0}, 1e-7},
        {poly({3, 0, 0, 0, -48}), {-2, 2}, 1e-12},
    };
    for (const Case &c : cases) {
        Eigen::VectorXd real, imaginary;
        ASSERT_TRUE(FindPolynomialRoots(c.polynomial, &real, &imaginary));
        std::vector<double> realRoots;
        for (Eigen::Index k = 0; k < real.size(); ++k) {
            // Roots count as real only when their imaginary part is within the case's tolerance.
            if (std::abs(imaginary(k)) < c.tolerance) realRoots.push_back(real(k));
        }
        std::sort(realRoots.begin(), realRoots.end());
        ASSERT_EQ(realRoots.size(), c.roots.size());
        for (std::size_t k = 0; k < realRoots.size(); ++k)
            EXPECT_NEAR(realRoots[k], c.roots[k], c.tolerance);
    }
}

TEST(FindPolynomialRoots, MessagesAndUntouchedOutputs) {
    struct Case {
        Eigen::VectorXd polynomial;
        bool result;
        std::string message;
    };
    // An empty vector returns false. A polynomial that is constant after stripping leading zeros,
    // including all zeros, returns true with a message and writes nothing.
    const Case cases[] = {
        {Eigen::VectorXd(), false, "Invalid polynomial of size 0 passed to FindPolynomialRoots\n"},
        {poly({0, 0, 5}), true,
            "Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix\n"},
        {poly({0, 0, 0}), true,
            "Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix\n"},
        {poly({7}), true, "Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix\n"},
    };
    for (const Case &c : cases) {
        // The preset outputs have sizes 2 and 1, so any resize or write is caught.
        Eigen::VectorXd real = vec({4, 5}), imaginary = vec({6});
        testing::internal::CaptureStdout();
        EXPECT_EQ(FindPolynomialRoots(c.polynomial, &real, &imaginary), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        expectSameBits(real, vec({4, 5}));
        expectSameBits(imaginary, vec({6}));
    }

    // No real-parts vector at degree 3 or more: the message, and the imaginary parts anyway.
    Eigen::VectorXd imaginary;
    testing::internal::CaptureStdout();
    // From degree three up, a null real vector prints a message, but the imaginary parts are still
    // returned.
    EXPECT_TRUE(FindPolynomialRoots(poly({1, 0, 0, 1}), nullptr, &imaginary));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots will not be returned.\n");
    ASSERT_EQ(imaginary.size(), 3);
    EXPECT_NEAR(imaginary.cwiseAbs().maxCoeff(), std::sqrt(3.0) / 2, 1e-12);

    // A non-finite coefficient fails in the eigen solver: false, silent, outputs untouched.
    Eigen::VectorXd real = vec({4});
    testing::internal::CaptureStdout();
    // NaN makes the solve fail: it returns false, prints nothing, and leaves real unchanged.
    EXPECT_FALSE(FindPolynomialRoots(poly({1, NAN, 2, 3}), &real, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expectSameBits(real, vec({4}));
}

TEST(FindPolynomialRoots, CallerPolynomialIsNotChanged) {
    // The leading zero is stripped internally, which gives three roots, but the caller's vector
    // must stay bit-identical.
    const Eigen::VectorXd p = poly({0, 2, -12, 22, -12});
    Eigen::VectorXd copy = p, real;
    ASSERT_TRUE(FindPolynomialRoots(copy, &real, nullptr));
    expectSameBits(copy, p);
    EXPECT_EQ(real.size(), 3);
}

TEST(SolveQuadratic, ComplexAndRealPartForms) {
    std::complex<double> roots[2];
    // With a = 0 it falls back to the linear 2x − 6 and returns one root, 3.
    EXPECT_EQ(theia::solveQuadraticComplex(0, 2, -6, roots), 1);
    EXPECT_EQ(roots[0], std::complex<double>(3, 0));
    // A tiny but non-zero a still counts as quadratic, so two roots come back.
    EXPECT_EQ(theia::solveQuadraticComplex(1e-300, 1, 1, roots), 2);
    EXPECT_EQ(theia::solveQuadraticComplex(1, -3, 2, roots), 2);
    EXPECT_EQ(roots[0], std::complex<double>(1, 0));
    EXPECT_EQ(roots[1], std::complex<double>(2, 0));
    // 2x² + 4x + 4 has roots −1 ± i, with the positive imaginary part first.
    EXPECT_EQ(theia::solveQuadraticComplex(2, 4, 4, roots), 2);
    EXPECT_EQ(roots[0], std::complex<double>(-1, 1));
    EXPECT_EQ(roots[1], std::complex<double>(-1, -1));

    double real[2] = {7, 7};
    // x² + 1 yields real parts of −0, and the sign bit is checked on both.
    EXPECT_EQ(theia::solveQuadraticRealParts(1, 0, 1, real), 2);
    EXPECT_EQ(real[0], 0.0);
    EXPECT_TRUE(std::signbit(real[0]));
    EXPECT_TRUE(std::signbit(real[1]));
    // real[1] is reset, so the linear case below must be seen to write only real[0].
    real[1] = 7;
    EXPECT_EQ(theia::solveQuadraticRealParts(0, 4, 2, real), 1);
    EXPECT_EQ(real[0], -0.5);
    EXPECT_EQ(real[1], 7);
    // Stable forms: a tiny root of a badly scaled quadratic keeps full precision.
    EXPECT_EQ(theia::solveQuadraticRealParts(1, 1e8, 1, real), 2);
    EXPECT_NEAR(real[1], -1e-8, 1e-22);
}

} // namespace
