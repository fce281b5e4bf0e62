#include "estimation/relative_pose.hpp"

#include <array>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

namespace theia {

namespace {

// Polynomial rows in x, y, z. Linear: x, y, z, 1. Quadratic: x², xy, y², xz, yz, z², x, y,
// z, 1. Cubic: x³, x²y, xy², y³, x²z, xyz, y²z, xz², yz², z³, then the quadratic ones.
using Linear = Eigen::Matrix<double, 1, 4>;
using Quadratic = Eigen::Matrix<double, 1, 10>;
using Cubic = Eigen::Matrix<double, 1, 20>;
using ConstraintMatrix = Eigen::Matrix<double, 10, 20>;
using Basis = Eigen::Matrix<double, 9, 4>;
using Action = Eigen::Matrix<double, 10, 10>;

constexpr int kLinearExponents[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
constexpr int kCubicExponents[20][3] = {{3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0}, {2, 0, 1}, {1, 1, 1}, {0, 2, 1},
    {1, 0, 2}, {0, 1, 2}, {0, 0, 3}, {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}, {1, 0, 0},
    {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
// The quadratic monomials are the last ten cubic ones.
constexpr int kQuadraticOffset = 10;

constexpr int cubicIndex(int a, int b, int c) {
    for (int i = 0; i < 20; ++i)
        if (kCubicExponents[i][0] == a && kCubicExponents[i][1] == b && kCubicExponents[i][2] == c) return i;
    return -1;
}

// Index of the product of monomial p (cubic order) and monomial q (linear order).
struct ProductTables {
    std::array<std::array<int, 4>, 4> linearLinear{};     // into the quadratic order
    std::array<std::array<int, 4>, 10> quadraticLinear{}; // into the cubic order
};

constexpr ProductTables makeProductTables() {
    ProductTables tables;
    for (int q = 0; q < 4; ++q) {
        for (int l = 0; l < 4; ++l) {
            tables.linearLinear[q][l] =
                cubicIndex(kLinearExponents[q][0] + kLinearExponents[l][0],
                    kLinearExponents[q][1] + kLinearExponents[l][1], kLinearExponents[q][2] + kLinearExponents[l][2]) -
                kQuadraticOffset;
        }
    }
    for (int q = 0; q < 10; ++q) {
        const int *e = kCubicExponents[q + kQuadraticOffset];
        for (int l = 0; l < 4; ++l) {
            tables.quadraticLinear[q][l] =
                cubicIndex(e[0] + kLinearExponents[l][0], e[1] + kLinearExponents[l][1], e[2] + kLinearExponents[l][2]);
        }
    }
    return tables;
}

constexpr ProductTables kProducts = makeProductTables();

Quadratic multiplyLinearLinear(const Linear &a, const Linear &b) {
    Quadratic product = Quadratic::Zero();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            product[kProducts.linearLinear[i][j]] += a[i] * b[j];
    return product;
}

Cubic multiplyQuadraticLinear(const Quadratic &a, const Linear &b) {
    Cubic product = Cubic::Zero();
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 4; ++j)
            product[kProducts.quadraticLinear[i][j]] += a[i] * b[j];
    return product;
}

// E(i, j) = x·X + y·Y + z·Z + W at (i, j) as a linear row.
Linear essentialEntry(const Basis &N, int i, int j) {
    return N.row(3 * j + i);
}

// Rows of 2·E·Eᵀ·E − trace(E·Eᵀ)·E, row 3i + j for element (i, j).
void traceConstraintRows(const Basis &N, ConstraintMatrix *M) {
    Quadratic P[3][3]; // 2·E·Eᵀ
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            P[i][j] = Quadratic::Zero();
            for (int k = 0; k < 3; ++k)
                P[i][j] += 2 * multiplyLinearLinear(essentialEntry(N, i, k), essentialEntry(N, j, k));
        }
    }
    const Quadratic trace = P[0][0] + P[1][1] + P[2][2];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            Cubic row = -0.5 * multiplyQuadraticLinear(trace, essentialEntry(N, i, j));
            for (int k = 0; k < 3; ++k)
                row += multiplyQuadraticLinear(P[i][k], essentialEntry(N, k, j));
            M->row(3 * i + j) = row;
        }
    }
}

Cubic determinantConstraintRow(const Basis &N) {
    const auto e = [&N](int i, int j) { return essentialEntry(N, i, j); };
    return multiplyQuadraticLinear(
               multiplyLinearLinear(e(0, 1), e(1, 2)) - multiplyLinearLinear(e(0, 2), e(1, 1)), e(2, 0)) +
           multiplyQuadraticLinear(
               multiplyLinearLinear(e(0, 2), e(1, 0)) - multiplyLinearLinear(e(0, 0), e(1, 2)), e(2, 1)) +
           multiplyQuadraticLinear(
               multiplyLinearLinear(e(0, 0), e(1, 1)) - multiplyLinearLinear(e(0, 1), e(1, 0)), e(2, 2));
}

ConstraintMatrix fivePointConstraintMatrix(const Basis &N) {
    ConstraintMatrix M;
    traceConstraintRows(N, &M);
    M.row(9) = determinantConstraintRow(N);
    return M;
}

