#ifndef MURVEX_ESTIMATION_POLYNOMIAL_HPP
#define MURVEX_ESTIMATION_POLYNOMIAL_HPP

#include <complex>

#include <Eigen/Core>

namespace theia {

// Roots of the polynomial p(0)·x^n + ... + p(n) (coefficients in decreasing powers).
// Degrees 1 and 2 in closed form, higher degrees as the eigenvalues of the balanced
// companion matrix, in the eigen solver's order (a complex pair adjacent, positive
// imaginary part first). Either output may be null; an output is resized only when its
// size differs from the number of roots. False for an empty polynomial or when the eigen
// solver fails; a constant polynomial returns true and writes nothing. Diagnostics go to
// standard output. Working storage is per thread, so threads may call this concurrently.
bool FindPolynomialRoots(
    const Eigen::VectorXd &polynomial, Eigen::VectorXd *realParts, Eigen::VectorXd *imaginaryParts);
bool FindPolynomialRootsCompanionMatrix(
    const Eigen::VectorXd &polynomial, Eigen::VectorXd *realParts, Eigen::VectorXd *imaginaryParts);

// Roots of a·x² + b·x + c; returns how many were written: 1 when a is exactly 0
// (−c / b), else 2 (complex when the discriminant is negative).
int solveQuadraticComplex(double a, double b, double c, std::complex<double> roots[2]);
// The real parts of the roots of solveQuadraticComplex, whatever their imaginary parts.
int solveQuadraticRealParts(double a, double b, double c, double roots[2]);

} // namespace theia

#endif
