/*
 * Dense stereo matching with OpenCV's StereoBM behind the StereoDisparity interface, plus point
 * lookups and false-colour views of its output. computeDisparity checks both images, creates the
 * matcher on its first call, takes an INT16 bitmap from the pool and fills it. getPoint and
 * getDistance read one disparity and map it through Q. drawDisparity and drawDepth both go through
 * draw, which visits every pixel and passes its disparity in pixels to a colouring lambda. The
 * size, Q and the search range are fixed at construction.
 */
#include "cameras/stereo_disparity.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <opencv2/calib3d.hpp>

#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

constexpr float kDisparityUnit = 0.0625f; // the block matcher's fixed point: 1/16 pixel

// Truncated to 0..255 before converting: an infinite depth (zero disparity) or a huge one has
// no int value.
int clampByte(double v) { return v >= 255 ? 255 : (v > 0 ? static_cast<int>(v) : 0); }

// The fourth byte is always 0xFF.
void setColor(std::uint8_t *pixel, int b0, int b1, int b2) {
    pixel[0] = static_cast<std::uint8_t>(b0);
    pixel[1] = static_cast<std::uint8_t>(b1);
    pixel[2] = static_cast<std::uint8_t>(b2);
    pixel[3] = 0xFF;
}

class OpenCvStereoDisparity : public StereoDisparity {
public:
    OpenCvStereoDisparity(int width, int height, const Eigen::Matrix4d &q)
        : width(width), height(height), Q(q), numDisparities(stereoNumDisparities(width)),
          pool([width, height] {
              return util::Bitmap::create(width, height, 1, util::Bitmap::DataType::INT16);
          },
              "disparity image factory", 0) {}

    std::unique_ptr<util::Bitmap> createDebugBitmap() const override {
        return util::Bitmap::create(width, height, 4, util::Bitmap::DataType::UINT8);
    }

    void computeDisparity(std::shared_ptr<util::Bitmap> &out, const util::Bitmap &left,
        const util::Bitmap &right) override {
        for (const util::Bitmap *b : {&left, &right}) {
            const cv::Mat &m = b->getMat();
            if (m.type() != CV_8UC1 || m.cols != width || m.rows != height) {
                throw std::invalid_argument(
                    "StereoDisparity: images must be 8-bit grey of the rectified size");
            }
        }
        // The matcher is created on the first call, with block size 21 and speckle filtering over
        // windows of 500 pixels with range 10.
        if (!matcher) {
            matcher = cv::StereoBM::create(numDisparities, 21);
            matcher->setSpeckleWindowSize(500);
            matcher->setSpeckleRange(10);
        }
        // Every call replaces out with a fresh pool bitmap, so a bitmap still held elsewhere is
        // not overwritten.
        out = pool.allocate();
        matcher->compute(left.getMat(), right.getMat(), out->getMat());
    }

    float getPoint(const util::Bitmap &disparity, const Eigen::Vector2f &pixel,
        Eigen::Vector3f &point) const override {
        // Coordinates are truncated toward zero, so (3.7, 2.2) reads (3, 2) and -0.5 reads column
        // 0.
        const int x = static_cast<int>(pixel.x());
        const int y = static_cast<int>(pixel.y());
        const cv::Mat &m = disparity.getMat();
        // Checks both the construction size and the bitmap's own size.
        if (x < 0 || x >= width || y < 0 || y >= height || x >= m.cols || y >= m.rows) {
            return -1;
        }
        // A raw value of 160 is 10 pixels. Negative raw values, which StereoBM gives unmatched
        // pixels, fail the test below together with disparities under one pixel.
        const float d = m.at<std::int16_t>(y, x) * kDisparityUnit;
        if (d < 1) return -1;
        const Eigen::Vector4f h = Q.cast<float>() * Eigen::Vector4f(x, y, d, 1);
        point = h.head<3>() / h[3];
        return point.squaredNorm();
    }

    float getDistance(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const override {
        Eigen::Vector3f point;
        const float v = getPoint(disparity, pixel, point);
        return v < 0 ? v : std::sqrt(v);
    }

    void drawDisparity(const util::Bitmap &disparity, util::Bitmap &out) const override {
        // Byte 2 saturates at d = e, byte 1 at 2e and byte 0 at 3e, the full search range. With 96
        // disparities and d = 16: bytes 42, 63, 127.
        const double e = numDisparities / 3.0;
        draw(disparity, out, [e](int, int, float d, std::uint8_t *pixel) {
            if (d <= 0) return setColor(pixel, 0xAA, 0xAA, 0xAA);
            if (d < 1) return setColor(pixel, 0, 0, 0xFF);
            setColor(pixel, clampByte(255 * d / (3 * e)), clampByte(255 * d / (2 * e)),
                clampByte(255 * d / e));
        });
    }

    void drawDepth(const util::Bitmap &disparity, util::Bitmap &out) const override {
        draw(disparity, out, [this](int x, int y, float d, std::uint8_t *pixel) {
            // Depth is the z of the Q-mapped point, in Q's units. The negated test below also
            // catches NaN and negative values.
            const Eigen::Vector4d h = Q * Eigen::Vector4d(x, y, d, 1);
            const float l = static_cast<float>(h[2] / h[3]);
            if (!(l > 0)) return setColor(pixel, 0xAA, 0xAA, 0xAA);
            if (l < 1) return setColor(pixel, 0, 0, 0xFF);
            const float m = 255 * l;
            // Bytes saturate at depths 40, 26.67 and 13.33; depth 10 gives 63, 95, 191.
            setColor(pixel, clampByte(m / 40), clampByte(m / 26.666666), clampByte(m / 13.333333));
        });
    }

private:
    template <class Color>
    void draw(const util::Bitmap &disparity, util::Bitmap &out, Color color) const {
        const cv::Mat &in = disparity.getMat();
        cv::Mat &o = out.getMat();
        if (in.type() != CV_16SC1 || o.type() != CV_8UC4 || o.size() != in.size()) {
            throw std::invalid_argument(
                "StereoDisparity: draw needs a disparity image and a 4-channel 8-bit image of its size");
        }
        for (int y = 0; y < in.rows; ++y) {
            const std::int16_t *row = in.ptr<std::int16_t>(y);
            std::uint8_t *outRow = o.ptr<std::uint8_t>(y);
            for (int x = 0; x < in.cols; ++x) color(x, y, row[x] * kDisparityUnit, outRow + 4 * x);
        }
    }

    int width;
    int height;
    Eigen::Matrix4d Q;
    int numDisparities;
    util::Allocator<util::Bitmap> pool;
    cv::Ptr<cv::StereoBM> matcher;
};

} // namespace

StereoDisparity::~StereoDisparity() = default;

// A tenth of the width is rounded up to a multiple of 32: width 700 gives 70, then 96. Width 0
// gives 0.
int stereoNumDisparities(int width) {
    return static_cast<int>(std::ceil(static_cast<float>(width) * 0.1f * 0.03125f) * 32.0f);
}

std::unique_ptr<StereoDisparity> StereoDisparity::build(
    int width, int height, const Eigen::Matrix4d &q) {
    return std::make_unique<OpenCvStereoDisparity>(width, height, q);
}

} // namespace tracker
