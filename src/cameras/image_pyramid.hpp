#ifndef MURVEX_CAMERAS_IMAGE_PYRAMID_HPP
#define MURVEX_CAMERAS_IMAGE_PYRAMID_HPP

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"

namespace util {
class Bitmap;
}

namespace tracker {

class Frame;

// Downscaled copies of an image with their spatial derivatives, for pyramidal Lucas-Kanade.
// Levels in the layout of cv::buildOpticalFlowPyramid with derivatives: entry 2k is the image
// of level k, entry 2k+1 its 16-bit x/y derivative image; entry 0 is the full-size image.
class ImagePyramid {
public:
    virtual ~ImagePyramid();
    virtual std::vector<cv::Mat> &getLevels() = 0;
    virtual const std::vector<cv::Mat> &getLevels() const = 0;

    // Hands out pooled pyramids ("CPU image pyramid"): a pyramid is reused, with its level
    // buffers, once only the pool holds it. One thread at a time.
    class Factory {
    public:
        virtual ~Factory();
        // An empty image, and OpenCV's own errors, throw cv::Exception.
        virtual std::shared_ptr<ImagePyramid> create(const cv::Mat &image) = 0;
        virtual std::shared_ptr<ImagePyramid> create(const util::Bitmap &bitmap) = 0;
        // Debug drawing into an 8-bit 3- or 4-channel output: the image levels at the origin,
        // smaller over larger, and level 1's derivatives at the bottom left.
        virtual void draw(const ImagePyramid &pyramid, cv::Mat &output) = 0;

        // Levels up to opticalFlowMaxLevel, built for windows of opticalFlowWindowSize.
        static std::unique_ptr<Factory> build(const odometry::Parameters::TrackerGroup &parameters);
    };
};

// Builds the frame's pyramid from its bitmap unless it already has one (whichever factory made
// it). Throws std::invalid_argument when the frame has no bitmap.
void ensurePyramid(Frame &frame, ImagePyramid::Factory &factory);

// Same size and: identical pixels (tolerance <= 0), or mean absolute difference per pixel,
// summed over channels, below the tolerance.
bool imagesEqual(const cv::Mat &a, const cv::Mat &b, double tolerance);

// Whether two pictures differ: their coarsest derivative levels at tolerance 2, then their
// full-size levels at the given tolerance. Empty level lists are never equal.
bool pyramidsDiffer(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b, double tolerance);

} // namespace tracker

#endif
