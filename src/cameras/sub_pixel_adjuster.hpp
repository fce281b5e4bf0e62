#ifndef MURVEX_CAMERAS_SUB_PIXEL_ADJUSTER_HPP
#define MURVEX_CAMERAS_SUB_PIXEL_ADJUSTER_HPP

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"

namespace tracker {

// Refines detected corners to sub-pixel accuracy (subPixelWindowSize, subPixelMaxIterations,
// subPixelEpsilon). One thread at a time; allocates nothing once its backup list has grown.
class SubPixelAdjuster {
public:
    virtual ~SubPixelAdjuster();
    // In place; a corner that refinement would move out of the image keeps its old position.
    virtual void adjust(const cv::Mat &image, std::vector<cv::Point2f> &corners) = 0;

    static std::unique_ptr<SubPixelAdjuster> build(
        const odometry::Parameters::TrackerGroup &parameters);
};

} // namespace tracker

#endif
