#ifndef MURVEX_ESTIMATION_DLS_PNP_HPP
#define MURVEX_ESTIMATION_DLS_PNP_HPP

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace theia {

// Direct least-squares PnP (Hesch and Roumeliotis, ICCV 2011): every stationary point of the
// object-space cost that puts all world points in front of the camera. A candidate (q, t)
// maps world point X to the camera-frame point R(q)·X + t; every q has w > 0. The rotation
// is parametrised by Cayley parameters s, the translation eliminated, and the three cubic
// gradient equations solved through a Macaulay matrix with the linear form
// 100·(r0 + r1·s1 + r2·s2 + r3·s3), so the result is fixed by the inputs.
//
// n = imagePoints.size() correspondences (normalised image points) with worldPoints[0..n).
// Appends 0 to 27 pairs to `rotations` and `translations` and never clears them. Input that
// admits no solution (fewer than three points, fewer world points than image points, all
// bearings parallel, a system that does not decompose) appends nothing. Needs about 120 KB
// of stack and keeps a 115 KB matrix per calling thread; allocates nothing else.
void dlsPnp(const std::vector<Eigen::Vector2d> &imagePoints, const std::vector<Eigen::Vector3d> &worldPoints,
    const Eigen::Vector4d &randomVector, std::vector<Eigen::Quaterniond> *rotations,
    std::vector<Eigen::Vector3d> *translations);

// Internal steps of dlsPnp, visible for tests.

// M(X): zero except row r, which holds Xᵀ in columns 3r..3r+2, so M(X)·vec(R) = R·X with
// vec(R) the entries of R row by row.
Eigen::Matrix<double, 3, 9> pointMatrix3x9(const Eigen::Vector3d &X);

// Monomial order of the gradient cubics: entry i is the coefficient of
// kDlsCubicMonomials[i] = {exponent of s1, of s2, of s3}.
extern const int kDlsCubicMonomials[20][3];

// Coefficients of ∂J/∂s1, ∂J/∂s2, ∂J/∂s3 for J(s) = vec(Ĉ(s))ᵀ·D·vec(Ĉ(s)),
// Ĉ(s) = (1 − sᵀs)·I − 2·[s]× + 2·s·sᵀ; D is used entry by entry as stored.
void dlsGradientCoefficients(const Eigen::Matrix<double, 9, 9> &D, double g1[20], double g2[20], double g3[20]);

// The 120 × 120 Macaulay matrix of the cubics g1, g2, g3 and the linear form u0 + u1·s1 +
// u2·s2 + u3·s3. Columns are the monomials s1^a·s2^b·s3^c of degree ≤ 7; the first 27 are
// those with a, b, c ≤ 2 at column 9a + 3b + c. Rows 0..26 are u times the basis monomial
// of that column; rows 27..119 the cubics times monomials of degree ≤ 4. 1968 entries
// can be non-zero. `M` is resized (when needed) and zeroed first.
void dlsMacaulayMatrix(
    const double g1[20], const double g2[20], const double g3[20], const double u[4], Eigen::MatrixXd *M);

} // namespace theia

#endif
