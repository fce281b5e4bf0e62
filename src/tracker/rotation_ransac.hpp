#ifndef MURVEX_TRACKER_ROTATION_RANSAC_HPP
#define MURVEX_TRACKER_ROTATION_RANSAC_HPP

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/feature.hpp"

namespace tracker {

class Camera;

// Tests whether the tracks of one camera moved as under a pure camera rotation: a rotation
// is fitted to two ray pairs at a time (Kabsch, single precision) and a pair is an inlier
// when the rotated previous ray is within rotationRansacThresholdDegrees of the current ray.
// Used by the outlier pipeline on the tracker's thread; its work lists are reused, so an
// instance allocates only while they grow.
class RotRansac {
public:
    virtual ~RotRansac();

    // previous and current are parallel pixel lists of N >= 2 points; statuses must hold N
    // entries (std::out_of_range otherwise) and receive Feature::TRACKED or
    // Feature::RANSAC_OUTLIER; inlierCount the number of inliers. Draws two outputs of
    // `random` per iteration (rotationRansacIterations, stopping early once a sample explains
    // every pair). A pixel without a ray is an outlier, and so is a lone pair. Never fails.
    virtual void estimate(const std::vector<Feature::Point> &previous, const std::vector<Feature::Point> &current,
        const Camera &previousCamera, const Camera &currentCamera, std::vector<int> &statuses,
        std::size_t &inlierCount, std::mt19937 &random) = 0;

    static std::unique_ptr<RotRansac> build(const odometry::Parameters::TrackerGroup &parameters);
};

// cos(rotationRansacThresholdDegrees): the angle in radians rounded to float, its cosine in
// single precision (0.99999845 for 0.1 degrees).
float rotationInlierCosine(float thresholdDegrees);

} // namespace tracker

#endif
