#ifndef MURVEX_UTIL_POINT_CLOUD_HPP
#define MURVEX_UTIL_POINT_CLOUD_HPP

#include <vector>

#include <Eigen/Core>

#include "util/color_array.hpp"

namespace util {

// Point positions with optional normals (none, or one per point) and colours, and their mean.
// Emptied and refilled in place by its producers, so the buffers keep their capacity.
struct PointCloud {
    std::vector<Eigen::Vector3f> points;
    std::vector<Eigen::Vector3f> normals;
    ColorArray colors;
    Eigen::Vector3f meanPoint = Eigen::Vector3f::Zero();

    void clear() {
        points.clear();
        normals.clear();
        colors.clear();
        meanPoint.setZero();
    }
};

} // namespace util

#endif
