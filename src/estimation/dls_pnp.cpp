/*
 * Finds every stationary point of the DLS object-space cost for a set of 2-D/3-D correspondences.
 * dlsPnp eliminates the translation through H and F and gathers the cost into the 9 × 9 matrix D.
 * A weight table turns D into three gradient cubics, which go with a linear form into a 120 × 120
 * Macaulay matrix. A Schur complement reduces that matrix to 27 × 27, and its eigenvectors hold
 * the basis monomials at the solutions, read back as Cayley parameters. The gradient and Macaulay
 * tables are derived symbolically from integer polynomials on first use and then shared read-only.
 */
#include "estimation/dls_pnp.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

namespace theia {

// All 20 monomials of degree at most 3 in s1, s2, s3; this order fixes the meaning of each slot of
// g1, g2, g3 and of the cubic source index in the Macaulay table.
const int kDlsCubicMonomials[20][3] = {{0, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 0},
    {1, 0, 2}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 2}, {2, 0, 0}, {0, 0, 2}, {0, 2, 0}, {0, 0, 3}, {1, 1, 1},
    {1, 2, 0}, {2, 0, 1}, {3, 0, 0}};

namespace {

// 27 = 3³ monomials with each exponent at most 2; 120 is the count of monomials of degree at most
// 7 in three variables, leaving 93 columns to eliminate.
constexpr int kBasisSize = 27;
constexpr int kMacaulaySize = 120;
constexpr int kOtherSize = kMacaulaySize - kBasisSize;
constexpr int kMaxDegree = 7;

// Monomial s1^a·s2^b·s3^c as one integer (each exponent ≤ 7).
constexpr int monomialKey(int a, int b, int c) {
    // Three bits per exponent: s1²·s2 is (2 << 6) | (1 << 3) = 136.
    return (a << 6) | (b << 3) | c;
}

// Integer polynomials in s1, s2, s3; used only to derive the constant tables once.
using Polynomial = std::map<int, int>;

// Returns p + qFactor·q; coefficients that cancel stay in the map as zeros, which the table
// builders skip.
Polynomial add(const Polynomial &p, const Polynomial &q, int qFactor = 1) {
    Polynomial sum = p;
    for (const auto &[key, coefficient] : q)
        sum[key] += qFactor * coefficient;
    return sum;
}

Polynomial multiply(const Polynomial &p, const Polynomial &q) {
    Polynomial product;
    for (const auto &[pk, pc] : p)
        for (const auto &[qk, qc] : q)
            product[pk + qk] += pc * qc; // exponents stay below 8, so keys add without carries
    return product;
}

Polynomial derivative(const Polynomial &p, int variable) {
    // Shift 6, 3 or 0 selects the bits of s1, s2 or s3. For key 136 (s1²·s2) and variable 0 the
    // exponent is 2, and subtracting 64 gives key 72, s1·s2, with coefficient 2.
    const int shift = 6 - 3 * variable;
    Polynomial result;
    for (const auto &[key, coefficient] : p) {
        const int exponent = (key >> shift) & 7;
        if (exponent > 0 && coefficient != 0) result[key - (1 << shift)] += exponent * coefficient;
    }
    return result;
}

// One term of a gradient coefficient: weight · D(row, col), D's index row + 9·col.
struct GradientTerm {
    std::uint8_t gradient; // 0, 1, 2 for ∂/∂s1, ∂/∂s2, ∂/∂s3
    std::uint8_t monomial; // index into kDlsCubicMonomials
    std::uint8_t dIndex;
    std::int8_t weight;
};

// Expands J(s) = Σ_ij D(i, j)·Ĉ_i(s)·Ĉ_j(s) symbolically and collects, per gradient and
// monomial, the integer weight of every entry of D.
std::vector<GradientTerm> buildGradientTable() {
    const Polynomial one = {{monomialKey(0, 0, 0), 1}};
    const Polynomial s[3] = {{{monomialKey(1, 0, 0), 1}}, {{monomialKey(0, 1, 0), 1}}, {{monomialKey(0, 0, 1), 1}}};
    const Polynomial sTs = add(add(multiply(s[0], s[0]), multiply(s[1], s[1])), multiply(s[2], s[2]));
    // 1 − sᵀs, the diagonal part of Ĉ.
    const Polynomial diagonal = add(one, sTs, -1);
    const Polynomial zero;
    const Polynomial minus[3] = {add(zero, s[0], -1), add(zero, s[1], -1), add(zero, s[2], -1)};
    // [s]× row by row.
    const Polynomial cross[3][3] = {{zero, minus[2], s[1]}, {s[2], zero, minus[0]}, {minus[1], s[0], zero}};

    std::array<Polynomial, 9> c; // vec(Ĉ), row by row
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Ĉ(i, j) = (1 − sᵀs)·δij − 2·[s]×(i, j) + 2·si·sj, every entry of degree at most 2.
            Polynomial entry = add(i == j ? diagonal : zero, cross[i][j], -2);
            c[3 * i + j] = add(entry, multiply(s[i], s[j]), 2);
        }
    }

    std::map<int, int> monomialIndex;
    for (int i = 0; i < 20; ++i)
        monomialIndex[monomialKey(kDlsCubicMonomials[i][0], kDlsCubicMonomials[i][1], kDlsCubicMonomials[i][2])] = i;

    std::vector<GradientTerm> table;
    for (int variable = 0; variable < 3; ++variable) {
        // weights[monomial][dIndex]
        std::map<std::pair<int, int>, int> weights;
        for (int i = 0; i < 9; ++i) {
            for (int j = 0; j < 9; ++j) {
                const Polynomial term =
                    add(multiply(derivative(c[i], variable), c[j]), multiply(c[i], derivative(c[j], variable)));
                for (const auto &[key, coefficient] : term) {
                    if (coefficient == 0) continue;
                    // D(i, j) sits at i + 9·j in column-major storage.
                    weights[{monomialIndex.at(key), i + 9 * j}] += coefficient;
                }
            }
        }
        for (const auto &[position, weight] : weights) {
            // Weights that cancel to zero over all (i, j) pairs are dropped.
            if (weight == 0) continue;
            table.push_back({static_cast<std::uint8_t>(variable), static_cast<std::uint8_t>(position.first),
                static_cast<std::uint8_t>(position.second), static_cast<std::int8_t>(weight)});
        }
    }
    return table;
}

