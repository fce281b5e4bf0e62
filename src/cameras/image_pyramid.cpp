/*
 * Supplies the CPU pyramid factory: it draws pyramid objects from a pool, fills their level lists
 * with ImagePyramidBuilder, and notes whether level 0 was left pointing into the caller's image so
 * that the next reuse drops it first. The factory also paints a debug picture of a pyramid. Free
 * helpers build a frame's pyramid on demand and compare images or pyramids for near-equality. The
 * factory holds only a reference to the parameters, so they must outlive it.
 */
#include "cameras/image_pyramid.hpp"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "cameras/frame_set.hpp"
#include "cameras/image_pyramid_builder.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

class CpuImagePyramid : public ImagePyramid {
public:
    std::vector<cv::Mat> &getLevels() override { return levels; }
    const std::vector<cv::Mat> &getLevels() const override { return levels; }

    // The builder takes level 0 straight from an input that is a view with enough border around
    // it. Such a level must be dropped before reuse: rebuilding into it would write the next
    // image into the earlier caller's pixels.
    bool borrowedLevel0 = false;

private:
    std::vector<cv::Mat> levels;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::Parameters::TrackerGroup &parameters)
        : parameters(parameters),
          pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

    std::shared_ptr<ImagePyramid> create(const cv::Mat &image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.allocate();
        std::vector<cv::Mat> &levels = pyramid->getLevels();
        if (pyramid->borrowedLevel0) levels[0].release();
        const int window = parameters.opticalFlowWindowSize;
        builder.build(image, levels, cv::Size(window, window), parameters.opticalFlowMaxLevel);
        // The builder borrows an input by assigning it to level 0, so both share a buffer start; a
        // copied level 0 has a buffer of its own and fails this test.
        pyramid->borrowedLevel0 = !levels.empty() && levels[0].datastart == image.datastart;
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> create(const util::Bitmap &bitmap) override {
        return create(bitmap.getMat());
    }

    void draw(const ImagePyramid &pyramid, cv::Mat &output) override {
        const std::vector<cv::Mat> &levels = pyramid.getLevels();
        if (levels.empty()) return;
        output.setTo(cv::Scalar::all(0));
        const int channels = output.channels();
        int derivativesMet = 0;
        for (const cv::Mat &level : levels) {
            const cv::Rect topLeft(0, 0, level.cols, level.rows);
            switch (level.channels()) {
            case 1: {
                cv::Mat region = output(topLeft);
                cv::cvtColor(level, region,
                    channels == 4 ? cv::COLOR_GRAY2BGRA : cv::COLOR_GRAY2BGR);
                break;
            }
            case 2: {
                // Derivative images sit at the odd entries, so counting them and drawing only the
                // second shows the derivatives of level 1.
                if (++derivativesMet != 2) break;
                cv::Mat xy[2];
                cv::split(level, xy);
                // The first plane is a constant 127, x goes into the second, y into the third, and
                // an opaque fourth plane follows; merge uses only as many planes as the output has
                // channels, so a 3-channel output drops the fourth.
                cv::Mat planes[4] = {cv::Mat(level.size(), CV_8U, cv::Scalar(127)), {}, {},
                    cv::Mat(level.size(), CV_8U, cv::Scalar(255))};
                // Scale 3/32 around 127: a derivative of 0 becomes 127, while +1000 and -1000
                // become about 221 and 33. Values beyond roughly plus or minus 1360 saturate to
                // 255 or 0.
                xy[0].convertTo(planes[1], CV_8U, 0.09375, 127);
                xy[1].convertTo(planes[2], CV_8U, 0.09375, 127);
                cv::Mat region =
                    output(cv::Rect(0, levels[0].rows - level.rows, level.cols, level.rows));
                cv::merge(planes, channels, region);
                break;
            }
            case 4: {
                cv::Mat region = output(topLeft);
                level.copyTo(region);
                break;
            }
            default: break;
            }
        }
    }

private:
    const odometry::Parameters::TrackerGroup &parameters;
    util::Allocator<CpuImagePyramid> pool;
    ImagePyramidBuilder builder;
};

} // namespace

ImagePyramid::~ImagePyramid() = default;
ImagePyramid::Factory::~Factory() = default;

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(
    const odometry::Parameters::TrackerGroup &parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

void ensurePyramid(Frame &frame, ImagePyramid::Factory &factory) {
    if (frame.pyramid) return;
    if (!frame.bitmap) throw std::invalid_argument("ensurePyramid: the frame has no bitmap");
    frame.pyramid = factory.create(*frame.bitmap);
}

bool imagesEqual(const cv::Mat &a, const cv::Mat &b, double tolerance) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    if (a.data == b.data) return true;
    if (tolerance <= 0) {
        cv::Mat different;
        cv::compare(a, b, different, cv::CMP_NE);
        // compare writes 255 for each differing element, so the sum is zero only when every
        // element matches.
        return cv::sum(different) == cv::Scalar::all(0);
    }
    // NORM_L1 sums the absolute differences over all pixels and channels. A 100x100 pair at
    // tolerance 1.5 is equal while that total stays below 15000.
    return a.rows * a.cols * tolerance > cv::norm(a, b, cv::NORM_L1);
}

bool pyramidsDiffer(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b, double tolerance) {
    // Reading the last entry of an empty list would be out of bounds.
    if (a.empty() || b.empty()) return true;
    // The last entry is the derivative image of the coarsest level, the smallest image, so it is
    // checked first.
    if (!imagesEqual(a.back(), b.back(), 2.0)) return true;
    return !imagesEqual(a.front(), b.front(), tolerance);
}

} // namespace tracker
