#ifndef MURVEX_TRACKER_STEREO_CANDIDATE_HPP
#define MURVEX_TRACKER_STEREO_CANDIDATE_HPP

#include <Eigen/Core>

#include "tracker/feature.hpp"

namespace tracker {

class Camera;

// The 3-D point, in camera a's coordinates, of a track seen at `pixelA` by camera a and at
// `pixelB` by camera b (bToA maps camera-b points into camera a). False when a pixel has no
// normalised coordinates, the stereo triangulation fails, or the point is not in front of
// camera a.
bool triangulateStereoCandidate(const Feature::Point &pixelA, const Feature::Point &pixelB, const Camera &cameraA,
    const Camera &cameraB, const Eigen::Matrix4d &bToA, Eigen::Vector3d &point);

} // namespace tracker

#endif
