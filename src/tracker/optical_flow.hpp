#ifndef MURVEX_TRACKER_OPTICAL_FLOW_HPP
#define MURVEX_TRACKER_OPTICAL_FLOW_HPP

#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/feature.hpp"

namespace tracker {

class ImagePyramid;

// Follows points from one image into another by pyramidal Lucas-Kanade (opticalFlowMaxLevel,
// opticalFlowWindowSize, opticalFlowMaxIterations, opticalFlowEpsilon,
// opticalFlowMinEigenvalue). One thread at a time; no allocation in steady state beyond
// OpenCV's own.
class OpticalFlow {
public:
    virtual ~OpticalFlow();

    // nextPoints receives the flowed positions and statuses one Feature status per point:
    // TRACKED, FLOW_FAILED, or OUTSIDE_IMAGE when the position left level 0 of `next`.
    // With useInitialFlow, nextPoints holds one starting guess per point on entry
    // (std::invalid_argument otherwise). maxIterations >= 1 overrides the iteration limit for
    // this call. Returns the number of statuses. The pyramids must match the parameters'
    // level count; a next pyramid without levels throws std::out_of_range.
    virtual int track(const ImagePyramid &previous, const ImagePyramid &next,
        const std::vector<Feature::Point> &previousPoints, std::vector<Feature::Point> &nextPoints,
        std::vector<int> &statuses, bool useInitialFlow, int maxIterations) = 0;

    // Keeps a reference to `parameters`, which must outlive the flow.
    static std::unique_ptr<OpticalFlow> build(const odometry::Parameters::TrackerGroup &parameters);
};

} // namespace tracker

#endif
