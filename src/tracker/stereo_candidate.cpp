/*
 * Triangulates a stereo track into camera a's frame. Both pixels go to normalised coordinates, the
 * shared two-view routine returns the point in inverse-depth form, and the result is converted
 * back to Cartesian coordinates after a depth check.
 */
#include "tracker/stereo_candidate.hpp"

#include "cameras/camera.hpp"
#include "odometry/updates/two_view_triangulation.hpp"

namespace tracker {

bool triangulateStereoCandidate(const Feature::Point &pixelA, const Feature::Point &pixelB, const Camera &cameraA,
    const Camera &cameraB, const Eigen::Matrix4d &bToA, Eigen::Vector3d &point) {
    Eigen::Vector2d a, b;
    if (!cameraA.pixelToNormalized(Eigen::Vector2d(pixelA.x, pixelA.y), a)) return false;
    if (!cameraB.pixelToNormalized(Eigen::Vector2d(pixelB.x, pixelB.y), b)) return false;
    Eigen::Vector3d inverseDepth;
    if (!odometry::triangulateStereo(a, b, bToA, inverseDepth, nullptr, nullptr)) return false;
    // inverseDepth holds (x/z, y/z, 1/z). For example, (0.2, -0.1, 0.5) gives depth 2 and the
    // point (0.4, -0.2, 2).
    const double depth = 1.0 / inverseDepth.z();
    // The negated comparison rejects a NaN depth as well as a negative one.
    if (!(depth > 0)) return false;
    point = Eigen::Vector3d(inverseDepth.x() * depth, inverseDepth.y() * depth, depth);
    return true;
}

} // namespace tracker
