#ifndef MURVEX_SLAM_OPTIMIZATION_JACOBIAN_MAP_HPP
#define MURVEX_SLAM_OPTIMIZATION_JACOBIAN_MAP_HPP

#include <Eigen/Core>

namespace slam::optimization {

// A solver Jacobian block: R x C, row-major (a single column has the same layout column-major,
// which Eigen requires for vectors).
template <int R, int C>
using JacobianMap = Eigen::Map<Eigen::Matrix<double, R, C, (C == 1 && R != 1) ? Eigen::ColMajor : Eigen::RowMajor>>;

inline bool wanted(double *const *jacobians, int block) { return jacobians && jacobians[block]; }

} // namespace slam::optimization

#endif
