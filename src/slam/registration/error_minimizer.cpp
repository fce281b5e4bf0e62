/*
 * Computes one registration step from matched point pairs, either by linearised point-to-plane
 * least squares or by closed-form weighted absolute orientation, and keeps that step's 6x6
 * covariance for covariance() to return. Both take reading point i as the partner of reference
 * point ids[i], skip matches of zero weight, and throw ConvergenceError when nothing usable
 * remains or the step is not finite. Both invert through pseudoInverse, so a direction the matches
 * leave free gets zero variance.
 */
#include "slam/registration/error_minimizer.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "slam/registration/defaults.hpp"

namespace registration {

namespace {

template <int N> using SquareMatrix = Eigen::Matrix<double, N, N>;
template <int N> using Vector = Eigen::Matrix<double, N, 1>;

// Pseudo-inverse: directions the data do not constrain get no step and no variance, so a
// degenerate geometry shows as a zero eigenvalue rather than as infinities or NaN.
template <int N> SquareMatrix<N> pseudoInverse(const SquareMatrix<N> &matrix) {
    // Eigenvalues come back ascending; only those above a threshold relative to the largest are
    // inverted, and the rest, negative ones included, become zero. Eigenvalues {0, 2, 5} give
    // threshold 5e-12 and {0, 0.5, 0.2}; an all-zero matrix has threshold 0 and yields the zero
    // matrix.
    Eigen::SelfAdjointEigenSolver<SquareMatrix<N>> solver(matrix);
    const Vector<N> values = solver.eigenvalues();
    const double threshold = 1e-12 * values.cwiseAbs().maxCoeff();
    Vector<N> inverted;
    for (int i = 0; i < N; ++i) inverted[i] = values[i] > threshold ? 1.0 / values[i] : 0.0;
    return solver.eigenvectors() * inverted.asDiagonal() * solver.eigenvectors().transpose();
}

Eigen::Matrix4f makeStep(const Eigen::Vector3d &rotationVector, const Eigen::Vector3d &translation) {
    if (!rotationVector.allFinite() || !translation.allFinite()) throw ConvergenceError("non-finite registration step");
    Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
    const double angle = rotationVector.norm();
    // A zero rotation vector keeps the identity block rather than divide by a zero angle;
    // otherwise the vector's length is the angle and its direction the axis.
    if (angle > 0) step.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, rotationVector / angle).toRotationMatrix();
    step.topRightCorner<3, 1>() = translation;
    return step.cast<float>();
}

class PointToPlaneMinimizer : public ErrorMinimizer {
public:
    explicit PointToPlaneMinimizer(bool force4Dof) : force4Dof(force4Dof) {}

    Eigen::Matrix4f compute(const PointSet &reading, const PointSet &reference, const Matches &matches) override {
        if (!reference.hasNormals) throw std::invalid_argument("Point-to-plane registration needs reference normals.");
        return force4Dof ? solve<4>(reading, reference, matches) : solve<6>(reading, reference, matches);
    }

    Eigen::Matrix<double, 6, 6> covariance() const override { return covariance_; }

private:
    // Linearised e = n·(p - q) + (p × n)·ω + n·t, with unknowns (ω, t), or (ω_z, t) for 4 DoF.
    template <int N> Eigen::Matrix4f solve(const PointSet &reading, const PointSet &reference, const Matches &matches) {
        SquareMatrix<N> a = SquareMatrix<N>::Zero();
        Vector<N> b = Vector<N>::Zero();
        bool any = false;
        // Normal equations: a sums w·j·jᵀ and b sums the weighted Jacobian times the negated
        // residual, so solving a·x = b gives the least-squares (ω, t).
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const double w = matches.weights[i];
            if (w == 0) continue;
            const Eigen::Vector3d p = reading.features.col(static_cast<Eigen::Index>(i)).head<3>().cast<double>();
            const Eigen::Vector3d q = reference.features.col(matches.ids[i]).head<3>().cast<double>();
            const Eigen::Vector3d n = reference.normals.col(matches.ids[i]).cast<double>();
            // A zero or non-finite reference normal leaves the match out, and it does not count as
            // used.
            if (!n.allFinite() || n.squaredNorm() == 0) continue;
            const Eigen::Vector3d pn = p.cross(n);
            Vector<N> j;
            if constexpr (N == 6) {
                j << pn, n;
            } else {
                // With 4 DoF only the z component of p × n is kept: the column for a rotation
                // about z.
                j << pn.z(), n;
            }
            a += w * j * j.transpose();
            b -= w * j * n.dot(p - q);
            any = true;
        }
        // Zero weights and missing normals can leave nothing to solve.
        if (!any) throw ConvergenceError("no matched points");
        const SquareMatrix<N> inverse = pseudoInverse<N>(a);
        const Vector<N> x = inverse * b;
        const double variance = kSensorNoise * kSensorNoise;
        covariance_.setZero();
        if constexpr (N == 6) {
            covariance_ = variance * inverse;
            return makeStep(x.template head<3>(), x.template tail<3>());
        } else {
            // Yaw sits in slot 2 of the rotation block; roll and pitch stay zero.
            const int slots[4] = {2, 3, 4, 5};
            // Index 0 of the 4x4 (yaw) goes to slot 2 and indices 1 to 3 (translation) to slots 3
            // to 5; rows and columns 0 and 1 stay zero.
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) covariance_(slots[r], slots[c]) = variance * inverse(r, c);
            }
            return makeStep(Eigen::Vector3d(0, 0, x[0]), x.template tail<3>());
        }
    }

    bool force4Dof;
    Eigen::Matrix<double, 6, 6> covariance_ = Eigen::Matrix<double, 6, 6>::Zero();
};