const std::vector<GradientTerm> &gradientTable() {
    // Built once on the first call; initialisation of a local static is thread-safe in C++11 and
    // later.
    static const std::vector<GradientTerm> table = buildGradientTable();
    return table;
}

// One Macaulay entry: the coefficient `index` of source g1, g2, g3 (0..2) or u (3).
struct MacaulayEntry {
    std::uint8_t row;
    std::uint8_t column;
    std::uint8_t source;
    std::uint8_t index;
};

std::vector<MacaulayEntry> buildMacaulayTable() {
    // Column of every monomial of degree ≤ 7: the basis first, the rest in key order.
    std::map<int, int> column;
    int next = kBasisSize;
    for (int a = 0; a <= kMaxDegree; ++a) {
        for (int b = 0; a + b <= kMaxDegree; ++b) {
            for (int c = 0; a + b + c <= kMaxDegree; ++c) {
                if (a <= 2 && b <= 2 && c <= 2) {
                    // Basis column 9a + 3b + c: s1·s2² lands at 15, s1 at 9, s2 at 3 and s3 at 1;
                    // dlsPnp reads the solutions from exactly these columns.
                    column[monomialKey(a, b, c)] = 9 * a + 3 * b + c;
                } else {
                    column[monomialKey(a, b, c)] = next++;
                }
            }
        }
    }

    std::vector<MacaulayEntry> table;
    for (int a = 0; a <= 2; ++a) {
        for (int b = 0; b <= 2; ++b) {
            for (int c = 0; c <= 2; ++c) {
                const auto row = static_cast<std::uint8_t>(9 * a + 3 * b + c);
                // The row for basis monomial m holds u0..u3 at the columns of m, m·s1, m·s2 and
                // m·s3; degree stays at most 7, so all of these columns exist.
                const int shifted[4] = {
                    monomialKey(a, b, c), monomialKey(a + 1, b, c), monomialKey(a, b + 1, c), monomialKey(a, b, c + 1)};
                for (std::uint8_t k = 0; k < 4; ++k)
                    table.push_back({row, static_cast<std::uint8_t>(column.at(shifted[k])), 3, k});
            }
        }
    }

    int row = kBasisSize;
    for (std::uint8_t source = 0; source < 3; ++source) {
        for (int a = 0; a <= 4; ++a) {
            for (int b = 0; a + b <= 4; ++b) {
                for (int c = 0; a + b + c <= 4; ++c) {
                    // g1 skips multiples of s2³ and s3³, g2 multiples of s3³.
                    if (source == 0 && (b >= 3 || c >= 3)) continue;
                    if (source == 1 && c >= 3) continue;
                    // Each of the 20 coefficients lands at the column of its monomial times
                    // s1^a·s2^b·s3^c; distinct monomials give distinct columns, so entries are
                    // assigned, not summed.
                    for (std::uint8_t i = 0; i < 20; ++i) {
                        const int key = monomialKey(
                            a + kDlsCubicMonomials[i][0], b + kDlsCubicMonomials[i][1], c + kDlsCubicMonomials[i][2]);
                        table.push_back(
                            {static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(column.at(key)), source, i});
                    }
                    ++row;
                }
            }
        }
    }
    return table;
}

