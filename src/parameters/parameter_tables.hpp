#ifndef MURVEX_PARAMETERS_PARAMETER_TABLES_HPP
#define MURVEX_PARAMETERS_PARAMETER_TABLES_HPP

#include <vector>

#include "parameters/key_digest.hpp"

// Copies of the reader's constant tables, so that tests can recompute every digest from the
// definition list: member keys in structure order, parameter-set names in checking order and the
// enumeration values of every enumeration member in structure and value order.
namespace odometry::generated {

std::vector<KeyDigest> memberKeyDigests();
std::vector<KeyDigest> parameterSetDigests();
std::vector<KeyDigest> enumerationValueDigests();

} // namespace odometry::generated

#endif