class PointToPointMinimizer : public ErrorMinimizer {
public:
    Eigen::Matrix4f compute(const PointSet &reading, const PointSet &reference, const Matches &matches) override {
        double weightSum = 0;
        Eigen::Vector3d readingMean = Eigen::Vector3d::Zero();
        Eigen::Vector3d referenceMean = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const double w = matches.weights[i];
            if (w == 0) continue;
            readingMean += w * reading.features.col(static_cast<Eigen::Index>(i)).head<3>().cast<double>();
            referenceMean += w * reference.features.col(matches.ids[i]).head<3>().cast<double>();
            weightSum += w;
        }
        // The negated test also catches a NaN sum.
        if (!(weightSum > 0)) throw ConvergenceError("no matched points");
        readingMean /= weightSum;
        referenceMean /= weightSum;
        // Weighted absolute orientation (SVD of the cross-covariance).
        Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const double w = matches.weights[i];
            if (w == 0) continue;
            const Eigen::Vector3d p = reading.features.col(static_cast<Eigen::Index>(i)).head<3>().cast<double>();
            const Eigen::Vector3d q = reference.features.col(matches.ids[i]).head<3>().cast<double>();
            cross += w * (p - readingMean) * (q - referenceMean).transpose();
        }
        // R = V·diag(1, 1, d)·Uᵀ; d is -1 when V·Uᵀ is a reflection, as flat or noisy sets can
        // give, which flips the weakest singular direction so that det R = +1.
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d fix = Eigen::Matrix3d::Identity();
        fix(2, 2) = (svd.matrixV() * svd.matrixU().transpose()).determinant() < 0 ? -1 : 1;
        const Eigen::Matrix3d rotation = svd.matrixV() * fix * svd.matrixU().transpose();
        // The rotated reading mean is carried onto the reference mean.
        const Eigen::Vector3d translation = referenceMean - rotation * readingMean;
        if (!rotation.allFinite() || !translation.allFinite()) throw ConvergenceError("non-finite registration step");

        // Covariance of a perturbation (ω, t) applied after the step: d(moved p)/d(ω, t) = [-[p']×, I].
        SquareMatrix<6> information = SquareMatrix<6>::Zero();
        // Information is taken at the moved points, so the covariance belongs to a small
        // correction applied after this step; with kSensorNoise 0.01 the scale is 1e-4.
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const double w = matches.weights[i];
            if (w == 0) continue;
            const Eigen::Vector3d moved =
                rotation * reading.features.col(static_cast<Eigen::Index>(i)).head<3>().cast<double>() + translation;
            Eigen::Matrix<double, 3, 6> j;
            j << -skew(moved), Eigen::Matrix3d::Identity();
            information += w * j.transpose() * j;
        }
        covariance_ = kSensorNoise * kSensorNoise * pseudoInverse<6>(information);

        Eigen::Matrix4f step = Eigen::Matrix4f::Identity();
        step.topLeftCorner<3, 3>() = rotation.cast<float>();
        step.topRightCorner<3, 1>() = translation.cast<float>();
        return step;
    }

    Eigen::Matrix<double, 6, 6> covariance() const override { return covariance_; }

private:
    // Cross-product matrix: skew(v)·x equals v × x.
    static Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
        Eigen::Matrix3d s;
        s << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
        return s;
    }

    Eigen::Matrix<double, 6, 6> covariance_ = Eigen::Matrix<double, 6, 6>::Zero();
};

} // namespace

std::unique_ptr<ErrorMinimizer> createPointToPlaneMinimizer(bool force4Dof) {
    return std::make_unique<PointToPlaneMinimizer>(force4Dof);
}

std::unique_ptr<ErrorMinimizer> createPointToPointMinimizer() { return std::make_unique<PointToPointMinimizer>(); }

} // namespace registration
