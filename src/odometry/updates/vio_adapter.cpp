/*
 * Turns the configuration into a call of the abstract getTrackPoint. The one minimum triangulation
 * distance serves as both the two-view minimum and the general minimum, and two-view points are
 * allowed only without stereo tracking.
 */
#include "odometry/updates/vio_adapter.hpp"

#include "parameters/parameters.hpp"

namespace odometry {

bool VioAdapter::findTrackPointWithParameters(std::int32_t trackId, const Parameters &parameters,
    bool noTwoView, Eigen::Vector3d &point) const {
    const bool allowTwoView = !parameters.tracker.useStereo && !noTwoView;
    const double minDistance = parameters.odometry.minTriangulationDistance;
    return getTrackPoint(trackId, allowTwoView, minDistance, minDistance,
        parameters.odometry.maxTriangulationDistance, point);
}

} // namespace odometry
