#ifndef MURVEX_CAMERAS_IMAGE_PYRAMID_BUILDER_HPP
#define MURVEX_CAMERAS_IMAGE_PYRAMID_BUILDER_HPP

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "cameras/image_pyramid_rows.hpp"

namespace tracker {

// Builds the level list that cv::buildOpticalFlowPyramid(image, levels, window, maxLevel, true,
// BORDER_REFLECT_101, BORDER_CONSTANT, true) builds, byte for byte and with the same Mat
// geometry (every level a view into a buffer with a window-sized border; level 0 the input
// itself when it is a view with such a border around it), so that cv::calcOpticalFlowPyrLK
// reads the same pixels. 8-bit grey images take one fused pass per level (downscale, border
// and Scharr derivatives while the rows are in cache); anything else goes to OpenCV.
// Reuses the buffers already in the list when their sizes match: once warm it allocates
// nothing. So a level 0 that was an earlier input itself must be released before the list is
// rebuilt, or the next image would be written into that input. One thread at a time.
class ImagePyramidBuilder {
public:
    explicit ImagePyramidBuilder(
        pyramid_rows::Instructions instructions = pyramid_rows::widestInstructions())
        : instructions(instructions) {}

    // Returns the highest level built; any maxLevel from 0 up is taken, the pyramid ending at
    // the picture's size. Throws cv::Exception for an empty image; OpenCV's own errors (a window
    // below 3, say) pass through.
    int build(const cv::Mat &image, std::vector<cv::Mat> &levels, cv::Size window, int maxLevel);

private:
    void buildLevelZero(const cv::Mat &image, cv::Mat &level, cv::Mat &derivatives, cv::Size window);
    void buildDownscaled(const cv::Mat &previous, cv::Mat &level, cv::Mat &derivatives, cv::Size window);
    void derivativeRow(const uint8_t *above, const uint8_t *row, const uint8_t *below, int width, int16_t *out);
    const uint16_t *smoothedRow(const cv::Mat &source, int row);

    pyramid_rows::Instructions instructions;
    // Source row with its reflected two-pixel borders, and the horizontally smoothed rows
    // (kept per source row modulo 5) that the vertical pass of the downscale reads.
    std::vector<uint8_t> paddedRow;
    std::vector<uint16_t> smoothed;
    int smoothedRows[5] = {};
    int smoothedStride = 0;
    // The vertical Scharr sums of one row with one reflected element on each side.
    std::vector<int16_t> verticalSums;
    std::vector<int16_t> verticalDifferences;
};

} // namespace tracker

#endif
