#ifndef MURVEX_SLAM_IMAGE_PYRAMID_HPP
#define MURVEX_SLAM_IMAGE_PYRAMID_HPP

#include <cstddef>
#include <memory>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"

namespace slam {

// The scales of one key-frame image for the ORB detector: 8-bit one-channel levels, level 0 the
// image itself. Level i is (width, height) times scale^-i, rounded, with sizes fixed at creation
// from orbPyramidLevels and orbScaleFactor; each build refills them. SLAM worker thread only.
class ImagePyramid {
public:
    static std::unique_ptr<ImagePyramid> create(int width, int height,
        const odometry::Parameters::SlamGroup &parameters);
    // Refuses (std::invalid_argument naming the setting) a scale factor that is not finite or
    // not above 1 and a level count of 0 or above 32. create refuses the same except 0 levels.
    static void checkSettings(const odometry::Parameters::SlamGroup &parameters);
    virtual ~ImagePyramid() = default;

    // image: 8-bit one-channel of the creation size. Each level is resized from the previous
    // one. Throws std::out_of_range when the pyramid has no level.
    virtual void build(const cv::Mat &image) = 0;
    virtual std::size_t levelCount() const = 0;
    // Throws std::out_of_range for an index past the last level.
    virtual const cv::Mat &level(std::size_t index) const = 0;
    // For visualisation: a copy of level 0 with every smaller level pasted over its top-left
    // corner in turn. Throws std::out_of_range when the pyramid has no level.
    virtual cv::Mat mosaic() const = 0;
};

} // namespace slam

#endif