const std::vector<MacaulayEntry> &macaulayTable() {
    static const std::vector<MacaulayEntry> table = buildMacaulayTable();
    return table;
}

} // namespace

Eigen::Matrix<double, 3, 9> pointMatrix3x9(const Eigen::Vector3d &X) {
    Eigen::Matrix<double, 3, 9> M = Eigen::Matrix<double, 3, 9>::Zero();
    for (int r = 0; r < 3; ++r)
        M.block<1, 3>(r, 3 * r) = X.transpose();
    return M;
}

void dlsGradientCoefficients(const Eigen::Matrix<double, 9, 9> &D, double g1[20], double g2[20], double g3[20]) {
    double *g[3] = {g1, g2, g3};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 20; ++i)
            g[k][i] = 0;
    // D.data() is column-major, matching the index row + 9·col stored in the table.
    const double *d = D.data();
    for (const GradientTerm &term : gradientTable())
        g[term.gradient][term.monomial] += term.weight * d[term.dIndex];
}

void dlsMacaulayMatrix(
    const double g1[20], const double g2[20], const double g3[20], const double u[4], Eigen::MatrixXd *M) {
    const double *source[4] = {g1, g2, g3, u};
    M->setZero(kMacaulaySize, kMacaulaySize);
    for (const MacaulayEntry &entry : macaulayTable())
        (*M)(entry.row, entry.column) = source[entry.source][entry.index];
}

