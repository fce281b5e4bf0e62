/*
 * Finds the roots of a real polynomial whose coefficients run from the highest power down, so
 * p(0)·x + p(1) has root −p(1)/p(0). Leading zeros are trimmed first. Degrees 1 and 2 are solved
 * in closed form, and higher degrees as eigenvalues of the balanced companion matrix of the monic
 * polynomial. The workspace is per thread, and the two quadratic solvers share the
 * cancellation-free real-root formula.
 */
#include "estimation/polynomial.hpp"

#include <cmath>
#include <iostream>

#include <Eigen/Eigenvalues>

namespace theia {
namespace {

// Working objects kept per thread so that repeated calls of one degree do not reallocate.
struct RootWorkspace {
    Eigen::VectorXd polynomial;
    Eigen::MatrixXd companion;
    Eigen::VectorXd diagonal;
    Eigen::EigenSolver<Eigen::MatrixXd> solver;
};

RootWorkspace &workspace() {
    thread_local RootWorkspace threadWorkspace;
    return threadWorkspace;
}

void printLine(const char *text) { std::cout << text << std::endl; }

Eigen::VectorXd trimLeadingZeros(const Eigen::VectorXd &polynomial) {
    Eigen::Index start = 0;
    // Stops at the last coefficient, so an all-zero input becomes the single constant 0.
    while (start < polynomial.size() - 1 && polynomial(start) == 0.0)
        ++start;
    return polynomial.tail(polynomial.size() - start);
}

void linearPolynomialRoots(const Eigen::VectorXd &p, Eigen::VectorXd *realParts, Eigen::VectorXd *imaginaryParts) {
    if (realParts != nullptr) {
        if (realParts->size() != 1) realParts->resize(1);
        (*realParts)(0) = -p(1) / p(0);
    }
    if (imaginaryParts != nullptr) {
        if (imaginaryParts->size() != 1) imaginaryParts->resize(1);
        (*imaginaryParts)(0) = 0;
    }
}

// The stable pair: the root that adds magnitudes is taken directly, the other from the
// product of the roots, so neither subtracts nearly equal numbers.
void realQuadraticRoots(double a, double b, double c, double s, double *root0, double *root1) {
    // Example a = 1, b = −3, c = 2: s = 1, root0 = 4 / 4 = 1 and root1 = 4 / 2 = 2.
    if (b >= 0) {
        *root0 = (-b - s) / (2 * a);
        *root1 = 2 * c / (-b - s);
    } else {
        *root0 = 2 * c / (s - b);
        *root1 = (s - b) / (2 * a);
    }
}

void quadraticPolynomialRoots(const Eigen::VectorXd &p, Eigen::VectorXd *realParts, Eigen::VectorXd *imaginaryParts) {
    for (Eigen::VectorXd *out : {realParts, imaginaryParts}) {
        if (out == nullptr) continue;
        // Both outputs hold exactly two entries, zeroed so that real roots report imaginary parts
        // of 0.
        if (out->size() != 2) out->resize(2);
        out->setZero();
    }
    const double a = p(0), b = p(1), c = p(2);
    const double d = b * b - 4 * a * c;
    const double s = std::sqrt(std::abs(d));
    if (d >= 0) {
        double root0, root1;
        realQuadraticRoots(a, b, c, s, &root0, &root1);
        if (realParts != nullptr) *realParts << root0, root1;
        return;
    }
    // A negative discriminant gives the conjugate pair −b/2a ± i·s/2a.
    if (realParts != nullptr) *realParts << -b / (2 * a), -b / (2 * a);
    if (imaginaryParts != nullptr) *imaginaryParts << s / (2 * a), -s / (2 * a);
}

// Companion matrix of the monic p (size d + 1): ones on the first subdiagonal, the last
// column from the top -p(d), -p(d - 1), ..., -p(1).
void makeCompanionMatrix(const Eigen::VectorXd &p, Eigen::MatrixXd *companion) {
    const Eigen::Index d = p.size() - 1;
    companion->setZero(d, d);
    for (Eigen::Index k = 0; k + 1 < d; ++k)
        (*companion)(k + 1, k) = 1;
    // For x³ + 2x² + 3x + 4 the 3 × 3 matrix has last column −4, −3, −2 from the top.
    for (Eigen::Index k = 0; k < d; ++k)
        (*companion)(k, d - 1) = -p(d - k);
}

// Parlett-Reinsch balancing with powers of two, in place: a diagonal similarity transform
// that evens the off-diagonal row and column norms, so the eigenvalues are unchanged.
void balanceCompanion(Eigen::MatrixXd *matrix, Eigen::VectorXd *diagonal) {
    Eigen::MatrixXd &w = *matrix;
    *diagonal = w.diagonal();
    w.diagonal().setZero();
    const Eigen::Index d = w.rows();
    bool changed = true;
    while (changed) {
        changed = false;
        for (Eigen::Index i = 0; i < d; ++i) {
            const double r = w.row(i).cwiseAbs().sum();
            const double c = w.col(i).cwiseAbs().sum();
            const double quotient = r / c;
            // A zero or non-finite quotient has no meaningful exponent: leave this index.
            if (!std::isfinite(quotient) || quotient == 0) continue;
            int e = 0;
            std::frexp(quotient, &e);
            // Halving the exponent scales by about the square root of the quotient. Example r =
            // 64, c = 1: frexp gives e = 7, halved to 3, so up = 8 and down = 1/8, and both sums
            // become 8.
            e /= 2;
            if (e == 0) continue;
            const double up = std::ldexp(1.0, e);
            const double down = std::ldexp(1.0, -e);
            // The step is taken only if it cuts c + r by more than ten percent, which ends the
            // loop; powers of two scale without rounding.
            if (c * up + r * down < 0.9 * (c + r)) {
                w.row(i) *= down;
                w.col(i) *= up;
                changed = true;
            }
        }
    }
    w.diagonal() = *diagonal;
}

} // namespace

bool FindPolynomialRoots(
    const Eigen::VectorXd &polynomial, Eigen::VectorXd *realParts, Eigen::VectorXd *imaginaryParts) {
    return FindPolynomialRootsCompanionMatrix(polynomial, realParts, imaginaryParts);
}

bool FindPolynomialRootsCompanionMatrix(
    const Eigen::VectorXd &polynomial, Eigen::VectorXd *realParts, Eigen::VectorXd *imaginaryParts) {
    if (polynomial.size() == 0) {
        printLine("Invalid polynomial of size 0 passed to FindPolynomialRoots");
        return false;
    }
    RootWorkspace &ws = workspace();
    // Only a zero leading coefficient costs a trimmed copy.
    if (polynomial(0) == 0.0) {
        ws.polynomial = trimLeadingZeros(polynomial);
    } else {
        ws.polynomial = polynomial;
    }
    const Eigen::VectorXd &p = ws.polynomial;
    const Eigen::Index m = p.size();
    // A constant has no roots: returns true with both outputs left as passed in.
    if (m == 1) {
        printLine("Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix");
        return true;
    }
    if (m == 2) {
        linearPolynomialRoots(p, realParts, imaginaryParts);
        return true;
    }
    if (m == 3) {
        quadraticPolynomialRoots(p, realParts, imaginaryParts);
        return true;
    }

    // After trimming the leading coefficient is non-zero here, so dividing by it makes the
    // polynomial monic.
    const double leading = ws.polynomial(0);
    ws.polynomial /= leading;
    makeCompanionMatrix(ws.polynomial, &ws.companion);
    balanceCompanion(&ws.companion, &ws.diagonal);
    ws.solver.compute(ws.companion, false);
    // Failure, like non-finite eigenvalues below, returns false and leaves both outputs untouched.
    if (ws.solver.info() != Eigen::Success) return false;
    const auto &eigenvalues = ws.solver.eigenvalues();
    if (!eigenvalues.real().allFinite() || !eigenvalues.imag().allFinite()) return false;

    if (realParts != nullptr) {
        if (realParts->size() != eigenvalues.size()) realParts->resize(eigenvalues.size());
        *realParts = eigenvalues.real();
    } else {
        // Only this path prints; the imaginary parts are still written.
        printLine("NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots will not be "
                  "returned.");
    }
    if (imaginaryParts != nullptr) {
        if (imaginaryParts->size() != eigenvalues.size()) imaginaryParts->resize(eigenvalues.size());
        *imaginaryParts = eigenvalues.imag();
    }
    return true;
}

int solveQuadraticComplex(double a, double b, double c, std::complex<double> roots[2]) {
    // a = 0 is treated as linear, and only roots[0] is written.
    if (a == 0.0) {
        roots[0] = std::complex<double>(-c / b, 0);
        return 1;
    }
    const double d = b * b - 4 * a * c;
    const double s = std::sqrt(std::abs(d));
    if (d >= 0) {
        double root0, root1;
        realQuadraticRoots(a, b, c, s, &root0, &root1);
        roots[0] = std::complex<double>(root0, 0);
        roots[1] = std::complex<double>(root1, 0);
    } else {
        roots[0] = std::complex<double>(-b / (2 * a), s / (2 * a));
        roots[1] = std::complex<double>(-b / (2 * a), -s / (2 * a));
    }
    return 2;
}

int solveQuadraticRealParts(double a, double b, double c, double roots[2]) {
    std::complex<double> complexRoots[2] = {};
    const int count = solveQuadraticComplex(a, b, c, complexRoots);
    // Only the first count entries of roots are written.
    for (int i = 0; i < count; ++i)
        roots[i] = complexRoots[i].real();
    return count;
}

} // namespace theia
