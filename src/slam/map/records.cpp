/*
 * Holds the out-of-line special members of Camera and the construction and chaining of odometry
 * links.
 */
#include "slam/map/records.hpp"

#include "slam/map/camera.hpp"
#include "slam/optimization/camera_model.hpp"

namespace slam {

Camera::Camera() = default;
Camera::~Camera() = default;
Camera::Camera(Camera &&other) noexcept = default;
Camera &Camera::operator=(Camera &&other) noexcept = default;

OdometryLink::OdometryLink(const Pose &relativePose, const Uncertainty &uncertainty)
    : kind(1), relativePose_(relativePose), uncertainty_(uncertainty) {}

// Uncertainties add entry by entry, e.g. 0.1 and 0.2 give 0.3; the poses are composed with bToC
// passed first.
OdometryLink OdometryLink::chain(const OdometryLink &aToB, const OdometryLink &bToC) {
    Uncertainty sum;
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = aToB.uncertainty_[i] + bToC.uncertainty_[i];
    return OdometryLink(Pose::compose(bToC.relativePose_, aToB.relativePose_), sum);
}

} // namespace slam
