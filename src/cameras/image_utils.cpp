/*
 * Matches grey-level brightness and contrast, and rotates OpenCV images by quarter turns.
 * matchIntensities measures the reference and passes its mean and standard deviation to
 * adjustIntensities, which applies one linear map to every pixel of an 8-bit one-channel image.
 * rotateImage maps a signed turn count onto OpenCV's three rotation flags.
 */
#include "cameras/image_utils.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <opencv2/core.hpp>

namespace tracker {

void matchIntensities(const cv::Mat &reference, cv::Mat &image, double blend) {
    cv::Scalar mean, stddev;
    cv::meanStdDev(reference, mean, stddev);
    adjustIntensities(image, image, mean[0], stddev[0], blend);
}

void adjustIntensities(const cv::Mat &source, cv::Mat &destination, double targetMean,
    double targetStd, double blend) {
    if (source.type() != CV_8UC1) {
        throw std::invalid_argument("adjustIntensities: needs an 8-bit one-channel image");
    }
    cv::Scalar mean, stddev;
    cv::meanStdDev(source, mean, stddev);
    const double s0 = stddev[0];
    const double s1 = s0 + blend * (targetStd - s0);
    // A flat picture has no contrast to scale: it is only shifted.
    const double scale = s0 > 0 ? s1 / s0 : 1.0;
    const double m0 = mean[0];
    // With blend 1, s0 = 20, targetStd 40 and m0 = 100, targetMean 128: scale 2, offset -72, so a
    // pixel of 100 becomes 128.
    const double offset = blend * (targetMean - scale * m0);
    destination.create(source.rows, source.cols, CV_8UC1);
    for (int i = 0; i < source.rows; ++i) {
        const std::uint8_t *in = source.ptr<std::uint8_t>(i);
        std::uint8_t *out = destination.ptr<std::uint8_t>(i);
        for (int j = 0; j < source.cols; ++j) {
            // Each pixel is read before it is written, so source and destination may be one image.
            const double v = std::round(scale * in[j] + offset);
            out[j] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns) {
    // Brings any count into 0..3, so -1 gives 3, the counter-clockwise flag, and 5 gives 1.
    const int k = ((quarterTurns % 4) + 4) % 4;
    if (k == 0) {
        if (&source != &destination) source.copyTo(destination);
        return;
    }
    static const cv::RotateFlags flags[] = {
        cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE};
    cv::rotate(source, destination, flags[k - 1]);
}

} // namespace tracker
