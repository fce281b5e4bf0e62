#ifndef MURVEX_ODOMETRY_UPDATES_AUXILIARY_SAMPLES_HPP
#define MURVEX_ODOMETRY_UPDATES_AUXILIARY_SAMPLES_HPP

// What the external-pose and GNSS modules share for their absolute samples.

#include <deque>
#include <optional>

#include <Eigen/Core>

#include "odometry/absolute_samples.hpp"

namespace odometry {

// sqrt of the Frobenius norm of the horizontal 2x2 block of a position covariance.
double horizontalAccuracy(const Eigen::Matrix3d &covariance);

// Removes from the front of a time-ordered queue every sample not newer than t; returns the
// last one removed.
template <class Sample> std::optional<Sample> popSamplesUpTo(std::deque<Sample> &queue, double t) {
    std::optional<Sample> result;
    while (!queue.empty() && queue.front().time <= t) {
        result = queue.front();
        queue.pop_front();
    }
    return result;
}

} // namespace odometry

#endif
