#ifndef MURVEX_ODOMETRY_FILTER_TILED_PRODUCT_HPP
#define MURVEX_ODOMETRY_FILTER_TILED_PRODUCT_HPP

// dst += alpha lhs rhs in output tiles of 64 x 64 and depth slices of 128, so the blocked
// product's packing workspace (a few tens of KB) always comes from the stack: Eigen takes it
// from the heap once it exceeds its stack limit, which the filter's n x n products would.
// Allocates nothing.
// Private to the filter core.

#include <algorithm>

#include <Eigen/Core>

namespace odometry {

namespace tiled {

constexpr Eigen::Index kTile = 64, kDepthTile = 128;

} // namespace tiled

template <class Dst, class Lhs, class Rhs>
void addTiledProduct(Dst &&dst, const Lhs &lhs, const Rhs &rhs, double alpha) {
    using tiled::kDepthTile, tiled::kTile;
    const Eigen::Index rows = dst.rows(), cols = dst.cols(), depth = lhs.cols();
    for (Eigen::Index c = 0; c < cols; c += kTile) {
        const Eigen::Index w = std::min(kTile, cols - c);
        for (Eigen::Index r = 0; r < rows; r += kTile) {
            const Eigen::Index h = std::min(kTile, rows - r);
            for (Eigen::Index k = 0; k < depth; k += kDepthTile) {
                const Eigen::Index d = std::min(kDepthTile, depth - k);
                auto out = dst.block(r, c, h, w);
                if (h == 1 || w == 1) {
                    // Matrix-vector shapes: the vector kernels copy strided operands into heap
                    // temporaries; the coefficient-wise product needs none.
                    out.noalias() +=
                        alpha * lhs.block(r, k, h, d).lazyProduct(rhs.block(k, c, d, w));
                } else {
                    out.noalias() += alpha * lhs.block(r, k, h, d) * rhs.block(k, c, d, w);
                }
            }
        }
    }
}

namespace tiled {

// The lower triangle of the diagonal block [start, start + size) of dst += alpha lhs rhs.
template <class Dst, class Lhs, class Rhs>
void addLowerBlock(Dst &dst, const Lhs &lhs, const Rhs &rhs, double alpha, Eigen::Index start, Eigen::Index size) {
    constexpr Eigen::Index smallBlock = 16;
    if (size <= smallBlock) {
        addTiledProduct(dst.block(start, start, size, size), lhs.middleRows(start, size), rhs.middleCols(start, size),
            alpha);
        return;
    }
    const Eigen::Index half = size / 2, rest = size - half;
    addLowerBlock(dst, lhs, rhs, alpha, start, half);
    addTiledProduct(dst.block(start + half, start, rest, half), lhs.middleRows(start + half, rest),
        rhs.middleCols(start, half), alpha);
    addLowerBlock(dst, lhs, rhs, alpha, start + half, rest);
}

} // namespace tiled

// The lower triangle (diagonal included) of dst += alpha lhs rhs for a square dst: halves are
// split off until a diagonal block is small, so little more than half of the full product is
// computed. Entries above the diagonal may change too (the small diagonal blocks are computed
// whole); callers read only the lower triangle. Allocates nothing.
template <class Dst, class Lhs, class Rhs>
void addTiledLowerProduct(Dst &&dst, const Lhs &lhs, const Rhs &rhs, double alpha) {
    tiled::addLowerBlock(dst, lhs, rhs, alpha, 0, dst.rows());
}

// dst += alpha factorᵀ factor for a square dst, computed on the lower triangle (a symmetric
// rank update on each diagonal tile, a plain product below it) and copied to the upper one:
// dst leaves exactly symmetric at about half the cost of the full product. Allocates nothing.
template <class Dst, class Factor>
void addTiledGramProduct(Dst &&dst, const Factor &factor, double alpha) {
    using tiled::kDepthTile, tiled::kTile;
    const Eigen::Index n = dst.cols(), depth = factor.rows();
    for (Eigen::Index c = 0; c < n; c += kTile) {
        const Eigen::Index w = std::min(kTile, n - c);
        for (Eigen::Index k = 0; k < depth; k += kDepthTile) {
            const Eigen::Index d = std::min(kDepthTile, depth - k);
            dst.block(c, c, w, w).template selfadjointView<Eigen::Lower>().rankUpdate(
                factor.block(k, c, d, w).transpose(), alpha);
        }
        const Eigen::Index below = n - c - w;
        if (below > 0) {
            addTiledProduct(dst.block(c + w, c, below, w), factor.middleCols(c + w, below).transpose(),
                factor.middleCols(c, w), alpha);
        }
    }
    for (Eigen::Index j = 1; j < n; ++j) {
        for (Eigen::Index i = 0; i < j; ++i) dst(i, j) = dst(j, i);
    }
}

} // namespace odometry

#endif
