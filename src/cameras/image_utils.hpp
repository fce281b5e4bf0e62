#ifndef MURVEX_CAMERAS_IMAGE_UTILS_HPP
#define MURVEX_CAMERAS_IMAGE_UTILS_HPP

#include <opencv2/core.hpp>

namespace tracker {

// Pulls the brightness and contrast of `image` (8-bit grey, in place) towards the mean and
// standard deviation of `reference`: blend 0 leaves it, 1 takes the reference's.
void matchIntensities(const cv::Mat &reference, cv::Mat &image, double blend);

// destination = round(scale * source + blend * (targetMean - scale * mean)), clamped to 0..255,
// where scale moves the source's standard deviation by `blend` towards targetStd. A flat
// source (standard deviation 0) keeps scale 1. 8-bit one-channel images; destination may be
// the source and is made the source's size.
void adjustIntensities(const cv::Mat &source, cv::Mat &destination, double targetMean,
    double targetStd, double blend);

// Rotates clockwise by quarterTurns (any integer; -1 is a counter-clockwise quarter turn).
void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns);

} // namespace tracker

#endif