void dlsPnp(const std::vector<Eigen::Vector2d> &imagePoints, const std::vector<Eigen::Vector3d> &worldPoints,
    const Eigen::Vector4d &randomVector, std::vector<Eigen::Quaterniond> *rotations,
    std::vector<Eigen::Vector3d> *translations) {
    const std::size_t n = imagePoints.size();
    // Fewer than three points leave the rotation undetermined.
    if (n < 3 || worldPoints.size() < n) return;

    // Ak = bk·bkᵀ for the unit bearing bk.
    const auto outer = [&imagePoints](std::size_t k) -> Eigen::Matrix3d {
        // Bearing (x, y, 1) scaled to unit length, so Ak is the projector onto it.
        const Eigen::Vector3d b = imagePoints[k].homogeneous().normalized();
        return b * b.transpose();
    };
    Eigen::Matrix3d Hinverse = static_cast<double>(n) * Eigen::Matrix3d::Identity();
    for (std::size_t k = 0; k < n; ++k)
        Hinverse -= outer(k);
    // H⁻¹ = Σ (I − Ak) is singular exactly when all bearings are parallel; its eigenvalues
    // lie in [0, n], so the determinant is compared with n³.
    const double determinant = Hinverse.determinant();
    const double scale = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n);
    // The negated test also rejects a NaN determinant. Example: n = 4 gives a threshold of
    // 6.4e-11.
    if (!(std::abs(determinant) > 1e-12 * scale)) return;
    const Eigen::Matrix3d H = Hinverse.inverse();

    // t = F·vec(R) minimises the cost for a rotation R.
    Eigen::Matrix<double, 3, 9> F = Eigen::Matrix<double, 3, 9>::Zero();
    for (std::size_t k = 0; k < n; ++k)
        F.noalias() += (outer(k) - Eigen::Matrix3d::Identity()) * pointMatrix3x9(worldPoints[k]);
    F = (H * F).eval();

    Eigen::Matrix<double, 9, 9> D = Eigen::Matrix<double, 9, 9>::Zero();
    for (std::size_t k = 0; k < n; ++k) {
        const Eigen::Matrix<double, 3, 9> MF = pointMatrix3x9(worldPoints[k]) + F;
        // I − Ak is a projector, so vec(R)ᵀ·D·vec(R) equals Σ‖(I − Ak)(R·Xk + t)‖² with t =
        // F·vec(R).
        D.noalias() += MF.transpose() * (Eigen::Matrix3d::Identity() - outer(k)) * MF;
    }
    // Non-finite world points leave D unusable, and nothing is appended.
    if (!D.allFinite()) return;

    double g1[20], g2[20], g3[20];
    dlsGradientCoefficients(D, g1, g2, g3);
    const double u[4] = {100 * randomVector[0], 100 * randomVector[1], 100 * randomVector[2], 100 * randomVector[3]};
    // 115 KB, kept per thread so that repeated calls allocate nothing.
    thread_local Eigen::MatrixXd macaulay;
    dlsMacaulayMatrix(g1, g2, g3, u, &macaulay);

    // S = M00 − M01·M11⁻¹·M10; its eigenvectors are the basis monomials at the solutions.
    using Block11 = Eigen::Matrix<double, kOtherSize, kOtherSize>;
    using Block10 = Eigen::Matrix<double, kOtherSize, kBasisSize>;
    Eigen::Matrix<double, kBasisSize, kBasisSize> S;
    {
        // Eliminates the 93 non-basis columns; the fixed-size LU of 93 × 93 doubles (about 69 KB)
        // and the 93 × 27 solution are on the stack only within this block.
        const Eigen::PartialPivLU<Block11> lu(macaulay.block<kOtherSize, kOtherSize>(kBasisSize, kBasisSize));
        const Block10 solved = lu.solve(macaulay.block<kOtherSize, kBasisSize>(kBasisSize, 0));
        S = macaulay.block<kBasisSize, kBasisSize>(0, 0) -
            macaulay.block<kBasisSize, kOtherSize>(0, kBasisSize) * solved;
    }
    if (!S.allFinite()) return;
    const Eigen::EigenSolver<Eigen::Matrix<double, kBasisSize, kBasisSize>> eigen(S, true);
    if (eigen.info() != Eigen::Success) return;

    const Eigen::Matrix<std::complex<double>, kBasisSize, kBasisSize> vectors = eigen.eigenvectors();
    for (int j = 0; j < kBasisSize; ++j) {
        // Eigenvector entries are the basis monomials up to a common scale; dividing by the
        // constant monomial's entry removes it, and a zero entry gives non-finite values that the
        // next two tests skip.
        const std::complex<double> v0 = vectors(0, j);
        const std::complex<double> s1 = vectors(9, j) / v0;
        const std::complex<double> s2 = vectors(3, j) / v0;
        const std::complex<double> s3 = vectors(1, j) / v0;
        // Solutions with any imaginary part of 1e-6 or more are skipped.
        if (!(std::abs(s1.imag()) < 1e-6 && std::abs(s2.imag()) < 1e-6 && std::abs(s3.imag()) < 1e-6)) continue;
        if (!std::isfinite(s1.real()) || !std::isfinite(s2.real()) || !std::isfinite(s3.real())) continue;

        // Normalised inverse of (1, s1, s2, s3): w stays positive.
        const Eigen::Quaterniond q = Eigen::Quaterniond(1, s1.real(), s2.real(), s3.real()).normalized().conjugate();
        const Eigen::Matrix3d R = q.toRotationMatrix();
        // R.transpose() stored column-major lists R row by row, the vec(R) that pointMatrix3x9 and
        // F expect.
        const Eigen::Matrix<double, 9, 1> vecR =
            Eigen::Map<const Eigen::Matrix<double, 9, 1>>(Eigen::Matrix3d(R.transpose()).data());
        const Eigen::Vector3d t = F * vecR;

        bool inFront = true;
        for (std::size_t k = 0; k < n && inFront; ++k)
            inFront = (R * worldPoints[k] + t).z() >= 0;
        if (!inFront) continue;
        rotations->push_back(q);
        translations->push_back(t);
    }
}

} // namespace theia
