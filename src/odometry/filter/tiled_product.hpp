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

template <class Dst, class Lhs, class Rhs>
void addTiledProduct(Dst &&dst, const Lhs &lhs, const Rhs &rhs, double alpha) {
    constexpr Eigen::Index tile = 64, depthTile = 128;
    const Eigen::Index rows = dst.rows(), cols = dst.cols(), depth = lhs.cols();
    for (Eigen::Index c = 0; c < cols; c += tile) {
        const Eigen::Index w = std::min(tile, cols - c);
        for (Eigen::Index r = 0; r < rows; r += tile) {
            const Eigen::Index h = std::min(tile, rows - r);
            for (Eigen::Index k = 0; k < depth; k += depthTile) {
                const Eigen::Index d = std::min(depthTile, depth - k);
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

} // namespace odometry

#endif
