#ifndef MURVEX_ODOMETRY_TRACK_PIXELS_HPP
#define MURVEX_ODOMETRY_TRACK_PIXELS_HPP

// The pixel history of one track, as the track store hands it to a frame's visualisation
// record. Kept apart from the store so that the record does not include it.

#include <vector>

#include <Eigen/Core>

namespace odometry {

struct TrackPixels {
    // First-camera pixel in every stored frame that observes the track, newest frame first.
    std::vector<Eigen::Vector2d> pixels;
    bool inNewestFrame = false;
};

} // namespace odometry

#endif
