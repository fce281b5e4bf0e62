#ifndef MURVEX_ODOMETRY_FILTER_GATED_BLOCK_MEMO_HPP
#define MURVEX_ODOMETRY_FILTER_GATED_BLOCK_MEMO_HPP

// What the gate of a measurement block computed that its update would compute again: the
// Jacobian H, the rows of P that H P reads, and H P H^T before the noise. An accepted block is
// usually applied right after its test with the same H and an unchanged P; the update then
// takes H P H^T from here (and H P from the filter's buffer, which the gate left in place).
// H and P are compared bit for bit, so either path gives the same result. Buffers only grow:
// steady-state use allocates nothing.
// Private to the filter core.

#include <algorithm>
#include <cstring>

#include <Eigen/Core>

namespace odometry {

class GatedBlockMemo {
public:
    template <class H, class S>
    void record(const H &jacobian, const Eigen::MatrixXd &covariance, const S &innovation) {
        const Eigen::Index m = jacobian.rows(), k = jacobian.cols(), n = covariance.cols();
        grow(jacobianCopy, m, k);
        grow(covarianceRows, k, n);
        grow(innovationCopy, m, m);
        jacobianCopy.topLeftCorner(m, k) = jacobian;
        covarianceRows.topLeftCorner(k, n) = covariance.topRows(k);
        innovationCopy.topLeftCorner(m, m) = innovation;
        rows = m;
        columns = k;
        valid = true;
    }

    // Whether H and the first H.cols() rows of P are those of the recorded gate.
    template <class H>
    bool matches(const H &jacobian, const Eigen::MatrixXd &covariance) const {
        if (!valid || jacobian.rows() != rows || jacobian.cols() != columns) return false;
        return sameBits(jacobian, jacobianCopy.topLeftCorner(rows, columns)) &&
               sameBits(covariance.topRows(columns), covarianceRows.topLeftCorner(columns, covariance.cols()));
    }

    // H P H^T of the recorded gate, without the noise.
    auto innovation() const { return innovationCopy.topLeftCorner(rows, rows); }

    void forget() { valid = false; }

private:
    static void grow(Eigen::MatrixXd &m, Eigen::Index r, Eigen::Index c) {
        if (m.rows() < r || m.cols() < c) m.resize(std::max(r, m.rows()), std::max(c, m.cols()));
    }

    // Column-major operands with contiguous columns.
    template <class A, class B>
    static bool sameBits(const A &a, const B &b) {
        const auto bytes = sizeof(double) * static_cast<std::size_t>(a.rows());
        for (Eigen::Index j = 0; j < a.cols(); ++j) {
            if (std::memcmp(a.col(j).data(), b.col(j).data(), bytes) != 0) return false;
        }
        return true;
    }

    Eigen::MatrixXd jacobianCopy, covarianceRows, innovationCopy;
    Eigen::Index rows = 0, columns = 0;
    bool valid = false;
};

} // namespace odometry

#endif
