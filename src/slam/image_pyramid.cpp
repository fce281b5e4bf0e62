#include "slam/image_pyramid.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "util/checked_index.hpp"

namespace slam {
namespace {

// More levels than this add nothing on any camera (1.2^32 shrinks 4000 pixels to 11) but memory.
constexpr unsigned kMaxPyramidLevels = 32;

// The longest picture side the engine takes (its frame-size check).
constexpr double kLargestPictureSide = 8192;

// What would make the level sizes grow, overflow or become undefined.
void checkLevelSizes(const odometry::Parameters::SlamGroup &parameters) {
    const float scale = parameters.orbScaleFactor;
    if (!std::isfinite(scale) || scale <= 1.0f) {
        throw std::invalid_argument("orbScaleFactor must be a finite number above 1, got " + std::to_string(scale));
    }
    if (parameters.orbPyramidLevels > kMaxPyramidLevels) {
        throw std::invalid_argument("orbPyramidLevels must be at most " + std::to_string(kMaxPyramidLevels) +
                                    ", got " + std::to_string(parameters.orbPyramidLevels));
    }
    // Sizes as the pyramid rounds them: a level of no pixels would fail every detection.
    double factor = 1.0;
    for (unsigned level = 1; level < parameters.orbPyramidLevels; ++level) factor /= scale;
    if (static_cast<int>(kLargestPictureSide * factor + 0.5) < 1) {
        throw std::invalid_argument("orbScaleFactor " + std::to_string(scale) + " over " +
                                    std::to_string(parameters.orbPyramidLevels) +
                                    " orbPyramidLevels shrinks every picture to nothing");
    }
}

class ImagePyramidImpl : public ImagePyramid {
public:
    ImagePyramidImpl(int width, int height, const odometry::Parameters::SlamGroup &parameters) {
        checkLevelSizes(parameters);
        // Every size from the creation size and the running factor, so rounding does not add up.
        const double scale = static_cast<double>(parameters.orbScaleFactor);
        double factor = 1.0;
        levels.resize(parameters.orbPyramidLevels);
        for (cv::Mat &level : levels) {
            const int cols = static_cast<int>(width * factor + 0.5);
            const int rows = static_cast<int>(height * factor + 0.5);
            level.create(rows, cols, CV_8UC1);
            factor /= scale;
        }
    }

    void build(const cv::Mat &image) override {
        image.copyTo(util::checkedAt(levels, 0));
        for (std::size_t i = 1; i < levels.size(); ++i) {
            cv::resize(levels[i - 1], levels[i], levels[i].size(), 0, 0, cv::INTER_LINEAR);
        }
    }

    std::size_t levelCount() const override { return levels.size(); }

    const cv::Mat &level(std::size_t index) const override { return util::checkedAt(levels, index); }

    cv::Mat mosaic() const override {
        cv::Mat out = util::checkedAt(levels, 0).clone();
        for (std::size_t i = 1; i < levels.size(); ++i) {
            levels[i].copyTo(out(cv::Rect(0, 0, levels[i].cols, levels[i].rows)));
        }
        return out;
    }

private:
    std::vector<cv::Mat> levels;
};

} // namespace

void ImagePyramid::checkSettings(const odometry::Parameters::SlamGroup &parameters) {
    checkLevelSizes(parameters);
    if (parameters.orbPyramidLevels == 0) throw std::invalid_argument("orbPyramidLevels must be at least 1, got 0");
}

std::unique_ptr<ImagePyramid> ImagePyramid::create(int width, int height,
    const odometry::Parameters::SlamGroup &parameters) {
    return std::make_unique<ImagePyramidImpl>(width, height, parameters);
}

} // namespace slam
