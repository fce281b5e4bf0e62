#ifndef MURVEX_ODOMETRY_FILTER_EKF_TABLES_HPP
#define MURVEX_ODOMETRY_FILTER_EKF_TABLES_HPP

#include <array>

#include "odometry/filter/ekf_state_layout.hpp"

namespace odometry {

// 0.95 quantiles of the chi-square distribution for 0..200 degrees of freedom (entry 0 is 0).
extern const std::array<double, 201> chiSquare95Table;

// The table entry for k <= 200; beyond the table the quantile is computed. k < 0 gives 0.
double chiSquare95(int degreesOfFreedom);

// Three-letter block names, indexed by EkfVariable.
extern const std::array<const char *, 8> stateBlockNames;

// Throws std::out_of_range for a value outside 0..7.
const char *stateBlockName(EkfVariable v);

} // namespace odometry

#endif
