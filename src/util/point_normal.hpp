#ifndef MURVEX_UTIL_POINT_NORMAL_HPP
#define MURVEX_UTIL_POINT_NORMAL_HPP

#include <cstddef>

#include <Eigen/Core>

namespace util {

// Unit normal of the plane that best fits `count` points (the point itself and its neighbours):
// the direction of least scatter, turned to face the sensor at the origin as seen from `point`.
// False, with `normal` untouched, for fewer than five points.
bool fitPointNormal(const Eigen::Vector3f &point, const Eigen::Vector3f *points, std::size_t count,
    Eigen::Vector3f &normal);

} // namespace util

#endif
