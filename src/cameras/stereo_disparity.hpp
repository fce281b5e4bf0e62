#ifndef MURVEX_CAMERAS_STEREO_DISPARITY_HPP
#define MURVEX_CAMERAS_STEREO_DISPARITY_HPP

#include <memory>

#include <Eigen/Core>

namespace util {
class Bitmap;
}

namespace tracker {

// Dense disparity of a rectified stereo pair by block matching, and 3-D points from it through
// the pair's reprojection matrix Q. Disparity bitmaps are pooled ("disparity image factory"),
// one-channel INT16 in sixteenths of a pixel. computeDisparity is not called concurrently on
// one object; the questions only read.
class StereoDisparity {
public:
    virtual ~StereoDisparity();

    // A 4-channel 8-bit bitmap of the disparity size, for drawDisparity and drawDepth.
    virtual std::unique_ptr<util::Bitmap> createDebugBitmap() const = 0;
    // left, right: 8-bit one-channel rectified images of the construction size (std::invalid_argument
    // otherwise).
    virtual void computeDisparity(std::shared_ptr<util::Bitmap> &out, const util::Bitmap &left,
        const util::Bitmap &right) = 0;
    // Distance in metres of the pixel's point; -1 outside the image, unmatched or below a
    // disparity of one pixel.
    virtual float getDistance(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const = 0;
    // Writes the pixel's 3-D point in the first camera's frame; returns its squared length,
    // or -1 (point not written) as getDistance.
    virtual float getPoint(const util::Bitmap &disparity, const Eigen::Vector2f &pixel,
        Eigen::Vector3f &point) const = 0;
    // False-colour images (bytes b0..b3 per pixel) into a 4-channel 8-bit bitmap of the size.
    virtual void drawDisparity(const util::Bitmap &disparity, util::Bitmap &out) const = 0;
    virtual void drawDepth(const util::Bitmap &disparity, util::Bitmap &out) const = 0;

    // Q maps a left pixel (x, y) with disparity d, as (x, y, d, 1), to homogeneous 3-D
    // coordinates in the first camera's frame.
    static std::unique_ptr<StereoDisparity> build(int width, int height, const Eigen::Matrix4d &q);
};

// Disparity search range of the block matcher: a tenth of the width, up to a multiple of 32.
int stereoNumDisparities(int width);

} // namespace tracker

#endif