// The eigenvector of the action matrix T (multiplication by −x on the basis x², xy, y², xz,
// yz, z², x, y, z, 1) for the real eigenvalue λ is that basis evaluated at a solution, with
// x = −λ. Scaled to end in 1, rows 6..9 fix x² and tie xy, xz to y, z; rows 0..5 of
// (T − λ I) v = 0 are then linear in u = (y², yz, z², y, z), solved in the least-squares sense.
// Returns (x, y, z, 1).
Eigen::Vector4d solutionOfRoot(const Action &T, double lambda) {
    const double x = -lambda;
    Eigen::Matrix<double, 6, 10> A = T.topRows<6>();
    A.leftCols<6>().diagonal().array() -= lambda;
    Eigen::Matrix<double, 6, 5> M;
    M.col(0) = A.col(2);
    M.col(1) = A.col(4);
    M.col(2) = A.col(5);
    M.col(3) = A.col(7) + x * A.col(1);
    M.col(4) = A.col(8) + x * A.col(3);
    const Eigen::Matrix<double, 6, 1> known = x * x * A.col(0) + x * A.col(6) + A.col(9);
    const Eigen::Matrix<double, 5, 1> u = M.colPivHouseholderQr().solve(-known);
    return Eigen::Vector4d(x, u(3), u(4), 1);
}

Eigen::Matrix<double, 1, 9> constraintRow(const Eigen::Vector2d &p1, const Eigen::Vector2d &p2) {
    Eigen::Matrix<double, 1, 9> row;
    row << p1.x() * p2.x(), p1.x() * p2.y(), p1.x(), p1.y() * p2.x(), p1.y() * p2.y(), p1.y(), p2.x(), p2.y(), 1;
    return row;
}

} // namespace

bool solveFivePointEssential(const std::vector<Eigen::Vector2d> &points1, const std::vector<Eigen::Vector2d> &points2,
    std::vector<Eigen::Matrix3d> *essentials) {
    const std::size_t n = points1.size();
    if (n < 5 || points2.size() != n) return false;

    Basis N;
    if (n == 5) {
        Eigen::Matrix<double, 5, 9> Q;
        for (int i = 0; i < 5; ++i)
            Q.row(i) = constraintRow(points1[i], points2[i]);
        const Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>> lu(Q);
        if (lu.dimensionOfKernel() != 4) return false;
        N = lu.kernel();
    } else {
        // Qᵀ·Q accumulated row by row: the same 9 × 9 matrix without an n × 9 one.
        Eigen::Matrix<double, 9, 9> QtQ = Eigen::Matrix<double, 9, 9>::Zero();
        for (std::size_t i = 0; i < n; ++i) {
            const Eigen::Matrix<double, 1, 9> row = constraintRow(points1[i], points2[i]);
            QtQ.noalias() += row.transpose() * row;
        }
        const Eigen::JacobiSVD<Eigen::Matrix<double, 9, 9>, Eigen::NoQRPreconditioner> svd(QtQ, Eigen::ComputeFullV);
        N = svd.matrixV().rightCols<4>();
    }

    // M = [A | B]: cubic terms, then the quadratic basis; G = A⁻¹·B.
    const ConstraintMatrix M = fivePointConstraintMatrix(N);
    const Eigen::Matrix<double, 10, 10> G = M.leftCols<10>().fullPivLu().solve(M.rightCols<10>());

    // Action of multiplication by −x on the basis x², xy, y², xz, yz, z², x, y, z, 1.
    Action T = Action::Zero();
    T.row(0) = G.row(0);
    T.row(1) = G.row(1);
    T.row(2) = G.row(2);
    T.row(3) = G.row(4);
    T.row(4) = G.row(5);
    T.row(5) = G.row(7);
    T(6, 0) = T(7, 1) = T(8, 3) = T(9, 6) = -1;

    // Eigenvalues only: the eigenvector of a real one follows from it far more cheaply than
    // from the accumulated Schur vectors.
    const Eigen::EigenSolver<Action> eigen(T, false);
    if (eigen.info() != Eigen::Success) return !essentials->empty();
    const auto &values = eigen.eigenvalues();
    for (int k = 0; k < 10; ++k) {
        if (values[k].imag() != 0) continue;
        const Eigen::Vector4d v = solutionOfRoot(T, values[k].real());
        const Eigen::Matrix<double, 9, 1> e = N * v;
        essentials->push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
    }
    return !essentials->empty();
}

void rotationsFromEssential(
    const Eigen::Matrix3d &essential, Eigen::Matrix3d *rotation1, Eigen::Matrix3d *rotation2, Eigen::Vector3d *t) {
    const Eigen::JacobiSVD<Eigen::Matrix3d, Eigen::NoQRPreconditioner> svd(
        essential, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    Eigen::Matrix3d V = svd.matrixV();
    if (U.determinant() < 0) U.col(2) *= -1;
    if (V.determinant() < 0) V.col(2) *= -1;
    Eigen::Matrix3d D;
    D << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    *rotation1 = U * D * V.transpose();
    *rotation2 = U * D.transpose() * V.transpose();
    *t = U.col(2);
    if (t->squaredNorm() > 0) t->normalize();
}

int selectPoseByCheirality(const Eigen::Matrix3d &essential, const std::vector<FeatureCorrespondence> &correspondences,
    Eigen::Matrix3d *rotation, Eigen::Vector3d *position) {
    Eigen::Matrix3d R1, R2;
    Eigen::Vector3d t;
    rotationsFromEssential(essential, &R1, &R2, &t);
    const Eigen::Matrix3d rotations[4] = {R1, R1, R2, R2};
    const Eigen::Vector3d positions[4] = {
        -R1.transpose() * t, R1.transpose() * t, -R2.transpose() * t, R2.transpose() * t};
    int best = 0;
    int bestCount = -1;
    for (int k = 0; k < 4; ++k) {
        int count = 0;
        for (const FeatureCorrespondence &correspondence : correspondences)
            count += pointInFrontOfBothCameras(correspondence, rotations[k], positions[k]) ? 1 : 0;
        if (count > bestCount) {
            best = k;
            bestCount = count;
        }
    }
    *rotation = rotations[best];
    *position = positions[best];
    return bestCount;
}

} // namespace theia
